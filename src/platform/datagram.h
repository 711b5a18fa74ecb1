#ifndef TRAXCOMM_PLATFORM_DATAGRAM_H_
#define TRAXCOMM_PLATFORM_DATAGRAM_H_

// UDP datagrams over IPv4, for server discovery: one socket bound to a port,
// datagrams sent to an address and received with their sender, and the
// broadcast addresses of this machine's interfaces.
//
// Contract, for every backend:
// - A DatagramSocket is used by one thread at a time; sends and receives
//   never wait (a receive with nothing there says so at once), so the only
//   wait is waitDatagrams, which another thread ends with the Interrupter
//   it was given.
// - A datagram arrives whole or not at all. One larger than the caller's
//   buffer is reported as truncated and its rest is lost; nothing is ever
//   written past `capacity`.
// - Sending to a broadcast address is allowed on every socket; a socket
//   bound to a broadcast address hears only what is broadcast there.
// - Failures are the socket layer's codes (socket.h); the system's error
//   number is not part of the contract. Every socket is closed on exec and
//   by the destructor.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/socket.h"

namespace traxcomm {
namespace platform {

// The largest datagram discovery sends or takes: what fits one Ethernet
// frame (1,500 bytes less the IPv4 and UDP headers).
constexpr std::size_t kMaxDatagram = 1472;

class DatagramSocket final {
 public:
  DatagramSocket() = default;
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;
  ~DatagramSocket();

  // Binds to `dotted` (null or "": any address) and `port` (0: the system
  // picks one). `shared` lets other sockets bind the same port
  // (SO_REUSEADDR), so that several programs of one machine receive its
  // broadcasts. A socket bound to a broadcast address receives only what is
  // broadcast there, never a datagram sent to one host, so a shared socket of
  // the wildcard address gets what is sent to this machine's addresses on its
  // port even when broadcast sockets of the port were bound after it (of two
  // wildcard sockets of one port, which one gets it is the system's choice).
  // Sending to broadcast addresses is allowed. 0, or 117 (no socket) or 127 (bind
  // failed, or `dotted` no dotted address).
  int open(const char* dotted, std::uint16_t port, bool shared);
  void close();
  bool isOpen() const { return socket_ != kNoSocket; }
  // The port bound, in host byte order (0 when closed).
  std::uint16_t port() const { return port_; }

  // One datagram to `dotted`:`port`: 0, 4 for an address that is no dotted
  // IPv4 address or a size over kMaxDatagram, or 122.
  int sendTo(const char* dotted, std::uint16_t port, const void* data, std::size_t size);

  // Takes one datagram that has arrived, without waiting: 0 with *size and
  // the sender set (*truncated when it was larger than `capacity`, the rest
  // being lost); 55 when none is there; 123 on failure.
  int receive(void* buffer, std::size_t capacity, std::size_t* size, std::string* fromDotted,
              std::uint16_t* fromPort, bool* truncated);

  // The socket, for a Poller to watch (kNoSocket when closed). Still owned
  // by this object.
  SocketId id() const { return socket_; }

 private:
  friend WaitResult waitDatagrams(DatagramSocket* const* sockets, std::size_t count, bool* ready,
                                  int timeoutMs, const Interrupter* interrupter);

  SocketId socket_ = kNoSocket;  // owned
  std::uint16_t port_ = 0;
  // Where the system cannot bind a broadcast address, the socket is bound
  // to the port's wildcard address and keeps only datagrams sent to this
  // one (network byte order); 0: every datagram is taken.
  std::uint32_t onlyTo_ = 0;
  // Where sockets of one port's wildcard address share its unicast among
  // them (Windows), a shared socket of the wildcard address also holds one
  // socket bound to each of this computer's own addresses on its port,
  // which the system prefers for datagrams sent to that address; each keeps
  // only those (its address, network byte order). Empty elsewhere.
  std::vector<std::pair<SocketId, std::uint32_t>> hosts_;
};

// The most sockets waitDatagrams waits on.
constexpr std::size_t kMaxWaitSockets = 7;

// Waits up to `timeoutMs` (negative: no limit) until one of `sockets` has a
// datagram or `interrupter` (may be null) is raised. kReady (and
// ready[i] set for each readable socket), kTimedOut, kInterrupted or
// kFailed.
WaitResult waitDatagrams(DatagramSocket* const* sockets, std::size_t count, bool* ready,
                         int timeoutMs, const Interrupter* interrupter);

// The broadcast addresses of the interfaces that are up, as dotted texts:
// 127.255.255.255 for loopback (this machine alone), and for each other
// IPv4 interface with broadcast its directed broadcast address.
// `loopbackOnly` leaves out all but loopback's. (The limited broadcast
// 255.255.255.255 is not among them.)
std::vector<std::string> broadcastAddresses(bool loopbackOnly);

// True when `dotted` is an IPv4 loopback address (127.0.0.0/8).
bool isLoopbackIpv4(const char* dotted);

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_DATAGRAM_H_
