#ifndef TRAXCOMM_PLATFORM_POLLER_H_
#define TRAXCOMM_PLATFORM_POLLER_H_

// What a server that serves all its connections from one thread needs of
// the system: readiness of many sockets at once (Poller), sockets that never
// block (accept and send without waiting), and the limits that decide how
// many connections it can hold.
//
// Poller contract:
//   - A socket is readable when a read would not wait: data has come, the
//     peer has ended its side, an error is pending, or (a listener) a
//     connection waits to be accepted. It is writable when a send would take
//     at least one byte.
//   - Readiness is level-triggered: a ready socket is reported by every wait
//     until the condition goes (its data is read, its send buffer fills). A
//     caller may therefore read or send only part of what it could and come
//     back on the next wait.
//   - A hang-up or an error on the socket (the connection reset, both sides
//     shut) is reported as kPollHangUp whatever the interest, so a socket
//     that the caller has stopped watching for reading still tells that it
//     is gone. The next read or send on it says how it ended.
//   - Each watched socket carries a tag (any non-null pointer, not owned,
//     never looked into) that comes back with its events, so the caller finds
//     its state without a lookup. Forgetting a socket before closing it means
//     that no later wait reports it; events already returned by a wait may
//     still name it, so a caller that frees a tag's state while handling
//     them keeps that state until it is done with the batch.
//   - One thread waits and makes every watch, change and forget. wake() is
//     the exception: any thread may call it to end the current wait (or, when
//     no thread waits, the next one) early.
//   - Any socket the platform makes can be watched: TCP listeners and
//     connections today, the Unix-domain sockets behind named pipes, local
//     RPC and SPX as their servers come, so all of them share one loop.
//
// On Linux this is epoll. Another system's backend keeps the same
// level-triggered contract (the one poll() and WSAPoll give).

#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

namespace traxcomm {
namespace platform {

// Interest and event flags.
constexpr unsigned kPollReadable = 1;
constexpr unsigned kPollWritable = 2;
constexpr unsigned kPollHangUp = 4;  // reported only, never asked for

// One socket's readiness, as a wait reports it.
struct PollEvent {
  void* tag = nullptr;
  unsigned events = 0;  // kPoll* flags
};

class Poller final {
 public:
  // Most events one wait reports; more ready sockets come in the next wait.
  static constexpr int kMaxEvents = 256;

  Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  ~Poller();

  // False when the kernel objects could not be made; every call then fails.
  bool valid() const { return fd_ >= 0; }

  // Starts watching `socket` for `interest` (kPollReadable, kPollWritable,
  // both, or 0 for hang-ups alone): 0; 120 for kNoSocket, a null tag or an
  // invalid poller; 123 when the system refuses (the socket is watched
  // already, or no memory).
  int watch(SocketId socket, unsigned interest, void* tag);
  // Replaces the interest (and tag) of a watched socket: 0, 120 or 123.
  int change(SocketId socket, unsigned interest, void* tag);
  // Stops watching `socket`; nothing happens when it was not watched.
  void forget(SocketId socket);

  // Waits up to timeoutMs (0: just look; negative: no limit) for watched
  // sockets to be ready and fills events[0 .. *count) with at most
  // `capacity` of them (and at most kMaxEvents). A wait may end early with
  // *count 0: a wake(), a signal, or (by less than a millisecond) the end
  // armed for an earlier wait; the caller looks at its clock. 0, or 123 when
  // the wait failed (*count 0).
  int wait(int timeoutMs, PollEvent* events, int capacity, int* count);

  // Ends the current wait, or the next one when no thread waits. Several
  // wakes before a wait end that one wait. Any thread.
  void wake();

 private:
  // Owned kernel objects in the backend's representation: on Linux the
  // epoll descriptor, an eventfd that fd_ watches, and a timerfd for the
  // waits' time limits (armed once for many waits that share one end,
  // where a time-out of the wait itself would arm a kernel timer each time).
  std::intptr_t fd_;
  std::intptr_t wake_fd_;
  std::intptr_t timer_fd_ = -1;
  std::int64_t timer_end_ns_ = 0;  // when timer_fd_ fires; 0 when unarmed

  // Arms timer_fd_ for the monotonic clock's `endNs` (0: disarms it) unless
  // it is armed for that end already. False when the system refuses.
  bool armTimer(std::int64_t endNs);
};

// Makes a socket's reads, sends and accepts return at once instead of
// waiting: 0, or 120 for kNoSocket or a descriptor that is no socket.
int setNonBlocking(SocketId socket);

// Accepts a waiting connection without waiting: 0 with *out set (the new
// socket does not block, is closed on exec and, over TCP, sends without
// delay); 55 when no connection is waiting (or the one that was went away
// first); 119 when accept() failed otherwise, out of descriptors included.
int acceptReady(SocketId listener, SocketId* out);

// Sends what the socket takes now of `size` bytes, without waiting: 0 with
// *sent set (size when all went; fewer, even 0, when the send buffer is
// full); 122 when the connection failed. A peer that has gone away gives
// 122, never a signal.
int sendReady(SocketId socket, const void* data, std::size_t size, std::size_t* sent);

// The longest listen backlog the system takes (SOMAXCONN).
int listenBacklogMax();

// The number of descriptors this process may hold (the soft limit); -1
// when there is no limit or the system cannot tell.
long descriptorLimit();
// Raises that number to the most the process is allowed (the hard limit):
// the limit in force afterwards, as descriptorLimit gives it.
long raiseDescriptorLimit();

// Gives memory freed by the program back to the system where the allocator
// keeps it (glibc keeps freed heap pages until told). True when some was
// given back.
bool releaseFreeMemory();

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_POLLER_H_
