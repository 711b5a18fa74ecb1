#ifndef TRAXCOMM_TRANSPORT_SOCKET_CHANNEL_H_
#define TRAXCOMM_TRANSPORT_SOCKET_CHANNEL_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/nt_sync.h"
#include "platform/socket.h"
#include "transport/net_address.h"
#include "transport/transport_channel.h"

namespace traxcomm {

// Service kinds: each selects a service name, a protocol and the configured
// port (section [NetWork]) used when /etc/services has no entry.
//   0 "VoltWardTcpS" tcp  item 216 NETTCPSOCKETADDRESSPOLL    6667  TCP requests
//   1 "VoltWardTcpA" tcp  item 217 NETTCPSOCKETADDRESSALERT   6668  TCP alerts
//   2 "VoltWardUdp"  udp  item 218 NETTCPSOCKETADDRESSBINDERY 6666
//   3 "VoltWardSpxS" spx  item 219 NETSPXSOCKETADDRESSPOLL    26547 SPX requests
//   4 "VoltWardSpxA" spx  item 220 NETSPXSOCKETADDRESSALERT   26548 SPX alerts
//   5 "VoltWardIpx"  ipx  item 221 NETSPXSOCKETADDRESSBINDERY 26549
constexpr int kTcpRequestKind = 0;
constexpr int kTcpAlertKind = 1;
constexpr int kUdpKind = 2;
constexpr int kSpxRequestKind = 3;
constexpr int kSpxAlertKind = 4;
constexpr int kIpxKind = 5;

// Result codes of the socket channels, by the calls that give them.
constexpr int kChannelSocketFailed = codes::kSocketCreateFailed;    // createSocket
constexpr int kChannelNoSocket = codes::kSocketNotHeld;             // close without a socket
constexpr int kChannelSendFailed = codes::kSocketSendFailed;        // send
constexpr int kChannelReceiveFailed = codes::kSocketReceiveFailed;  // receive, waitReadable
constexpr int kChannelBindFailed = codes::kSocketBindFailed;        // bindTo (the socket is closed)
constexpr int kChannelOpenFailed = codes::kSocketConnectFailed;     // open
constexpr int kChannelPeerClosed = codes::kSocketPeerClosed;        // receive

// A channel over a socket. Life: constructed by its link, createSocket,
// bindLocal (which marks it not closed), open, then send/receive until
// close or destruction. A channel has no lock: the request channel is used
// by the thread doing an exchange (the link serialises them), the alert
// channel by the alert thread only. The owner closes or deletes it only
// after those threads have stopped.
class SocketChannel : public TransportChannel {
 public:
  SocketChannel(const SocketChannel&) = delete;
  SocketChannel& operator=(const SocketChannel&) = delete;
  // Closes the socket if one is still held and deletes the remote address.
  ~SocketChannel() override;

  // Closes the socket: 0, or 120 when the channel holds none.
  int close() override;
  // Reads what has arrived, at most *length bytes. With timeoutMs -1 (or 0)
  // it waits the kind's attempts (receiveWait); a positive timeoutMs is
  // waited out instead, in attempts of at most 1 second (the link gives one
  // for the rest of a message). Every attempt ends early when the stop signal is
  // set, and data found while it is set counts as not arrived. 0 (with
  // *length 0 when nothing arrived in time), 123 on a failure or without a
  // socket, 131 when the peer closed the connection.
  [[nodiscard]] int receive(char* buffer, std::uint16_t* length, int timeoutMs) override;

  // Binds to a local address (16 bytes for IPv4, 14 for IPX): 0 and the
  // channel is no longer closed; or 127, after close.
  [[nodiscard]] virtual int bindTo(const platform::SocketAddress& local);
  // bindTo with the channel's own local address.
  [[nodiscard]] virtual int bindLocal() = 0;
  // The event that ends a wait early when set; not owned, may be null. It
  // belongs to the thread that uses the channel and must outlive its use.
  virtual void setStopSignal(Event* stopSignal);
  // Up to 4 waits of 1 second for the socket to become readable, stopping
  // early when the stop signal is set: 0 when readable, else 123.
  [[nodiscard]] virtual int waitReadable();

  // Makes the socket: 0, or 117. A socket already held is closed first.
  [[nodiscard]] int createSocket();
  // The port of a service kind in network byte order: the service entry's
  // port when /etc/services has one, else the configured port (items 216
  // to 221, default from the table above). 0 for a kind outside 0 to 5 or a
  // configured value that is no port (outside 1 to 65535).
  static std::uint16_t lookupPort(int kind);
  // The first step of lookupPort, for a server that reads its own
  // configuration: true and the service entry's port in host byte order, or
  // false (no entry, or a kind outside 0 to 5).
  static bool servicePort(int kind, std::uint16_t* port);
  // The configuration item that holds a service kind's port, or 0 for a kind
  // outside 0 to 5.
  static int portItem(int kind);

  // Replaces the port the service kind gave (`port` in host byte order).
  void setPort(std::uint16_t port);

  int kind() const { return kind_; }
  std::uint16_t port() const { return port_; }  // network byte order
  platform::SocketId socketId() const { return socket_; }
  const NetAddress* remote() const { return remote_.get(); }
  const platform::SocketAddress& local() const { return local_; }

 protected:
  // `remote` may be null.
  SocketChannel(int kind, int family, int type, int protocol, int ipxAddressing,
                std::unique_ptr<NetAddress> remote);

  // How long receive waits: `attempts` waits of `attemptMs` each.
  virtual void receiveWait(int* attempts, int* attemptMs) const = 0;
  // Takes what has arrived, at most `capacity` (above 0) bytes: 0 with
  // *received set (0 when nothing was there), 131 when the peer closed the
  // connection, else a failure. `waitMs` is kKnownReadable when the socket
  // was found readable (a read may then block until the data is there), 0
  // to wait for nothing, or how long the receive itself may wait (a channel
  // that cannot wait in its receive only looks).
  static constexpr int kKnownReadable = -1;
  virtual int takeArrived(char* buffer, std::size_t capacity, std::size_t* received, int waitMs);
  bool stopRequested() const;

  int kind_;
  int family_;
  int role_ = 1;  // a client bound to an ephemeral local port
  int ipxAddressing_;
  int type_;
  int protocol_;
  platform::SocketId socket_ = platform::kNoSocket;
  int armedWindowMs_ = 0;  // the receive window the socket was given last
  std::uint16_t port_;     // network byte order
  std::unique_ptr<NetAddress> remote_;
  // Not owned. Set and cleared by the link while a read on another thread
  // may test it.
  std::atomic<Event*> stopSignal_{nullptr};
  platform::SocketAddress local_;
};

// A TCP stream to a server named by host name or dotted address.
class TcpChannel final : public SocketChannel {
 public:
  // Service kind 0 (requests) or 1 (alerts); resolves the server name at
  // once (remote()->canonical() is null when it is unknown, and open then
  // fails with 128).
  TcpChannel(int kind, const char* serverName);

  int reserved() override;
  // Connects to the server's address and the kind's port: 0, or 128 (also
  // when the name was not resolved or the channel has no socket or port).
  [[nodiscard]] int open() override;
  // One write of strlen(text) bytes: 0, 122, or 4 for a null text.
  [[nodiscard]] int send(const char* text) override;
  // bindTo any local address, port 0.
  [[nodiscard]] int bindLocal() override;

 protected:
  // A request channel (kind 0) waits 10 attempts of 1 second for a reply;
  // an alert channel only looks (1 attempt, no wait).
  void receiveWait(int* attempts, int* attemptMs) const override;
};

// An SPX connection to a server named by IPX address. Each message goes out
// as a 20-byte header packet (its length prefix and "|", zero-padded) and a
// packet with the rest; a header packet that comes in is handed on as its
// prefix alone, so that the link reads the same text as over TCP.
class SpxChannel final : public SocketChannel {
 public:
  // Service kind 3 (requests) or 4 (alerts); `ipxAddress` is the server's
  // IPX address text (remote()->canonical() is null when it is no such
  // text, and open then fails with 128).
  SpxChannel(int kind, const char* ipxAddress);

  int reserved() override;
  // Connects to the server's address with the kind's port as its socket
  // number: 0, or 128 (also for an address that did not parse, or without
  // a socket or a port).
  [[nodiscard]] int open() override;
  // The header packet, then the body packet: 0; 122 when a send failed, or
  // for a text without "|" (nothing is sent); 4 for a null text.
  [[nodiscard]] int send(const char* text) override;
  // bindTo this machine's IPX address, socket number 0.
  [[nodiscard]] int bindLocal() override;

 protected:
  // A request channel (kind 3) waits 2 attempts of 1 second for a reply;
  // an alert channel only looks.
  void receiveWait(int* attempts, int* attemptMs) const override;
  // One packet. One larger than `capacity` fills the buffer and counts as
  // `capacity` bytes received; its rest is lost. Never waits.
  int takeArrived(char* buffer, std::size_t capacity, std::size_t* received, int waitMs) override;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_TRANSPORT_SOCKET_CHANNEL_H_
