/*
 * Converts IPX addresses between text and bytes: data[0..3] holds the network, data[4..9] the node
 * and data[10..11] the socket number, high byte first.
 */
#include "platform/ipx.h"

#include <cstdio>
#include <cstring>

namespace traxcomm {
namespace platform {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads two digits per byte, so "4f" gives 4 * 16 + 15 = 79. On false, the bytes before the bad
// pair are already written.
bool readHexBytes(const char* text, std::size_t count, std::uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    int high = hexDigit(text[2 * i]);
    int low = high < 0 ? -1 : hexDigit(text[2 * i + 1]);
    if (low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

}  // namespace

std::string ipxAddressText(const SocketAddress& address) {
  char text[32];
  const std::uint8_t* d = address.data;
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x:%02x%02x%02x%02x%02x%02x", d[0], d[1], d[2],
                d[3], d[4], d[5], d[6], d[7], d[8], d[9]);
  return text;
}

bool parseIpxAddressText(const char* text, SocketAddress* out) {
  // The length check must precede text[8]; it also bounds the digit reads below (8 + 1 + 12 = 21).
  if (text == nullptr || std::strlen(text) != 21 || text[8] != ':') return false;
  // Parsed into a local so that a bad digit leaves *out unchanged.
  SocketAddress address;
  address.family = kFamilyIpx;
  if (!readHexBytes(text, 4, address.data) || !readHexBytes(text + 9, 6, address.data + 4)) {
    return false;
  }
  *out = address;
  return true;
}

std::uint16_t ipxSocketNumber(const SocketAddress& address) {
  // Bytes 0x40 and 0x01 give 0x4001 whatever the host's byte order.
  return static_cast<std::uint16_t>((address.data[10] << 8) | address.data[11]);
}

// Leaves the network and node bytes as they are.
void setIpxSocketNumber(SocketAddress* address, std::uint16_t socketNumber) {
  address->data[10] = static_cast<std::uint8_t>(socketNumber >> 8);
  address->data[11] = static_cast<std::uint8_t>(socketNumber & 0xff);
}

}  // namespace platform
}  // namespace traxcomm
