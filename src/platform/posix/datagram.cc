/*
 * Sends and receives IPv4 UDP datagrams on a descriptor that does not block, and waits for several
 * such sockets at once. open() has to succeed before sendTo() or receive() can do anything but
 * fail. Since receive() returns at once, a caller first lets waitDatagrams() wait and then reads
 * the sockets it marked ready. The functions at the end list the addresses a broadcast can go to
 * and recognize loopback addresses.
 */
#include "platform/datagram.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/posix/socket_access.h"

namespace traxcomm {
namespace platform {

DatagramSocket::~DatagramSocket() { close(); }

int DatagramSocket::open(const char* dotted, std::uint16_t port, bool shared) {
  close();
  in_addr address{};
  address.s_addr = htonl(INADDR_ANY);
  // A null or empty address keeps INADDR_ANY, so the socket listens on every local IPv4 address.
  if (dotted != nullptr && *dotted != '\0' && inet_pton(AF_INET, dotted, &address) != 1) {
    return kSocketBindFailed;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kSocketCreateFailed;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  // With SO_REUSEADDR several UDP sockets that set it can be bound to one port at the same time.
  if (shared) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr = address;
  in.sin_port = htons(port);
  socklen_t length = sizeof in;
  // Port 0 lets the kernel choose a port; getsockname reads the choice back into `in`, so port_
  // holds the real number.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) != 0) {
    ::close(fd);
    return kSocketBindFailed;
  }
  socket_ = SocketAccess::of(fd);
  port_ = ntohs(in.sin_port);
  return kSocketOk;
}

// May run on a closed socket: open() calls it first and the destructor last. Resetting socket_
// keeps a second call from closing the descriptor number again.
void DatagramSocket::close() {
  if (socket_ != kNoSocket) ::close(SocketAccess::fd(socket_));
  socket_ = kNoSocket;
  port_ = 0;
  onlyTo_ = 0;  // Linux binds broadcast addresses: the kernel filters
}

int DatagramSocket::sendTo(const char* dotted, std::uint16_t port, const void* data,
                           std::size_t size) {
  if (socket_ == kNoSocket) return kSocketSendFailed;
  const int fd = SocketAccess::fd(socket_);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  if (dotted == nullptr || size > kMaxDatagram || inet_pton(AF_INET, dotted, &in.sin_addr) != 1) {
    return kNameUnknown;
  }
  ssize_t sent;
  do {
    sent = ::sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&in), sizeof in);
  } while (sent < 0 && errno == EINTR);
  // The send does not wait: a full send buffer ends as kSocketSendFailed like other errors, and
  // the caller decides whether to repeat.
  return sent == static_cast<ssize_t>(size) ? kSocketOk : kSocketSendFailed;
}

int DatagramSocket::receive(void* buffer, std::size_t capacity, std::size_t* size,
                            std::string* fromDotted, std::uint16_t* fromPort, bool* truncated) {
  if (socket_ == kNoSocket) return kSocketReceiveFailed;
  const int fd = SocketAccess::fd(socket_);
  sockaddr_in in{};
  socklen_t length = sizeof in;
  ssize_t got;
  do {
    // MSG_TRUNC: the datagram's whole size, however much of it fits.
    got = ::recvfrom(fd, buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&in), &length);
  } while (got < 0 && errno == EINTR);
  // From here got is the full length of the datagram. With capacity 512 and a datagram of 600
  // bytes, got is 600, *truncated becomes true and *size 512.
  if (got < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? kSocketTimedOut : kSocketReceiveFailed;
  }
  *truncated = static_cast<std::size_t>(got) > capacity;
  *size = std::min(static_cast<std::size_t>(got), capacity);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  *fromDotted = text;
  *fromPort = ntohs(in.sin_port);
  return kSocketOk;
}

WaitResult waitDatagrams(DatagramSocket* const* sockets, std::size_t count, bool* ready,
                         int timeoutMs, const Interrupter* interrupter) {
  // One slot more than the most sockets, for the interrupter, which goes last so that fds[i] still
  // belongs to sockets[i].
  pollfd fds[kMaxWaitSockets + 1];
  if (count > kMaxWaitSockets) return WaitResult::kFailed;
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; ++i) {
    ready[i] = false;
    fds[n++] = {SocketAccess::fd(sockets[i]->id()), POLLIN, 0};
  }
  bool watchInterrupter = interrupter != nullptr && interrupter->valid();
  if (watchInterrupter) fds[n++] = {SocketAccess::fd(*interrupter), POLLIN, 0};
  int r;
  do {
    r = ::poll(fds, n, timeoutMs);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return WaitResult::kFailed;
  // An interruption wins over waiting datagrams. The ready flags are all still false then, and the
  // datagrams stay queued for the next wait.
  if (watchInterrupter && (fds[n - 1].revents & POLLIN) != 0) return WaitResult::kInterrupted;
  if (r == 0) return WaitResult::kTimedOut;
  // Any event counts, POLLERR too, so that a pending error is picked up by the next receive().
  for (std::size_t i = 0; i < count; ++i) ready[i] = fds[i].revents != 0;
  return WaitResult::kReady;
}

std::vector<std::string> broadcastAddresses(bool loopbackOnly) {
  std::vector<std::string> out = {"127.255.255.255"};
  if (loopbackOnly) return out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if ((i->ifa_flags & IFF_BROADCAST) == 0 || i->ifa_broadaddr == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* broadcast = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr);
    if (inet_ntop(AF_INET, &broadcast->sin_addr, text, sizeof text) == nullptr) continue;
    // Two interfaces on the same subnet share a broadcast address; listing it once keeps a sender
    // from sending twice.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  freeifaddrs(list);
  return out;
}

bool isLoopbackIpv4(const char* dotted) {
  in_addr address{};
  if (dotted == nullptr || inet_pton(AF_INET, dotted, &address) != 1) return false;
  constexpr std::uint32_t kLoopbackNet = 0x7f000000;  // 127.0.0.0/8
  return (ntohl(address.s_addr) & 0xff000000U) == kLoopbackNet;
}

}  // namespace platform
}  // namespace traxcomm
