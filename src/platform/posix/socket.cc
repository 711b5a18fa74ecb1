/*
 * Implements the socket layer over Linux descriptors: opening, connecting, listening, sending,
 * receiving and waiting, with name and service lookups beside them. IPX and SPX requests go to the
 * ipx emulation, IPv4 ones to system calls, with SocketAddress translated to and from sockaddr_in
 * on the way. acceptConnection() and waitReadable() share pollReadable(), whose wait a raised
 * Interrupter ends early. Service lookups share one cached copy of the services file under
 * servicesMutex.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/backend.h"
#include "platform/deadline.h"
#include "platform/ipx.h"
#include "platform/mutex.h"
#include "platform/posix/ipx_emulation.h"
#include "platform/posix/services_file.h"
#include "platform/posix/socket_access.h"

namespace traxcomm {
namespace platform {

// On POSIX a SocketId holds the socket's file descriptor and an Interrupter
// an eventfd; -1 is none.
namespace {

// Calls of startSockets() not yet matched by stopSockets(). It is only a count: the functions here
// that open or use sockets do not consult it.
std::atomic<int> g_startCount{0};

// A due fault makes the calling function return its failure code before any system call. It is
// asked ahead of the argument checks, so it also wins over a bad handle.
bool faultDue(SocketFault fault) { return backend::socketFaultDue(fault); }

// In an IPv4 SocketAddress, data[0..1] is the port and data[2..5] the address, both in network
// byte order, so the bytes are copied without any swapping.
sockaddr_in toSockaddrIn(const SocketAddress& address) {
  sockaddr_in in;
  std::memset(&in, 0, sizeof in);
  in.sin_family = AF_INET;
  std::memcpy(&in.sin_port, address.data, 2);
  std::memcpy(&in.sin_addr, address.data + 2, 4);
  return in;
}

// The family is set to the layer's own kFamilyInet and not taken from `in`, which lets
// makeIpv4Address() leave sin_family zero.
void fromSockaddrIn(const sockaddr_in& in, SocketAddress* out) {
  *out = SocketAddress();
  out->family = kFamilyInet;
  std::memcpy(out->data, &in.sin_port, 2);
  std::memcpy(out->data + 2, &in.sin_addr, 4);
}

// Turns Nagle's algorithm off, so small writes leave without waiting for earlier ones to be
// acknowledged. The result is ignored because the socket works either way; noDelaySet() tells
// whether it took hold.
void setNoDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

// Linux doubles the requested size for its own bookkeeping and caps the request at a system limit,
// so true means the request was accepted, not that the buffer has exactly `bytes` bytes.
bool limitSendBuffer(SocketId socketId, int bytes) {
  const int socket = SocketAccess::fd(socketId);
  return bytes > 0 && setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

namespace {

enum class PollOutcome { kReady, kTimedOut, kInterrupted, kFailed };

// poll() on one descriptor for readability (and on the interrupter), with
// EINTR retried against the remaining time.
PollOutcome pollReadable(int fd, int timeoutMs, const Interrupter* interrupter) {
  pollfd fds[2];
  fds[0].fd = fd;
  fds[0].events = POLLIN;
  nfds_t count = 1;
  // Without a valid interrupter the count stays 1 and poll() never looks at the second entry: the
  // wait still works but cannot be interrupted.
  if (interrupter != nullptr && interrupter->valid()) {
    fds[1].fd = SocketAccess::fd(*interrupter);
    fds[1].events = POLLIN;
    count = 2;
  }
  // Fixed once, before the loop, so that a retry waits only for the rest: a wait of 1000 ms broken
  // by a signal after 300 ms goes on for about 700.
  const Deadline deadline(timeoutMs);
  for (;;) {
    fds[0].revents = 0;
    fds[1].revents = 0;
    int r = poll(fds, count, deadline.leftMs());
    if (r < 0) {
      if (errno == EINTR) continue;
      return PollOutcome::kFailed;
    }
    // Tested before the descriptor, so the interrupter wins when data is ready too. It is not
    // drained here: it stays raised, and ends later waits at once, until clear() is called.
    if (count == 2 && (fds[1].revents & POLLIN) != 0) return PollOutcome::kInterrupted;
    if (r == 0) return PollOutcome::kTimedOut;
    if ((fds[0].revents & POLLNVAL) != 0) return PollOutcome::kFailed;
    // POLLHUP and POLLERR count as readable: the following recv() reports
    // the closed connection or the error.
    return PollOutcome::kReady;
  }
}

}  // namespace

bool makeIpv4Address(const char* dotted, std::uint16_t port, SocketAddress* out) {
  in_addr addr;
  if (dotted == nullptr || dotted[0] == '\0') {
    addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, dotted, &addr) != 1) {
    return false;
  }
  sockaddr_in in;
  std::memset(&in, 0, sizeof in);
  in.sin_port = htons(port);
  in.sin_addr = addr;
  fromSockaddrIn(in, out);
  return true;
}

// Does not look at the family, so the address must be an IPv4 one. Port 8080 is stored as the
// bytes 0x1F 0x90 and comes back as 8080 on a host of either byte order.
std::uint16_t ipv4Port(const SocketAddress& address) {
  std::uint16_t port;
  std::memcpy(&port, address.data, 2);
  return ntohs(port);
}

std::uint16_t toNetworkOrder16(std::uint16_t value) { return htons(value); }
std::uint16_t fromNetworkOrder16(std::uint16_t value) { return ntohs(value); }

int startSockets() {
  if (faultDue(SocketFault::kStartup)) return kSocketStartupFailed;
  g_startCount.fetch_add(1);
  return kSocketOk;
}

void stopSockets() {
  int n = g_startCount.load();
  // A failed exchange reloads n, so the loop retries with the current count. It stops at zero, so
  // a surplus stopSockets() leaves 0 and not -1.
  while (n > 0) {
    if (g_startCount.compare_exchange_weak(n, n - 1)) return;
  }
}

int socketStartCount() { return g_startCount.load(); }

// Non-blocking, so that clear() on an interrupter that was not raised returns at once. If
// eventfd() fails the handle is -1: raise() and clear() then do nothing and raised() is false.
Interrupter::Interrupter() : handle_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Interrupter::~Interrupter() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool Interrupter::valid() const { return handle_ >= 0; }

// Adds 1 to the eventfd's counter, which makes it readable and wakes a poll() on it. Raises do not
// queue: after three the counter is 3, and the single read in clear() takes it back to 0.
void Interrupter::raise() {
  const int self = SocketAccess::fd(*this);
  if (self < 0) return;
  std::uint64_t one = 1;
  ssize_t r;
  do {
    r = ::write(self, &one, sizeof one);
  } while (r < 0 && errno == EINTR);
}

void Interrupter::clear() {
  const int self = SocketAccess::fd(*this);
  if (self < 0) return;
  std::uint64_t value;
  ssize_t r;
  do {
    r = ::read(self, &value, sizeof value);
  } while (r < 0 && errno == EINTR);
}

bool Interrupter::raised() const {
  const int self = SocketAccess::fd(*this);
  if (self < 0) return false;
  pollfd fd;
  fd.fd = self;
  fd.events = POLLIN;
  fd.revents = 0;
  // A poll() with no waiting time looks without reading, so asking does not clear the interrupter.
  return poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0;
}

int createSocket(int family, int type, int protocol, SocketId* out) {
  *out = kNoSocket;
  if (faultDue(SocketFault::kCreate)) return kSocketCreateFailed;
  if (family == kFamilyIpx) {
    // SPX connections and IPX datagrams are emulated (ipx.h).
    const bool spx = type == kTypeSeqPacket && (protocol == kProtocolSpx || protocol == 0);
    const bool datagram = type == kTypeDatagram && (protocol == kProtocolIpx || protocol == 0);
    // Protocol 0 goes with either type, but a crossed pair, such as a datagram socket with SPX, is
    // refused before the emulation is asked.
    if (!spx && !datagram) return kSocketCreateFailed;
    int fd = ipx::createSocket(type);
    if (fd < 0) return kSocketCreateFailed;
    *out = SocketAccess::of(fd);
    return kSocketOk;
  }
  if (family != kFamilyInet) return kSocketCreateFailed;
  int osType;
  switch (type) {
    case kTypeStream:
      osType = SOCK_STREAM;
      break;
    case kTypeDatagram:
      osType = SOCK_DGRAM;
      break;
    default:
      return kSocketCreateFailed;
  }
  // SOCK_CLOEXEC is part of the creating call, so no other thread can fork and exec between two
  // steps and pass the descriptor on to a child.
  int fd = socket(AF_INET, osType | SOCK_CLOEXEC, protocol);
  if (fd < 0) return kSocketCreateFailed;
  if (osType == SOCK_STREAM) setNoDelay(fd);
  *out = SocketAccess::of(fd);
  return kSocketOk;
}

bool noDelaySet(SocketId socketId) {
  const int socket = SocketAccess::fd(socketId);
  int on = 0;
  socklen_t len = sizeof on;
  return socket >= 0 && getsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

int closeSocket(SocketId socketId) {
  const int socket = SocketAccess::fd(socketId);
  if (socket < 0) return kSocketNotHeld;
  // Must come before close(): once closed, the same descriptor number may be given to a new
  // socket, and the release would then hit that one.
  ipx::releaseSocket(socket);
  // The descriptor is released even when close() reports an error.
  ::close(socket);
  return kSocketOk;
}

// Ends both directions but keeps the descriptor, so a thread blocked in receiveSome() on a
// connected stream wakes up while the number is still reserved. closeSocket() must still follow.
int shutdownSocket(SocketId socketId) {
  const int socket = SocketAccess::fd(socketId);
  if (socket < 0) return kSocketNotHeld;
  ::shutdown(socket, SHUT_RDWR);
  return kSocketOk;
}

int bindSocket(SocketId socketId, const SocketAddress& address, int length) {
  const int socket = SocketAccess::fd(socketId);
  if (faultDue(SocketFault::kBind)) return kSocketBindFailed;
  // The length tells which address structure the caller means: 14 bytes for IPX, 16 for IPv4. A
  // family with the wrong length is refused.
  if (socket >= 0 && address.family == kFamilyIpx && length == 14) {
    return ipx::bindSocket(socket, address);
  }
  if (socket < 0 || address.family != kFamilyInet || length != 16) return kSocketBindFailed;
  sockaddr_in in = toSockaddrIn(address);
  if (bind(socket, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) {
    return kSocketBindFailed;
  }
  return kSocketOk;
}

int boundAddress(SocketId socketId, SocketAddress* out) {
  const int socket = SocketAccess::fd(socketId);
  // The emulation is asked first; when it does not answer for this descriptor, the system is. The
  // family check below keeps another kind of address from being read as IPv4.
  if (socket >= 0 && ipx::boundAddress(socket, out)) return kSocketOk;
  sockaddr_in in;
  socklen_t len = sizeof in;
  if (socket < 0 || getsockname(socket, reinterpret_cast<sockaddr*>(&in), &len) != 0 ||
      in.sin_family != AF_INET) {
    return kSocketAddressFailed;
  }
  fromSockaddrIn(in, out);
  return kSocketOk;
}

int connectSocket(SocketId socketId, const SocketAddress& address, int length) {
  const int socket = SocketAccess::fd(socketId);
  if (faultDue(SocketFault::kConnect)) return kSocketConnectFailed;
  // An SPX connect names the 14 bytes of an IPX address, in a 16-byte
  // structure as the classic interface had it.
  if (socket >= 0 && address.family == kFamilyIpx && (length == 14 || length == 16)) {
    return ipx::connectSocket(socket, address);
  }
  if (socket < 0 || address.family != kFamilyInet || length != 16) return kSocketConnectFailed;
  sockaddr_in in = toSockaddrIn(address);
  int r = connect(socket, reinterpret_cast<const sockaddr*>(&in), sizeof in);
  if (r != 0 && errno == EINTR) {
    // The connection goes on in the background; wait for its outcome.
    pollfd fd;
    fd.fd = socket;
    fd.events = POLLOUT;
    fd.revents = 0;
    while (poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
    // A socket also becomes writable when the connect was refused, so only SO_ERROR tells the
    // outcome: 0 means connected.
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) r = 0;
  }
  if (r != 0) return kSocketConnectFailed;
  // A connect to a port of this machine where nothing listens can meet
  // itself: the system may pick that very port as the socket's own, and TCP
  // then connects the socket to itself. Nobody is at the other end of such a
  // connection, so it is refused like the connection it stands for.
  sockaddr_in local;
  socklen_t localLength = sizeof local;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
      local.sin_family == AF_INET && local.sin_port == in.sin_port &&
      local.sin_addr.s_addr == in.sin_addr.s_addr) {
    shutdown(socket, SHUT_RDWR);
    return kSocketConnectFailed;
  }
  return kSocketOk;
}

// Each step that fails after the socket is made closes it, and `*out` stays kNoSocket until the
// end, so the caller has something to close only on kSocketOk.
int listenIpv4(const char* dotted, std::uint16_t port, int backlog, SocketId* out,
               std::uint16_t* boundPort) {
  *out = kNoSocket;
  SocketAddress address;
  if (!makeIpv4Address(dotted, port, &address)) return kSocketBindFailed;
  SocketId fd;
  int r = createSocket(kFamilyInet, kTypeStream, kProtocolDefault, &fd);
  if (r != kSocketOk) return r;
  int on = 1;
  // Lets a restarted listener bind its port while old connections on it are still in TIME_WAIT.
  setsockopt(SocketAccess::fd(fd), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  r = bindSocket(fd, address, 16);
  if (r != kSocketOk) {
    closeSocket(fd);
    return r;
  }
  if (listen(SocketAccess::fd(fd), backlog) != 0) {
    closeSocket(fd);
    return kSocketListenFailed;
  }
  // With port 0 the system picks a free port at bind time, so the real number has to be read back
  // from the socket.
  if (boundPort != nullptr) {
    SocketAddress bound;
    if (boundAddress(fd, &bound) != kSocketOk) {
      closeSocket(fd);
      return kSocketAddressFailed;
    }
    *boundPort = ipv4Port(bound);
  }
  *out = fd;
  return kSocketOk;
}

int acceptConnection(SocketId listenerId, int timeoutMs, const Interrupter* interrupter,
                     SocketId* out) {
  const int listener = SocketAccess::fd(listenerId);
  *out = kNoSocket;
  if (listener < 0) return kSocketAcceptFailed;
  switch (pollReadable(listener, timeoutMs, interrupter)) {
    case PollOutcome::kReady:
      break;
    case PollOutcome::kTimedOut:
      return kSocketTimedOut;
    // An interruption ends here too: the caller sees it as kSocketAcceptFailed, whereas
    // waitReadable() reports it separately.
    default:
      return kSocketAcceptFailed;
  }
  int fd;
  do {
    fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kSocketAcceptFailed;
  setNoDelay(fd);
  *out = SocketAccess::of(fd);
  return kSocketOk;
}

// send() may take only part: if 4000 of 10000 bytes go, the next round starts at byte 4000 with
// 6000 left. On failure some bytes may already be on their way, and the caller is not told how
// many.
int sendAll(SocketId socketId, const void* data, std::size_t size) {
  const int socket = SocketAccess::fd(socketId);
  if (faultDue(SocketFault::kSend)) return kSocketSendFailed;
  if (socket < 0 || (data == nullptr && size > 0)) return kSocketSendFailed;
  const char* bytes = static_cast<const char*>(data);
  std::size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL: a peer that went away is an error result, not SIGPIPE.
    ssize_t n = ::send(socket, bytes + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kSocketSendFailed;
    }
    sent += static_cast<std::size_t>(n);
  }
  return kSocketOk;
}

// Returns as soon as some bytes are there, not when the buffer is full, so a caller that needs a
// fixed amount must loop on `*received`.
int receiveSome(SocketId socketId, void* buffer, std::size_t capacity, std::size_t* received) {
  const int socket = SocketAccess::fd(socketId);
  *received = 0;
  if (faultDue(SocketFault::kReceive)) return kSocketReceiveFailed;
  if (socket < 0 || buffer == nullptr) return kSocketReceiveFailed;
  // Answered here because recv() with no room also returns 0, which would be taken for a closed
  // peer below.
  if (capacity == 0) return kSocketOk;
  ssize_t n;
  do {
    n = recv(socket, buffer, capacity, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return kSocketReceiveFailed;
  if (n == 0) return kSocketPeerClosed;
  *received = static_cast<std::size_t>(n);
  return kSocketOk;
}

int receiveReady(SocketId socketId, void* buffer, std::size_t capacity, std::size_t* received) {
  const int socket = SocketAccess::fd(socketId);
  *received = 0;
  if (faultDue(SocketFault::kReceive)) return kSocketReceiveFailed;
  if (socket < 0 || buffer == nullptr) return kSocketReceiveFailed;
  if (capacity == 0) return kSocketOk;
  ssize_t n;
  do {
    // MSG_DONTWAIT holds for this call only and leaves the descriptor blocking for receiveSome().
    // Nothing waiting is reported as kSocketTimedOut.
    n = recv(socket, buffer, capacity, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0)
    return errno == EAGAIN || errno == EWOULDBLOCK ? kSocketTimedOut : kSocketReceiveFailed;
  if (n == 0) return kSocketPeerClosed;
  *received = static_cast<std::size_t>(n);
  return kSocketOk;
}

// `*armedMs` is the caller's note of the receive timeout now set on this socket, which saves a
// setsockopt() while the window stays the same. Keep one per socket, starting at a value no window
// has, such as 0. If setting fails it is left alone, so the next call tries again.
int receiveWithin(SocketId socketId, void* buffer, std::size_t capacity, int windowMs, int* armedMs,
                  std::size_t* received) {
  const int socket = SocketAccess::fd(socketId);
  *received = 0;
  if (faultDue(SocketFault::kReceive)) return kSocketReceiveFailed;
  if (socket < 0 || buffer == nullptr || windowMs <= 0) return kSocketReceiveFailed;
  if (capacity == 0) return kSocketOk;
  if (*armedMs != windowMs) {
    timeval window{};
    // 1500 ms becomes 1 s and 500000 us. A zero timeval would mean no timeout at all, which is why
    // windows of 0 or less are refused above.
    window.tv_sec = windowMs / 1000;
    window.tv_usec = static_cast<suseconds_t>(windowMs % 1000) * 1000;
    if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &window, sizeof window) != 0) {
      return kSocketReceiveFailed;
    }
    *armedMs = windowMs;
  }
  // No retry on EINTR: the caller's exact wait takes the rest of the time.
  ssize_t n = recv(socket, buffer, capacity, 0);
  if (n < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kSocketTimedOut
                                                                     : kSocketReceiveFailed;
  }
  if (n == 0) return kSocketPeerClosed;
  *received = static_cast<std::size_t>(n);
  return kSocketOk;
}

WaitResult waitReadable(SocketId socketId, int timeoutMs, const Interrupter* interrupter) {
  const int socket = SocketAccess::fd(socketId);
  if (faultDue(SocketFault::kWait)) return WaitResult::kFailed;
  if (socket < 0) return WaitResult::kFailed;
  switch (pollReadable(socket, timeoutMs, interrupter)) {
    case PollOutcome::kReady:
      return WaitResult::kReady;
    case PollOutcome::kTimedOut:
      return WaitResult::kTimedOut;
    case PollOutcome::kInterrupted:
      return WaitResult::kInterrupted;
    case PollOutcome::kFailed:
      break;
  }
  return WaitResult::kFailed;
}

namespace {

// The services file as last read, kept for the next lookup: every session
// looks up several ports, and each lookup through the C library would read
// the whole file again. A change of the file (another inode, size or time of
// modification) has it read anew.
struct ServicesFile {
  // While false, the fields below describe no usable text and the next lookup reads the file.
  bool loaded = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modifiedNs = 0;
  std::string text;
};

Mutex servicesMutex;
ServicesFile servicesFile TRAXCOMM_GUARDED_BY(servicesMutex);

constexpr const char kServicesPath[] = "/etc/services";

// Joins seconds and fraction so that one comparison covers both: 2 s and 5 ns give 2000000005.
long long modifiedNanoseconds(const struct stat& st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// A read error leaves the loop like the end of the file does, so the descriptor is closed either
// way. On false `*text` may hold part of the file; servicePort() clears it.
bool readWholeFile(const char* path, std::string* text) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buffer[16384];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text->append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

// The newline is left out because lines are cut before they are split. The carriage return counts
// as blank so that CRLF line ends do not stick to the last word.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The next blank-separated word of `line` from `*at`, or an empty one.
std::string_view nextWord(std::string_view line, std::size_t* at) {
  std::size_t i = *at;
  while (i < line.size() && isBlank(line[i])) ++i;
  std::size_t start = i;
  while (i < line.size() && !isBlank(line[i])) ++i;
  *at = i;
  // At the end of the line start equals the size, and substr() gives the empty word that ends the
  // alias loop.
  return line.substr(start, i - start);
}

}  // namespace

namespace backend {

bool portInServicesText(std::string_view text, const char* service, const char* protocol,
                        std::uint16_t* port) {
  if (service == nullptr || protocol == nullptr || port == nullptr || service[0] == '\0') {
    return false;
  }
  const std::string_view wantedService(service);
  const std::string_view wantedProtocol(protocol);
  // Only a line that holds the name somewhere can match: the search skips
  // the others without splitting them into words.
  std::size_t hit = text.find(wantedService);
  while (hit != std::string_view::npos) {
    std::size_t lineStart = text.rfind('\n', hit);
    lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    std::size_t lineEnd = text.find('\n', hit);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    std::string_view line = text.substr(lineStart, lineEnd - lineStart);
    // Moved on before any `continue`, so a rejected line is not found again and a second hit on
    // the same line is skipped.
    hit = text.find(wantedService, lineEnd);
    // A name that stands only in the comment is dropped here; without a '#' the whole line stays.
    line = line.substr(0, line.find('#'));
    std::size_t at = 0;
    std::string_view name = nextWord(line, &at);
    std::string_view portAndProtocol = nextWord(line, &at);
    std::size_t slash = portAndProtocol.find('/');
    if (name.empty() || slash == std::string_view::npos || slash == 0) continue;
    if (portAndProtocol.substr(slash + 1) != wantedProtocol) continue;
    // For "http 80/tcp www" and the service "www", the name differs, the first alias matches, and
    // the two digits before the slash give 8 and then 80.
    bool named = name == wantedService;
    while (!named) {
      std::string_view alias = nextWord(line, &at);
      if (alias.empty()) break;
      named = alias == wantedService;
    }
    if (!named) continue;
    unsigned long number = 0;
    bool digits = true;
    for (std::size_t i = 0; i < slash && digits; ++i) {
      char c = portAndProtocol[i];
      digits = c >= '0' && c <= '9';
      number = number * 10 + static_cast<unsigned long>(c - '0');
      // Testing after each digit keeps the number small enough never to overflow: "65536" fails at
      // its last digit. A non-digit may wrap the subtraction above, but the loop then ends and the
      // number is not used.
      digits = digits && number <= 65535;
    }
    if (!digits) continue;
    *port = static_cast<std::uint16_t>(number);
    return true;
  }
  return false;
}

}  // namespace backend

bool servicePort(const char* service, const char* protocol, std::uint16_t* port) {
  if (service == nullptr || protocol == nullptr || port == nullptr) return false;
  struct stat st;
  MutexLock hold(&servicesMutex);
  ServicesFile& file = servicesFile;
  // Each lookup costs one stat() while the file is unchanged. If the file is gone the copy is
  // dropped, so its old ports are no longer given out.
  if (::stat(kServicesPath, &st) != 0) {
    file.loaded = false;
    file.text.clear();
    return false;
  }
  if (!file.loaded || file.device != st.st_dev || file.inode != st.st_ino ||
      file.size != st.st_size || file.modifiedNs != modifiedNanoseconds(st)) {
    file.loaded = readWholeFile(kServicesPath, &file.text);
    if (!file.loaded) {
      file.text.clear();
      return false;
    }
    // These values come from the stat() made before the read. If the file was replaced in between,
    // they differ from the new file's and the next lookup reads it again.
    file.device = st.st_dev;
    file.inode = st.st_ino;
    file.size = st.st_size;
    file.modifiedNs = modifiedNanoseconds(st);
  }
  // The lock is still held, as the search works on views into the cached text that a reload would
  // invalidate.
  return backend::portInServicesText(file.text, service, protocol, port);
}

int resolveIpv4(const char* name, std::string* dotted) {
  if (name == nullptr || name[0] == '\0') return kNameUnknown;
  if (backend::isReservedInvalidName(name)) return kNameUnknown;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo() from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) {
    return kNameUnknown;
  }
  int r = kNameUnknown;
  for (addrinfo* a = result; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    char text[INET_ADDRSTRLEN];
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
      *dotted = text;
      r = kSocketOk;
    }
    // Only the first IPv4 entry, in the resolver's order, is used; `*dotted` is written only when
    // it converts.
    break;
  }
  freeaddrinfo(result);
  return r;
}

int hostNameOfIpv4(const char* dotted, std::string* name) {
  SocketAddress address;
  if (dotted == nullptr || dotted[0] == '\0' || !makeIpv4Address(dotted, 0, &address)) {
    return kNameUnknown;
  }
  sockaddr_in in = toSockaddrIn(address);
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes an address without a name an error; otherwise the digits would come back as
  // if they were a name.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&in), sizeof in, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) != 0) {
    return kNameUnknown;
  }
  *name = host;
  return kSocketOk;
}

bool isIpv4Text(const char* text) {
  in_addr addr;
  // inet_pton() wants all four decimal parts, so "10.1" is not accepted.
  return text != nullptr && inet_pton(AF_INET, text, &addr) == 1;
}

int localHostName(std::string* name) {
  char host[256];
  if (gethostname(host, sizeof host) != 0) return kNameUnknown;
  // A name cut to fit may come back without its terminator.
  host[sizeof host - 1] = '\0';
  *name = host;
  return kSocketOk;
}

// Finds out by opening a socket of each wanted kind and closing it at once, so the answer reflects
// what this process may open now.
int availableSocketProtocols(int wanted) {
  int bits = 0;
  int fd = (wanted & kProtocolBitTcp) != 0 ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  if (fd >= 0) {
    bits |= kProtocolBitTcp;
    ::close(fd);
  }
  fd = (wanted & kProtocolBitUdp) != 0 ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
  if (fd >= 0) {
    bits |= kProtocolBitUdp;
    ::close(fd);
  }
  if ((wanted & (kProtocolBitIpx | kProtocolBitSpx)) != 0 && isIpxUsable()) {
    // The emulation's two protocols are judged together by one local sequenced-packet socket. Both
    // bits are set, and the final mask drops the one not asked for: wanting only SPX returns only
    // SPX.
    fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      bits |= kProtocolBitIpx | kProtocolBitSpx;
      ::close(fd);
    }
  }
  return bits & wanted;
}

}  // namespace platform
}  // namespace traxcomm
