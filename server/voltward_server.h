#ifndef TRAXCOMM_SERVER_VOLTWARD_SERVER_H_
#define TRAXCOMM_SERVER_VOLTWARD_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/poller.h"
#include "platform/socket.h"
#include "protocol/message_framer.h"
#include "server/alert_broadcaster.h"
#include "server/alert_watcher.h"
#include "server/request_handler.h"
#include "server/rpc_service.h"
#include "server/scenario.h"
#include "server/server_attributes.h"
#include "server/server_options.h"
#include "server/ups_model.h"

namespace traxcomm {
class Configuration;
}  // namespace traxcomm

namespace voltward {

// The monitoring server: a simulated UPS served over TCP and SPX.
//
// Threads: one, the loop, besides the caller's. The loop waits on one
// Poller for every socket (both listeners, every connection) and for the
// next time something is due, and does everything itself:
//   - accepts connections on both ports (and both SPX socket numbers);
//   - reads requests into each connection's framer and answers each whole
//     one with exactly one reply, one request at a time (the handler of a
//     connection is made at its first request). A reply that the socket
//     does not take at once waits in the connection's output; until it has
//     gone, and while a --delay-ms reply waits for its time, nothing more is
//     read from that connection, so its input holds at most one message;
//   - writes each alert connection's queued alerts when its socket takes
//     them; a client that does not read is dropped by the broadcaster;
//   - every 100 ms (or sooner for a timetable step) moves the
//     device on, runs the timetable, lets the alert watcher broadcast the
//     events of every status change, and closes the request connections
//     whose time is up.
// Control commands (the control attribute) run on the loop too, under the
// same lock as the simulation step. No call on the loop waits for a client.
//
// At most options.max_clients connections are served on each port. A
// newcomer to a full request port displaces the connection that has waited
// longest without sending a whole request, else one idle for longer than
// kDisplaceIdleMs; when there is none, and always on a full alert port, the
// newcomer is closed at once.
class VoltwardServer final : public ServerControl {
 public:
  // `options` must have both ports resolved (ResolvePorts; 0 picks a free
  // port). `configuration` may be null and is read during construction only.
  VoltwardServer(const ServerOptions& options, const traxcomm::Configuration* configuration);
  VoltwardServer(const VoltwardServer&) = delete;
  VoltwardServer& operator=(const VoltwardServer&) = delete;
  // Stops the server when it is still running.
  ~VoltwardServer() override;

  // Listens on both ports and starts the loop: 0, or the socket layer's
  // code (117, 118, 127, 133; 133 also when the poller could not be made),
  // logged, with nothing left running.
  int Start();
  // Stops serving: ends every connection and joins the loop. May be called
  // more than once, from any thread but the loop.
  void Stop();

  // The ports listened on (valid after a successful Start).
  std::uint16_t request_port() const { return request_port_; }
  std::uint16_t alert_port() const { return alert_port_; }
  // True when SPX is served; then spx_address() is this machine's IPX
  // address text (valid after a successful Start).
  bool spx_served() const { return spx_served_; }
  const std::string& spx_address() const { return spx_address_; }
  // The local RPC endpoint's socket path; empty when RPC is not served
  // (--no-rpc, or the endpoint could not be made: logged, TCP goes on).
  std::string rpc_path() const { return rpc_path_; }
  // Connections being served (tests; any thread).
  int request_clients() const { return request_count_.load(); }
  int alert_clients() const { return alert_count_.load(); }
  // The same for the named pipes.
  int pipe_request_clients() const { return pipe_request_count_.load(); }
  int pipe_alert_clients() const { return pipe_alert_count_.load(); }
  // True when the server listens on its named pipes.
  bool serves_pipes() const {
    return pipe_request_listener_.socket != traxcomm::platform::kNoSocket;
  }
  // Pipe clients that registered for alerts (the registration of the
  // named-pipe link), in all.
  int pipe_registrations() const { return pipe_registrations_.load(); }

  // A served connection idle this long may be displaced by a newcomer:
  // two of the library's 4 s polling cycles.
  static constexpr int kDisplaceIdleMs = 8000;

  // The control commands (the text written to the control attribute):
  //   fail | low | return | normal    one scenario step, now
  //   run                             (re)start the timetable now
  //   stop                            drop the timetable's pending steps
  //   reg CODE HH                     set the register read by attribute
  //                                   CODE (210 "Q", 101 "~", 211 "9",
  //                                   214 "'") to HH, two hexadecimal digits
  //   capacity N                      set the battery capacity: 0 to 100,
  //                                   decimal digits with an optional
  //                                   fraction (12.5)
  // 0, or kValueRefused for anything else. *state is ControlState().
  int Control(const std::string& command, std::string* state) override;
  // The power state: "online", "onbattery" or "lowbattery".
  std::string ControlState() const override;

 private:
  // What a request connection is doing, for its time-outs.
  enum class Phase {
    kWaiting,    // for a request; since the last reply went out (or connect)
    kReceiving,  // a message has begun; since its first byte came
    kAnswering,  // a --delay-ms reply waits for its time; no time-out
    kSending,    // a reply the socket has not taken whole; since the send began
  };
  // One accepted connection; a Connection's address is its tag in the
  // poller. Owned by connections_ while open, then by ended_ until the
  // events of the current wait are handled.
  struct Connection {
    traxcomm::platform::SocketId socket = traxcomm::platform::kNoSocket;  // owned
    bool alert = false;
    // A named-pipe instance: a message is one receive, never framed by its
    // length prefix (the pipe link sends only its last three digits).
    bool pipe = false;
    bool closed = false;
    std::size_t index = 0;  // in connections_
    unsigned interest = 0;  // what the poller watches for
    std::int64_t accepted_ms = 0;
    Phase phase = Phase::kWaiting;
    std::int64_t phase_since_ms = 0;
    bool served = false;  // a whole request came
    int replies = 0;
    // When the last bytes came: what is left in the framer began then.
    std::int64_t arrived_ms = 0;
    traxcomm::MessageFramer framer;
    std::size_t appended = 0;  // bytes given to the framer since it was made
    std::unique_ptr<RequestHandler> handler;
    // The part of a reply, or of a batch of alerts, not yet sent.
    std::string output;
    std::size_t output_sent = 0;
    // A delayed reply waits in `output` until this time (-1: none).
    std::int64_t reply_due_ms = -1;
    std::list<Connection*>::iterator delayed;  // in delayed_, while waiting
    // SPX: every message is a header packet and a body packet.
    bool spx = false;
    std::size_t spx_body = 0;      // the body expected next (0: a header)
    bool spx_header_sent = false;  // the output's next message has its header out
  };
  // A listening socket; its address is its tag in the poller.
  struct Listener {
    traxcomm::platform::SocketId socket = traxcomm::platform::kNoSocket;  // owned
    bool alert = false;
    bool pipe = false;
    std::string path;  // a pipe's full path, "\\\\.\\PIPE\\NAME"
    bool spx = false;
    bool paused = false;   // not watched after an accept failure, until the next tick
    bool failing = false;  // the last accept failed
  };

  void Loop();
  // Runs the simulation, the time-outs and the housekeeping that are due;
  // returns how long the loop may wait for sockets at most.
  int Tick(std::int64_t now_ms);
  void Accept(Listener* listener);
  void OnRequestEvent(Connection* connection, unsigned events);
  void OnAlertEvent(Connection* connection, unsigned events);
  void Receive(Connection* connection);
  // Takes one message from a pipe instance and answers it.
  void ReceivePipe(Connection* connection);
  // Answers request_ on the connection, whose output is empty.
  void AnswerRequest(Connection* connection);
  // Listens on both pipes; a failure is logged and leaves the server on TCP.
  void StartPipes(int backlog);
  Listener* ListenerOf(void* tag);
  std::atomic<int>& CountOf(bool alert, bool pipe);
  // Reads one packet of an SPX request connection: a header packet, then
  // the body it announces; anything else closes the connection.
  void ReceiveSpx(Connection* connection);
  // Sends the output of an SPX connection as header and body packets, one
  // message after another; true when it has all gone.
  bool SendSpxOutput(Connection* connection);
  // Listens on the SPX socket numbers: 0, or the socket layer's code.
  int ListenSpx();
  // Answers the whole requests in the framer while the connection may send.
  void ServeRequests(Connection* connection);
  // Sends what is in the output; true when it has all gone. A failed send
  // closes the connection.
  bool SendOutput(Connection* connection);
  void ReplySent(Connection* connection);
  void SendDueReplies(std::int64_t now_ms);
  // Takes what the broadcaster holds for the alert clients that have
  // something, and sends it.
  void FlushAlerts();
  void SendAlerts(Connection* connection);
  // Watches the connection for what it needs now.
  void UpdateInterest(Connection* connection);
  void Close(Connection* connection);
  void CloseAll();
  // Closes the request connections whose time is up.
  void CheckTimeouts(std::int64_t now_ms);
  // Ends one request connection to make room for a newcomer; false when no
  // connection may be displaced.
  bool DisplaceOne(std::int64_t now_ms, bool pipe);
  void SetPhase(Connection* connection, Phase phase, std::int64_t since_ms);
  // Runs the due timetable steps and the alert watcher.
  void StepLocked(std::int64_t now_ms) TRAXCOMM_REQUIRES(sim_mutex_);
  void ApplyLocked(ScenarioAction action, const char* why) TRAXCOMM_REQUIRES(sim_mutex_);
  bool stopping() const { return stopping_.load(); }
  std::int64_t NowMs() const;
  std::string Spoil(std::string reply) const;

  const ServerOptions options_;
  const std::chrono::steady_clock::time_point started_;
  UpsModel model_;
  ServerAttributes attributes_;
  AlertBroadcaster broadcaster_;
  HandlerContext context_;

  // The simulation: timetable and watcher, shared by the loop's step and
  // control commands.
  traxcomm::platform::Mutex sim_mutex_;
  ScenarioRunner runner_ TRAXCOMM_GUARDED_BY(sim_mutex_);
  AlertWatcher watcher_ TRAXCOMM_GUARDED_BY(sim_mutex_);
  std::int64_t last_step_ms_ TRAXCOMM_GUARDED_BY(sim_mutex_) = 0;

  traxcomm::platform::Poller poller_;
  Listener request_listener_;
  Listener alert_listener_;
  Listener pipe_request_listener_;
  Listener pipe_alert_listener_;
  std::uint16_t request_port_ = 0;
  std::uint16_t alert_port_ = 0;
  Listener spx_request_listener_;
  Listener spx_alert_listener_;
  bool spx_served_ = false;
  std::string spx_address_;
  bool sockets_started_ = false;
  bool running_ = false;
  std::atomic<bool> stopping_{false};
  traxcomm::platform::Mutex stop_mutex_;  // serialises Stop
  std::thread loop_;

  // Everything below belongs to the loop thread.
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<std::unique_ptr<Connection>> ended_;
  // Alert connections by socket, for the broadcaster's ready list.
  std::unordered_map<AlertBroadcaster::ClientId, Connection*> alert_by_socket_;
  // Connections whose delayed reply waits; they fall due in this order, as
  // every reply waits the same --delay-ms.
  std::list<Connection*> delayed_;
  std::atomic<int> request_count_{0};
  std::atomic<int> alert_count_{0};
  std::atomic<int> pipe_request_count_{0};
  std::atomic<int> pipe_alert_count_{0};
  std::atomic<int> pipe_registrations_{0};
  std::int64_t next_tick_ms_ = 0;
  std::int64_t last_trim_ms_ = 0;
  int ended_since_trim_ = 0;
  // Scratch of the loop: the bytes of one receive, one request, the ready
  // alert clients.
  std::vector<char> chunk_;
  std::vector<char> pipe_chunk_;  // one whole pipe message
  std::vector<char> packet_;      // one SPX packet of the longest kind, and a byte
  std::string request_;
  std::vector<AlertBroadcaster::ClientId> ready_;
  // ServerRpc on the local endpoint; null when not served.
  std::unique_ptr<RpcService> rpc_;
  std::string rpc_path_;
};

}  // namespace voltward

#endif  // TRAXCOMM_SERVER_VOLTWARD_SERVER_H_
