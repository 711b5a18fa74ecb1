/*
 * Carries IPX datagrams and SPX connections between processes of one machine over Unix-domain
 * sockets. An address turns into a file name in spxDirectory(): binding creates that file, and
 * connecting or sending finds it by the same name, so both sides must agree on directory and
 * numbers. The network number comes from ipxNetworkNumber() and the node from a network interface;
 * createSocket() fails unless both are there. releaseSocket() has to run before the descriptor is
 * closed, because it asks the descriptor for the name of the file to remove.
 */
#include "platform/ipx.h"

#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/environment.h"
#include "platform/posix/ipx_emulation.h"
#include "platform/posix/socket_access.h"

namespace traxcomm {
namespace platform {

// Each IPX socket of socket number P on node N of network W is the socket
// file "<spx dir>/W.N.P". An SPX connection socket that is not listening
// needs no name of its own: nothing in SPX connects back to it.
namespace {

// In SocketAddress::data the network takes bytes 0 to 3 and the node bytes 4 to 9.
constexpr std::size_t kNetworkBytes = 4;
constexpr std::size_t kNodeBytes = 6;
// Sockets a broadcast reaches at most, so that a directory full of files
// cannot stall the sender.
constexpr int kMaxBroadcastTargets = 256;

bool readNetworkNumber(std::uint8_t* out) {
  std::string text = ipxNetworkNumber();
  // Two digits a byte make 8 characters. A node of zeros is added below so that the ordinary
  // address parser can check the digits.
  if (text.size() != 2 * kNetworkBytes) return false;
  SocketAddress probe;
  std::string full = text + ":000000000000";
  if (!parseIpxAddressText(full.c_str(), &probe)) return false;
  std::memcpy(out, probe.data, kNetworkBytes);
  return true;
}

// The hardware address of the first interface but loopback that has one.
bool readNodeNumber(std::uint8_t* out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    // On Linux getifaddrs lists the hardware address of an interface as an AF_PACKET entry, beside
    // its IP entries.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    if ((a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (ll->sll_halen != kNodeBytes) continue;
    bool zero = true;
    for (std::size_t i = 0; i < kNodeBytes; ++i) zero = zero && ll->sll_addr[i] == 0;
    // A node of zeros is no use as an identity: together with a zero network it stands for this
    // machine in completeAddress.
    if (zero) continue;
    std::memcpy(out, ll->sll_addr, kNodeBytes);
    found = true;
  }
  freeifaddrs(list);
  return found;
}

// Fills *out only when both numbers were found; the socket number is left for the caller to set.
bool localNumbers(SocketAddress* out) {
  SocketAddress address;
  address.family = kFamilyIpx;
  if (!readNetworkNumber(address.data) || !readNodeNumber(address.data + kNetworkBytes)) {
    return false;
  }
  *out = address;
  return true;
}

bool isZero(const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

bool isBroadcastNode(const SocketAddress& address) {
  for (std::size_t i = 0; i < kNodeBytes; ++i) {
    if (address.data[kNetworkBytes + i] != 0xff) return false;
  }
  return true;
}

// Network and node of all zeros stand for this machine's.
bool completeAddress(const SocketAddress& address, SocketAddress* out) {
  SocketAddress full = address;
  // Both parts must be zero. A zero network with a real node is kept as given.
  if (isZero(address.data, kNetworkBytes + kNodeBytes)) {
    SocketAddress local;
    if (!localNumbers(&local)) return false;
    std::memcpy(full.data, local.data, kNetworkBytes + kNodeBytes);
  }
  *out = full;
  return true;
}

// "W.N" of an address: the file names of one node start with it.
std::string nodePrefix(const SocketAddress& address) {
  std::string text = ipxAddressText(address);
  // The address text has a colon between network and node, at index 8; the file name has a dot
  // there. Network 00000001 and node 001122334455 give "00000001.001122334455", and socketPath
  // adds the directory and, for socket 5000, ".5000".
  text[2 * kNetworkBytes] = '.';
  return text;
}

std::string socketPath(const SocketAddress& address) {
  return spxDirectory() + "/" + nodePrefix(address) + "." +
         std::to_string(ipxSocketNumber(address));
}

bool toSockaddrUn(const std::string& path, sockaddr_un* out) {
  std::memset(out, 0, sizeof *out);
  out->sun_family = AF_UNIX;
  // A path as long as the field is refused too, which leaves room for the ending zero that memset
  // put there.
  if (path.size() >= sizeof out->sun_path) return false;
  std::memcpy(out->sun_path, path.data(), path.size());
  return true;
}

// Reads "W.N.P" back into an address; false for any other name.
bool parseFileName(const char* name, SocketAddress* out) {
  // 8 characters of network, a dot, 12 of node and a dot put the socket number at index 22, so the
  // shortest name has 23 characters.
  if (std::strlen(name) < 23 || name[8] != '.' || name[21] != '.') return false;
  std::string text(name, 21);
  text[8] = ':';
  SocketAddress address;
  if (!parseIpxAddressText(text.c_str(), &address)) return false;
  const char* digits = name + 22;
  long number = 0;
  int count = 0;
  for (const char* p = digits; *p != '\0'; ++p, ++count) {
    // Stopping at five digits keeps number at 99999 or less, so it cannot overflow before the
    // range check.
    if (*p < '0' || *p > '9' || count >= 5) return false;
    number = number * 10 + (*p - '0');
  }
  // A leading zero is refused so that a socket number has just one spelling: "7" passes, "07" and
  // "70000" do not.
  if (count == 0 || number > 65535 || (count > 1 && digits[0] == '0')) return false;
  setIpxSocketNumber(&address, static_cast<std::uint16_t>(number));
  *out = address;
  return true;
}

bool parsePath(const sockaddr_un& un, socklen_t length, SocketAddress* out) {
  // A socket without a name reports a length that ends before sun_path, and an abstract name
  // starts with a zero byte. Neither is a file.
  if (un.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path) ||
      un.sun_path[0] == '\0') {
    return false;
  }
  // The kernel need not end a path with a zero when it fills the field, so the length is bounded
  // by the field's size.
  std::string path(un.sun_path, strnlen(un.sun_path, sizeof un.sun_path));
  std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return parseFileName(name.c_str(), out);
}

int socketType(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return -1;
  return type;
}

// Makes the directory and its parents where they are missing.
void makeDirectory(const std::string& path) {
  // Creates the path from the top down: "/var/spx" gives "/var" and then "/var/spx". Starting at 1
  // skips the root. Errors are not reported; the bind that follows fails instead.
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return;
  }
}

// True when nobody holds the socket file any more: it is left by a socket
// that was not closed (its process died).
bool isStale(const std::string& path, int type) {
  sockaddr_un un;
  if (!toSockaddrUn(path, &un)) return false;
  // The probe has the type of the socket to be bound, since connect refuses a different type with
  // another error. Not blocking matters for a live listener with a full backlog: that gives
  // EAGAIN, which is not taken as stale.
  int probe = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  int r = ::connect(probe, reinterpret_cast<const sockaddr*>(&un), sizeof un);
  // errno has to be read before the close below, which may change it. When the probe itself cannot
  // be made, the file counts as in use and stays.
  bool stale = r != 0 && errno == ECONNREFUSED;
  ::close(probe);
  return stale;
}

int bindPath(int fd, const std::string& path, int type) {
  sockaddr_un un;
  if (!toSockaddrUn(path, &un)) return EINVAL;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&un), sizeof un) == 0) return 0;
    // A stale file is removed once and the bind repeated. If the name is taken again by then, the
    // second failure goes back to the caller as its errno.
    if (errno != EADDRINUSE || attempt > 0 || !isStale(path, type)) return errno;
    ::unlink(path.c_str());
  }
  return EADDRINUSE;
}

std::uint16_t randomDynamicNumber() {
  static std::atomic<unsigned> counter{0};
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Time, process id and a counter are mixed so that processes starting together, or quick calls
  // in one process, tend to get different numbers. It need not be unique, as bindSocket tries
  // another when one is taken.
  unsigned mix = static_cast<unsigned>(now.tv_nsec) ^ (static_cast<unsigned>(getpid()) << 7) ^
                 (counter.fetch_add(1) * 2654435761u);
  const unsigned span = kLastDynamicIpxSocket - kFirstDynamicIpxSocket + 1;
  // The remainder is below span, so the result stays between the first and last dynamic number,
  // both included.
  return static_cast<std::uint16_t>(kFirstDynamicIpxSocket + mix % span);
}

// The monotonic clock does not jump when the system time is set, so the deadline in connectSocket
// stays right.
std::int64_t monotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

bool isIpxUsable() {
  SocketAddress local;
  return localNumbers(&local);
}

int localIpxAddress(SocketAddress* out) {
  SocketAddress local;
  if (!localNumbers(&local)) return kSocketCreateFailed;
  *out = local;
  return kSocketOk;
}

namespace ipx {

int createSocket(int type) {
  if (!isIpxUsable()) return -1;
  // Any type but kTypeSeqPacket gets a datagram socket. Both kinds keep packet boundaries.
  const int osType = type == kTypeSeqPacket ? SOCK_SEQPACKET : SOCK_DGRAM;
  return ::socket(AF_UNIX, osType | SOCK_CLOEXEC, 0);
}

int bindSocket(int fd, const SocketAddress& address) {
  // The type is asked of the descriptor: it decides whether socket number 0 is allowed to leave
  // the socket nameless, and which type isStale probes with.
  const int type = socketType(fd);
  if (type != SOCK_SEQPACKET && type != SOCK_DGRAM) return kSocketBindFailed;
  SocketAddress local;
  if (!localNumbers(&local)) return kSocketBindFailed;
  // Only this machine's own address can be bound.
  if (!isZero(address.data, kNetworkBytes + kNodeBytes) &&
      std::memcmp(address.data, local.data, kNetworkBytes + kNodeBytes) != 0) {
    return kSocketBindFailed;
  }
  const std::uint16_t number = ipxSocketNumber(address);
  // A connection socket bound to no number stays nameless.
  if (number == 0 && type == SOCK_SEQPACKET) return kSocketOk;
  makeDirectory(spxDirectory());
  if (number != 0) {
    setIpxSocketNumber(&local, number);
    // A number the caller chose is tried as it is; when it is in use, no other is put in its
    // place.
    return bindPath(fd, socketPath(local), type) == 0 ? kSocketOk : kSocketBindFailed;
  }
  for (int attempt = 0; attempt < 64; ++attempt) {
    setIpxSocketNumber(&local, randomDynamicNumber());
    int error = bindPath(fd, socketPath(local), type);
    if (error == 0) return kSocketOk;
    // Another number helps only against a name already in use. Errors such as a missing directory
    // or a path that is too long would come back on every try.
    if (error != EADDRINUSE) return kSocketBindFailed;
  }
  return kSocketBindFailed;
}

bool boundAddress(int fd, SocketAddress* out) {
  sockaddr_un un;
  socklen_t length = sizeof un;
  std::memset(&un, 0, sizeof un);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&un), &length) != 0 || un.sun_family != AF_UNIX) {
    return false;
  }
  // A nameless socket, such as a connecting SPX one, still gets this machine's network and node.
  // An accepted connection reports its listener's address.
  if (parsePath(un, length, out)) return true;
  return localNumbers(out);
}

int connectSocket(int fd, const SocketAddress& address) {
  SocketAddress full;
  // Socket number 0 names no file that bindSocket makes, so there is nothing to connect to.
  if (ipxSocketNumber(address) == 0 || !completeAddress(address, &full)) {
    return kSocketConnectFailed;
  }
  sockaddr_un un;
  if (!toSockaddrUn(socketPath(full), &un)) return kSocketConnectFailed;
  const int flags = fcntl(fd, F_GETFL);
  // A blocking connect would sit in the kernel while the listener's backlog is full; without
  // blocking it returns EAGAIN and the deadline below can take effect. The old flags are put back
  // whether or not the connection came about.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return kSocketConnectFailed;
  const std::int64_t deadline = monotonicMs() + kSpxConnectWaitMs;
  int r;
  for (;;) {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&un), sizeof un);
    // Success and errors such as ECONNREFUSED or ENOENT end the loop at once, so a server that is
    // not running is reported without the wait.
    if (r == 0 || (errno != EAGAIN && errno != EINTR)) break;
    // The listener's backlog is full: try again shortly.
    if (monotonicMs() >= deadline) break;
    // With no descriptors poll is just a pause of 10 ms between tries.
    poll(nullptr, 0, 10);
  }
  const bool connected = r == 0;
  fcntl(fd, F_SETFL, flags);
  return connected ? kSocketOk : kSocketConnectFailed;
}

void releaseSocket(int fd) {
  sockaddr_un un;
  socklen_t length = sizeof un;
  std::memset(&un, 0, sizeof un);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&un), &length) != 0 || un.sun_family != AF_UNIX ||
      length <= offsetof(sockaddr_un, sun_path) || un.sun_path[0] == '\0') {
    return;
  }
  SocketAddress parsed;
  if (!parsePath(un, length, &parsed)) return;
  std::string path(un.sun_path, strnlen(un.sun_path, sizeof un.sun_path));
  const std::string directory = spxDirectory() + "/";
  // A file outside the SPX directory is left alone even when its name has the right form.
  if (path.compare(0, directory.size(), directory) != 0) return;
  // An accepted connection carries its listener's name: only the listener
  // and a bound datagram socket own the file.
  int listening = 0;
  socklen_t size = sizeof listening;
  // When the question fails the socket counts as not listening, so in doubt a listener's file is
  // kept.
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) listening = 0;
  if (listening != 0 || socketType(fd) == SOCK_DGRAM) ::unlink(path.c_str());
}

}  // namespace ipx

int listenSpx(std::uint16_t socketNumber, int backlog, SocketId* out) {
  *out = kNoSocket;
  // bindSocket would accept 0 here and leave the socket nameless, and then no client could find
  // the listener.
  if (socketNumber == 0) return kSocketBindFailed;
  int fd = ipx::createSocket(kTypeSeqPacket);
  if (fd < 0) return kSocketCreateFailed;
  SocketAddress address;
  address.family = kFamilyIpx;
  setIpxSocketNumber(&address, socketNumber);
  if (ipx::bindSocket(fd, address) != kSocketOk) {
    ::close(fd);
    return kSocketBindFailed;
  }
  if (::listen(fd, backlog) != 0) {
    ipx::releaseSocket(fd);
    ::close(fd);
    return kSocketListenFailed;
  }
  *out = SocketAccess::of(fd);
  return kSocketOk;
}

int receivePacket(SocketId socketId, void* buffer, std::size_t capacity, std::size_t* received,
                  bool* tooLong) {
  const int fd = SocketAccess::fd(socketId);
  *received = 0;
  *tooLong = false;
  // Capacity 0 is refused because a read of 0 bytes is taken below to mean that the peer has
  // closed.
  if (fd < 0 || buffer == nullptr || capacity == 0) return kSocketReceiveFailed;
  iovec io;
  io.iov_base = buffer;
  io.iov_len = capacity;
  msghdr message;
  std::memset(&message, 0, sizeof message);
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  ssize_t n;
  do {
    // recvmsg is used because msg_flags tells whether the packet was cut. With capacity 512 a
    // packet of 600 bytes gives *received 512 and *tooLong true, and the other 88 bytes are lost.
    // MSG_DONTWAIT makes this return at once even on a blocking socket.
    n = recvmsg(fd, &message, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? kSocketTimedOut : kSocketReceiveFailed;
  }
  if (n == 0) return kSocketPeerClosed;
  *received = static_cast<std::size_t>(n);
  *tooLong = (message.msg_flags & MSG_TRUNC) != 0;
  return kSocketOk;
}

int sendIpxDatagram(SocketId socketId, const SocketAddress& to, const void* data,
                    std::size_t size) {
  const int fd = SocketAccess::fd(socketId);
  // A null pointer is fine for an empty datagram.
  if (fd < 0 || (data == nullptr && size > 0)) return kSocketSendFailed;
  auto sendPath = [&](const std::string& path) {
    sockaddr_un un;
    if (!toSockaddrUn(path, &un)) return false;
    ssize_t n;
    do {
      n = ::sendto(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&un), sizeof un);
    } while (n < 0 && errno == EINTR);
    // A datagram goes whole or not at all. A receiver whose queue is full makes this false, as
    // does a name that nobody holds.
    return n == static_cast<ssize_t>(size);
  };
  if (!isBroadcastNode(to)) {
    SocketAddress full;
    if (!completeAddress(to, &full)) return kSocketSendFailed;
    return sendPath(socketPath(full)) ? kSocketOk : kSocketSendFailed;
  }
  // Broadcast: every socket of that number on the network, but our own.
  SocketAddress own;
  std::string ownPath;
  if (ipx::boundAddress(fd, &own)) ownPath = socketPath(own);
  const std::string directory = spxDirectory();
  DIR* dir = opendir(directory.c_str());
  // No directory means that no socket has been bound, so the broadcast has reached everyone there
  // is.
  if (dir == nullptr) return kSocketOk;
  int targets = 0;
  while (dirent* entry = readdir(dir)) {
    SocketAddress target;
    if (!parseFileName(entry->d_name, &target)) continue;
    if (std::memcmp(target.data, to.data, kNetworkBytes) != 0 ||
        ipxSocketNumber(target) != ipxSocketNumber(to)) {
      continue;
    }
    std::string path = directory + "/" + entry->d_name;
    if (path == ownPath) continue;
    // Only files that match network and number and are not the sender's own count towards the
    // limit; other files in the directory do not use it up.
    if (++targets > kMaxBroadcastTargets) break;
    // The result is dropped on purpose: a stale file or a full receiver must not keep the datagram
    // from the remaining sockets. A broadcast therefore returns kSocketOk even if nobody got it.
    sendPath(path);
  }
  closedir(dir);
  return kSocketOk;
}

int receiveIpxDatagram(SocketId socketId, void* buffer, std::size_t capacity, std::size_t* size,
                       SocketAddress* from, bool* truncated) {
  const int fd = SocketAccess::fd(socketId);
  *size = 0;
  *truncated = false;
  *from = SocketAddress();
  if (fd < 0 || buffer == nullptr) return kSocketReceiveFailed;
  sockaddr_un un;
  socklen_t length = sizeof un;
  std::memset(&un, 0, sizeof un);
  ssize_t n;
  do {
    // MSG_TRUNC makes n the datagram's whole length. For 600 bytes and capacity 512, *truncated is
    // true and *size 512. Unlike in receivePacket, 0 is an empty datagram and not an end.
    n = ::recvfrom(fd, buffer, capacity, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&un),
                   &length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? kSocketTimedOut : kSocketReceiveFailed;
  }
  *truncated = static_cast<std::size_t>(n) > capacity;
  *size = *truncated ? capacity : static_cast<std::size_t>(n);
  SocketAddress sender;
  // A sender without a name in the expected form leaves *from as the default address; its datagram
  // is still delivered, but there is no address to answer to.
  if (parsePath(un, length, &sender)) *from = sender;
  return kSocketOk;
}

}  // namespace platform
}  // namespace traxcomm
