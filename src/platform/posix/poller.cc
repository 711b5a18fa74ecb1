#include "platform/poller.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/posix/socket_access.h"

namespace traxcomm {
namespace platform {
namespace {

std::uint32_t epollEvents(unsigned interest) {
  std::uint32_t events = 0;
  if ((interest & kPollReadable) != 0) events |= EPOLLIN;
  if ((interest & kPollWritable) != 0) events |= EPOLLOUT;
  return events;
}

}  // namespace

Poller::Poller() : fd_(epoll_create1(EPOLL_CLOEXEC)), wake_fd_(-1) {
  if (fd_ < 0) return;
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  // The wake's and the timer's own tags: the addresses of their
  // descriptors, which no caller has.
  event.data.ptr = &wake_fd_;
  bool ok = wake_fd_ >= 0 && timer_fd_ >= 0 && epoll_ctl(fd_, EPOLL_CTL_ADD, wake_fd_, &event) == 0;
  event.data.ptr = &timer_fd_;
  if (!ok || epoll_ctl(fd_, EPOLL_CTL_ADD, timer_fd_, &event) != 0) {
    if (timer_fd_ >= 0) ::close(timer_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    ::close(fd_);
    timer_fd_ = -1;
    wake_fd_ = -1;
    fd_ = -1;
  }
}

Poller::~Poller() {
  if (timer_fd_ >= 0) ::close(timer_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (fd_ >= 0) ::close(fd_);
}

int Poller::watch(SocketId socket, unsigned interest, void* tag) {
  if (fd_ < 0 || SocketAccess::fd(socket) < 0 || tag == nullptr) return kSocketNotHeld;
  epoll_event event{};
  event.events = epollEvents(interest);
  event.data.ptr = tag;
  return epoll_ctl(fd_, EPOLL_CTL_ADD, SocketAccess::fd(socket), &event) == 0
             ? kSocketOk
             : kSocketReceiveFailed;
}

int Poller::change(SocketId socket, unsigned interest, void* tag) {
  if (fd_ < 0 || SocketAccess::fd(socket) < 0 || tag == nullptr) return kSocketNotHeld;
  epoll_event event{};
  event.events = epollEvents(interest);
  event.data.ptr = tag;
  return epoll_ctl(fd_, EPOLL_CTL_MOD, SocketAccess::fd(socket), &event) == 0
             ? kSocketOk
             : kSocketReceiveFailed;
}

void Poller::forget(SocketId socket) {
  if (fd_ < 0 || SocketAccess::fd(socket) < 0) return;
  epoll_event ignored{};  // kernels before 2.6.9 wanted one
  epoll_ctl(fd_, EPOLL_CTL_DEL, SocketAccess::fd(socket), &ignored);
}

bool Poller::armTimer(std::int64_t endNs) {
  if (endNs == timer_end_ns_) return true;
  itimerspec at{};  // all zero: disarmed
  at.it_value.tv_sec = static_cast<time_t>(endNs / 1000000000);
  at.it_value.tv_nsec = static_cast<long>(endNs % 1000000000);
  if (timerfd_settime(static_cast<int>(timer_fd_), TFD_TIMER_ABSTIME, &at, nullptr) != 0) {
    timer_end_ns_ = 0;
    return false;
  }
  timer_end_ns_ = endNs;
  return true;
}

int Poller::wait(int timeoutMs, PollEvent* events, int capacity, int* count) {
  *count = 0;
  if (fd_ < 0 || events == nullptr || capacity <= 0) return kSocketReceiveFailed;
  if (capacity > kMaxEvents) capacity = kMaxEvents;
  int limit = 0;
  if (timeoutMs > 0) {
    // The end, rounded up to a whole millisecond. A caller that counts in
    // whole milliseconds towards one end asks for it again and again, give
    // or take the millisecond its own clock rounds off: an armed end within
    // that millisecond before this one stays (the wait ends a little early,
    // which callers allow for), so the timer is armed about once per end.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    constexpr std::int64_t kMs = 1000000;
    const std::int64_t nowNs = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    const std::int64_t end = (nowNs + timeoutMs * kMs + kMs - 1) / kMs * kMs;
    const bool keep = timer_end_ns_ > nowNs && timer_end_ns_ <= end && timer_end_ns_ >= end - kMs;
    limit = keep || armTimer(end) ? -1 : timeoutMs;
  } else if (timeoutMs < 0) {
    limit = -1;
    // An end armed for an earlier wait must not end this one.
    if (timer_end_ns_ != 0) (void)armTimer(0);
  }
  epoll_event ready[kMaxEvents];
  int n = epoll_wait(fd_, ready, capacity, limit);
  if (n < 0) return errno == EINTR ? kSocketOk : kSocketReceiveFailed;
  int out = 0;
  for (int i = 0; i < n; ++i) {
    if (ready[i].data.ptr == &wake_fd_ || ready[i].data.ptr == &timer_fd_) {
      std::uint64_t value;
      const int fd = static_cast<int>(ready[i].data.ptr == &wake_fd_ ? wake_fd_ : timer_fd_);
      while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
      }
      if (fd == timer_fd_) timer_end_ns_ = 0;
      continue;
    }
    unsigned flags = 0;
    if ((ready[i].events & EPOLLIN) != 0) flags |= kPollReadable;
    if ((ready[i].events & EPOLLOUT) != 0) flags |= kPollWritable;
    if ((ready[i].events & (EPOLLHUP | EPOLLERR)) != 0) flags |= kPollHangUp;
    events[out].tag = ready[i].data.ptr;
    events[out].events = flags;
    ++out;
  }
  *count = out;
  return kSocketOk;
}

void Poller::wake() {
  if (wake_fd_ < 0) return;
  std::uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

int setNonBlocking(SocketId socket) {
  if (SocketAccess::fd(socket) < 0) return kSocketNotHeld;
  int flags = fcntl(SocketAccess::fd(socket), F_GETFL);
  if (flags < 0 || fcntl(SocketAccess::fd(socket), F_SETFL, flags | O_NONBLOCK) != 0)
    return kSocketNotHeld;
  return kSocketOk;
}

int acceptReady(SocketId listener, SocketId* out) {
  *out = kNoSocket;
  if (SocketAccess::fd(listener) < 0) return kSocketAcceptFailed;
  int fd;
  do {
    fd = accept4(SocketAccess::fd(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A connection reset before it was taken is simply not there any more.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return kSocketTimedOut;
    return kSocketAcceptFailed;
  }
  // Every message leaves at once (a Unix-domain socket refuses the option,
  // which is harmless).
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  *out = SocketAccess::of(fd);
  return kSocketOk;
}

int sendReady(SocketId socket, const void* data, std::size_t size, std::size_t* sent) {
  *sent = 0;
  if (SocketAccess::fd(socket) < 0 || (data == nullptr && size > 0)) return kSocketSendFailed;
  const char* bytes = static_cast<const char*>(data);
  while (*sent < size) {
    // MSG_NOSIGNAL: a peer that went away is an error result, not SIGPIPE.
    ssize_t n =
        ::send(SocketAccess::fd(socket), bytes + *sent, size - *sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return kSocketSendFailed;
    }
    *sent += static_cast<std::size_t>(n);
  }
  return kSocketOk;
}

int listenBacklogMax() { return SOMAXCONN; }

long descriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

long raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // An unlimited hard limit still cannot pass the kernel's nr_open: then
    // the soft limit stays where it was.
    setrlimit(RLIMIT_NOFILE, &raised);
  }
  return descriptorLimit();
}

bool releaseFreeMemory() {
#if defined(__GLIBC__)
  return malloc_trim(0) != 0;
#else
  return false;
#endif
}

}  // namespace platform
}  // namespace traxcomm
