#include "platform/datagram.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/win32/socket_access.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace traxcomm {
namespace platform {

namespace {

// Datagrams not meant for a socket's broadcast address that one receive
// drops before it says none is there (a flood cannot hold its caller).
constexpr int kMaxDroppedPerReceive = 64;

// Windows takes only this computer's own addresses in bind
// (WSAEADDRNOTAVAIL otherwise), and Wine binds a broadcast address as the
// wildcard one: such a socket is bound to the wildcard address and keeps the
// datagrams sent to its broadcast address (IP_PKTINFO).
bool isBroadcastAddress(const in_addr& address) {
  if (address.s_addr == htonl(INADDR_BROADCAST)) return true;
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return false;
  std::vector<std::string> all = broadcastAddresses(false);
  return std::find(all.begin(), all.end(), text) != all.end();
}

// WSARecvMsg is reached through its provider's function table; the same for
// every UDP socket of the process, so looked up once.
LPFN_WSARECVMSG recvMsgOf(SOCKET s) {
  static std::atomic<LPFN_WSARECVMSG> cached{nullptr};
  LPFN_WSARECVMSG fn = cached.load(std::memory_order_acquire);
  if (fn != nullptr) return fn;
  GUID id = WSAID_WSARECVMSG;
  DWORD returned = 0;
  if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &returned,
               nullptr, nullptr) != 0) {
    return nullptr;
  }
  cached.store(fn, std::memory_order_release);
  return fn;
}

// The most own addresses a shared wildcard socket binds beside it: with
// kMaxWaitSockets sockets waited on at once, their system sockets and the
// interrupter stay within one select() set (64).
constexpr std::size_t kMaxHostSockets = 8;

// A non-blocking UDP socket bound to `address`:`port` (0: the system picks),
// with the port reported in *bound; `packetInfo` asks for each datagram's
// destination. INVALID_SOCKET on failure.
SOCKET bindUdp(in_addr address, std::uint16_t port, bool shared, bool packetInfo,
               std::uint16_t* bound) {
  SOCKET s = WSASocketA(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  BOOL one = TRUE;
  setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&one), sizeof one);
  // Windows lets an SO_REUSEADDR socket bind a port another socket holds
  // without it, and take its datagrams; POSIX refuses it. A socket that does
  // not share keeps its port to itself.
  setsockopt(s, SOL_SOCKET, shared ? SO_REUSEADDR : SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&one), sizeof one);
  if (packetInfo) {
    DWORD on = 1;
    if (recvMsgOf(s) == nullptr ||
        setsockopt(s, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
      closesocket(s);
      return INVALID_SOCKET;
    }
  }
  // Without this, an ICMP "port unreachable" for an earlier send makes the
  // next receive fail with WSAECONNRESET.
  BOOL noReset = FALSE;
  DWORD returned = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &noReset, sizeof noReset, nullptr, 0, &returned, nullptr, nullptr);
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr = address;
  in.sin_port = htons(port);
  int length = sizeof in;
  if (::bind(s, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&in), &length) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  *bound = ntohs(in.sin_port);
  return s;
}

// An IPv4 address of one of this computer's adapters, with its mask.
struct AdapterAddress {
  in_addr address;
  in_addr mask;   // 0.0.0.0 when it does not read
  bool loopback;  // of the loopback adapter
};

// Every IPv4 address of this computer's adapters (GetAdaptersInfo), but
// 0.0.0.0 and those that do not read.
std::vector<AdapterAddress> adapterAddresses() {
  std::vector<AdapterAddress> out;
  ULONG size = 0;
  if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) return out;
  std::vector<unsigned char> storage(size);
  auto* adapters = reinterpret_cast<IP_ADAPTER_INFO*>(storage.data());
  if (GetAdaptersInfo(adapters, &size) != NO_ERROR) return out;
  for (IP_ADAPTER_INFO* a = adapters; a != nullptr; a = a->Next) {
    for (IP_ADDR_STRING* ip = &a->IpAddressList; ip != nullptr; ip = ip->Next) {
      AdapterAddress entry{};
      entry.loopback = a->Type == MIB_IF_TYPE_LOOPBACK;
      if (inet_pton(AF_INET, ip->IpAddress.String, &entry.address) != 1 ||
          entry.address.s_addr == 0) {
        continue;
      }
      if (inet_pton(AF_INET, ip->IpMask.String, &entry.mask) != 1) entry.mask.s_addr = 0;
      out.push_back(entry);
    }
  }
  return out;
}

// This computer's own IPv4 addresses: loopback's, then each adapter's.
std::vector<in_addr> ownAddresses() {
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<in_addr> out = {loopback};
  for (const AdapterAddress& a : adapterAddresses()) {
    bool known = false;
    for (const in_addr& o : out) known = known || o.s_addr == a.address.s_addr;
    if (!known) out.push_back(a.address);
  }
  return out;
}

// Takes one datagram from `s` without waiting; with `onlyTo` (network byte
// order, the socket asked for IP_PKTINFO) only one sent to that address,
// the others dropped. As DatagramSocket::receive.
int receiveOn(SOCKET s, std::uint32_t onlyTo, void* buffer, std::size_t capacity, std::size_t* size,
              std::string* fromDotted, std::uint16_t* fromPort, bool* truncated) {
  const int room = static_cast<int>(std::min<std::size_t>(capacity, 0x7fffffff));
  sockaddr_in in{};
  int got = 0;
  *truncated = false;
  if (onlyTo == 0) {
    int length = sizeof in;
    got = ::recvfrom(s, static_cast<char*>(buffer), room, 0, reinterpret_cast<sockaddr*>(&in),
                     &length);
    if (got == SOCKET_ERROR) {
      int error = WSAGetLastError();
      if (error == WSAEWOULDBLOCK) return kSocketTimedOut;
      // A datagram larger than the buffer filled it; the rest is lost.
      if (error != WSAEMSGSIZE) return kSocketReceiveFailed;
      *truncated = true;
      got = room;
    }
  } else {
    LPFN_WSARECVMSG recvMsg = recvMsgOf(s);
    if (recvMsg == nullptr) return kSocketReceiveFailed;
    for (int dropped = 0;; ++dropped) {
      if (dropped == kMaxDroppedPerReceive) return kSocketTimedOut;
      char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
      WSABUF data{static_cast<ULONG>(room), static_cast<char*>(buffer)};
      WSAMSG message{};
      message.name = reinterpret_cast<sockaddr*>(&in);
      message.namelen = sizeof in;
      message.lpBuffers = &data;
      message.dwBufferCount = 1;
      message.Control.buf = control;
      message.Control.len = sizeof control;
      DWORD received = 0;
      *truncated = false;
      if (recvMsg(s, &message, &received, nullptr, nullptr) == SOCKET_ERROR) {
        int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) return kSocketTimedOut;
        if (error != WSAEMSGSIZE) return kSocketReceiveFailed;
        *truncated = true;
        received = static_cast<DWORD>(room);
      }
      if ((message.dwFlags & MSG_TRUNC) != 0) *truncated = true;
      bool forThisSocket = false;
      for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&message); c != nullptr;
           c = WSA_CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          const auto* info = reinterpret_cast<const IN_PKTINFO*>(WSA_CMSG_DATA(c));
          forThisSocket = info->ipi_addr.s_addr == onlyTo;
        }
      }
      // One sent elsewhere (to a host, or to another broadcast address) is
      // not this socket's.
      if (forThisSocket) {
        got = static_cast<int>(received);
        break;
      }
    }
  }
  *size = static_cast<std::size_t>(got);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  *fromDotted = text;
  *fromPort = ntohs(in.sin_port);
  return kSocketOk;
}

}  // namespace

DatagramSocket::~DatagramSocket() { close(); }

int DatagramSocket::open(const char* dotted, std::uint16_t port, bool shared) {
  close();
  in_addr address{};
  address.s_addr = htonl(INADDR_ANY);
  if (dotted != nullptr && *dotted != '\0' &&
      (!isIpv4Text(dotted) || inet_pton(AF_INET, dotted, &address) != 1)) {
    return kSocketBindFailed;
  }
  if (!win32::ensureWinsock()) return kSocketCreateFailed;
  std::uint32_t onlyTo = 0;
  if (address.s_addr != htonl(INADDR_ANY) && isBroadcastAddress(address)) {
    onlyTo = address.s_addr;
    address.s_addr = htonl(INADDR_ANY);
  }
  std::uint16_t bound = 0;
  SOCKET s = bindUdp(address, port, shared, onlyTo != 0, &bound);
  if (s == INVALID_SOCKET) return kSocketBindFailed;
  socket_ = SocketAccess::of(s);
  port_ = bound;
  onlyTo_ = onlyTo;
  // Windows hands a datagram sent to one host, among the wildcard sockets
  // of its port, to any one of them (under Wine: the one bound last), so a
  // broadcast listener of another program would take the unicast meant for
  // this one. A socket bound to the address itself is preferred to them: one
  // for each own address (an address that cannot be bound is left to the
  // wildcard socket). Each keeps only what is sent to its address, since
  // Windows also gives it the broadcasts of its network.
  if (shared && onlyTo == 0 && address.s_addr == htonl(INADDR_ANY) && port != 0) {
    for (const in_addr& own : ownAddresses()) {
      if (hosts_.size() == kMaxHostSockets) break;
      std::uint16_t ignored = 0;
      SOCKET host = bindUdp(own, port, true, true, &ignored);
      if (host != INVALID_SOCKET) hosts_.emplace_back(SocketAccess::of(host), own.s_addr);
    }
  }
  return kSocketOk;
}

void DatagramSocket::close() {
  if (socket_ != kNoSocket) closesocket(SocketAccess::fd(socket_));
  for (const auto& host : hosts_) closesocket(SocketAccess::fd(host.first));
  hosts_.clear();
  socket_ = kNoSocket;
  port_ = 0;
  onlyTo_ = 0;
}

int DatagramSocket::sendTo(const char* dotted, std::uint16_t port, const void* data,
                           std::size_t size) {
  if (socket_ == kNoSocket) return kSocketSendFailed;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  if (dotted == nullptr || size > kMaxDatagram || !isIpv4Text(dotted) ||
      inet_pton(AF_INET, dotted, &in.sin_addr) != 1) {
    return kNameUnknown;
  }
  int sent = ::sendto(SocketAccess::fd(socket_), static_cast<const char*>(data),
                      static_cast<int>(size), 0, reinterpret_cast<sockaddr*>(&in), sizeof in);
  return sent == static_cast<int>(size) ? kSocketOk : kSocketSendFailed;
}

int DatagramSocket::receive(void* buffer, std::size_t capacity, std::size_t* size,
                            std::string* fromDotted, std::uint16_t* fromPort, bool* truncated) {
  if (socket_ == kNoSocket) return kSocketReceiveFailed;
  int r = receiveOn(SocketAccess::fd(socket_), onlyTo_, buffer, capacity, size, fromDotted,
                    fromPort, truncated);
  for (std::size_t i = 0; r == kSocketTimedOut && i < hosts_.size(); ++i) {
    r = receiveOn(SocketAccess::fd(hosts_[i].first), hosts_[i].second, buffer, capacity, size,
                  fromDotted, fromPort, truncated);
  }
  return r;
}

WaitResult waitDatagrams(DatagramSocket* const* sockets, std::size_t count, bool* ready,
                         int timeoutMs, const Interrupter* interrupter) {
  if (count > kMaxWaitSockets) return WaitResult::kFailed;
  fd_set readable;
  FD_ZERO(&readable);
  for (std::size_t i = 0; i < count; ++i) {
    ready[i] = false;
    FD_SET(SocketAccess::fd(sockets[i]->id()), &readable);
    for (const auto& host : sockets[i]->hosts_) FD_SET(SocketAccess::fd(host.first), &readable);
  }
  SOCKET wake = interrupter != nullptr ? SocketAccess::fd(*interrupter) : INVALID_SOCKET;
  if (wake != INVALID_SOCKET) FD_SET(wake, &readable);
  if (readable.fd_count == 0) {
    // select() refuses an empty set: only the time-out is waited for.
    Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return WaitResult::kTimedOut;
  }
  timeval tv;
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  int r = select(0, &readable, nullptr, nullptr, timeoutMs < 0 ? nullptr : &tv);
  if (r == SOCKET_ERROR) return WaitResult::kFailed;
  if (wake != INVALID_SOCKET && FD_ISSET(wake, &readable)) return WaitResult::kInterrupted;
  if (r == 0) return WaitResult::kTimedOut;
  for (std::size_t i = 0; i < count; ++i) {
    ready[i] = FD_ISSET(SocketAccess::fd(sockets[i]->id()), &readable) != 0;
    for (const auto& host : sockets[i]->hosts_) {
      ready[i] = ready[i] || FD_ISSET(SocketAccess::fd(host.first), &readable) != 0;
    }
  }
  return WaitResult::kReady;
}

// The directed broadcast address of every IPv4 address of an adapter that is
// up (GetAdaptersInfo), after loopback's.
std::vector<std::string> broadcastAddresses(bool loopbackOnly) {
  std::vector<std::string> out = {"127.255.255.255"};
  if (loopbackOnly) return out;
  for (const AdapterAddress& a : adapterAddresses()) {
    if (a.loopback || a.mask.s_addr == 0) continue;
    in_addr broadcast{};
    broadcast.s_addr = a.address.s_addr | ~a.mask.s_addr;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &broadcast, text, sizeof text) == nullptr) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

bool isLoopbackIpv4(const char* dotted) {
  in_addr address{};
  if (dotted == nullptr || !isIpv4Text(dotted) || inet_pton(AF_INET, dotted, &address) != 1) {
    return false;
  }
  constexpr std::uint32_t kLoopbackNet = 0x7f000000;  // 127.0.0.0/8
  return (ntohl(address.s_addr) & 0xff000000U) == kLoopbackNet;
}

}  // namespace platform
}  // namespace traxcomm
