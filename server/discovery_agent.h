#ifndef TRAXCOMM_SERVER_DISCOVERY_AGENT_H_
#define TRAXCOMM_SERVER_DISCOVERY_AGENT_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/datagram.h"
#include "platform/thread.h"
#include "server/discovery_options.h"
#include "transport/discovery_message.h"

namespace traxcomm {
class Configuration;
}  // namespace traxcomm

namespace voltward {

// voltwardd's part in server discovery:
//   - it enters the server in the local bindery file (one line per
//     transport it serves: "TCP", and "SPX" when it serves SPX) when the server has started, and
//     takes it out again at a clean stop. A server killed without a clean stop leaves its lines
//     behind; readers recognise them by the process identity they carry and leave them out;
//   - on the UDP bindery it answers queries (a thread of its own, beside
//     the server's loop) and
//     announces its start and its stop, by broadcast (on loopback alone when
//     the server listens on a loopback address, which then also answers
//     only queries from this computer) and to the --announce-to addresses.
//   - when it serves SPX, it answers queries on the IPX bindery (socket
//     26549) with its "SPX" transport, on a thread of its own. It makes no
//     announcement there: clients learn of it by their queries.
// Its transports do not change while it runs, so it announces no change.
class DiscoveryAgent {
 public:
  // Answers sent per second at most: a flood of queries (spoofed ones
  // included) gets no more out of the server.
  static constexpr int kMaxAnswersPerSecond = 200;

  // `configuration` may be null and is read during construction only.
  // `bind_address` and the ports are those the server listens on.
  DiscoveryAgent(const DiscoveryOptions& options, const traxcomm::Configuration* configuration,
                 const std::string& bind_address, std::uint16_t request_port,
                 std::uint16_t alert_port);
  DiscoveryAgent(const DiscoveryAgent&) = delete;
  DiscoveryAgent& operator=(const DiscoveryAgent&) = delete;
  // Stops when still started.
  ~DiscoveryAgent();

  // The server also serves local RPC: its bindery entry gets a "LOCAL"
  // record beside the TCP one. Call before Start.
  void ServeLocalRpc(bool served) { local_rpc_ = served; }

  // Enters and announces the server, and starts answering, where the
  // options ask for it. A failure is logged and does not stop the server:
  // it is then only reached by its address.
  void Start();
  // Announces the stop, ends the answering thread and takes the server out
  // of the bindery file. May be called more than once.
  void Stop();

  // The name the server is listed under.
  // The server also serves named pipes: its request pipe's path
  // ("\\.\PIPE\SERVRCON") is entered in the local bindery as an "NMP"
  // line beside the TCP one. Called before Start.
  void ServePipes(const std::string& request_pipe) { pipe_address_ = request_pipe; }
  const std::string& name() const { return name_; }
  // The address TCP clients of this computer reach it at ("HOST:REQ:ALERT").
  const std::string& tcp_address() const { return tcp_address_; }
  // The UDP bindery's port bound (0 when none).
  std::uint16_t discovery_port() const { return socket_.port(); }

  // The server also serves SPX at this IPX address text: it is entered in
  // the bindery file as "SPX" and answers on the IPX bindery (socket
  // number `ipx_socket`, the service "VoltWardIpx", else item 221). Called
  // before Start.
  void SetSpx(const std::string& ipx_address);
  // True while the IPX bindery is answered.
  bool ipx_answering() const { return ipx_answerer_ != nullptr; }

 private:
  void EnterBindery();
  void LeaveBindery();
  void Announce(traxcomm::DiscoveryType type);
  static void AnswerEntry(void* self);
  void AnswerLoop();
  static void IpxAnswerEntry(void* self);
  void IpxAnswerLoop();
  void StartIpx();
  traxcomm::DiscoveryMessage Describe(traxcomm::DiscoveryType type, std::uint32_t serial) const;

  const DiscoveryOptions options_;
  std::string name_;
  bool local_rpc_ = false;
  std::string tcp_address_;        // for this computer (the bindery file)
  std::string pipe_address_;       // empty: no pipes
  std::string announced_address_;  // "*" for the sender when listening everywhere
  bool loopback_only_ = false;
  std::uint16_t port_ = 0;  // the UDP bindery's
  std::string bindery_path_;
  bool entered_ = false;
  bool announced_ = false;
  std::uint32_t serial_ = 0;

  traxcomm::platform::DatagramSocket socket_;
  traxcomm::platform::Interrupter interrupter_;
  // Answers queries; started by the platform, so it leaves the stop
  // signals to the main thread. Owned, joined by Stop.
  traxcomm::platform::ThreadHandle* answerer_ = nullptr;

  // The IPX bindery: an IPX datagram socket and its own answering thread.
  std::string spx_address_;                                                  // empty: no SPX
  traxcomm::platform::SocketId ipx_socket_ = traxcomm::platform::kNoSocket;  // owned
  traxcomm::platform::ThreadHandle* ipx_answerer_ = nullptr;                 // owned
};

}  // namespace voltward

#endif  // TRAXCOMM_SERVER_DISCOVERY_AGENT_H_
