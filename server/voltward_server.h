#ifndef TRAXCOMM_SERVER_VOLTWARD_SERVER_H_
#define TRAXCOMM_SERVER_VOLTWARD_SERVER_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "platform/mutex.h"
#include "platform/socket.h"
#include "server/alert_broadcaster.h"
#include "server/alert_watcher.h"
#include "server/request_handler.h"
#include "server/scenario.h"
#include "server/server_attributes.h"
#include "server/server_options.h"
#include "server/ups_model.h"

namespace traxcomm {
class Configuration;
}  // namespace traxcomm

namespace voltward {

// The monitoring server: a simulated UPS served over TCP.
//
// Threads:
//   - one accept thread per port (request, alert);
//   - one thread per connection: a request connection reads whole TRAX
//     messages and answers each with exactly one reply; an alert connection
//     writes the alerts queued for it and waits for its client to go away;
//   - the simulation thread, which moves the device on (battery drain and
//     charge), runs the scenario's timetable and lets the alert watcher
//     broadcast the events of every status change. It also enforces the
//     time-outs of the request connections.
// Control commands (the control attribute) run on the request thread that
// received them, under the same lock as the simulation step. Broadcasting
// an alert only queues it, so no client can hold up that lock.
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

  // Listens on both ports and starts every thread: 0, or the socket layer's
  // code (117, 118, 127, 133), logged, with nothing left running.
  int Start();
  // Stops serving: ends every connection and joins every thread. May be
  // called more than once, from any thread but the server's own.
  void Stop();

  // The ports listened on (valid after a successful Start).
  std::uint16_t request_port() const { return request_port_; }
  std::uint16_t alert_port() const { return alert_port_; }
  // Connections being served (tests).
  int request_clients() const;
  int alert_clients() const { return static_cast<int>(broadcaster_.count()); }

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
    kAnswering,  // no time-out
    kSending,    // a reply; since the send began
  };
  struct Connection {
    traxcomm::platform::SocketId socket = traxcomm::platform::kNoSocket;  // owned
    bool alert = false;
    std::int64_t accepted_ms = 0;
    // Alert connections: raised when alerts are queued for the client.
    std::unique_ptr<traxcomm::platform::Interrupter> wake;
    std::thread thread;
    std::atomic<bool> finished{false};

    traxcomm::platform::Mutex state_mutex;
    Phase phase TRAXCOMM_GUARDED_BY(state_mutex) = Phase::kWaiting;
    std::int64_t phase_since_ms TRAXCOMM_GUARDED_BY(state_mutex) = 0;
    bool served TRAXCOMM_GUARDED_BY(state_mutex) = false;   // a whole request came
    bool closing TRAXCOMM_GUARDED_BY(state_mutex) = false;  // the server ended it
  };

  void AcceptLoop(bool alert);
  void ServeRequests(Connection* connection);
  void ServeAlertClient(Connection* connection);
  void SimulationLoop();
  // Runs the due timetable steps and the alert watcher.
  void StepLocked(std::int64_t now_ms) TRAXCOMM_REQUIRES(sim_mutex_);
  void ApplyLocked(ScenarioAction action, const char* why) TRAXCOMM_REQUIRES(sim_mutex_);
  // Joins finished connections and closes their sockets.
  void ReapFinished();
  // Closes the request connections whose time is up.
  void CheckTimeouts();
  // Connections served on one port, not counting those being closed.
  int CountClients(bool alert) const;
  // Ends one request connection to make room for a newcomer; false when no
  // connection may be displaced.
  bool DisplaceOne();
  void SetPhase(Connection* connection, Phase phase, std::int64_t since_ms);
  static bool Closing(Connection* connection);
  // Waits up to `milliseconds` for Stop; true when the server is stopping.
  bool WaitForStop(int milliseconds);
  bool stopping() const;
  std::int64_t NowMs() const;
  std::string Spoil(const std::string& reply) const;

  const ServerOptions options_;
  const std::chrono::steady_clock::time_point started_;
  UpsModel model_;
  ServerAttributes attributes_;
  AlertBroadcaster broadcaster_;
  HandlerContext context_;

  // The simulation: timetable and watcher, shared by the simulation thread
  // and control commands.
  traxcomm::platform::Mutex sim_mutex_;
  ScenarioRunner runner_ TRAXCOMM_GUARDED_BY(sim_mutex_);
  AlertWatcher watcher_ TRAXCOMM_GUARDED_BY(sim_mutex_);
  std::int64_t last_step_ms_ TRAXCOMM_GUARDED_BY(sim_mutex_) = 0;

  traxcomm::platform::Interrupter interrupter_;
  traxcomm::platform::SocketId request_listener_ = traxcomm::platform::kNoSocket;  // owned
  traxcomm::platform::SocketId alert_listener_ = traxcomm::platform::kNoSocket;    // owned
  std::uint16_t request_port_ = 0;
  std::uint16_t alert_port_ = 0;
  bool sockets_started_ = false;
  bool running_ = false;

  mutable traxcomm::platform::Mutex stop_mutex_;
  traxcomm::platform::CondVar stop_cv_;
  bool stopping_ TRAXCOMM_GUARDED_BY(stop_mutex_) = false;

  std::thread request_acceptor_;
  std::thread alert_acceptor_;
  std::thread simulation_;

  mutable traxcomm::platform::Mutex connections_mutex_;
  std::list<std::unique_ptr<Connection>> connections_ TRAXCOMM_GUARDED_BY(connections_mutex_);
};

}  // namespace voltward

#endif  // TRAXCOMM_SERVER_VOLTWARD_SERVER_H_
