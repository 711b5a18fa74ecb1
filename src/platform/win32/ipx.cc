/*
 * Opens, names and moves data over WinSock IPX datagram and SPX packet sockets, and translates
 * between SocketAddress and sockaddr_ipx. Sockets are made in one place, ipxSocket, which starts
 * WinSock first; the other functions bind, connect or probe with what it returns. Failures come
 * back as kSocket codes rather than WinSock errors, and a function that creates a socket closes it
 * itself on failure. The two receive functions do not wait: with nothing to read they return
 * kSocketTimedOut.
 */
#include "platform/ipx.h"

// clang-format off
#include <winsock2.h>
#include <wsipx.h>
// clang-format on

#include <cstring>

#include "platform/win32/socket_access.h"

namespace traxcomm {
namespace platform {

// On Windows IPX and SPX are WinSock's own: AF_IPX sockets, NSPROTO_SPX for
// sequenced packets and NSPROTO_IPX for datagrams, where the system has the
// protocol installed. Where it has not (Wine: its ws2_32 makes AF_IPX
// sockets only over a Linux kernel with IPX, which Linux removed in 4.18),
// isIpxUsable() is false, availableSocketProtocols() leaves IPX and SPX
// out, and SPX entries of the server list are skipped as on a machine
// without IPX.
namespace {

// SocketAddress::data is read as twelve packed bytes: network number at 0 to 3, node at 4 to 9,
// socket number at 10 to 11. fromSockaddrIpx must keep the same offsets.
sockaddr_ipx toSockaddrIpx(const SocketAddress& address) {
  sockaddr_ipx ipx;
  std::memset(&ipx, 0, sizeof ipx);
  ipx.sa_family = AF_IPX;
  std::memcpy(ipx.sa_netnum, address.data, 4);
  std::memcpy(ipx.sa_nodenum, address.data + 4, 6);
  std::memcpy(&ipx.sa_socket, address.data + 10, 2);  // network byte order both
  return ipx;
}

// Resets the whole of out first, so nothing of its former value survives outside the twelve bytes.
// Both callers check for AF_IPX before they come here.
void fromSockaddrIpx(const sockaddr_ipx& ipx, SocketAddress* out) {
  *out = SocketAddress();
  out->family = kFamilyIpx;
  std::memcpy(out->data, ipx.sa_netnum, 4);
  std::memcpy(out->data + 4, ipx.sa_nodenum, 6);
  std::memcpy(out->data + 10, &ipx.sa_socket, 2);
}

}  // namespace

namespace win32 {

// Any type other than kTypeSeqPacket yields a datagram socket. The caller owns the result and must
// close it.
SOCKET ipxSocket(int type) {
  if (!ensureWinsock()) return INVALID_SOCKET;
  const bool spx = type == kTypeSeqPacket;
  // Without the no-inherit flag a child process could hold the socket open after this process has
  // closed it.
  return WSASocketA(AF_IPX, spx ? SOCK_SEQPACKET : SOCK_DGRAM, spx ? NSPROTO_SPX : NSPROTO_IPX,
                    nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

// On failure the socket stays open; closing it is left to the caller.
int bindIpx(SOCKET s, const SocketAddress& address) {
  sockaddr_ipx ipx = toSockaddrIpx(address);
  return bind(s, reinterpret_cast<const sockaddr*>(&ipx), sizeof ipx) == 0 ? kSocketOk
                                                                           : kSocketBindFailed;
}

int connectIpx(SOCKET s, const SocketAddress& address) {
  sockaddr_ipx ipx = toSockaddrIpx(address);
  return connect(s, reinterpret_cast<const sockaddr*>(&ipx), sizeof ipx) == 0
             ? kSocketOk
             : kSocketConnectFailed;
}

// Needs a bound socket, since getsockname fails on an unbound one. When it returns false, out is
// untouched.
bool ipxBoundAddress(SOCKET s, SocketAddress* out) {
  sockaddr_ipx ipx;
  int length = sizeof ipx;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ipx), &length) != 0 || ipx.sa_family != AF_IPX) {
    return false;
  }
  fromSockaddrIpx(ipx, out);
  return true;
}

}  // namespace win32

// Nothing is cached: each call tries to create a real socket.
bool isIpxUsable() {
  SOCKET s = win32::ipxSocket(kTypeDatagram);
  if (s == INVALID_SOCKET) return false;
  closesocket(s);
  return true;
}

int localIpxAddress(SocketAddress* out) {
  // The address a socket bound to "any" gets is this machine's.
  SOCKET s = win32::ipxSocket(kTypeDatagram);
  if (s == INVALID_SOCKET) return kSocketCreateFailed;
  SocketAddress any;
  any.family = kFamilyIpx;
  // The bind must come first, as it gives the socket the address that is then read back.
  bool ok = win32::bindIpx(s, any) == kSocketOk && win32::ipxBoundAddress(s, out);
  closesocket(s);
  if (!ok) return kSocketCreateFailed;
  // The number belonged to the temporary socket, now closed, so only network and node are kept.
  setIpxSocketNumber(out, 0);
  return kSocketOk;
}

int listenSpx(std::uint16_t socketNumber, int backlog, SocketId* out) {
  *out = kNoSocket;
  // Binding to zero would let the system pick a number, which clients could not know in advance.
  if (socketNumber == 0) return kSocketBindFailed;
  SOCKET s = win32::ipxSocket(kTypeSeqPacket);
  if (s == INVALID_SOCKET) return kSocketCreateFailed;
  SocketAddress here;
  here.family = kFamilyIpx;
  setIpxSocketNumber(&here, socketNumber);
  if (win32::bindIpx(s, here) != kSocketOk) {
    closesocket(s);
    return kSocketBindFailed;
  }
  u_long on = 1;
  // Non-blocking, so that an accept finding no client returns at once.
  if (listen(s, backlog) != 0 || ioctlsocket(s, FIONBIO, &on) != 0) {
    closesocket(s);
    return kSocketListenFailed;
  }
  *out = SocketAccess::of(s);
  return kSocketOk;
}

int receivePacket(SocketId socketId, void* buffer, std::size_t capacity, std::size_t* received,
                  bool* tooLong) {
  *received = 0;
  *tooLong = false;
  const SOCKET s = SocketAccess::fd(socketId);
  if (s == INVALID_SOCKET || buffer == nullptr || capacity == 0) return kSocketReceiveFailed;
  u_long waiting = 0;
  // Asking for the waiting byte count first keeps recv from blocking, whatever mode the socket is
  // in.
  if (ioctlsocket(s, FIONREAD, &waiting) != 0) return kSocketReceiveFailed;
  if (waiting == 0) {
    // Nothing, or the end of the connection: a select tells which.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval none = {0, 0};
    if (select(0, &readable, nullptr, nullptr, &none) <= 0) return kSocketTimedOut;
  }
  int n = recv(s, static_cast<char*>(buffer), static_cast<int>(capacity), 0);
  if (n == SOCKET_ERROR) {
    int error = WSAGetLastError();
    // WinSock reports an oversized packet as an error although it has filled the buffer: a
    // 600-byte packet read with capacity 512 gives received 512 and tooLong true.
    if (error == WSAEMSGSIZE) {
      *received = capacity;
      *tooLong = true;
      return kSocketOk;
    }
    if (error == WSAEWOULDBLOCK) return kSocketTimedOut;
    if (error == WSAECONNRESET || error == WSAEDISCON) return kSocketPeerClosed;
    return kSocketReceiveFailed;
  }
  // A zero count is taken as the end of the connection, so an empty packet would read the same.
  if (n == 0) return kSocketPeerClosed;
  *received = static_cast<std::size_t>(n);
  return kSocketOk;
}

int sendIpxDatagram(SocketId socketId, const SocketAddress& to, const void* data,
                    std::size_t size) {
  const SOCKET s = SocketAccess::fd(socketId);
  // sendto takes an int length: 0x80000000 would turn negative in the cast. Null data is accepted
  // only with size zero.
  if (s == INVALID_SOCKET || (data == nullptr && size > 0) || size > 0x7fffffff) {
    return kSocketSendFailed;
  }
  sockaddr_ipx ipx = toSockaddrIpx(to);
  int n = sendto(s, static_cast<const char*>(data), static_cast<int>(size), 0,
                 reinterpret_cast<const sockaddr*>(&ipx), sizeof ipx);
  return n == static_cast<int>(size) ? kSocketOk : kSocketSendFailed;
}

int receiveIpxDatagram(SocketId socketId, void* buffer, std::size_t capacity, std::size_t* size,
                       SocketAddress* from, bool* truncated) {
  *size = 0;
  *truncated = false;
  *from = SocketAddress();
  const SOCKET s = SocketAccess::fd(socketId);
  if (s == INVALID_SOCKET || buffer == nullptr) return kSocketReceiveFailed;
  u_long on = 1;
  // The socket stays non-blocking after this call, which also affects later sends on it.
  ioctlsocket(s, FIONBIO, &on);
  sockaddr_ipx ipx;
  std::memset(&ipx, 0, sizeof ipx);
  int length = sizeof ipx;
  int n = recvfrom(s, static_cast<char*>(buffer), static_cast<int>(capacity), 0,
                   reinterpret_cast<sockaddr*>(&ipx), &length);
  if (n == SOCKET_ERROR) {
    int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return kSocketTimedOut;
    if (error != WSAEMSGSIZE) return kSocketReceiveFailed;
    // The error return carries no count, but the buffer was filled, so the count is its capacity.
    n = static_cast<int>(capacity);
    *truncated = true;
  }
  *size = static_cast<std::size_t>(n);
  // With no IPX sender address, from stays empty and the datagram is still delivered. An empty
  // datagram is also a success, with size zero.
  if (ipx.sa_family == AF_IPX) fromSockaddrIpx(ipx, from);
  return kSocketOk;
}

}  // namespace platform
}  // namespace traxcomm
