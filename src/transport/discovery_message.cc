/*
 * Turns discovery datagrams into messages and back, holding both directions to the same type,
 * name, protocol and address rules. Decoding cuts the bytes at "|" into bounded fields and then
 * checks their values; the first check that fails decides the fault returned, and the caller's
 * message is assigned after everything has passed. Encoding answers a breach of the rules with an
 * empty string. Nothing here keeps state between calls.
 */
#include "transport/discovery_message.h"

#include <cstring>

namespace traxcomm {

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool isAddressChar(char c) { return isNameChar(c) || c == ':' || c == '*'; }

// The match is exact, so "tcp" is refused; the decoder and the encoder rely on this when they look
// for a repeated protocol by plain comparison.
bool isProtocol(const std::string& p) {
  return p == "LOCAL" || p == "NMP" || p == "TCP" || p == "SPX";
}

bool isAddress(const std::string& address) {
  if (address.empty() || address.size() > kDiscoveryMaxAddress) return false;
  for (char c : address) {
    if (!isAddressChar(c)) return false;
  }
  return true;
}

bool hasType(char c) { return c == 'Q' || c == 'A' || c == 'S' || c == 'X' || c == 'C'; }

// The fields of a datagram, each at most `limit` bytes long; false when
// there are more than `maxFields` or a field is longer: the decoder never
// holds more than a bounded amount of the input.
bool split(const char* data, std::size_t size, std::size_t maxFields, std::size_t limit,
           std::vector<std::string>* fields) {
  std::size_t start = 0;
  // The loop runs one step past the last byte so that the end of the datagram closes the final
  // field. A trailing "|" therefore yields one more, empty field: "VWDISC|1|Q|7|" has five.
  for (std::size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != '|') continue;
    if (fields->size() == maxFields || i - start > limit) return false;
    fields->emplace_back(data + start, i - start);
    start = i + 1;
  }
  return true;
}

}  // namespace

bool isDiscoveryName(const std::string& name) {
  if (name.empty() || name.size() > kDiscoveryMaxName) return false;
  for (char c : name) {
    if (!isNameChar(c)) return false;
  }
  return true;
}

DiscoveryFault decodeDiscovery(const char* data, std::size_t size, DiscoveryMessage* message) {
  if (data == nullptr || size == 0 || size > kDiscoveryMaxDatagram) return DiscoveryFault::kSize;
  std::size_t magic = sizeof kDiscoveryMagic - 1;
  if (size < magic + 1 || std::memcmp(data, kDiscoveryMagic, magic) != 0 || data[magic] != '|') {
    return DiscoveryFault::kMagic;
  }
  std::vector<std::string> fields;
  // Mark, version, type, serial and name make 5 and each transport adds a pair, so 4 transports
  // give 13 fields.
  constexpr std::size_t kMaxFields = 5 + 2 * kDiscoveryMaxTransports;
  if (!split(data, size, kMaxFields, kDiscoveryMaxAddress, &fields)) return DiscoveryFault::kFields;
  if (fields.size() < 4) return DiscoveryFault::kFields;
  if (fields[1] != kDiscoveryVersion) return DiscoveryFault::kVersion;
  if (fields[2].size() != 1 || !hasType(fields[2][0])) return DiscoveryFault::kType;
  const std::string& serial = fields[3];
  if (serial.empty() || serial.size() > 10 ||
      serial.find_first_not_of("0123456789") != std::string::npos) {
    return DiscoveryFault::kSerial;
  }
  // At most 10 digits get here, so the conversion cannot overflow; 4294967295 passes and
  // 4294967296 is refused. Leading zeros are accepted.
  unsigned long long number = std::stoull(serial);
  if (number > 0xffffffffULL) return DiscoveryFault::kSerial;
  DiscoveryMessage decoded;
  decoded.type = static_cast<DiscoveryType>(fields[2][0]);
  decoded.serial = static_cast<std::uint32_t>(number);
  if (decoded.type == DiscoveryType::kQuery) {
    if (fields.size() != 4) return DiscoveryFault::kFields;
    *message = decoded;
    return DiscoveryFault::kNone;
  }
  // A name and at least one complete pair are required: 7, 9, 11 or 13 fields pass, while 8 would
  // leave a protocol without its address. Testing for 7 first keeps the unsigned subtraction from
  // wrapping.
  if (fields.size() < 7 || (fields.size() - 5) % 2 != 0) return DiscoveryFault::kFields;
  if (!isDiscoveryName(fields[4])) return DiscoveryFault::kName;
  decoded.name = fields[4];
  for (std::size_t i = 5; i + 1 < fields.size(); i += 2) {
    DiscoveryTransport transport{fields[i], fields[i + 1]};
    if (!isProtocol(transport.protocol) || !isAddress(transport.address)) {
      return DiscoveryFault::kTransport;
    }
    for (const DiscoveryTransport& seen : decoded.transports) {
      if (seen.protocol == transport.protocol) return DiscoveryFault::kTransport;
    }
    decoded.transports.push_back(transport);
  }
  *message = decoded;
  return DiscoveryFault::kNone;
}

std::string encodeDiscovery(const DiscoveryMessage& message) {
  std::string text = std::string(kDiscoveryMagic) + "|" + kDiscoveryVersion + "|" +
                     static_cast<char>(message.type) + "|" + std::to_string(message.serial);
  if (!hasType(static_cast<char>(message.type))) return "";
  if (message.type == DiscoveryType::kQuery) return text;
  if (!isDiscoveryName(message.name) || message.transports.empty() ||
      message.transports.size() > kDiscoveryMaxTransports) {
    return "";
  }
  text += "|" + message.name;
  for (std::size_t i = 0; i < message.transports.size(); ++i) {
    const DiscoveryTransport& t = message.transports[i];
    if (!isProtocol(t.protocol) || !isAddress(t.address)) return "";
    for (std::size_t j = 0; j < i; ++j) {
      if (message.transports[j].protocol == t.protocol) return "";
    }
    text += "|" + t.protocol + "|" + t.address;
  }
  // With the present limits the longest message is 615 bytes, so this bound matters only if they
  // grow.
  return text.size() <= kDiscoveryMaxDatagram ? text : "";
}

}  // namespace traxcomm
