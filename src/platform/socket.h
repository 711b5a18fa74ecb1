#ifndef TRAXCOMM_PLATFORM_SOCKET_H_
#define TRAXCOMM_PLATFORM_SOCKET_H_

// Sockets in the library's own terms: stream sockets over IPv4, the name
// service, service ports and the protocol probe.
//
// Contract, for every backend:
// - Every call returns one of the library's result codes below (never the
//   system's error number) or a value documented with it, and never raises
//   a signal or an exception.
// - Any thread may call any function. One socket is used by one thread at a
//   time, except shutdownSocket and Interrupter::raise, which exist to end a
//   wait that another thread is in.
// - A call blocks only where it says so: connectSocket, acceptConnection,
//   sendAll, receiveSome and waitReadable; the name-service calls wait for
//   the name service. Every other call returns at once.
// - Sockets are named by SocketId, an opaque handle that only the backend
//   looks inside.
// - Test seams (fault injection) are in platform/testing.h.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/wait_result.h"
#include "traxcomm/codes.h"

namespace traxcomm {
namespace platform {

// Result codes of this layer (docs/result-codes.md says when each comes):
// the name service knows no such name, a wait ran out of time, socket(),
// listen(), accept() (or it was interrupted), no socket to work on, send(),
// poll() or recv(), getsockname(), bind() or connect() failed, the peer
// closed the connection, networking could not start.
constexpr int kSocketOk = codes::kOk;
using codes::kNameUnknown;
using codes::kSocketAcceptFailed;
using codes::kSocketAddressFailed;
using codes::kSocketBindFailed;
using codes::kSocketConnectFailed;
using codes::kSocketCreateFailed;
using codes::kSocketListenFailed;
using codes::kSocketNotHeld;
using codes::kSocketPeerClosed;
using codes::kSocketReceiveFailed;
using codes::kSocketSendFailed;
using codes::kSocketStartupFailed;
using codes::kSocketTimedOut;

// The backend's door to the representation of the handles below.
struct SocketAccess;

// A socket: a small value that only the backend gives meaning to (a file
// descriptor on POSIX). Cheap to copy; compare it with kNoSocket, which a
// default-constructed SocketId equals. Whoever created or accepted the
// socket owns it and releases it with closeSocket.
class SocketId final {
 public:
  constexpr SocketId() = default;
  constexpr bool operator==(SocketId other) const { return value_ == other.value_; }
  constexpr bool operator!=(SocketId other) const { return value_ != other.value_; }
  // A number that tells this socket apart from the other open ones, for log
  // lines; it means nothing else.
  constexpr long long number() const { return static_cast<long long>(value_); }

 private:
  friend struct SocketAccess;
  constexpr explicit SocketId(std::intptr_t value) : value_(value) {}
  std::intptr_t value_ = -1;
};
inline constexpr SocketId kNoSocket{};

// Address families, socket types and protocols as the channels name them.
constexpr int kFamilyInet = 2;
constexpr int kFamilyIpx = 6;
constexpr int kTypeStream = 1;
constexpr int kTypeDatagram = 2;
constexpr int kTypeSeqPacket = 5;
constexpr int kProtocolDefault = 0;
constexpr int kProtocolIpx = 1000;
constexpr int kProtocolSpx = 1256;

// A socket address of the classic 16-byte shape: a family and 14 bytes.
// IPv4 (family 2): data[0..1] port in network byte order, data[2..5] the
// address in network byte order, the rest zero. IPX (family 6): data[0..3]
// network number, data[4..9] node number, data[10..11] socket number.
struct SocketAddress {
  std::uint16_t family = 0;
  std::uint8_t data[14] = {};
};

// An IPv4 address for `dotted` (null or "" means any address, INADDR_ANY)
// and a port in host byte order. False, with *out unchanged, when `dotted`
// is not a dotted IPv4 address.
bool makeIpv4Address(const char* dotted, std::uint16_t port, SocketAddress* out);
// The port of an IPv4 address, in host byte order.
std::uint16_t ipv4Port(const SocketAddress& address);

std::uint16_t toNetworkOrder16(std::uint16_t value);
std::uint16_t fromNetworkOrder16(std::uint16_t value);

// Networking start-up and clean-up, counted: every successful start needs
// one stop. 0, or 133 when start-up fails.
int startSockets();
// Ends one start-up; extra calls are ignored.
void stopSockets();
// How many start-ups are outstanding.
int socketStartCount();

// A wake-up that another thread raises to end waitReadable and
// acceptConnection early. It stays raised until clear(). It owns a kernel
// object of the backend's choosing, released by the destructor.
class Interrupter final {
 public:
  Interrupter();
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;
  ~Interrupter();

  // False when the kernel object could not be made; raise and raised then
  // do nothing and the waits are not interruptible. Any thread.
  bool valid() const;
  // Raises it: a wait given this interrupter returns, now or when it
  // starts. Any thread, while another waits on it; never blocks.
  void raise();
  // Lowers it again. Never blocks.
  void clear();
  // True while it is raised. Never blocks.
  bool raised() const;

 private:
  friend struct SocketAccess;
  std::intptr_t handle_;  // owned; the backend's representation
};

// Makes a socket of (family, type, protocol) in *out: 0, or 117 (with *out
// kNoSocket). Stream sockets over IPv4 get TCP_NODELAY, so that each message
// leaves at once and a reply is never held back by a delayed acknowledgement.
// Family 6 makes an SPX connection (kTypeSeqPacket, kProtocolSpx) or an IPX
// datagram socket (kTypeDatagram, kProtocolIpx), see platform/ipx.h; 117
// when IPX cannot be used.
int createSocket(int family, int type, int protocol, SocketId* out);
// True when the stream socket sends without waiting (TCP_NODELAY).
bool noDelaySet(SocketId socket);
// Closes the socket: 0, or 120 for kNoSocket.
int closeSocket(SocketId socket);
// Ends both directions of a connection; a thread blocked in a receive or an
// accept on it returns. 0, or 120 for kNoSocket.
int shutdownSocket(SocketId socket);

// Binds to `address` using its first `length` bytes (16 for IPv4, 14 for
// IPX; see platform/ipx.h for IPX socket numbers): 0, or 127.
int bindSocket(SocketId socket, const SocketAddress& address, int length);
// The address the socket is bound to: 0, or 125.
int boundAddress(SocketId socket, SocketAddress* out);
// Connects (blocking): 0, or 128. An IPX address may be given with 14 or
// 16 bytes.
int connectSocket(SocketId socket, const SocketAddress& address, int length);

// Server side. A listening IPv4 stream socket on `dotted` ("127.0.0.1";
// null or "" for any address) and `port` (0: the system picks one), with
// SO_REUSEADDR set. 0 with *out set, or 117, 127 or 118. *boundPort (when
// not null) receives the port actually bound, in host byte order.
int listenIpv4(const char* dotted, std::uint16_t port, int backlog, SocketId* out,
               std::uint16_t* boundPort);
// Waits up to timeoutMs (negative: no limit) for a connection and accepts
// it; the new socket gets TCP_NODELAY. 0 with *out set; 55 when the time ran
// out; 119 when accept() failed, the listener was shut down, or `interrupter`
// (may be null) was raised.
int acceptConnection(SocketId listener, int timeoutMs, const Interrupter* interrupter,
                     SocketId* out);

// Asks the kernel to hold at most about `bytes` of data not yet taken by
// the peer (SO_SNDBUF; the kernel may round it up). True when it was set.
// A server that queues per client bounds what a client that stops reading
// costs it this way, and learns soon that the client has stopped.
bool limitSendBuffer(SocketId socket, int bytes);

// Sends all `size` bytes as one write (continuing only if the kernel takes
// part of it): 0, or 122. A peer that has gone away gives 122, never a
// signal.
int sendAll(SocketId socket, const void* data, std::size_t size);

// One recv() of at most `capacity` bytes into `buffer`, which must be
// readable at once or block. 0 with *received set (above 0); 131 when the
// peer closed the connection; 123 on failure. A capacity of 0 gives 0 with
// *received 0 without reading.
int receiveSome(SocketId socket, void* buffer, std::size_t capacity, std::size_t* received);

// As receiveSome, without waiting: 55 when nothing has arrived yet. Saves the
// wait of a read whose data is usually there already.
int receiveReady(SocketId socket, void* buffer, std::size_t capacity, std::size_t* received);

// As receiveSome, waiting in the receive itself for at most about
// `windowMs` (above 0): 55 when nothing came in that time, or when a signal
// cut the wait short. The kernel's timer for it is coarse (it may end some
// milliseconds late), so a caller with an exact time-out keeps the window
// well short of it and waits out the rest with waitReadable. *armedMs is the
// window the socket was last given (0 for a new socket), kept by the caller,
// so that the window is set only when it changes.
int receiveWithin(SocketId socket, void* buffer, std::size_t capacity, int windowMs, int* armedMs,
                  std::size_t* received);

// Waits up to timeoutMs (0: just look; negative: no limit) until the socket
// is readable (data, or the peer closed). `interrupter` may be null.
// kReady, kTimedOut, kInterrupted (the interrupter is raised), or kFailed
// (no socket, or the wait failed).
WaitResult waitReadable(SocketId socket, int timeoutMs, const Interrupter* interrupter);

// The port of a service in the system's services database, in host byte
// order: getservbyname on Windows; on POSIX the file /etc/services, read by
// the backend itself (once, and again when it changes). False when the
// service has no entry for that protocol.
bool servicePort(const char* service, const char* protocol, std::uint16_t* port);

// The first IPv4 address of `name` through the name service, as a dotted
// text: 0, or 4 when the name is unknown (or null or empty).
int resolveIpv4(const char* name, std::string* dotted);
// The host name of a dotted IPv4 address through the name service: 0, or 4
// when there is none or the text is no dotted address.
int hostNameOfIpv4(const char* dotted, std::string* name);
// True when `text` is a dotted IPv4 address in the strict form a.b.c.d.
bool isIpv4Text(const char* text);
// This machine's host name as the system gives it: 0, or 4.
int localHostName(std::string* name);

// Protocol bits of availableSocketProtocols.
constexpr int kProtocolBitIpx = 1;
constexpr int kProtocolBitSpx = 2;
constexpr int kProtocolBitTcp = 4;
constexpr int kProtocolBitUdp = 8;
constexpr int kAllProtocolBits =
    kProtocolBitIpx | kProtocolBitSpx | kProtocolBitTcp | kProtocolBitUdp;
// The installed protocols among `wanted`: TCP and UDP when an IPv4 socket of
// that kind can be made, IPX and SPX when their emulation can be used
// (platform/ipx.h). Only the wanted ones are probed: a connect over TCP
// need not list the interfaces that IPX would need.
int availableSocketProtocols(int wanted = kAllProtocolBits);

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_SOCKET_H_
