#ifndef TRAXCOMM_PLATFORM_WIN32_PIPE_ACCESS_H_
#define TRAXCOMM_PLATFORM_WIN32_PIPE_ACCESS_H_

// How the Windows backend's socket calls and poller take the server side's
// named pipes (named_pipe.cc). A pipe listener or server connection is a
// SocketId whose SOCKET is a "proxy": a UDP socket on loopback that the
// pipe's I/O completion thread makes readable whenever the pipe's state
// changes, so that WSAPoll and select wait on pipes beside sockets. What is
// ready is then read from the pipe's own state. For the backend's own files
// only.

#include <winsock2.h>

#include <cstddef>
#include <memory>

#include "platform/socket.h"

namespace traxcomm {
namespace platform {
namespace win32 {

struct PipeRecord;

// The pipe whose proxy is `proxy`; null for any other socket.
std::shared_ptr<PipeRecord> findPipe(SOCKET proxy);
// What the pipe is ready for now (kPoll* flags, kPollHangUp included when
// it is gone). With `consumeWake`, the proxy's wake-up is taken first, so
// that a wait on the proxy ends again only at the next change.
unsigned pipeReadiness(PipeRecord* pipe, bool consumeWake);
// The proxy of the pipe, for a wait on it.
SOCKET pipeProxy(const PipeRecord* pipe);

// acceptReady, sendReady, receiveReady, limitSendBuffer and closeSocket on a
// pipe, with their results.
int acceptPipe(PipeRecord* listener, SocketId* out);
int sendPipe(PipeRecord* pipe, const void* data, std::size_t size, std::size_t* sent);
int receivePipe(PipeRecord* pipe, void* buffer, std::size_t capacity, std::size_t* received);
void limitPipeOutput(PipeRecord* pipe, std::size_t bytes);
// True when `proxy` was a pipe, which is then closed.
bool closePipe(SOCKET proxy);

}  // namespace win32
}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_WIN32_PIPE_ACCESS_H_
