#ifndef TRAXCOMM_TRANSPORT_NET_ADDRESS_H_
#define TRAXCOMM_TRANSPORT_NET_ADDRESS_H_

#include <traxcomm/base_object.h>

#include <cstdint>
#include <string>

#include "core/text.h"
#include "platform/socket.h"

namespace traxcomm {

// The address of a server for one transport: the text it was made from and
// the form the transport connects to. Neither changes after construction,
// except through an explicit resolve (and the socket number of an IPX
// address, which an SPX channel sets before it connects).
class NetAddress : public BaseObject {
 public:
  NetAddress() = default;
  NetAddress(const NetAddress&) = delete;
  NetAddress& operator=(const NetAddress&) = delete;
  ~NetAddress() override;

  // Fills the address from `text`: 0 or a result code.
  [[nodiscard]] virtual int resolve(const char* text) = 0;
  // True when both canonical texts are present and equal byte for byte.
  virtual bool sameAs(const NetAddress* other) const;
  // -1, 0 or 1 by unsigned byte order of the canonical texts; a missing
  // text orders before every present one, two missing texts are 0.
  virtual int compare(const NetAddress* other) const;

  const char* given() const { return given_.get(); }          // may be null
  const char* canonical() const { return canonical_.get(); }  // may be null

 protected:
  OwnedText given_;
  OwnedText canonical_;
};

// A TCP server. canonical is the first IPv4 address of the name, dotted.
class HostAddress final : public NetAddress {
 public:
  // Resolves at once; status is 4 when the name service does not know it.
  explicit HostAddress(const char* name);

  // given = copy of name; 0, or 4 (canonical unchanged) when the name is
  // null or unknown to the name service.
  [[nodiscard]] int resolve(const char* name) override;
};

// A named-pipe server. canonical is the request-pipe path: "\\<server>"
// for another computer, "\\." for this one (no name, an empty name, or
// this computer's name), followed by CLIENTADDRESS (item 43).
class PipeAddress final : public NetAddress {
 public:
  // Resolves at once; status as resolve.
  explicit PipeAddress(const char* serverName);

  // 0; or 4 (canonical null) when the name could leave the pipe directory
  // (it holds "/", "\", ":" or a control character, or is "..") or the path
  // would exceed kMaxPathLength characters.
  [[nodiscard]] int resolve(const char* serverName) override;

  static constexpr std::size_t kMaxPathLength = 51;
  static constexpr int kRequestPipeItem = 43;  // CLIENTADDRESS
  static constexpr int kAlertPipeItem = 44;    // ALERTADDRESS

  // The pipe path for `serverName` and the pipe name of configuration item
  // `item` (43 or 44): 0 with *path set, or 4 as resolve.
  [[nodiscard]] static int pathFor(const char* serverName, int item, std::string* path);
  // True when `serverName` may stand in a pipe path (see resolve).
  static bool isSafeServerName(const char* serverName);
};

// An SPX server, by IPX address: 8 hexadecimal digits of network number, a
// colon, 12 of node number, for example 0000a1b2:00c0ffee0102.
class IpxAddress final : public NetAddress {
 public:
  // Parses `text`; does not resolve. given = copy of the text; canonical =
  // the text form of the parsed address (lower case). status 4 when the
  // text is null or not of that form (sockAddr then holds only the family).
  explicit IpxAddress(const char* text);

  // Finds this machine's own IPX address: keeps a copy of text in given,
  // binds an IPX datagram socket to socket number 0 and reads its address
  // back into sockAddr (canonical becomes its text). 0; 117 when no IPX
  // datagram socket can be made (IPX cannot be used); 127 when it cannot
  // be bound.
  [[nodiscard]] int resolve(const char* text) override;

  // The 14 bytes of an IPX socket address (family 6).
  const platform::SocketAddress& sockAddr() const { return sockAddr_; }
  const std::uint8_t* networkNumber() const { return sockAddr_.data; }
  const std::uint8_t* nodeNumber() const { return sockAddr_.data + 4; }
  // The socket number in network byte order; 0 until a channel sets it.
  std::uint16_t socketNumber() const;
  void setSocketNumber(std::uint16_t networkOrderPort);

  // Parses an IPX address text into *out (family 6, socket number 0):
  // true, or false with *out untouched.
  static bool parse(const char* text, platform::SocketAddress* out);
  // The text form ("%8s:%12s" of "%02x" bytes) of an IPX socket address.
  static std::string format(const platform::SocketAddress& address);

 private:
  platform::SocketAddress sockAddr_;
};

// Host-name helpers over the name service.

// True when the text, split at "." (empty parts skipped), has exactly four
// parts of decimal digits with values 0 to 255, and holds at least one ".".
bool isDottedAddress(const char* text);
// The host name of a dotted address, or empty when there is none.
std::string hostNameOf(const char* dotted);
// The first IPv4 address of `name` as four "%d" numbers joined by ".", or
// empty when the name service does not know the name.
std::string dottedAddressOf(const char* name);

}  // namespace traxcomm

#endif  // TRAXCOMM_TRANSPORT_NET_ADDRESS_H_
