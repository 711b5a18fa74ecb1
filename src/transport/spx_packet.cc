/*
 * Puts a message's length prefix into a fixed-size, zero-padded packet and recognises such a
 * packet on arrival; both functions must agree on that layout.
 */
#include "transport/spx_packet.h"

#include <cstring>

namespace traxcomm {

std::size_t makeSpxHeader(const char* text, std::size_t size, char (&header)[kSpxHeaderSize]) {
  std::memset(header, 0, sizeof header);
  const void* bar = text != nullptr ? std::memchr(text, '|', size) : nullptr;
  if (bar == nullptr) return 0;
  // For "12|abc" the bar is at offset 2, so the prefix is 3 and the body starts at text[3].
  const std::size_t prefix = static_cast<std::size_t>(static_cast<const char*>(bar) - text) + 1;
  // Only the copy is cut: a bar at offset 25 still returns 26, while the header then holds no "|".
  std::memcpy(header, text, prefix < kSpxHeaderSize ? prefix : kSpxHeaderSize);
  return prefix;
}

std::size_t spxHeaderPrefix(const char* packet, std::size_t size) {
  if (packet == nullptr || size != kSpxHeaderSize) return 0;
  const void* bar = std::memchr(packet, '|', size);
  if (bar == nullptr || bar == packet) return 0;
  const std::size_t prefix = static_cast<std::size_t>(static_cast<const char*>(bar) - packet) + 1;
  if (std::memchr(packet, '\0', prefix) != nullptr) return 0;
  for (std::size_t i = prefix; i < size; ++i) {
    if (packet[i] != '\0') return 0;
  }
  return prefix;
}

}  // namespace traxcomm
