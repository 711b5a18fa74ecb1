#ifndef TRAXCOMM_PLATFORM_LOCAL_STREAM_H_
#define TRAXCOMM_PLATFORM_LOCAL_STREAM_H_

// Local stream sockets: the transport under the local RPC run time, a
// Unix-domain stream socket at a path (on POSIX). The sockets they give are
// SocketIds like any other: sendAll, receiveSome, waitReadable, the Poller,
// acceptReady and closeSocket work on them.
//
// Contract, for every backend:
// - connectLocalStream blocks until the connect is done or refused (a local
//   connect does not wait for the network); every other call returns at once.
// - Results are the socket layer's codes: 117 socket() failed, 118 listen()
//   failed, 127 the path could not be bound (too long, its directory missing
//   and not creatable, or a live listener holds it), 128 connect failed (no
//   listener, no such path, or refused).

#include <string>

#include "platform/socket.h"

namespace traxcomm {
namespace platform {

// The longest path a local stream socket may have (sun_path less its NUL).
constexpr std::size_t kMaxLocalPath = 107;

// True when this system has local stream sockets (POSIX always; Windows
// where WinSock makes AF_UNIX sockets, which Wine does not). Without them no
// local RPC link is made and voltwardd serves no local RPC.
bool localStreamsAvailable();

// Connects to the listener at `path`: 0 with *out set (blocking, closed on
// exec), or 117 / 128.
int connectLocalStream(const std::string& path, SocketId* out);

// Listens at `path` with `backlog`: the directory is made (mode 0700) when
// it is missing; a socket file that no listener answers any more is removed
// first, a live one makes this fail (127). The socket file gets mode 0600,
// so only the server's own user may connect. The socket does not block.
// 0 with *out set, or 117, 127 or 118.
int listenLocalStream(const std::string& path, int backlog, SocketId* out);
// Removes the socket file of a listener (after closing it).
void removeLocalStream(const std::string& path);

// The process id of the peer of a connected local stream socket, as the
// kernel recorded it when the peer connected: false when it cannot be told.
bool peerProcessId(SocketId socket, long* pid);

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_LOCAL_STREAM_H_
