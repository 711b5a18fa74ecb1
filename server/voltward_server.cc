#include "server/voltward_server.h"

#include <cstdlib>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "server/message_framer.h"
#include "server/server_log.h"

namespace voltward {

namespace platform = traxcomm::platform;

namespace {

// The simulation steps at least this often.
constexpr int kSimulationTickMs = 100;
constexpr int kListenBacklog = 16;
constexpr std::size_t kReceiveChunk = 4096;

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
  std::lock_guard<std::mutex> lock(stop_mutex_);
  return stopping_;
}

bool VoltwardServer::WaitForStop(int milliseconds) {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  return stop_cv_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                           [this] { return stopping_; });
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
    std::lock_guard<std::mutex> lock(sim_mutex_);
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
    std::lock_guard<std::mutex> lock(stop_mutex_);
    if (stopping_ || !running_) {
      stopping_ = true;
      return;
    }
    stopping_ = true;
  }
  stop_cv_.notify_all();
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
  // broadcast stuck on a client that does not read, then wait for them.
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    for (auto& connection : connections_) platform::shutdownSocket(connection->socket);
  }
  simulation_.join();
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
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
  std::lock_guard<std::mutex> lock(connections_mutex_);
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

int VoltwardServer::CountClients(bool alert) const {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  int count = 0;
  for (const auto& connection : connections_) {
    if (connection->alert == alert && !connection->finished) ++count;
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
    if (CountClients(alert) >= options_.max_clients) {
      LogLine("%s port: %d clients already, refusing one more", kind, options_.max_clients);
      platform::closeSocket(socket);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->socket = socket;
    connection->alert = alert;
    Connection* raw = connection.get();
    // An alert client takes alerts from the moment it is reported connected.
    if (alert) broadcaster_.Add(socket);
    bool started = true;
    {
      std::lock_guard<std::mutex> lock(connections_mutex_);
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
    if (rc == platform::kSocketPeerClosed) {
      LogLine("request client %d closed the connection", socket);
      break;
    }
    if (rc != 0) {
      LogLine("request client %d: receive failed (%d)", socket, rc);
      break;
    }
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
      if (options_.no_reply) continue;
      std::string reply = Spoil(handler.Answer(request));
      if (options_.delay_ms > 0 && WaitForStop(options_.delay_ms)) {
        open = false;
        break;
      }
      if (platform::sendAll(socket, reply.data(), reply.size()) != 0) {
        LogLine("request client %d: send failed", socket);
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
  }
}

void VoltwardServer::ServeAlertClient(Connection* connection) {
  const platform::SocketId socket = connection->socket;
  // Clients send nothing here; whatever comes is dropped. The wait ends when
  // the client goes away, a send to it failed, or the server stops.
  char chunk[512];
  for (;;) {
    platform::WaitResult wait = platform::waitReadable(socket, -1, &interrupter_);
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
      std::lock_guard<std::mutex> lock(sim_mutex_);
      std::int64_t now = NowMs();
      StepLocked(now);
      std::int64_t next = runner_.MillisUntilNext(now);
      if (next >= 0 && next < wait_ms) wait_ms = static_cast<int>(next);
    }
    if (WaitForStop(wait_ms)) break;
    ReapFinished();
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
    std::lock_guard<std::mutex> lock(sim_mutex_);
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
      char* end = nullptr;
      unsigned long value = std::strtoul(args[1].c_str(), &end, 16);
      if (reg != 0 && !args[1].empty() && args[1].size() <= 2 && *end == '\0') {
        model_.SetRegister(reg, static_cast<unsigned>(value));
        LogLine("control: register of %s set to %02lX", args[0].c_str(), value);
        rc = 0;
      }
    } else if (verb == "capacity" && args.size() == 1) {
      char* end = nullptr;
      double value = std::strtod(args[0].c_str(), &end);
      if (!args[0].empty() && *end == '\0' && value >= 0.0 && value <= 100.0) {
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
