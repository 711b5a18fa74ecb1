/*
 * Implements the platform's sockets on WinSock: TCP and UDP over IPv4 directly, IPX and SPX
 * through helpers that share the same SocketId. SocketAccess turns each id into a SOCKET, and
 * addresses pass through two sockaddr_in converters. Waits to read or accept go through
 * pollReadable, which watches the socket, an optional Interrupter and a shared, mutex-guarded set
 * of shut-down sockets; only then does recv or accept run. shutdownSocket enters a socket in that
 * set and closeSocket takes it out, so both must be used instead of the bare WinSock calls.
 * Several operations first ask the backend whether a fault is due and, if so, return their
 * ordinary failure code.
 */
#include "platform/socket.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <atomic>
#include <cstring>
#include <set>

#include "platform/backend.h"
#include "platform/deadline.h"
#include "platform/ipx.h"
#include "platform/mutex.h"
#include "platform/poller.h"
#include "platform/win32/pipe_access.h"
#include "platform/win32/socket_access.h"

namespace traxcomm {
namespace platform {

namespace {

// Start-ups by startSockets that stopSockets has not yet paired with a WSACleanup. The start-up
// made by ensureWinsock is not counted here.
std::atomic<int> g_startCount{0};

bool faultDue(SocketFault fault) { return backend::socketFaultDue(fault); }

// SocketAddress keeps the port in data[0..1] and the IPv4 address in data[2..5], both already in
// network order, so the bytes are copied without swapping. The family is not checked here; callers
// do that first.
sockaddr_in toSockaddrIn(const SocketAddress& address) {
  sockaddr_in in;
  std::memset(&in, 0, sizeof in);
  in.sin_family = AF_INET;
  std::memcpy(&in.sin_port, address.data, 2);
  std::memcpy(&in.sin_addr, address.data + 2, 4);
  return in;
}

// Sets the family to kFamilyInet whatever in.sin_family holds: makeIpv4Address leaves that field
// zero, and boundAddress checks it before calling.
void fromSockaddrIn(const sockaddr_in& in, SocketAddress* out) {
  *out = SocketAddress();
  out->family = kFamilyInet;
  std::memcpy(out->data, &in.sin_port, 2);
  std::memcpy(out->data + 2, &in.sin_addr, 4);
}

// Turns off Nagle's algorithm, so a small write is not held back until earlier data is
// acknowledged. The result is ignored: a socket without the option still works.
void setNoDelay(SOCKET s) {
  BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// Sockets that shutdownSocket has ended. A blocking recv or accept on
// Windows does not return when another thread shuts the socket down, so the
// blocking calls here wait in slices and look at this set between them.
Mutex g_shutMutex;
// The set is allocated once and never freed, so a thread that still polls while the process exits
// does not meet a destroyed set.
std::set<SOCKET>& shutSockets() TRAXCOMM_REQUIRES(g_shutMutex) {
  static std::set<SOCKET>* sockets = new std::set<SOCKET>;
  return *sockets;
}

bool isShut(SOCKET s) {
  MutexLock lock(&g_shutMutex);
  return shutSockets().count(s) != 0;
}

// The longest single select, and so roughly the longest time before a waiting thread notices
// shutdownSocket. A smaller value reacts sooner but wakes idle waiters more often.
constexpr int kSliceMs = 100;

// kReady promises only that the next recv or accept has something to report, which may be an error
// or the end of the stream. kShut means that the socket was found in shutSockets.
enum class PollOutcome { kReady, kTimedOut, kInterrupted, kFailed, kShut };

// select() on one socket for readability (and on the interrupter's socket),
// in slices so that a shut-down socket ends the wait.
PollOutcome pollReadable(SOCKET s, int timeoutMs, const Interrupter* interrupter) {
  SOCKET wake = interrupter != nullptr ? SocketAccess::fd(*interrupter) : INVALID_SOCKET;
  const Deadline deadline(timeoutMs);
  for (;;) {
    // Checked before every slice, the first included, so a socket that was shut down before the
    // call returns kShut even when data is waiting. The receive functions therefore look for
    // leftover data themselves.
    if (isShut(s)) return PollOutcome::kShut;
    int wait = kSliceMs;
    const int left = deadline.leftMs();
    // The last slice is cut to the time left: a timeout of 250 ms waits about 100, 100 and 50 ms.
    // A negative value means no limit and leaves the slice at its full length.
    if (left >= 0 && left < wait) wait = left;
    // select overwrites its sets with the result, so they have to be filled again on each round.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    if (wake != INVALID_SOCKET) FD_SET(wake, &readable);
    fd_set failed;
    FD_ZERO(&failed);
    FD_SET(s, &failed);
    timeval tv;
    tv.tv_sec = wait / 1000;
    tv.tv_usec = (wait % 1000) * 1000;
    // WinSock ignores the first argument, hence the 0. The third set makes select also return for
    // an exceptional condition on the socket, which then counts as ready.
    int r = select(0, &readable, nullptr, &failed, &tv);
    if (r == SOCKET_ERROR) return PollOutcome::kFailed;
    // Tested before the socket itself, so an interruption wins when both are ready. The wake-up
    // datagram is not read here: the interrupter stays raised, and ends later waits too, until
    // clear() is called.
    if (wake != INVALID_SOCKET && FD_ISSET(wake, &readable)) return PollOutcome::kInterrupted;
    if (r > 0) return PollOutcome::kReady;
    if (deadline.passed()) return PollOutcome::kTimedOut;
  }
}

}  // namespace

namespace win32 {

bool ensureWinsock() {
  // The static's initialiser runs once even when threads race to it, and its result is kept: a
  // failed start-up is not tried again. No WSACleanup pairs with it.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

SOCKET makeWakeSocket() {
  if (!ensureWinsock()) return INVALID_SOCKET;
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in in;
  std::memset(&in, 0, sizeof in);
  in.sin_family = AF_INET;
  // The port stays 0, so bind picks a free one.
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof in;
  u_long nonBlocking = 1;
  // The order matters: getsockname replaces the zero port in `in` with the one bind chose, and
  // connect then aims the socket at that very address. A plain send thus comes back to the socket
  // itself, and datagrams from other addresses are not delivered. Non-blocking mode lets
  // drainWakeSocket stop once the queue is empty.
  if (bind(s, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&in), &length) != 0 ||
      connect(s, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0 ||
      ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

void raiseWakeSocket(SOCKET wake) {
  if (wake == INVALID_SOCKET) return;
  const char one = 1;
  send(wake, &one, 1, 0);
}

void drainWakeSocket(SOCKET wake) {
  if (wake == INVALID_SOCKET) return;
  char buffer[64];
  // Takes every queued datagram, as several threads may each have sent one. The loop ends when the
  // non-blocking recv fails with nothing left to read.
  while (recv(wake, buffer, sizeof buffer, 0) > 0) {
  }
}

}  // namespace win32

bool limitSendBuffer(SocketId socketId, int bytes) {
  const SOCKET s = SocketAccess::fd(socketId);
  // A pipe's SOCKET stands for a pipe, so its limit is kept by the pipe code rather than by
  // SO_SNDBUF. A size of zero or less is refused in both cases.
  if (auto pipe = win32::findPipe(s)) {
    if (bytes <= 0) return false;
    win32::limitPipeOutput(pipe.get(), static_cast<std::size_t>(bytes));
    return true;
  }
  return bytes > 0 && s != INVALID_SOCKET &&
         setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
                    sizeof bytes) == 0;
}

bool makeIpv4Address(const char* dotted, std::uint16_t port, SocketAddress* out) {
  in_addr addr;
  if (dotted == nullptr || dotted[0] == '\0') {
    addr.s_addr = htonl(INADDR_ANY);
  } else if (!isIpv4Text(dotted) || inet_pton(AF_INET, dotted, &addr) != 1) {
    return false;
  }
  sockaddr_in in;
  std::memset(&in, 0, sizeof in);
  in.sin_port = htons(port);
  in.sin_addr = addr;
  fromSockaddrIn(in, out);
  return true;
}

std::uint16_t ipv4Port(const SocketAddress& address) {
  std::uint16_t port;
  std::memcpy(&port, address.data, 2);
  return ntohs(port);
}

std::uint16_t toNetworkOrder16(std::uint16_t value) { return htons(value); }
std::uint16_t fromNetworkOrder16(std::uint16_t value) { return ntohs(value); }

// Each counted start-up is a WSAStartup for WinSock 1.1, as the original
// asked for; the process's own start-up (ensureWinsock) keeps WinSock up
// between them.
int startSockets() {
  if (faultDue(SocketFault::kStartup)) return kSocketStartupFailed;
  WSADATA data;
  if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return kSocketStartupFailed;
  // Gives back the start-up just made, since a call that fails is not counted and stopSockets
  // would never release it.
  if (!win32::ensureWinsock()) {
    WSACleanup();
    return kSocketStartupFailed;
  }
  g_startCount.fetch_add(1);
  return kSocketOk;
}

// Lowers the count by compare-and-swap, so that of several threads racing for the last start-up
// just one calls WSACleanup. A failed exchange reloads n, and the loop ends if it has reached 0.
// Surplus calls do nothing and so cannot release the start-up that ensureWinsock holds.
void stopSockets() {
  int n = g_startCount.load();
  while (n > 0) {
    if (g_startCount.compare_exchange_weak(n, n - 1)) {
      WSACleanup();
      return;
    }
  }
}

int socketStartCount() { return g_startCount.load(); }

// If the wake socket cannot be made, handle_ stays -1: valid() is false, raise() and clear() do
// nothing, and waits given this interrupter run without it.
Interrupter::Interrupter() : handle_(-1) {
  SOCKET s = win32::makeWakeSocket();
  if (s != INVALID_SOCKET) handle_ = static_cast<std::intptr_t>(s);
}

Interrupter::~Interrupter() {
  if (handle_ >= 0) closesocket(static_cast<SOCKET>(handle_));
}

bool Interrupter::valid() const { return handle_ >= 0; }

void Interrupter::raise() {
  // Skipping the send when already raised keeps repeated calls from piling up datagrams. Two
  // threads may still both send; clear() drains them all.
  if (!raised()) win32::raiseWakeSocket(SocketAccess::fd(*this));
}

void Interrupter::clear() { win32::drainWakeSocket(SocketAccess::fd(*this)); }

// Looks without reading, so asking does not clear the state. The zero time-out makes select return
// at once.
bool Interrupter::raised() const {
  const SOCKET self = SocketAccess::fd(*this);
  if (self == INVALID_SOCKET) return false;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(self, &readable);
  timeval none = {0, 0};
  return select(0, &readable, nullptr, nullptr, &none) == 1;
}

int createSocket(int family, int type, int protocol, SocketId* out) {
  *out = kNoSocket;
  if (faultDue(SocketFault::kCreate)) return kSocketCreateFailed;
  if (family == kFamilyIpx) {
    // Protocol 0 means the default for the type: SPX for kTypeSeqPacket, IPX for kTypeDatagram.
    // Mixed pairs, such as a datagram socket with kProtocolSpx, are refused.
    const bool spx = type == kTypeSeqPacket && (protocol == kProtocolSpx || protocol == 0);
    const bool datagram = type == kTypeDatagram && (protocol == kProtocolIpx || protocol == 0);
    if (!spx && !datagram) return kSocketCreateFailed;
    SOCKET s = win32::ipxSocket(type);
    if (s == INVALID_SOCKET) return kSocketCreateFailed;
    *out = SocketAccess::of(s);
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
  if (!win32::ensureWinsock()) return kSocketCreateFailed;
  // WSA_FLAG_NO_HANDLE_INHERIT: a child process does not inherit it.
  SOCKET s = WSASocketA(AF_INET, osType, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kSocketCreateFailed;
  if (osType == SOCK_STREAM) setNoDelay(s);
  *out = SocketAccess::of(s);
  return kSocketOk;
}

// Asks WinSock rather than remembering what createSocket did, so it shows the option's real state.
// An invalid socket or a failed query gives false.
bool noDelaySet(SocketId socketId) {
  const SOCKET s = SocketAccess::fd(socketId);
  BOOL on = FALSE;
  int len = sizeof on;
  return s != INVALID_SOCKET &&
         getsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), &len) == 0 &&
         on != FALSE;
}

int closeSocket(SocketId socketId) {
  const SOCKET s = SocketAccess::fd(socketId);
  if (s == INVALID_SOCKET) return kSocketNotHeld;
  {
    // The mark must go before the handle is closed. Windows may give the same SOCKET value to a
    // new socket at once, and a mark left behind would make that one look shut down; erasing it
    // after the close could remove the new socket's own mark.
    MutexLock lock(&g_shutMutex);
    shutSockets().erase(s);
  }
  // When closePipe reports that it dealt with the socket, closesocket must not be called on it as
  // well.
  if (win32::closePipe(s)) return kSocketOk;
  closesocket(s);
  return kSocketOk;
}

// Marks the socket first, then shuts it down, so a waiter sees the mark at its next slice. The
// result of shutdown is ignored: it fails on a listener, which has no connection, and there the
// mark alone ends the wait in acceptConnection. The handle stays open, and the mark stays set,
// until closeSocket.
int shutdownSocket(SocketId socketId) {
  const SOCKET s = SocketAccess::fd(socketId);
  if (s == INVALID_SOCKET) return kSocketNotHeld;
  {
    MutexLock lock(&g_shutMutex);
    shutSockets().insert(s);
  }
  shutdown(s, SD_BOTH);
  return kSocketOk;
}

int bindSocket(SocketId socketId, const SocketAddress& address, int length) {
  const SOCKET s = SocketAccess::fd(socketId);
  if (faultDue(SocketFault::kBind)) return kSocketBindFailed;
  // The length has to match the family exactly, 14 for IPX and 16 for IPv4; it is only compared
  // and never sets how much is copied.
  if (s != INVALID_SOCKET && address.family == kFamilyIpx && length == 14) {
    return win32::bindIpx(s, address);
  }
  if (s == INVALID_SOCKET || address.family != kFamilyInet || length != 16) {
    return kSocketBindFailed;
  }
  sockaddr_in in = toSockaddrIn(address);
  if (bind(s, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) return kSocketBindFailed;
  return kSocketOk;
}

int boundAddress(SocketId socketId, SocketAddress* out) {
  const SOCKET s = SocketAccess::fd(socketId);
  // The IPX lookup comes first; a socket it does not answer for goes on to getsockname, where any
  // family but AF_INET is an error.
  if (s != INVALID_SOCKET && win32::ipxBoundAddress(s, out)) return kSocketOk;
  sockaddr_in in;
  int len = sizeof in;
  if (s == INVALID_SOCKET || getsockname(s, reinterpret_cast<sockaddr*>(&in), &len) != 0 ||
      in.sin_family != AF_INET) {
    return kSocketAddressFailed;
  }
  fromSockaddrIn(in, out);
  return kSocketOk;
}

int connectSocket(SocketId socketId, const SocketAddress& address, int length) {
  const SOCKET s = SocketAccess::fd(socketId);
  if (faultDue(SocketFault::kConnect)) return kSocketConnectFailed;
  if (s != INVALID_SOCKET && address.family == kFamilyIpx && (length == 14 || length == 16)) {
    return win32::connectIpx(s, address);
  }
  if (s == INVALID_SOCKET || address.family != kFamilyInet || length != 16) {
    return kSocketConnectFailed;
  }
  sockaddr_in in = toSockaddrIn(address);
  if (connect(s, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) {
    return kSocketConnectFailed;
  }
  // A connect to a local port where nobody listens can meet itself; nobody
  // is at the other end of such a connection, so it is refused.
  sockaddr_in local;
  int localLength = sizeof local;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
      local.sin_family == AF_INET && local.sin_port == in.sin_port &&
      local.sin_addr.s_addr == in.sin_addr.s_addr) {
    shutdown(s, SD_BOTH);
    return kSocketConnectFailed;
  }
  return kSocketOk;
}

// Creates, binds and listens in one step. `out` receives the socket only when everything has
// worked; each later failure closes it first, so nothing is left for the caller to release. With
// port 0 the system chooses, and boundPort, which may be null, tells which port it was.
int listenIpv4(const char* dotted, std::uint16_t port, int backlog, SocketId* out,
               std::uint16_t* boundPort) {
  *out = kNoSocket;
  SocketAddress address;
  if (!makeIpv4Address(dotted, port, &address)) return kSocketBindFailed;
  SocketId id;
  int r = createSocket(kFamilyInet, kTypeStream, kProtocolDefault, &id);
  if (r != kSocketOk) return r;
  // SO_REUSEADDR on Windows lets another socket take a port that is in use;
  // SO_EXCLUSIVEADDRUSE is what keeps a listener's port its own, and a
  // closed connection's TIME_WAIT does not block a new listener here.
  BOOL on = TRUE;
  // Has to come before bindSocket, as the option takes effect at the bind.
  setsockopt(SocketAccess::fd(id), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&on), sizeof on);
  r = bindSocket(id, address, 16);
  if (r != kSocketOk) {
    closeSocket(id);
    return r;
  }
  if (listen(SocketAccess::fd(id), backlog) != 0) {
    closeSocket(id);
    return kSocketListenFailed;
  }
  if (boundPort != nullptr) {
    SocketAddress bound;
    if (boundAddress(id, &bound) != kSocketOk) {
      closeSocket(id);
      return kSocketAddressFailed;
    }
    *boundPort = ipv4Port(bound);
  }
  *out = id;
  return kSocketOk;
}

int acceptConnection(SocketId listenerId, int timeoutMs, const Interrupter* interrupter,
                     SocketId* out) {
  const SOCKET listener = SocketAccess::fd(listenerId);
  *out = kNoSocket;
  if (listener == INVALID_SOCKET) return kSocketAcceptFailed;
  switch (pollReadable(listener, timeoutMs, interrupter)) {
    case PollOutcome::kReady:
      break;
    case PollOutcome::kTimedOut:
      return kSocketTimedOut;
    // An interruption, a shut-down listener and a failed select all give kSocketAcceptFailed; a
    // caller that must tell them apart has to check the interrupter itself.
    default:
      return kSocketAcceptFailed;
  }
  SOCKET s = accept(listener, nullptr, nullptr);
  if (s == INVALID_SOCKET) return kSocketAcceptFailed;
  // accept has no counterpart to WSA_FLAG_NO_HANDLE_INHERIT, so inheritance by child processes is
  // switched off afterwards.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  setNoDelay(s);
  *out = SocketAccess::of(s);
  return kSocketOk;
}

// Returns kSocketOk only when all bytes were handed to WinSock. After a failure part of the data
// may already be on its way, and the count is not reported, so the stream cannot simply be
// resumed. A size of 0 succeeds without a send, even with null data.
int sendAll(SocketId socketId, const void* data, std::size_t size) {
  const SOCKET s = SocketAccess::fd(socketId);
  if (faultDue(SocketFault::kSend)) return kSocketSendFailed;
  if (s == INVALID_SOCKET || (data == nullptr && size > 0)) return kSocketSendFailed;
  const char* bytes = static_cast<const char*>(data);
  std::size_t sent = 0;
  while (sent < size) {
    std::size_t chunk = size - sent;
    // send takes an int. For 3,000,000,000 bytes the first call offers 2,147,483,647; the loop
    // then goes on from however many were accepted.
    if (chunk > 0x7fffffff) chunk = 0x7fffffff;
    int n = ::send(s, bytes + sent, static_cast<int>(chunk), 0);
    if (n == SOCKET_ERROR) {
      // Occurs on a non-blocking socket whose send buffer is full. The select waits without a
      // limit for room, and the same bytes are then offered again, as `sent` has not moved.
      if (WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(s, &writable);
        if (select(0, nullptr, &writable, nullptr, nullptr) == SOCKET_ERROR) {
          return kSocketSendFailed;
        }
        continue;
      }
      return kSocketSendFailed;
    }
    sent += static_cast<std::size_t>(n);
  }
  return kSocketOk;
}

namespace {

// Does one recv and turns its result into a status. Callers must rule out a capacity of 0, since
// the 0 bytes that recv would return are read here as the peer's close. `received` is written only
// on kSocketOk.
int receiveNow(SOCKET s, void* buffer, std::size_t capacity, std::size_t* received) {
  int want = capacity > 0x7fffffff ? 0x7fffffff : static_cast<int>(capacity);
  int n = recv(s, static_cast<char*>(buffer), want, 0);
  if (n == SOCKET_ERROR) {
    int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return kSocketTimedOut;
    // A message larger than the buffer of a datagram socket: the buffer is
    // full and the rest is lost, as with recv elsewhere.
    if (error == WSAEMSGSIZE) {
      *received = capacity;
      return kSocketOk;
    }
    return kSocketReceiveFailed;
  }
  if (n == 0) return kSocketPeerClosed;
  *received = static_cast<std::size_t>(n);
  return kSocketOk;
}

// True when the socket does not block (setNonBlocking was called on it).
bool readableNow(SOCKET s) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  fd_set failed;
  FD_ZERO(&failed);
  FD_SET(s, &failed);
  // With a zero time-out select only looks. True means that a recv has data, an end of stream or
  // an error to report at once; a failed select, -1, counts as false.
  timeval none = {0, 0};
  return select(0, &readable, nullptr, &failed, &none) > 0;
}

}  // namespace

int receiveSome(SocketId socketId, void* buffer, std::size_t capacity, std::size_t* received) {
  const SOCKET s = SocketAccess::fd(socketId);
  *received = 0;
  if (faultDue(SocketFault::kReceive)) return kSocketReceiveFailed;
  if (s == INVALID_SOCKET || buffer == nullptr) return kSocketReceiveFailed;
  // An empty buffer succeeds with 0 bytes and without waiting, so here kSocketOk with 0 received
  // does not mean the end of the stream.
  if (capacity == 0) return kSocketOk;
  switch (pollReadable(s, -1, nullptr)) {
    case PollOutcome::kReady:
      break;
    case PollOutcome::kShut:
      // What a shut-down socket's recv gives: the end of the stream.
      if (!readableNow(s)) return kSocketPeerClosed;
      break;
    default:
      return kSocketReceiveFailed;
  }
  int r = receiveNow(s, buffer, capacity, received);
  // This function has no time-out to report, so a recv that finds nothing after all, for instance
  // because another thread took the data first, counts as a failure.
  return r == kSocketTimedOut ? kSocketReceiveFailed : r;
}

// Never waits for data: with nothing to read on a plain socket it returns kSocketTimedOut, which
// here means "nothing yet".
int receiveReady(SocketId socketId, void* buffer, std::size_t capacity, std::size_t* received) {
  const SOCKET s = SocketAccess::fd(socketId);
  *received = 0;
  if (faultDue(SocketFault::kReceive)) return kSocketReceiveFailed;
  if (s == INVALID_SOCKET || buffer == nullptr) return kSocketReceiveFailed;
  if (capacity == 0) return kSocketOk;
  if (auto pipe = win32::findPipe(s))
    return win32::receivePipe(pipe.get(), buffer, capacity, received);
  if (!readableNow(s)) return kSocketTimedOut;
  return receiveNow(s, buffer, capacity, received);
}

int receiveWithin(SocketId socketId, void* buffer, std::size_t capacity, int windowMs, int* armedMs,
                  std::size_t* received) {
  const SOCKET s = SocketAccess::fd(socketId);
  *received = 0;
  if (faultDue(SocketFault::kReceive)) return kSocketReceiveFailed;
  // A window of zero or less is refused; a negative one would reach pollReadable as a wait without
  // limit. armedMs is written only once these checks have passed, so after an early return it
  // keeps its old value.
  if (s == INVALID_SOCKET || buffer == nullptr || windowMs <= 0) return kSocketReceiveFailed;
  if (capacity == 0) return kSocketOk;
  // A select of the window, then the receive: WinSock's receive time-out
  // would leave a blocking socket in an undefined state when it runs out.
  *armedMs = windowMs;
  switch (pollReadable(s, windowMs, nullptr)) {
    case PollOutcome::kReady:
      break;
    case PollOutcome::kTimedOut:
      return kSocketTimedOut;
    case PollOutcome::kShut:
      // Data that arrived before the shutdown is still handed out; the end is reported once
      // nothing is left.
      if (!readableNow(s)) return kSocketPeerClosed;
      break;
    default:
      return kSocketReceiveFailed;
  }
  int r = receiveNow(s, buffer, capacity, received);
  return r;
}

WaitResult waitReadable(SocketId socketId, int timeoutMs, const Interrupter* interrupter) {
  const SOCKET s = SocketAccess::fd(socketId);
  if (faultDue(SocketFault::kWait)) return WaitResult::kFailed;
  if (s == INVALID_SOCKET) return WaitResult::kFailed;
  if (auto pipe = win32::findPipe(s)) {
    // The pipe's state says; its proxy becomes readable when it changes.
    const Deadline deadline(timeoutMs);
    for (;;) {
      // Looked at before the deadline, so a timeout of 0 still reports a pipe that is ready now.
      if ((win32::pipeReadiness(pipe.get(), true) & (kPollReadable | kPollHangUp)) != 0) {
        return WaitResult::kReady;
      }
      if (deadline.passed()) return WaitResult::kTimedOut;
      // A readable proxy means only that something changed, so the loop goes back and asks the
      // pipe again. Passing the time left, not timeoutMs, keeps all rounds together within the one
      // deadline.
      switch (pollReadable(win32::pipeProxy(pipe.get()), deadline.leftMs(), interrupter)) {
        case PollOutcome::kReady:
          continue;
        case PollOutcome::kTimedOut:
          return WaitResult::kTimedOut;
        case PollOutcome::kInterrupted:
          return WaitResult::kInterrupted;
        default:
          return WaitResult::kFailed;
      }
    }
  }
  switch (pollReadable(s, timeoutMs, interrupter)) {
    case PollOutcome::kReady:
    case PollOutcome::kShut:  // the following read reports the end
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

bool servicePort(const char* service, const char* protocol, std::uint16_t* port) {
  if (service == nullptr || protocol == nullptr || !win32::ensureWinsock()) return false;
  // WinSock keeps the result per thread, so no other thread overwrites it.
  const servent* found = getservbyname(service, protocol);
  if (found == nullptr) return false;
  *port = ntohs(static_cast<std::uint16_t>(found->s_port));
  return true;
}

int resolveIpv4(const char* name, std::string* dotted) {
  if (name == nullptr || name[0] == '\0') return kNameUnknown;
  // Reserved invalid names are refused here, before any lookup reaches the resolver.
  if (backend::isReservedInvalidName(name)) return kNameUnknown;
  if (!win32::ensureWinsock()) return kNameUnknown;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) return kNameUnknown;
  int r = kNameUnknown;
  for (addrinfo* a = result; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    char text[INET_ADDRSTRLEN];
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
      *dotted = text;
      r = kSocketOk;
    }
    // Only the first IPv4 entry is used, even if turning it into text failed; `dotted` is then
    // unchanged and the name counts as unknown.
    break;
  }
  freeaddrinfo(result);
  return r;
}

int hostNameOfIpv4(const char* dotted, std::string* name) {
  SocketAddress address;
  // The empty text is refused here because makeIpv4Address would accept it as INADDR_ANY, which
  // names no single host.
  if (dotted == nullptr || dotted[0] == '\0' || !makeIpv4Address(dotted, 0, &address)) {
    return kNameUnknown;
  }
  if (!win32::ensureWinsock()) return kNameUnknown;
  sockaddr_in in = toSockaddrIn(address);
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes an address without a name an error; otherwise getnameinfo would return the
  // dotted number as if it were the name.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&in), sizeof in, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) != 0) {
    return kNameUnknown;
  }
  *name = host;
  return kSocketOk;
}

// The strict form a.b.c.d: four decimal numbers of at most three digits,
// each at most 255 (inet_pton's own rule elsewhere).
bool isIpv4Text(const char* text) {
  if (text == nullptr) return false;
  int parts = 0;
  const char* p = text;
  for (;;) {
    int value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      if (digits > 0 && value == 0) return false;  // no leading zero
      value = value * 10 + (*p - '0');
      ++digits;
      ++p;
      // Checked after every digit, so value never exceeds 2559 and cannot overflow. "256" goes 2,
      // 25, 256 and fails there.
      if (digits > 3 || value > 255) return false;
    }
    // Catches an empty part, as in "1..2.3", a trailing dot after fewer than four parts, and empty
    // text.
    if (digits == 0) return false;
    ++parts;
    // "1.2.3" ends with parts at 3 and fails; "1.2.3.4.5" fails on the next line, at the dot after
    // the fourth part.
    if (*p == '\0') return parts == 4;
    if (*p != '.' || parts == 4) return false;
    ++p;
  }
}

int localHostName(std::string* name) {
  if (!win32::ensureWinsock()) return kNameUnknown;
  char host[256];
  if (gethostname(host, sizeof host) != 0) return kNameUnknown;
  host[sizeof host - 1] = '\0';
  *name = host;
  return kSocketOk;
}

// Finds TCP and UDP by opening a socket of each wanted kind and closing it again; kinds not asked
// for are not tried. Without WinSock the answer is 0.
int availableSocketProtocols(int wanted) {
  if (!win32::ensureWinsock()) return 0;
  int bits = 0;
  SOCKET s = (wanted & kProtocolBitTcp) != 0 ? socket(AF_INET, SOCK_STREAM, 0) : INVALID_SOCKET;
  if (s != INVALID_SOCKET) {
    bits |= kProtocolBitTcp;
    closesocket(s);
  }
  s = (wanted & kProtocolBitUdp) != 0 ? socket(AF_INET, SOCK_DGRAM, 0) : INVALID_SOCKET;
  if (s != INVALID_SOCKET) {
    bits |= kProtocolBitUdp;
    closesocket(s);
  }
  if ((wanted & (kProtocolBitIpx | kProtocolBitSpx)) != 0 && isIpxUsable())
    bits |= kProtocolBitIpx | kProtocolBitSpx;
  // IPX and SPX are found together and both bits are set, so the mask drops the one the caller did
  // not ask for.
  return bits & wanted;
}

}  // namespace platform
}  // namespace traxcomm
