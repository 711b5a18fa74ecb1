#include "server/voltward_server.h"

#include <cstdlib>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "protocol/message_framer.h"
#include "server/server_log.h"

namespace voltward {

namespace platform = traxcomm::platform;
using traxcomm::MessageFramer;

namespace {

// The simulation steps at least this often.
constexpr int kSimulationTickMs = 100;
constexpr int kListenBacklog = 16;
constexpr std::size_t kReceiveChunk = 4096;
// Bytes an alert connection may hold in the kernel beyond the client's
// queue: some hundreds of alerts.
constexpr int kAlertSendBuffer = 64 * 1024;

// Exactly two hexadecimal digits, either case: no sign, no "0x".
bool ParseHexByte(const std::string& text, unsigned* out) {
  if (text.size() != 2) return false;
  unsigned value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                       : -1;
    if (digit < 0) return false;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  *out = value;
  return true;
}

// Decimal digits with an optional fraction ("50", "12.5"), 0 to 100: no
// sign, exponent or hexadecimal form.
bool ParsePercent(const std::string& text, double* out) {
  std::size_t point = text.find('.');
  std::string whole = text.substr(0, point);
  std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
  auto digits = [](const std::string& part) {
    return !part.empty() && part.size() <= 9 &&
           part.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!digits(whole) || (point != std::string::npos && !digits(fraction))) return false;
  double value = std::strtod(text.c_str(), nullptr);
  if (value > 100.0) return false;
  *out = value;
  return true;
}

}  // namespace

VoltwardServer::VoltwardServer(const ServerOptions& options,
                               const traxcomm::Configuration* configuration)
    : options_(options),
      started_(std::chrono::steady_clock::now()),
      model_(options.model),
      attributes_(configuration),
      runner_(options.scenario),
      watcher_(&model_, &broadcaster_) {
  context_.model = &model_;
  context_.attributes = &attributes_;
  context_.control = this;
  context_.link_state = options_.link_state;
  context_.community = options_.community;
}

VoltwardServer::~VoltwardServer() { Stop(); }

std::int64_t VoltwardServer::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               started_)
      .count();
}

bool VoltwardServer::stopping() const {
  traxcomm::platform::MutexLock lock(&stop_mutex_);
  return stopping_;
}

bool VoltwardServer::WaitForStop(int milliseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  traxcomm::platform::MutexLock lock(&stop_mutex_);
  while (!stopping_) {
    // Rounded up: a wait cut to whole milliseconds would end the delay up
    // to a millisecond early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    stop_cv_.WaitFor(&stop_mutex_, left.count());
  }
  return stopping_;
}

int VoltwardServer::Start() {
  if (running_) return 0;
  int rc = platform::startSockets();
  if (rc != 0) {
    LogLine("networking could not start (%d)", rc);
    return rc;
  }
  sockets_started_ = true;
  if (!interrupter_.valid()) LogLine("no interrupter: shutting down may wait for clients");
  const char* bind = options_.bind_address.c_str();
  rc = platform::listenIpv4(bind, static_cast<std::uint16_t>(options_.request_port), kListenBacklog,
                            &request_listener_, &request_port_);
  if (rc != 0) {
    LogLine("cannot listen on %s port %d for requests (%d)", bind, options_.request_port, rc);
  } else {
    rc = platform::listenIpv4(bind, static_cast<std::uint16_t>(options_.alert_port), kListenBacklog,
                              &alert_listener_, &alert_port_);
    if (rc != 0) {
      LogLine("cannot listen on %s port %d for alerts (%d)", bind, options_.alert_port, rc);
    }
  }
  if (rc != 0) {
    if (request_listener_ != platform::kNoSocket) platform::closeSocket(request_listener_);
    request_listener_ = platform::kNoSocket;
    platform::stopSockets();
    sockets_started_ = false;
    return rc;
  }

  {
    traxcomm::platform::MutexLock lock(&sim_mutex_);
    last_step_ms_ = NowMs();
    if (options_.scenario_at_start) runner_.Start(last_step_ms_);
  }
  running_ = true;
  request_acceptor_ = std::thread([this] { AcceptLoop(false); });
  alert_acceptor_ = std::thread([this] { AcceptLoop(true); });
  simulation_ = std::thread([this] { SimulationLoop(); });
  LogLine("serving requests on %s:%u and alerts on %s:%u", bind, request_port_, bind, alert_port_);
  if (!options_.scenario.empty()) {
    LogLine("scenario %s (%s)", options_.scenario.ToString().c_str(),
            options_.scenario_at_start ? "running" : "waiting for \"run\"");
  }
  return 0;
}

void VoltwardServer::Stop() {
  {
    traxcomm::platform::MutexLock lock(&stop_mutex_);
    if (stopping_ || !running_) {
      stopping_ = true;
      return;
    }
    stopping_ = true;
  }
  stop_cv_.SignalAll();
  interrupter_.raise();
  platform::shutdownSocket(request_listener_);
  platform::shutdownSocket(alert_listener_);
  request_acceptor_.join();
  alert_acceptor_.join();
  platform::closeSocket(request_listener_);
  platform::closeSocket(alert_listener_);
  request_listener_ = platform::kNoSocket;
  alert_listener_ = platform::kNoSocket;

  // No connection is added any more: end them all, which also frees a
  // thread stuck sending to a client that does not read, then wait for them.
  std::list<std::unique_ptr<Connection>> connections;
  {
    traxcomm::platform::MutexLock lock(&connections_mutex_);
    for (auto& connection : connections_) platform::shutdownSocket(connection->socket);
  }
  simulation_.join();
  {
    traxcomm::platform::MutexLock lock(&connections_mutex_);
    connections.swap(connections_);
  }
  for (auto& connection : connections) {
    connection->thread.join();
    platform::closeSocket(connection->socket);
  }
  if (sockets_started_) platform::stopSockets();
  sockets_started_ = false;
  running_ = false;
  LogLine("stopped");
}

void VoltwardServer::ReapFinished() {
  traxcomm::platform::MutexLock lock(&connections_mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->finished) {
      (*it)->thread.join();
      platform::closeSocket((*it)->socket);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void VoltwardServer::CheckTimeouts() {
  const std::int64_t now = NowMs();
  traxcomm::platform::MutexLock lock(&connections_mutex_);
  for (auto& connection : connections_) {
    if (connection->alert || connection->finished) continue;
    traxcomm::platform::MutexLock state(&connection->state_mutex);
    if (connection->closing) continue;
    const std::int64_t spent = now - connection->phase_since_ms;
    const platform::SocketId socket = connection->socket;
    if (connection->phase == Phase::kReceiving && spent > options_.message_timeout_ms) {
      LogLine("request client %d: a message not finished within %d ms, closing", socket,
              options_.message_timeout_ms);
    } else if (connection->phase == Phase::kSending && spent > options_.message_timeout_ms) {
      LogLine("request client %d: its reply not taken within %d ms, closing", socket,
              options_.message_timeout_ms);
    } else if (connection->phase == Phase::kWaiting && options_.idle_timeout_ms > 0 &&
               spent > options_.idle_timeout_ms) {
      LogLine("request client %d: no request for %lld ms, closing", socket,
              static_cast<long long>(spent));
    } else {
      continue;
    }
    connection->closing = true;
    // Its thread sees the connection end, in a receive or a send alike.
    platform::shutdownSocket(connection->socket);
  }
}

bool VoltwardServer::DisplaceOne() {
  const std::int64_t now = NowMs();
  traxcomm::platform::MutexLock lock(&connections_mutex_);
  Connection* never_served = nullptr;  // the one waiting longest for its first request
  Connection* idle = nullptr;          // the served one idle longest
  std::int64_t idle_ms = kDisplaceIdleMs;
  for (auto& connection : connections_) {
    if (connection->alert || connection->finished) continue;
    traxcomm::platform::MutexLock state(&connection->state_mutex);
    if (connection->closing) continue;
    if (connection->phase != Phase::kWaiting && connection->phase != Phase::kReceiving) continue;
    if (!connection->served) {
      if (never_served == nullptr || connection->accepted_ms < never_served->accepted_ms) {
        never_served = connection.get();
      }
    } else if (connection->phase == Phase::kWaiting && now - connection->phase_since_ms > idle_ms) {
      idle = connection.get();
      idle_ms = now - connection->phase_since_ms;
    }
  }
  Connection* victim = never_served != nullptr ? never_served : idle;
  if (victim == nullptr) return false;
  traxcomm::platform::MutexLock state(&victim->state_mutex);
  // A request may have come since it was chosen.
  if (victim->phase == Phase::kAnswering || victim->phase == Phase::kSending) return false;
  victim->closing = true;
  if (victim == never_served) {
    LogLine("request port: full; closing client %d, which has sent no request in %lld ms",
            victim->socket, static_cast<long long>(now - victim->accepted_ms));
  } else {
    LogLine("request port: full; closing client %d, idle for %lld ms", victim->socket,
            static_cast<long long>(idle_ms));
  }
  platform::shutdownSocket(victim->socket);
  return true;
}

bool VoltwardServer::Closing(Connection* connection) {
  traxcomm::platform::MutexLock state(&connection->state_mutex);
  return connection->closing;
}

void VoltwardServer::SetPhase(Connection* connection, Phase phase, std::int64_t since_ms) {
  traxcomm::platform::MutexLock state(&connection->state_mutex);
  connection->phase = phase;
  connection->phase_since_ms = since_ms;
  if (phase == Phase::kAnswering) connection->served = true;
}

int VoltwardServer::CountClients(bool alert) const {
  traxcomm::platform::MutexLock lock(&connections_mutex_);
  int count = 0;
  for (const auto& connection : connections_) {
    if (connection->alert != alert || connection->finished) continue;
    traxcomm::platform::MutexLock state(&connection->state_mutex);
    if (!connection->closing) ++count;
  }
  return count;
}

int VoltwardServer::request_clients() const { return CountClients(false); }

void VoltwardServer::AcceptLoop(bool alert) {
  platform::SocketId listener = alert ? alert_listener_ : request_listener_;
  const char* kind = alert ? "alert" : "request";
  while (!stopping()) {
    platform::SocketId socket = platform::kNoSocket;
    int rc = platform::acceptConnection(listener, -1, &interrupter_, &socket);
    if (stopping()) {
      if (rc == 0) platform::closeSocket(socket);
      break;
    }
    if (rc != 0) {
      // Out of descriptors or a transient failure: try again shortly.
      LogLine("%s port: accept failed (%d)", kind, rc);
      if (WaitForStop(100)) break;
      continue;
    }
    ReapFinished();
    if (CountClients(alert) >= options_.max_clients && (alert || !DisplaceOne())) {
      LogLine("%s port: %d clients already, refusing one more", kind, options_.max_clients);
      platform::closeSocket(socket);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->socket = socket;
    connection->alert = alert;
    connection->accepted_ms = NowMs();
    Connection* raw = connection.get();
    SetPhase(raw, Phase::kWaiting, connection->accepted_ms);
    if (alert) {
      connection->wake = std::make_unique<platform::Interrupter>();
      if (!connection->wake->valid()) {
        LogLine("alert port: no wake-up for a new client, closing it");
        platform::closeSocket(socket);
        continue;
      }
      // The connection holds little beyond the client's own queue, so that
      // a client that stops reading is found out after about a queue's
      // worth of alerts, not after megabytes of them in the kernel.
      platform::limitSendBuffer(socket, kAlertSendBuffer);
      // An alert client takes alerts from the moment it is reported
      // connected.
      broadcaster_.Add(socket, connection->wake.get());
    }
    bool started = true;
    {
      traxcomm::platform::MutexLock lock(&connections_mutex_);
      try {
        raw->thread = std::thread([this, raw] {
          if (raw->alert) {
            ServeAlertClient(raw);
          } else {
            ServeRequests(raw);
          }
          // The client sees the end now; the socket is closed when the
          // thread is reaped.
          platform::shutdownSocket(raw->socket);
          raw->finished = true;
        });
        connections_.push_back(std::move(connection));
      } catch (const std::system_error&) {
        started = false;
      }
    }
    if (!started) {
      LogLine("%s port: no thread for a new client, closing it", kind);
      if (alert) broadcaster_.Remove(socket);
      platform::closeSocket(socket);
      continue;
    }
    LogLine("%s client %d connected", kind, socket);
  }
}

std::string VoltwardServer::Spoil(const std::string& reply) const {
  switch (options_.malformed) {
    case MalformedMode::kHeader:
      // Well framed, but the header stops after the community.
      return "013|1|anyone|";
    case MalformedMode::kGarbage:
      return "NOT A TRAX REPLY";
    case MalformedMode::kNone:
      break;
  }
  return reply;
}

void VoltwardServer::ServeRequests(Connection* connection) {
  const platform::SocketId socket = connection->socket;
  if (options_.close_after == 0) {
    LogLine("request client %d: closing at once (--close-after 0)", socket);
    return;
  }
  RequestHandler handler(context_);
  MessageFramer framer;
  int replies = 0;
  char chunk[kReceiveChunk];
  bool open = true;
  while (open) {
    platform::WaitResult wait = platform::waitReadable(socket, -1, &interrupter_);
    if (wait != platform::WaitResult::kReady) break;
    std::size_t received = 0;
    int rc = platform::receiveSome(socket, chunk, sizeof chunk, &received);
    // A connection the server ended has said why already.
    if (rc != 0 && Closing(connection)) break;
    if (rc == platform::kSocketPeerClosed) {
      LogLine("request client %d closed the connection", socket);
      break;
    }
    if (rc != 0) {
      LogLine("request client %d: receive failed (%d)", socket, rc);
      break;
    }
    const std::int64_t arrived_ms = NowMs();
    if (framer.buffered() == 0) SetPhase(connection, Phase::kReceiving, arrived_ms);
    framer.Append(chunk, received);
    std::string request;
    for (;;) {
      MessageFramer::Result next = framer.Next(&request);
      if (next == MessageFramer::Result::kNeedMore) break;
      if (next == MessageFramer::Result::kMalformed) {
        LogLine("request client %d: the stream is no TRAX message, closing", socket);
        open = false;
        break;
      }
      SetPhase(connection, Phase::kAnswering, 0);
      if (!options_.no_reply) {
        std::string reply = Spoil(handler.Answer(request));
        if (options_.delay_ms > 0 && WaitForStop(options_.delay_ms)) {
          open = false;
          break;
        }
        SetPhase(connection, Phase::kSending, NowMs());
        if (platform::sendAll(socket, reply.data(), reply.size()) != 0) {
          if (!Closing(connection)) LogLine("request client %d: send failed", socket);
          open = false;
          break;
        }
        ++replies;
        if (options_.close_after > 0 && replies >= options_.close_after) {
          LogLine("request client %d: closing after %d replies (--close-after)", socket, replies);
          open = false;
          break;
        }
      }
      // What is left began with the receive that completed this message.
      if (framer.buffered() > 0) {
        SetPhase(connection, Phase::kReceiving, arrived_ms);
      } else {
        SetPhase(connection, Phase::kWaiting, NowMs());
      }
    }
  }
}

void VoltwardServer::ServeAlertClient(Connection* connection) {
  const platform::SocketId socket = connection->socket;
  platform::Interrupter* wake = connection->wake.get();
  // Clients send nothing here; whatever comes is dropped. The loop ends when
  // the client goes away, the broadcaster drops it, a send to it fails, or
  // the server stops (which shuts the socket down).
  std::string batch;
  char chunk[512];
  for (;;) {
    // Cleared before taking, so that alerts queued after the take raise it
    // again and the wait below returns at once.
    wake->clear();
    batch.clear();
    if (!broadcaster_.Take(socket, &batch)) break;
    if (!batch.empty() && platform::sendAll(socket, batch.data(), batch.size()) != 0) {
      LogLine("alert client %d: send failed", socket);
      break;
    }
    platform::WaitResult wait = platform::waitReadable(socket, -1, wake);
    if (wait == platform::WaitResult::kInterrupted) continue;
    if (wait != platform::WaitResult::kReady) break;
    std::size_t received = 0;
    if (platform::receiveSome(socket, chunk, sizeof chunk, &received) != 0) break;
  }
  broadcaster_.Remove(socket);
  LogLine("alert client %d gone", socket);
}

void VoltwardServer::SimulationLoop() {
  for (;;) {
    int wait_ms = kSimulationTickMs;
    {
      traxcomm::platform::MutexLock lock(&sim_mutex_);
      std::int64_t now = NowMs();
      StepLocked(now);
      std::int64_t next = runner_.MillisUntilNext(now);
      if (next >= 0 && next < wait_ms) wait_ms = static_cast<int>(next);
    }
    if (WaitForStop(wait_ms)) break;
    ReapFinished();
    CheckTimeouts();
  }
}

void VoltwardServer::StepLocked(std::int64_t now_ms) {
  model_.Advance(static_cast<int>(now_ms - last_step_ms_));
  last_step_ms_ = now_ms;
  for (ScenarioAction action : runner_.Due(now_ms)) ApplyLocked(action, "scenario");
  watcher_.Check();
}

void VoltwardServer::ApplyLocked(ScenarioAction action, const char* why) {
  ApplyScenarioAction(action, &model_);
  LogLine("%s: %s (now %s)", why, ScenarioActionName(action), PowerStateName(model_.power_state()));
}

int VoltwardServer::Control(const std::string& command, std::string* state) {
  std::istringstream words(command);
  std::string verb;
  words >> verb;
  std::vector<std::string> args;
  for (std::string word; words >> word;) args.push_back(word);

  int rc = kValueRefused;
  {
    traxcomm::platform::MutexLock lock(&sim_mutex_);
    // Bring the simulation up to now first, so that a change made here is
    // seen as its own.
    StepLocked(NowMs());
    ScenarioAction action;
    if (args.empty() && ParseScenarioAction(verb, &action)) {
      ApplyLocked(action, "control");
      rc = 0;
    } else if (verb == "run" && args.empty()) {
      if (!runner_.scenario().empty()) {
        runner_.Start(NowMs());
        LogLine("control: scenario %s started", runner_.scenario().ToString().c_str());
        rc = 0;
      }
    } else if (verb == "stop" && args.empty()) {
      runner_.Stop();
      LogLine("control: scenario stopped");
      rc = 0;
    } else if (verb == "reg" && args.size() == 2) {
      char reg = 0;
      if (args[0] == "210") reg = 'Q';
      if (args[0] == "101") reg = '~';
      if (args[0] == "211") reg = '9';
      if (args[0] == "214") reg = '\'';
      unsigned value = 0;
      if (reg != 0 && ParseHexByte(args[1], &value)) {
        model_.SetRegister(reg, value);
        LogLine("control: register of %s set to %02X", args[0].c_str(), value);
        rc = 0;
      }
    } else if (verb == "capacity" && args.size() == 1) {
      double value = 0;
      if (ParsePercent(args[0], &value)) {
        model_.set_battery_capacity(value);
        LogLine("control: battery capacity set to %.1f", value);
        rc = 0;
      }
    }
    if (rc == 0) {
      watcher_.Check();
    } else {
      LogLine("control: \"%s\" is no command", command.c_str());
    }
  }
  *state = ControlState();
  return rc;
}

std::string VoltwardServer::ControlState() const { return PowerStateName(model_.power_state()); }

}  // namespace voltward
