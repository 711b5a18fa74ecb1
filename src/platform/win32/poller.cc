#include "platform/poller.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <malloc.h>
// clang-format on

#include <memory>
#include <vector>

#include "platform/win32/pipe_access.h"
#include "platform/win32/socket_access.h"

namespace traxcomm {
namespace platform {

// On Windows the poller is WSAPoll over the watched sockets and a wake
// socket (a UDP socket on loopback that wake() sends a byte to). fd_ holds
// the address of the watch list, wake_fd_ the wake socket.
namespace {

struct Watch {
  SOCKET socket;
  unsigned interest;
  void* tag;
  // A named pipe's state, whose proxy `socket` is; null for a socket.
  std::shared_ptr<win32::PipeRecord> pipe;
};

struct PollerState {
  std::vector<Watch> watches;
  std::vector<WSAPOLLFD> fds;     // rebuilt by each wait
  std::vector<unsigned> pipeNow;  // what each watched pipe is ready for
};

PollerState* stateOf(std::intptr_t fd) { return reinterpret_cast<PollerState*>(fd); }

SHORT pollFlags(unsigned interest) {
  SHORT flags = 0;
  if ((interest & kPollReadable) != 0) flags |= POLLRDNORM;
  if ((interest & kPollWritable) != 0) flags |= POLLWRNORM;
  return flags;
}

}  // namespace

Poller::Poller() : fd_(-1), wake_fd_(-1) {
  SOCKET wake = win32::makeWakeSocket();
  if (wake == INVALID_SOCKET) return;
  wake_fd_ = static_cast<std::intptr_t>(wake);
  fd_ = reinterpret_cast<std::intptr_t>(new PollerState);
}

Poller::~Poller() {
  if (wake_fd_ >= 0) closesocket(static_cast<SOCKET>(wake_fd_));
  if (fd_ >= 0) delete stateOf(fd_);
}

int Poller::watch(SocketId socket, unsigned interest, void* tag) {
  const SOCKET s = SocketAccess::fd(socket);
  if (fd_ < 0 || s == INVALID_SOCKET || tag == nullptr) return kSocketNotHeld;
  PollerState* state = stateOf(fd_);
  for (const Watch& w : state->watches) {
    if (w.socket == s) return kSocketReceiveFailed;
  }
  state->watches.push_back(Watch{s, interest, tag, win32::findPipe(s)});
  return kSocketOk;
}

int Poller::change(SocketId socket, unsigned interest, void* tag) {
  const SOCKET s = SocketAccess::fd(socket);
  if (fd_ < 0 || s == INVALID_SOCKET || tag == nullptr) return kSocketNotHeld;
  for (Watch& w : stateOf(fd_)->watches) {
    if (w.socket == s) {
      w.interest = interest;
      w.tag = tag;
      return kSocketOk;
    }
  }
  return kSocketReceiveFailed;
}

void Poller::forget(SocketId socket) {
  const SOCKET s = SocketAccess::fd(socket);
  if (fd_ < 0 || s == INVALID_SOCKET) return;
  std::vector<Watch>& watches = stateOf(fd_)->watches;
  for (auto it = watches.begin(); it != watches.end(); ++it) {
    if (it->socket == s) {
      watches.erase(it);
      return;
    }
  }
}

int Poller::wait(int timeoutMs, PollEvent* events, int capacity, int* count) {
  *count = 0;
  if (fd_ < 0 || events == nullptr || capacity <= 0) return kSocketReceiveFailed;
  if (capacity > kMaxEvents) capacity = kMaxEvents;
  PollerState* state = stateOf(fd_);
  std::vector<WSAPOLLFD>& fds = state->fds;
  fds.clear();
  WSAPOLLFD wake = {};
  wake.fd = static_cast<SOCKET>(wake_fd_);
  wake.events = POLLRDNORM;
  fds.push_back(wake);
  // A pipe that is ready now ends the wait at once; the others are waited
  // for through their proxies, which their completion thread raises.
  std::vector<unsigned>& pipeNow = state->pipeNow;
  pipeNow.assign(state->watches.size(), 0);
  bool pipeReady = false;
  for (std::size_t i = 0; i < state->watches.size(); ++i) {
    const Watch& w = state->watches[i];
    WSAPOLLFD fd = {};
    fd.fd = w.socket;
    fd.events = pollFlags(w.interest);
    if (w.pipe != nullptr) {
      fd.events = POLLRDNORM;
      pipeNow[i] = win32::pipeReadiness(w.pipe.get(), false) & (w.interest | kPollHangUp);
      if (pipeNow[i] != 0) pipeReady = true;
    }
    fds.push_back(fd);
  }
  if (pipeReady) timeoutMs = 0;
  int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs < 0 ? -1 : timeoutMs);
  if (n == SOCKET_ERROR) return kSocketReceiveFailed;
  if (fds[0].revents != 0) win32::drainWakeSocket(wake.fd);
  int out = 0;
  // The watch list is not changed during the wait (one thread does both), so
  // fds[i + 1] is watches[i].
  for (std::size_t i = 0; i + 1 < fds.size() && out < capacity; ++i) {
    SHORT r = fds[i + 1].revents;
    if (state->watches[i].pipe != nullptr) {
      unsigned flags = pipeNow[i];
      if (r != 0) {
        flags = win32::pipeReadiness(state->watches[i].pipe.get(), true) &
                (state->watches[i].interest | kPollHangUp);
      }
      if (flags == 0) continue;
      events[out].tag = state->watches[i].tag;
      events[out].events = flags;
      ++out;
      continue;
    }
    if (r == 0) continue;
    unsigned flags = 0;
    if ((r & (POLLRDNORM | POLLRDBAND)) != 0) flags |= kPollReadable;
    if ((r & POLLWRNORM) != 0) flags |= kPollWritable;
    if ((r & (POLLHUP | POLLERR | POLLNVAL)) != 0) flags |= kPollHangUp;
    flags &= state->watches[i].interest | kPollHangUp;
    if (flags == 0) continue;
    events[out].tag = state->watches[i].tag;
    events[out].events = flags;
    ++out;
  }
  *count = out;
  return kSocketOk;
}

void Poller::wake() {
  if (wake_fd_ < 0) return;
  win32::raiseWakeSocket(static_cast<SOCKET>(wake_fd_));
}

int setNonBlocking(SocketId socket) {
  const SOCKET s = SocketAccess::fd(socket);
  if (s == INVALID_SOCKET) return kSocketNotHeld;
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0 ? kSocketOk : kSocketNotHeld;
}

int acceptReady(SocketId listener, SocketId* out) {
  *out = kNoSocket;
  const SOCKET l = SocketAccess::fd(listener);
  if (l == INVALID_SOCKET) return kSocketAcceptFailed;
  if (auto pipe = win32::findPipe(l)) return win32::acceptPipe(pipe.get(), out);
  SOCKET s = accept(l, nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    int error = WSAGetLastError();
    // A connection reset before it was taken is simply not there any more.
    if (error == WSAEWOULDBLOCK || error == WSAECONNRESET || error == WSAECONNABORTED) {
      return kSocketTimedOut;
    }
    return kSocketAcceptFailed;
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // An accepted socket takes the listener's non-blocking mode on Windows;
  // it is set again so that the contract holds whatever the listener's.
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
  BOOL noDelay = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
  *out = SocketAccess::of(s);
  return kSocketOk;
}

int sendReady(SocketId socket, const void* data, std::size_t size, std::size_t* sent) {
  *sent = 0;
  const SOCKET s = SocketAccess::fd(socket);
  if (s == INVALID_SOCKET || (data == nullptr && size > 0)) return kSocketSendFailed;
  if (auto pipe = win32::findPipe(s)) return win32::sendPipe(pipe.get(), data, size, sent);
  const char* bytes = static_cast<const char*>(data);
  while (*sent < size) {
    std::size_t chunk = size - *sent;
    if (chunk > 0x7fffffff) chunk = 0x7fffffff;
    int n = ::send(s, bytes + *sent, static_cast<int>(chunk), 0);
    if (n == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEWOULDBLOCK) break;
      return kSocketSendFailed;
    }
    *sent += static_cast<std::size_t>(n);
  }
  return kSocketOk;
}

// WinSock's SOMAXCONN means "as many as the provider allows"; 200 is the
// number that the server versions of Windows allow.
int listenBacklogMax() { return 200; }

// Windows sets no per-process limit on sockets that a program could raise.
long descriptorLimit() { return -1; }
long raiseDescriptorLimit() { return -1; }

bool releaseFreeMemory() { return _heapmin() == 0; }

}  // namespace platform
}  // namespace traxcomm
