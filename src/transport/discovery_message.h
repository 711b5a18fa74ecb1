#ifndef TRAXCOMM_TRANSPORT_DISCOVERY_MESSAGE_H_
#define TRAXCOMM_TRANSPORT_DISCOVERY_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace traxcomm {

// The datagrams of the UDP bindery (docs/discovery.md): a query that
// clients send, the answers of servers, and the servers' announcements of a
// start, a stop and a change. Each is one datagram of printable text:
//
//   VWDISC|1|Q|SERIAL
//   VWDISC|1|A|SERIAL|NAME|PROTOCOL|ADDRESS[|PROTOCOL|ADDRESS]...
//   VWDISC|1|S|SERIAL|NAME|PROTOCOL|ADDRESS...   (start; X stop, C change)
enum class DiscoveryType : char {
  kQuery = 'Q',
  kAnswer = 'A',
  kStart = 'S',
  kStop = 'X',
  kChange = 'C',
};

struct DiscoveryTransport {
  std::string protocol;  // "LOCAL", "NMP", "TCP" or "SPX"
  // How the transport reaches the server; a TCP address is
  // "HOST:REQUEST:ALERT", where HOST "*" stands for the datagram's sender.
  std::string address;
  bool operator==(const DiscoveryTransport& other) const {
    return protocol == other.protocol && address == other.address;
  }
};

struct DiscoveryMessage {
  DiscoveryType type = DiscoveryType::kQuery;
  std::uint32_t serial = 0;
  std::string name;                            // not in a query
  std::vector<DiscoveryTransport> transports;  // 1 to kMaxTransports; not in a query
};

// Why a datagram was dropped.
enum class DiscoveryFault {
  kNone = 0,
  kSize,       // empty or over kMaxDatagram bytes (also cut in transit)
  kMagic,      // not a discovery datagram
  kVersion,    // another version of the format
  kType,       // no such message type
  kSerial,     // the serial is no number of 1 to 10 digits below 2^32
  kName,       // a name out of its limits
  kTransport,  // a protocol or address out of its limits, or a repeated protocol
  kFields,     // too few or too many fields
  kCount,
};

constexpr const char kDiscoveryMagic[] = "VWDISC";
constexpr const char kDiscoveryVersion[] = "1";
constexpr std::size_t kDiscoveryMaxName = 63;
constexpr std::size_t kDiscoveryMaxAddress = 127;
constexpr std::size_t kDiscoveryMaxTransports = 4;
constexpr std::size_t kDiscoveryMaxDatagram = 1472;

// Decodes one datagram of `size` bytes (no terminating NUL needed):
// kNone and *message filled, or why it is no valid message (*message is
// then unspecified). Reads nothing beyond `size` and allocates at most a
// few hundred bytes whatever it is given.
DiscoveryFault decodeDiscovery(const char* data, std::size_t size, DiscoveryMessage* message);

// The datagram of a message, or "" when a field is out of its limits.
std::string encodeDiscovery(const DiscoveryMessage& message);

// A name fit for discovery: 1 to 63 characters of letters, digits, ".",
// "-" and "_".
bool isDiscoveryName(const std::string& name);

}  // namespace traxcomm

#endif  // TRAXCOMM_TRANSPORT_DISCOVERY_MESSAGE_H_
