#ifndef TRAXCOMM_PROTOCOL_MESSAGE_FRAMER_H_
#define TRAXCOMM_PROTOCOL_MESSAGE_FRAMER_H_

#include <cstddef>
#include <string>

#include "protocol/trax_codec.h"

namespace traxcomm {

// A length prefix is at most 9 digits and its "|".
constexpr std::size_t kMaxPrefixLength = 10;

enum class LengthPrefix { kIncomplete, kRead, kMalformed };

// Reads the length prefix at the start of the `size` bytes at `data`: the
// decimal total length of the message, prefix included, up to the first
// "|". kRead with *total; kIncomplete while the bytes are all digits and
// too few to hold a whole prefix; kMalformed for a non-digit before the
// "|", no "|" within kMaxPrefixLength characters, no digit before it, or
// a length no longer than its own prefix or longer than `maxMessage`.
LengthPrefix readLengthPrefix(const char* data, std::size_t size, std::size_t maxMessage,
                              std::size_t* total);

// Cuts a byte stream into TRAX messages by their length prefix. A peer may
// send a message in pieces or several at once.
//
// A stream that cannot be framed is malformed: there is no way to find the
// next message in it, so the connection has to end.
class MessageFramer final {
 public:
  enum class Result { kNeedMore, kMessage, kMalformed };

  explicit MessageFramer(std::size_t maxMessage = trax::kMaxMessageLength)
      : maxMessage_(maxMessage) {}

  // Adds received bytes.
  void Append(const char* data, std::size_t size) { buffer_.append(data, size); }
  // Moves the next whole message into *message (kMessage), or says that more
  // bytes are needed or that the stream is malformed. Once malformed it
  // stays malformed.
  Result Next(std::string* message);
  // Bytes held that do not yet make a whole message.
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::size_t maxMessage_;
  std::string buffer_;
  bool malformed_ = false;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_PROTOCOL_MESSAGE_FRAMER_H_
