#ifndef TRAXCOMM_TRANSPORT_SPX_PACKET_H_
#define TRAXCOMM_TRANSPORT_SPX_PACKET_H_

#include <cstddef>

namespace traxcomm {

// Over SPX every TRAX message travels as two packets, in both directions:
// a header packet of exactly kSpxHeaderSize bytes holding the message's
// length prefix and its "|" followed by zero bytes, then a packet with the
// rest of the message.
constexpr std::size_t kSpxHeaderSize = 20;

// Fills `header` with the text up to and including its first "|" (at most
// kSpxHeaderSize bytes) and zeros after it. Returns where the body starts
// in `text` (just after that "|"), or 0 when the text holds no "|".
std::size_t makeSpxHeader(const char* text, std::size_t size, char (&header)[kSpxHeaderSize]);

// For a packet of `size` bytes that has the form of a header packet
// (kSpxHeaderSize bytes, a "|" after at least one byte, only zero bytes
// after it): the length of its prefix with the "|". 0 for any other packet.
std::size_t spxHeaderPrefix(const char* packet, std::size_t size);

}  // namespace traxcomm

#endif  // TRAXCOMM_TRANSPORT_SPX_PACKET_H_
