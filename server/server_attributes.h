#ifndef TRAXCOMM_SERVER_SERVER_ATTRIBUTES_H_
#define TRAXCOMM_SERVER_SERVER_ATTRIBUTES_H_

#include <cstddef>
#include <map>
#include <string>

#include "platform/mutex.h"
#include "traxcomm/codes.h"

namespace traxcomm {
class Configuration;
}  // namespace traxcomm

namespace voltward {

// Result codes of the server's own refusals (docs/result-codes.md): a write
// of an attribute that cannot be written, a value (or control command) the
// server does not take, a request of a message type the server does not
// serve, a reply that would be longer than a TRAX message may be, a request
// of another community than the configured one, a request that does not
// decode, a code the server has no attribute for.
using traxcomm::codes::kAccessDenied;
using traxcomm::codes::kMalformedRequest;
using traxcomm::codes::kReadOnly;
using traxcomm::codes::kReplyTooLong;
using traxcomm::codes::kTypeNotServed;
using traxcomm::codes::kUnknownAttribute;
using traxcomm::codes::kValueRefused;

// The server itself answers the link state (codes::kLinkState), outside the
// dictionary, and the simulation's control attribute: writing a command
// text steers the simulated device; reading gives the power state.
using traxcomm::codes::kControlAttribute;

// The values the server keeps itself: the dictionary's entries without a
// device command (39, 42, 43, 63, 82 to 90, 2026, 5007, 7001, 7003, 8008 to
// 8016). Codes 82 to 90 start as the configuration's lists of allowed values
// (items 82 to 90); the others start empty. Any client may write them, with
// values of at most kMaxValueLength characters.
//
// It also answers which values a device setting accepts: the allowed-value
// list behind the setting's code, from these attributes or from the
// configuration (items 81 and 91).
//
// Thread-safe.
class ServerAttributes final {
 public:
  // `configuration` (may be null: the built-in defaults are used) is read
  // during construction only.
  explicit ServerAttributes(const traxcomm::Configuration* configuration);
  // The longest value kept: what the library's value buffer (1,024 bytes
  // with the terminator) holds whole. It also keeps every reply of a few
  // values far below the longest TRAX message.
  static constexpr std::size_t kMaxValueLength = 1023;
  ServerAttributes(const ServerAttributes&) = delete;
  ServerAttributes& operator=(const ServerAttributes&) = delete;

  // True for a code whose value the server keeps.
  static bool IsKept(int code);
  // The kept value ("" for a code that is not kept).
  std::string Get(int code) const;
  // Stores a value of a kept code; false, with nothing stored, for any
  // other code or a value longer than kMaxValueLength.
  bool Set(int code, const std::string& value);

  // True when the device setting behind `code` may take `value`: always for
  // a setting without a list of allowed values, else when `value` is one of
  // the comma-separated entries.
  bool Allows(int code, const std::string& value) const;

 private:
  mutable traxcomm::platform::Mutex mutex_;
  std::map<int, std::string> values_ TRAXCOMM_GUARDED_BY(mutex_);
  std::string alarm_delays_;   // item 81
  std::string sensitivities_;  // item 91
};

}  // namespace voltward

#endif  // TRAXCOMM_SERVER_SERVER_ATTRIBUTES_H_
