#ifndef TRAXCOMM_PLATFORM_WIN32_SOCKET_ACCESS_H_
#define TRAXCOMM_PLATFORM_WIN32_SOCKET_ACCESS_H_

// The Windows backend's view of the socket layer's opaque handles: a
// SocketId holds a WinSock SOCKET and an Interrupter the SOCKET of a UDP
// socket bound to loopback that sends itself a datagram to be raised (a
// select() on it beside the socket waited on then returns). For the
// backend's own files only.

#include <winsock2.h>

#include "platform/socket.h"

namespace traxcomm {
namespace platform {

struct SocketAccess {
  static SOCKET fd(SocketId socket) {
    return socket == kNoSocket ? INVALID_SOCKET : static_cast<SOCKET>(socket.value_);
  }
  static SocketId of(SOCKET s) {
    return s == INVALID_SOCKET ? kNoSocket : SocketId(static_cast<std::intptr_t>(s));
  }
  static SOCKET fd(const Interrupter& interrupter) {
    return interrupter.handle_ < 0 ? INVALID_SOCKET : static_cast<SOCKET>(interrupter.handle_);
  }
};

namespace win32 {
// Starts WinSock once for the process, so that every socket call works
// whether or not the caller counted a start-up with startSockets.
bool ensureWinsock();
// A UDP socket bound to 127.0.0.1 on a port of the system's choice, that a
// wake-up sends to itself; INVALID_SOCKET when it cannot be made.
SOCKET makeWakeSocket();
void raiseWakeSocket(SOCKET wake);
void drainWakeSocket(SOCKET wake);

// WinSock's IPX and SPX (ipx.cc): an AF_IPX socket of kTypeSeqPacket (SPX)
// or kTypeDatagram (IPX), INVALID_SOCKET where the system has no IPX; bind
// and connect to a 14-byte IPX address; the address a socket is bound to.
SOCKET ipxSocket(int type);
int bindIpx(SOCKET s, const SocketAddress& address);
int connectIpx(SOCKET s, const SocketAddress& address);
bool ipxBoundAddress(SOCKET s, SocketAddress* out);
}  // namespace win32

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_WIN32_SOCKET_ACCESS_H_
