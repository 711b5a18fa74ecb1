#ifndef TRAXCOMM_PLATFORM_IPX_H_
#define TRAXCOMM_PLATFORM_IPX_H_

// IPX and SPX in the library's own terms: this machine's IPX address, SPX
// listeners, sequenced packets that keep their boundaries, and IPX
// datagrams for the IPX bindery.
//
// Contract, for every backend:
// - An IPX socket address is the 14-byte shape of socket.h (family 6):
//   network number, node number, socket number (network byte order). A
//   network and node of all zeros mean this machine.
// - createSocket(kFamilyIpx, kTypeSeqPacket, kProtocolSpx) makes an SPX
//   connection socket, createSocket(kFamilyIpx, kTypeDatagram, kProtocolIpx)
//   an IPX datagram socket; both give 117 when isIpxUsable() is false.
//   bindSocket, boundAddress, connectSocket, sendAll, waitReadable,
//   closeSocket and the Poller take them like any other socket.
// - A packet is sent whole by one sendAll and received whole by one
//   receivePacket; one larger than the buffer fills it and is reported as
//   too long, its rest being lost.
// - Binding socket number 0 picks a free dynamic socket number (0x4000 to
//   0x7fff). One socket number of one node is held by one socket at a time,
//   SPX listener or IPX datagram socket; a number whose holder died is free.
// - Sends to node ffffffffffff (broadcast) reach every datagram socket of
//   that socket number on the network.
// - Any thread may call any function; none blocks except connectSocket
//   (up to kSpxConnectWaitMs while the listener's backlog is full).
//
// On POSIX (docs/platform.md): a socket of socket number P on node N of
// network W is the Unix-domain socket file "<spx dir>/W.N.P" (W and N in
// lower-case hexadecimal, P decimal); SPX is SOCK_SEQPACKET, IPX datagrams
// are SOCK_DGRAM. Nodes that share the directory share the network.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/socket.h"

namespace traxcomm {
namespace platform {

// How long a connect waits for room in a full listener's backlog.
constexpr int kSpxConnectWaitMs = 5000;
// The first and last dynamic socket numbers.
constexpr std::uint16_t kFirstDynamicIpxSocket = 0x4000;
constexpr std::uint16_t kLastDynamicIpxSocket = 0x7fff;

// True when IPX and SPX can be used: the network number is 8 hexadecimal
// digits and the machine has a node number (a non-loopback interface with a
// hardware address).
bool isIpxUsable();

// This machine's IPX address (socket number 0): 0, or 117 when IPX cannot
// be used.
int localIpxAddress(SocketAddress* out);

// A listening SPX socket on socket number `socketNumber` (host byte order;
// not 0) of this machine: 0 with *out set; 117 when
// IPX cannot be used; 127 when the number is held by a live socket or the
// socket file cannot be made; 118 when listen() failed.
int listenSpx(std::uint16_t socketNumber, int backlog, SocketId* out);

// Takes one packet that has arrived, without waiting: 0 with *received set
// (above 0) and *tooLong when the packet was larger than `capacity` (the
// buffer then holds its first `capacity` bytes); 55 when none is there;
// 131 when the peer closed the connection (an empty packet reads the same);
// 123 on failure.
int receivePacket(SocketId socket, void* buffer, std::size_t capacity, std::size_t* received,
                  bool* tooLong);

// One IPX datagram to `to`: 0; 122 when it could not be sent (nobody holds
// that socket number, or its queue is full). A broadcast reaches whoever
// holds the number on each node and counts as sent.
int sendIpxDatagram(SocketId socket, const SocketAddress& to, const void* data, std::size_t size);

// Takes one IPX datagram that has arrived, without waiting: 0 with *size,
// *from (zero when the sender has no address) and *truncated set (the rest
// of a larger datagram is lost); 55 when none is there; 123 on failure.
int receiveIpxDatagram(SocketId socket, void* buffer, std::size_t capacity, std::size_t* size,
                       SocketAddress* from, bool* truncated);

// The IPX address text "NNNNNNNN:HHHHHHHHHHHH" of an address (lower case).
std::string ipxAddressText(const SocketAddress& address);
// True when `text` is such an address text (either case); *out gets
// family 6, the numbers and socket number 0.
bool parseIpxAddressText(const char* text, SocketAddress* out);
// The socket number of an IPX address in host byte order, and setting it.
std::uint16_t ipxSocketNumber(const SocketAddress& address);
void setIpxSocketNumber(SocketAddress* address, std::uint16_t socketNumber);

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_IPX_H_
