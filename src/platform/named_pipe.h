#ifndef TRAXCOMM_PLATFORM_NAMED_PIPE_H_
#define TRAXCOMM_PLATFORM_NAMED_PIPE_H_

// Named pipes in the library's own terms: a pipe is named by its path
// ("\\.\PIPE\NAME" on this computer, "\\HOST\PIPE\NAME" on another), a
// client opens it, writes whole messages and reads whole messages, and a
// server listens on it with as many instances (connections) as clients come.
//
// Contract, for every backend:
// - One write sends one message; one read returns one message. A message
//   larger than the reader's buffer is not cut: the read returns the first
//   part, and the rest of that message comes with the next reads (see
//   PipeEnd::read). Messages of one pipe never merge.
// - Opening a pipe that does not exist (or whose server has gone) fails at
//   once. A pipe whose instances are all busy is retried until a wait of
//   the caller's length (5,000 ms for the library's channels) ends.
// - Pipe names ignore letter case.
// - A PipeEnd is used by one thread at a time, except shutdown(), which
//   another thread may call to end a read that waits.
// - No call raises a signal; a peer that went away is a result.
//
// On POSIX a pipe is a Unix-domain socket that keeps message boundaries
// (SOCK_SEQPACKET) in the pipe directory (VOLTWARD_PIPE_DIR):
// "\\.\PIPE\NAME" is "<pipe dir>/<name>" and "\\HOST\PIPE\NAME" is
// "<pipe dir>/<host>/<name>", names and hosts in lower case. A socket under
// a host's directory is typically one forwarded from that host (socat, ssh).
//
// On Windows a pipe is the system's named pipe in message mode, and a
// "socket path" is the system's pipe name; the server side's SocketIds
// (listenPipe, acceptReady) stand for pipe instances that the poller,
// acceptReady, sendReady, waitReadable and closeSocket take like sockets
// (docs/platform.md, "The Windows backend").

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace traxcomm {
namespace platform {

// How an attempt to open a pipe ended.
enum class PipeOpen {
  kOpened,
  kNotFound,  // no such pipe, or nobody serves it
  kBusy,      // every instance is busy (the server's backlog is full)
  kDenied,    // the pipe's permissions refuse this process
  kFailed,    // no socket could be made, or the path is no pipe path
};

// The socket path of a pipe path: 0 with *out set, or 4 (kBadAddress) for
// a text that is no pipe path ("\\SERVER\PIPE\NAME" with SERVER "." or a
// host name, NAME one name without separators, neither "." nor "..").
int pipeSocketPath(const char* pipePath, std::string* out);
// The directory that holds the pipes of `host` ("" or "." for this
// computer's): 0, or 4 for a host that could leave the pipe directory.
int pipeHostDirectory(const char* host, std::string* out);

// True when a server listens on the pipe at this path now (the socket file
// exists and a listening socket is bound to it; on Windows, WaitNamedPipeA
// finds the pipe). Never connects.
bool pipeServed(const char* pipePath);
// The names of the subdirectories of the pipe directory: the other hosts
// whose pipes are forwarded here, in lower case (on Windows, the servers
// this computer holds network connections to).
std::vector<std::string> pipeHosts();

// The client's end of one pipe connection. Owns its socket; closed by the
// destructor.
class PipeEnd final {
 public:
  PipeEnd();
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd();

  // One attempt to connect; returns at once.
  PipeOpen connect(const char* pipePath);
  // Connects; while every instance is busy, tries again until busyWaitMs
  // have passed since the first busy answer (kBusy then).
  PipeOpen open(const char* pipePath, int busyWaitMs);
  bool isOpen() const { return socket_ != kNoSocket || connection_ != nullptr; }
  // The socket, for a wait on it (kNoSocket when closed, and on a backend
  // whose pipes are no sockets).
  SocketId socket() const { return socket_; }

  // Sends `size` bytes as one message, waiting up to timeoutMs (negative:
  // no limit) while the pipe is full: 0; 55 (kSocketTimedOut) when the time
  // ran out; 122 (kSocketSendFailed) when the pipe is closed, broken, or the
  // message larger than the pipe can carry at once.
  int write(const void* data, std::size_t size, int timeoutMs);
  // Reads the next message, or the next part of one that a read before
  // could not take whole, into `buffer` (at most `capacity` bytes). Waits up
  // to timeoutMs (negative: no limit) for it, ending early when
  // `interrupter` (may be null) is raised. 0 with *received set (0 for an
  // empty message) and *more true when bytes of the same message are left
  // for the next read; 55 (kSocketTimedOut) when the time ran out or the
  // interrupter was raised; 131 (kSocketPeerClosed) when the server closed
  // the pipe; 123 (kSocketReceiveFailed) when the read failed or the
  // message is longer than kMaxPipeMessage (it is then dropped whole).
  int read(void* buffer, std::size_t capacity, std::size_t* received, bool* more, int timeoutMs,
           const Interrupter* interrupter);
  // Bytes of a message that a read before left; 0 when none.
  std::size_t left() const { return held_.size() - heldAt_; }
  // Drops what is left of a message that a read before could not take.
  void dropLeft();
  // Ends a read that waits, in another thread, and every later read and
  // write; the socket stays until close().
  void shutdown();
  void close();

  // The longest message a read takes; a longer one is dropped.
  static constexpr std::size_t kMaxPipeMessage = 1 << 20;

 private:
  struct Connection;             // the backend's own state where a socket is not all
  SocketId socket_ = kNoSocket;  // owned
  std::unique_ptr<Connection> connection_;
  std::string held_;  // a message a read took only in part
  std::size_t heldAt_ = 0;
};

// Server side: listens on the pipe with the path `pipePath` ("\\.\PIPE\NAME"),
// with room for `backlog` clients that wait to be accepted; only the
// server's user and group may connect. On POSIX it makes the pipe directory
// when it is missing (mode 0770), replaces a socket file that nobody serves
// any more and gives the socket the mode 0660; on Windows the pipe's
// instances get an access list to the same effect. 0 with *out set (not
// blocking, for a poller); 4 for a path that is no pipe path of this
// computer; 117, 127 (the directory could not be made, another server
// serves the pipe, or bind failed) or 118.
int listenPipe(const char* pipePath, int backlog, SocketId* out);
// Removes the socket file of a pipe that this process listened on (on
// Windows a pipe goes with its last handle, and nothing is left).
void removePipe(const char* pipePath);

// The size of the next message waiting on a pipe connection, without
// taking it and without waiting: 0 with *size set; 55 when nothing waits;
// 131 when the peer closed; 123 on failure.
int nextPipeMessageSize(SocketId socket, std::size_t* size);
// Takes the next message, which must fit `capacity` (see
// nextPipeMessageSize), without waiting: 0 with *received set; 55, 131 or
// 123 as nextPipeMessageSize.
int receivePipeMessage(SocketId socket, void* buffer, std::size_t capacity, std::size_t* received);
// Drops the next message without reading it: 0, or 123.
int dropPipeMessage(SocketId socket);

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_NAMED_PIPE_H_
