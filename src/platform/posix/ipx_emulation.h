#ifndef TRAXCOMM_PLATFORM_POSIX_IPX_EMULATION_H_
#define TRAXCOMM_PLATFORM_POSIX_IPX_EMULATION_H_

// The POSIX backend's IPX and SPX emulation over Unix-domain sockets, as
// the generic socket calls of socket.cc use it. For the backend's own files
// only.

#include "platform/socket.h"

namespace traxcomm {
namespace platform {
namespace ipx {

// A Unix-domain socket for an SPX connection (kTypeSeqPacket) or IPX
// datagrams (kTypeDatagram): the descriptor, or -1.
int createSocket(int type);
// bind() of an IPX address: 0 or kSocketBindFailed.
int bindSocket(int fd, const SocketAddress& address);
// The IPX address a socket is bound to (for an unbound one, this machine's
// with socket number 0): true, or false when it is no IPX socket.
bool boundAddress(int fd, SocketAddress* out);
// connect() to an IPX address, waiting up to kSpxConnectWaitMs while the
// listener's backlog is full: 0 or kSocketConnectFailed.
int connectSocket(int fd, const SocketAddress& address);
// Removes the socket file of a listener or a bound datagram socket, before
// its descriptor is closed. Does nothing for any other descriptor.
void releaseSocket(int fd);

}  // namespace ipx
}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_POSIX_IPX_EMULATION_H_
