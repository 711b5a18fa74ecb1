#include "server/voltward_server.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "platform/ipx.h"
#include "platform/local_stream.h"
#include "platform/named_pipe.h"
#include "platform/system_rpc.h"
#include "platform/thread.h"
#include "protocol/message_framer.h"
#include "server/server_log.h"
#include "transport/server_rpc.h"
#include "transport/spx_packet.h"

namespace voltward {

namespace platform = traxcomm::platform;
using traxcomm::MessageFramer;

namespace {

// The simulation steps at least this often.
constexpr int kSimulationTickMs = 100;
// Bytes an alert connection may hold in the kernel beyond the client's
// queue: some hundreds of alerts.
constexpr int kAlertSendBuffer = 64 * 1024;
// A request connection's input holds at most one message of the longest
// kind and the start of the next one's prefix; nothing more is read until
// the framer has given a message up.
constexpr std::size_t kInputLimit = traxcomm::trax::kMaxMessageLength + traxcomm::kMaxPrefixLength;
// One receive takes at most this much: a client that sends requests by
// the hundred gets them answered a receive at a time, between the others'.
constexpr std::size_t kReceiveChunk = 16 * 1024;
// An alert connection takes at most this much from its queue at a time (a
// reply is never longer either).
constexpr std::size_t kOutputLimit = traxcomm::trax::kMaxMessageLength;
// Buffers that grew past this for one long message are given back once it
// has gone, so that idle clients cost little.
constexpr std::size_t kKeptBuffer = 4096;
// Connections accepted on one port per wake-up of the loop.
constexpr int kAcceptBatch = 64;
// Descriptors of the server's own: standard streams, two listeners, the
// poller, a configuration file being read, and one newcomer being refused.
constexpr long kOwnDescriptors = 10;
// A pipe request longer than the longest TRAX message is refused unread.
constexpr std::size_t kPipeMessageLimit = traxcomm::trax::kMaxMessageLength;
// Freed memory goes back to the system at most this often.
constexpr std::int64_t kTrimIntervalMs = 1000;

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

int VoltwardServer::Start() {
  if (running_) return 0;
  int rc = platform::startSockets();
  if (rc != 0) {
    LogLine("networking could not start (%d)", rc);
    return rc;
  }
  sockets_started_ = true;
  if (!poller_.valid()) {
    LogLine("no event loop could be made (%d)", platform::kSocketStartupFailed);
    platform::stopSockets();
    sockets_started_ = false;
    return platform::kSocketStartupFailed;
  }
  const char* bind = options_.bind_address.c_str();
  const int backlog = platform::listenBacklogMax();
  request_listener_.alert = false;
  alert_listener_.alert = true;
  rc = platform::listenIpv4(bind, static_cast<std::uint16_t>(options_.request_port), backlog,
                            &request_listener_.socket, &request_port_);
  if (rc != 0) {
    LogLine("cannot listen on %s port %d for requests (%d)", bind, options_.request_port, rc);
  } else {
    rc = platform::listenIpv4(bind, static_cast<std::uint16_t>(options_.alert_port), backlog,
                              &alert_listener_.socket, &alert_port_);
    if (rc != 0) {
      LogLine("cannot listen on %s port %d for alerts (%d)", bind, options_.alert_port, rc);
    }
  }
  // SPX is served where it can be: a server whose socket numbers another
  // server of this node holds still serves TCP.
  if (rc == 0 && options_.spx && ListenSpx() != 0) {
    for (Listener* listener : {&spx_request_listener_, &spx_alert_listener_}) {
      if (listener->socket == platform::kNoSocket) continue;
      platform::closeSocket(listener->socket);
      listener->socket = platform::kNoSocket;
    }
  }
  for (Listener* listener :
       {&request_listener_, &alert_listener_, &spx_request_listener_, &spx_alert_listener_}) {
    if (listener->socket == platform::kNoSocket) continue;
    if (rc != 0) break;
    rc = platform::setNonBlocking(listener->socket);
    if (rc == 0) rc = poller_.watch(listener->socket, platform::kPollReadable, listener);
    if (rc != 0)
      LogLine("cannot watch the %s port (%d)", listener->alert ? "alert" : "request", rc);
  }
  if (rc != 0) {
    spx_served_ = false;
    for (Listener* listener :
         {&request_listener_, &alert_listener_, &spx_request_listener_, &spx_alert_listener_}) {
      if (listener->socket == platform::kNoSocket) continue;
      poller_.forget(listener->socket);
      platform::closeSocket(listener->socket);
      listener->socket = platform::kNoSocket;
    }
    platform::stopSockets();
    sockets_started_ = false;
    return rc;
  }

  if (options_.pipes) StartPipes(backlog);

  // Both ports full take two descriptors a client, besides a few of the
  // server's own.
  const long limit = platform::descriptorLimit();
  const long needed = 2L * options_.max_clients + kOwnDescriptors + (spx_served_ ? 2 : 0);
  if (limit >= 0 && limit < needed) {
    LogLine("the descriptor limit of %ld is below the %ld that %d clients on each port need", limit,
            needed, options_.max_clients);
  }

  {
    traxcomm::platform::MutexLock lock(&sim_mutex_);
    last_step_ms_ = NowMs();
    if (options_.scenario_at_start) runner_.Start(last_step_ms_);
  }
  if (options_.rpc && !platform::systemRpcAvailable() && !platform::localStreamsAvailable()) {
    LogLine("local RPC not served: this system has no local stream sockets");
  } else if (options_.rpc) {
    RpcService::Hooks hooks;
    hooks.answer = [this](RequestHandler* handler, const std::string& request) {
      return Spoil(handler->Answer(request));
    };
    hooks.after_answer = [this] { FlushAlerts(); };
    rpc_ = std::make_unique<RpcService>(&poller_, &broadcaster_, &context_, std::move(hooks),
                                        options_.max_clients, options_.delay_ms, options_.no_reply,
                                        options_.message_timeout_ms);
    // Without it the server still serves TCP: another server may hold the
    // endpoint, or the directory may not be there.
    // The system's RPC run time where the platform has one, else ours.
    const int started = platform::systemRpcAvailable()
                            ? rpc_->StartSystem(options_.rpc_endpoint.c_str())
                            : rpc_->Start(platform::rpcDirectory() + "/" + options_.rpc_endpoint);
    if (started == 0) {
      rpc_path_ = rpc_->path();
    } else {
      rpc_.reset();
    }
  }
  chunk_.resize(kReceiveChunk);
  pipe_chunk_.resize(kPipeMessageLimit);
  if (spx_served_) packet_.resize(traxcomm::trax::kMaxMessageLength + 1);
  next_tick_ms_ = NowMs();
  last_trim_ms_ = next_tick_ms_;
  stopping_ = false;
  running_ = true;
  loop_ = std::thread([this] { Loop(); });
  LogLine("serving requests on %s:%u and alerts on %s:%u", bind, request_port_, bind, alert_port_);
  if (spx_served_) {
    LogLine("serving SPX requests on %s socket %d and alerts on socket %d", spx_address_.c_str(),
            options_.spx_request_port, options_.spx_alert_port);
  }
  if (!options_.scenario.empty()) {
    LogLine("scenario %s (%s)", options_.scenario.ToString().c_str(),
            options_.scenario_at_start ? "running" : "waiting for \"run\"");
  }
  return 0;
}

void VoltwardServer::Stop() {
  traxcomm::platform::MutexLock lock(&stop_mutex_);
  if (!running_) return;
  stopping_ = true;
  poller_.wake();
  loop_.join();
  for (Listener* listener : {&request_listener_, &alert_listener_, &pipe_request_listener_,
                             &pipe_alert_listener_, &spx_request_listener_, &spx_alert_listener_}) {
    if (listener->socket == platform::kNoSocket) continue;
    poller_.forget(listener->socket);
    platform::closeSocket(listener->socket);
    listener->socket = platform::kNoSocket;
    if (listener->pipe) platform::removePipe(listener->path.c_str());
  }
  if (sockets_started_) platform::stopSockets();
  sockets_started_ = false;
  running_ = false;
  LogLine("stopped");
}

void VoltwardServer::Loop() {
  platform::setCurrentThreadName("voltwardd loop");
  platform::PollEvent events[platform::Poller::kMaxEvents];
  while (!stopping()) {
    const int wait_ms = Tick(NowMs());
    int count = 0;
    int rc = poller_.wait(wait_ms, events, platform::Poller::kMaxEvents, &count);
    if (rc != 0) {
      // Nothing a wait can fail on goes away by itself; do not spin on it.
      LogLine("the event loop's wait failed (%d)", rc);
      std::this_thread::sleep_for(std::chrono::milliseconds(kSimulationTickMs));
      continue;
    }
    for (int i = 0; i < count && !stopping(); ++i) {
      void* tag = events[i].tag;
      if (Listener* listener = ListenerOf(tag)) {
        Accept(listener);
        continue;
      }
      if (rpc_ != nullptr && rpc_->Owns(tag)) {
        rpc_->OnEvent(tag, events[i].events);
        continue;
      }
      auto* connection = static_cast<Connection*>(tag);
      if (connection->closed) continue;  // ended by an earlier event of this batch
      if (connection->alert) {
        OnAlertEvent(connection, events[i].events);
      } else {
        OnRequestEvent(connection, events[i].events);
      }
    }
    FlushAlerts();
    ended_.clear();
    if (rpc_ != nullptr) rpc_->EndBatch();
  }
  CloseAll();
  if (rpc_ != nullptr) rpc_->Stop();
}

int VoltwardServer::Tick(std::int64_t now_ms) {
  if (!delayed_.empty()) SendDueReplies(now_ms);
  if (now_ms >= next_tick_ms_) {
    int wait_ms = kSimulationTickMs;
    {
      traxcomm::platform::MutexLock lock(&sim_mutex_);
      StepLocked(now_ms);
      std::int64_t next = runner_.MillisUntilNext(now_ms);
      if (next >= 0 && next < wait_ms) wait_ms = static_cast<int>(next);
    }
    next_tick_ms_ = now_ms + wait_ms;
    CheckTimeouts(now_ms);
    for (Listener* listener :
         {&request_listener_, &alert_listener_, &pipe_request_listener_, &pipe_alert_listener_,
          &spx_request_listener_, &spx_alert_listener_}) {
      if (!listener->paused) continue;
      listener->paused = false;
      poller_.change(listener->socket, platform::kPollReadable, listener);
    }
    // Clients that left leave freed memory behind: hand it back, at most
    // once a second however many leave.
    if (ended_since_trim_ > 0 && now_ms - last_trim_ms_ >= kTrimIntervalMs) {
      ended_since_trim_ = 0;
      last_trim_ms_ = now_ms;
      platform::releaseFreeMemory();
    }
    FlushAlerts();
    ended_.clear();
  }
  std::int64_t until = next_tick_ms_ - now_ms;
  if (rpc_ != nullptr) until = std::min<std::int64_t>(until, rpc_->Tick(now_ms));
  if (!delayed_.empty()) until = std::min(until, delayed_.front()->reply_due_ms - now_ms);
  return static_cast<int>(std::max<std::int64_t>(until, 0));
}

VoltwardServer::Listener* VoltwardServer::ListenerOf(void* tag) {
  for (Listener* listener : {&request_listener_, &alert_listener_, &pipe_request_listener_,
                             &pipe_alert_listener_, &spx_request_listener_, &spx_alert_listener_}) {
    if (tag == listener) return listener;
  }
  return nullptr;
}

std::atomic<int>& VoltwardServer::CountOf(bool alert, bool pipe) {
  if (pipe) return alert ? pipe_alert_count_ : pipe_request_count_;
  return alert ? alert_count_ : request_count_;
}

void VoltwardServer::StartPipes(int backlog) {
  pipe_request_listener_.pipe = true;
  pipe_alert_listener_.pipe = true;
  pipe_alert_listener_.alert = true;
  pipe_request_listener_.path = "\\\\." + options_.request_pipe;
  pipe_alert_listener_.path = "\\\\." + options_.alert_pipe;
  int rc = 0;
  for (Listener* listener : {&pipe_request_listener_, &pipe_alert_listener_}) {
    rc = platform::listenPipe(listener->path.c_str(), backlog, &listener->socket);
    if (rc == 0) rc = poller_.watch(listener->socket, platform::kPollReadable, listener);
    if (rc != 0) {
      LogLine("cannot serve the pipe %s (%d); serving TCP only", listener->path.c_str(), rc);
      break;
    }
  }
  if (rc != 0) {
    for (Listener* listener : {&pipe_request_listener_, &pipe_alert_listener_}) {
      if (listener->socket == platform::kNoSocket) continue;
      poller_.forget(listener->socket);
      platform::closeSocket(listener->socket);
      listener->socket = platform::kNoSocket;
      platform::removePipe(listener->path.c_str());
    }
    return;
  }
  LogLine("serving the pipes %s and %s", pipe_request_listener_.path.c_str(),
          pipe_alert_listener_.path.c_str());
}

void VoltwardServer::Accept(Listener* listener) {
  const char* kind = listener->pipe  ? (listener->alert ? "pipe alert" : "pipe request")
                     : listener->spx ? (listener->alert ? "SPX alert" : "SPX request")
                                     : (listener->alert ? "alert" : "request");
  // SPX clients count with the TCP ones of their kind; pipes have their own.
  std::atomic<int>& count = CountOf(listener->alert, listener->pipe);
  // A few at a time, so that a storm of connections does not starve the
  // clients already served; the rest are reported by the next wait.
  for (int accepted = 0; accepted < kAcceptBatch; ++accepted) {
    platform::SocketId socket = platform::kNoSocket;
    int rc = platform::acceptReady(listener->socket, &socket);
    if (rc == platform::kSocketTimedOut) return;
    if (rc != 0) {
      // Out of descriptors or a transient failure: the waiting connection
      // stays in the backlog and the listener stays readable, so stop
      // watching it until the next tick instead of spinning. Logged once
      // until an accept succeeds again.
      if (!listener->failing) LogLine("%s port: accept failed (%d)", kind, rc);
      listener->failing = true;
      listener->paused = true;
      poller_.change(listener->socket, 0, listener);
      return;
    }
    if (listener->failing) LogLine("%s port: accepting again", kind);
    listener->failing = false;
    const std::int64_t now = NowMs();
    if (count.load() >= options_.max_clients &&
        (listener->alert || !DisplaceOne(now, listener->pipe))) {
      LogLine("%s port: %d clients already, refusing one more", kind, options_.max_clients);
      platform::closeSocket(socket);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    Connection* raw = connection.get();
    raw->socket = socket;
    raw->alert = listener->alert;
    raw->pipe = listener->pipe;
    raw->spx = listener->spx;
    raw->accepted_ms = now;
    raw->phase_since_ms = now;
    raw->interest = platform::kPollReadable;
    if (poller_.watch(socket, raw->interest, raw) != 0) {
      LogLine("%s port: cannot watch a new client, closing it", kind);
      platform::closeSocket(socket);
      continue;
    }
    raw->index = connections_.size();
    connections_.push_back(std::move(connection));
    ++count;
    if (raw->alert) {
      // The connection holds little beyond the client's own queue, so that
      // a client that stops reading is found out after about a queue's
      // worth of alerts, not after megabytes of them in the kernel.
      platform::limitSendBuffer(socket, kAlertSendBuffer);
      alert_by_socket_[socket.number()] = raw;
      // An alert client takes alerts from the moment it is reported
      // connected.
      broadcaster_.Add(socket.number());
    }
    LogLine("%s client %lld connected", kind, socket.number());
    if (!raw->alert && options_.close_after == 0) {
      LogLine("request client %lld: closing at once (--close-after 0)", socket.number());
      Close(raw);
    }
  }
}

void VoltwardServer::OnRequestEvent(Connection* connection, unsigned events) {
  if ((connection->interest & platform::kPollWritable) != 0 &&
      (events & (platform::kPollWritable | platform::kPollHangUp)) != 0) {
    if (!SendOutput(connection)) return;  // still going, or closed
    ReplySent(connection);
    ServeRequests(connection);
    UpdateInterest(connection);
    return;
  }
  if ((connection->interest & platform::kPollReadable) != 0 &&
      (events & (platform::kPollReadable | platform::kPollHangUp)) != 0) {
    Receive(connection);
    return;
  }
  if ((events & platform::kPollHangUp) != 0) {
    // Neither reading nor sending: a delayed reply waits, and the client
    // will never see it.
    LogLine("request client %lld closed the connection", connection->socket.number());
    Close(connection);
  }
}

void VoltwardServer::ReceivePipe(Connection* connection) {
  const platform::SocketId socket = connection->socket;
  std::size_t size = 0;
  int rc = platform::nextPipeMessageSize(socket, &size);
  if (rc == platform::kSocketTimedOut) return;  // nothing after all
  if (rc == 0 && size > kPipeMessageLimit) {
    // Bounded before anything is allocated: the message is dropped unread.
    LogLine("pipe request client %lld: a message of %zu bytes, longer than any request, closing",
            socket.number(), size);
    (void)platform::dropPipeMessage(socket);
    Close(connection);
    return;
  }
  std::size_t received = 0;
  if (rc == 0)
    rc = platform::receivePipeMessage(socket, pipe_chunk_.data(), pipe_chunk_.size(), &received);
  if (rc == platform::kSocketTimedOut) return;
  if (rc == platform::kSocketPeerClosed) {
    LogLine("pipe request client %lld closed the pipe", socket.number());
    Close(connection);
    return;
  }
  if (rc != 0) {
    LogLine("pipe request client %lld: receive failed (%d)", socket.number(), rc);
    Close(connection);
    return;
  }
  // The message is the request, whatever its prefix says.
  request_.assign(pipe_chunk_.data(), received);
  if (request_.find('\0') != std::string::npos) {
    LogLine("pipe request client %lld: a message holding a NUL, closing", socket.number());
    Close(connection);
    return;
  }
  connection->arrived_ms = NowMs();
  AnswerRequest(connection);
  UpdateInterest(connection);
}

void VoltwardServer::Receive(Connection* connection) {
  if (connection->pipe) {
    ReceivePipe(connection);
    return;
  }
  if (connection->spx) {
    ReceiveSpx(connection);
    return;
  }
  const platform::SocketId socket = connection->socket;
  // Read no more than one message can need: the input stays bounded.
  std::size_t room = std::min(kReceiveChunk, kInputLimit - connection->framer.buffered());
  std::size_t received = 0;
  int rc = platform::receiveReady(socket, chunk_.data(), room, &received);
  if (rc == platform::kSocketTimedOut) return;  // nothing after all
  if (rc == platform::kSocketPeerClosed) {
    LogLine("request client %lld closed the connection", socket.number());
    Close(connection);
    return;
  }
  if (rc != 0) {
    LogLine("request client %lld: receive failed (%d)", socket.number(), rc);
    Close(connection);
    return;
  }
  const std::int64_t arrived_ms = NowMs();
  if (connection->framer.buffered() == 0) SetPhase(connection, Phase::kReceiving, arrived_ms);
  connection->arrived_ms = arrived_ms;
  connection->framer.Append(chunk_.data(), received);
  connection->appended += received;
  ServeRequests(connection);
  UpdateInterest(connection);
}

void VoltwardServer::ServeRequests(Connection* connection) {
  const platform::SocketId socket = connection->socket;
  bool answered = false;
  while (!connection->closed && connection->output.empty()) {
    MessageFramer::Result next = connection->framer.Next(&request_);
    if (next == MessageFramer::Result::kNeedMore) break;
    if (next == MessageFramer::Result::kMalformed) {
      LogLine("request client %lld: the stream is no TRAX message, closing", socket.number());
      Close(connection);
      return;
    }
    answered = true;
    AnswerRequest(connection);
    if (connection->closed || !connection->output.empty()) return;
  }
  // The start of a message left over from a batch came with that batch, but
  // nothing was read while the batch was answered: its time runs from now.
  if (answered && !connection->closed && connection->phase == Phase::kReceiving) {
    SetPhase(connection, Phase::kReceiving, NowMs());
  }
  // A long message leaves a big buffer behind: give it back once the
  // framer is empty, so that a thousand clients that each sent one once do
  // not keep 64 KiB apiece.
  if (!connection->closed && connection->framer.buffered() == 0 &&
      connection->appended > kKeptBuffer) {
    connection->framer = MessageFramer();
    connection->appended = 0;
  }
}

void VoltwardServer::AnswerRequest(Connection* connection) {
  SetPhase(connection, Phase::kAnswering, 0);
  if (options_.no_reply) {
    ReplySent(connection);
    return;
  }
  if (connection->handler == nullptr)
    connection->handler = std::make_unique<RequestHandler>(context_);
  const bool registered = connection->handler->alert_registration();
  // Into the connection's own output, whose storage stays from the last reply.
  connection->handler->Answer(request_, &connection->output);
  if (options_.malformed != MalformedMode::kNone) {
    connection->output = Spoil(std::move(connection->output));
  }
  connection->output_sent = 0;
  if (!registered && connection->handler->alert_registration()) {
    ++pipe_registrations_;
    LogLine("%s client %lld: %s registered for alerts",
            connection->pipe ? "pipe request" : "request", connection->socket.number(),
            connection->handler->registered_computer().c_str());
  }
  // Alerts of a control command go out before its reply.
  FlushAlerts();
  if (options_.delay_ms > 0) {
    // One millisecond more: the clock is read in whole milliseconds, so
    // without it the reply could leave up to a millisecond early.
    connection->reply_due_ms = NowMs() + options_.delay_ms + 1;
    connection->delayed = delayed_.insert(delayed_.end(), connection);
    return;
  }
  SetPhase(connection, Phase::kSending, NowMs());
  if (!SendOutput(connection)) return;
  ReplySent(connection);
}

bool VoltwardServer::SendOutput(Connection* connection) {
  if (connection->spx) return SendSpxOutput(connection);
  const std::string& output = connection->output;
  std::size_t sent = 0;
  int rc = platform::sendReady(connection->socket, output.data() + connection->output_sent,
                               output.size() - connection->output_sent, &sent);
  if (rc != 0) {
    LogLine("%s client %lld: send failed", connection->alert ? "alert" : "request",
            connection->socket.number());
    Close(connection);
    return false;
  }
  connection->output_sent += sent;
  if (connection->output_sent < output.size()) {
    UpdateInterest(connection);
    return false;
  }
  connection->output_sent = 0;
  if (connection->output.capacity() > kKeptBuffer) {
    std::string().swap(connection->output);
  } else {
    connection->output.clear();
  }
  return true;
}

int VoltwardServer::ListenSpx() {
  if (!platform::isIpxUsable()) {
    LogLine(
        "SPX not served: this machine has no IPX address (VOLTWARD_IPX_NETWORK must be 8 "
        "hexadecimal digits, and an interface other than loopback must have a hardware "
        "address)");
    return 0;
  }
  platform::SocketAddress local;
  int rc = platform::localIpxAddress(&local);
  if (rc != 0) return rc;
  const int backlog = platform::listenBacklogMax();
  spx_request_listener_.spx = true;
  spx_alert_listener_.spx = true;
  spx_alert_listener_.alert = true;
  for (Listener* listener : {&spx_request_listener_, &spx_alert_listener_}) {
    const int port = listener->alert ? options_.spx_alert_port : options_.spx_request_port;
    rc = platform::listenSpx(static_cast<std::uint16_t>(port), backlog, &listener->socket);
    if (rc != 0) {
      LogLine("SPX not served: no listener on socket %d of %s for %s (%d)", port,
              platform::ipxAddressText(local).c_str(), listener->alert ? "alerts" : "requests", rc);
      return rc;
    }
  }
  spx_address_ = platform::ipxAddressText(local);
  spx_served_ = true;
  return 0;
}

void VoltwardServer::ReceiveSpx(Connection* connection) {
  const platform::SocketId socket = connection->socket;
  std::size_t received = 0;
  bool too_long = false;
  int rc = platform::receivePacket(socket, packet_.data(), packet_.size(), &received, &too_long);
  if (rc == platform::kSocketTimedOut) return;
  if (rc == platform::kSocketPeerClosed) {
    LogLine("SPX request client %lld closed the connection", socket.number());
    Close(connection);
    return;
  }
  if (rc != 0) {
    LogLine("SPX request client %lld: receive failed (%d)", socket.number(), rc);
    Close(connection);
    return;
  }
  const char* data = packet_.data();
  const std::int64_t arrived_ms = NowMs();
  if (connection->spx_body == 0) {
    // A header packet: the length prefix, its "|" and zeros.
    const std::size_t prefix = too_long ? 0 : traxcomm::spxHeaderPrefix(data, received);
    std::size_t total = 0;
    if (prefix == 0 ||
        traxcomm::readLengthPrefix(data, prefix, traxcomm::trax::kMaxMessageLength, &total) !=
            traxcomm::LengthPrefix::kRead ||
        total <= prefix) {
      LogLine(
          "SPX request client %lld: a packet of %zu bytes where a header packet belongs, "
          "closing",
          socket.number(), received);
      Close(connection);
      return;
    }
    connection->spx_body = total - prefix;
    SetPhase(connection, Phase::kReceiving, arrived_ms);
    connection->arrived_ms = arrived_ms;
    connection->framer.Append(data, prefix);
    connection->appended += prefix;
    return;
  }
  if (too_long || received != connection->spx_body) {
    LogLine(
        "SPX request client %lld: a body packet of %zu%s bytes where %zu were announced, "
        "closing",
        socket.number(), received, too_long ? " or more" : "", connection->spx_body);
    Close(connection);
    return;
  }
  connection->spx_body = 0;
  connection->arrived_ms = arrived_ms;
  connection->framer.Append(data, received);
  connection->appended += received;
  ServeRequests(connection);
  UpdateInterest(connection);
}

bool VoltwardServer::SendSpxOutput(Connection* connection) {
  const std::string& output = connection->output;
  const char* kind = connection->alert ? "SPX alert" : "SPX request";
  while (connection->output_sent < output.size()) {
    const char* next = output.data() + connection->output_sent;
    const std::size_t left = output.size() - connection->output_sent;
    // The message's own length, or all that is left when it has none (a
    // spoiled reply goes out as it is, in one packet).
    std::size_t total = left;
    std::size_t prefix = 0;
    if (traxcomm::readLengthPrefix(next, left, traxcomm::trax::kMaxMessageLength, &total) ==
            traxcomm::LengthPrefix::kRead &&
        total <= left) {
      prefix = static_cast<const char*>(std::memchr(next, '|', left)) - next + 1;
    } else {
      total = left;
    }
    const char* packet = next;
    std::size_t size = total;
    char header[traxcomm::kSpxHeaderSize];
    if (prefix > 0 && !connection->spx_header_sent) {
      traxcomm::makeSpxHeader(next, total, header);
      packet = header;
      size = sizeof header;
    } else if (prefix > 0) {
      packet = next + prefix;
      size = total - prefix;
    }
    std::size_t sent = 0;
    int rc = platform::sendReady(connection->socket, packet, size, &sent);
    if (rc != 0 || (sent != 0 && sent != size)) {
      LogLine("%s client %lld: send failed", kind, connection->socket.number());
      Close(connection);
      return false;
    }
    if (sent == 0) {
      UpdateInterest(connection);
      return false;
    }
    if (packet == header) {
      connection->spx_header_sent = true;
    } else {
      connection->spx_header_sent = false;
      connection->output_sent += total;
    }
  }
  connection->output_sent = 0;
  if (connection->output.capacity() > kKeptBuffer) {
    std::string().swap(connection->output);
  } else {
    connection->output.clear();
  }
  return true;
}

void VoltwardServer::ReplySent(Connection* connection) {
  const platform::SocketId socket = connection->socket;
  if (!options_.no_reply) {
    ++connection->replies;
    if (options_.close_after > 0 && connection->replies >= options_.close_after) {
      LogLine("request client %lld: closing after %d replies (--close-after)", socket.number(),
              connection->replies);
      Close(connection);
      return;
    }
  }
  // What is left began with the receive that completed this message.
  if (connection->framer.buffered() > 0) {
    SetPhase(connection, Phase::kReceiving, connection->arrived_ms);
  } else {
    SetPhase(connection, Phase::kWaiting, NowMs());
  }
}

void VoltwardServer::SendDueReplies(std::int64_t now_ms) {
  while (!delayed_.empty() && delayed_.front()->reply_due_ms <= now_ms) {
    Connection* connection = delayed_.front();
    delayed_.pop_front();
    connection->reply_due_ms = -1;
    SetPhase(connection, Phase::kSending, now_ms);
    if (SendOutput(connection)) {
      ReplySent(connection);
      ServeRequests(connection);
    }
    if (!connection->closed) UpdateInterest(connection);
  }
}

void VoltwardServer::OnAlertEvent(Connection* connection, unsigned events) {
  if ((connection->interest & platform::kPollWritable) != 0 &&
      (events & (platform::kPollWritable | platform::kPollHangUp)) != 0) {
    if (!SendOutput(connection)) return;
    SendAlerts(connection);
    if (connection->closed) return;
  }
  if ((events & (platform::kPollReadable | platform::kPollHangUp)) == 0) return;
  // Clients send nothing here; whatever comes is dropped.
  std::size_t received = 0;
  int rc = platform::receiveReady(connection->socket, chunk_.data(), chunk_.size(), &received);
  if (rc == 0 || rc == platform::kSocketTimedOut) return;
  Close(connection);
}

void VoltwardServer::FlushAlerts() {
  broadcaster_.TakeReady(&ready_);
  for (AlertBroadcaster::ClientId socket : ready_) {
    auto found = alert_by_socket_.find(socket);
    if (found == alert_by_socket_.end()) {
      if (rpc_ != nullptr) rpc_->OnAlertsReady(socket);  // a local RPC client's
      continue;
    }
    Connection* connection = found->second;
    if (connection == nullptr || connection->closed) continue;
    if (connection->output.empty()) {
      SendAlerts(connection);
    } else if (broadcaster_.dropped(socket)) {
      Close(connection);
    }
    // Otherwise the rest goes once the socket takes what it holds.
  }
}

void VoltwardServer::SendAlerts(Connection* connection) {
  for (;;) {
    // A pipe carries one alert per message.
    if (!broadcaster_.Take(connection->socket.number(), &connection->output,
                           connection->pipe ? 0 : kOutputLimit)) {
      Close(connection);  // dropped
      return;
    }
    if (connection->output.empty()) break;
    if (!SendOutput(connection)) return;  // the rest when the socket takes more
  }
  UpdateInterest(connection);
}

void VoltwardServer::UpdateInterest(Connection* connection) {
  if (connection->closed) return;
  unsigned interest = 0;
  if (!connection->output.empty() && connection->reply_due_ms < 0) {
    interest |= platform::kPollWritable;
  }
  // An alert client is always read, to see it leave; a request client only
  // while it has nothing to be answered, so its input stays one message.
  if (connection->alert ||
      (connection->output.empty() && connection->framer.buffered() < kInputLimit)) {
    interest |= platform::kPollReadable;
  }
  if (interest == connection->interest) return;
  if (poller_.change(connection->socket, interest, connection) != 0) {
    LogLine("%s client %lld: cannot be watched any more, closing",
            connection->alert ? "alert" : "request", connection->socket.number());
    Close(connection);
    return;
  }
  connection->interest = interest;
}

void VoltwardServer::Close(Connection* connection) {
  if (connection->closed) return;
  connection->closed = true;
  const platform::SocketId socket = connection->socket;
  poller_.forget(socket);
  if (connection->reply_due_ms >= 0) delayed_.erase(connection->delayed);
  --CountOf(connection->alert, connection->pipe);
  if (connection->alert) {
    broadcaster_.Remove(socket.number());
    alert_by_socket_.erase(socket.number());
    LogLine("%salert client %lld gone", connection->pipe ? "pipe " : "", socket.number());
  }
  platform::closeSocket(socket);
  connection->socket = platform::kNoSocket;
  // Freed once the events of this wait are handled: a later one of them may
  // still carry its tag.
  std::size_t index = connection->index;
  std::unique_ptr<Connection> owned = std::move(connections_[index]);
  if (index + 1 != connections_.size()) {
    connections_[index] = std::move(connections_.back());
    connections_[index]->index = index;
  }
  connections_.pop_back();
  ended_.push_back(std::move(owned));
  ++ended_since_trim_;
}

void VoltwardServer::CloseAll() {
  while (!connections_.empty()) Close(connections_.back().get());
  ended_.clear();
  alert_by_socket_.clear();
  delayed_.clear();
}

void VoltwardServer::CheckTimeouts(std::int64_t now_ms) {
  // Closing reorders connections_: collect first.
  std::vector<Connection*> expired;
  for (const auto& owned : connections_) {
    Connection* connection = owned.get();
    if (connection->alert) continue;
    const std::int64_t spent = now_ms - connection->phase_since_ms;
    const platform::SocketId socket = connection->socket;
    if (connection->phase == Phase::kReceiving && spent > options_.message_timeout_ms) {
      LogLine("request client %lld: a message not finished within %d ms, closing", socket.number(),
              options_.message_timeout_ms);
    } else if (connection->phase == Phase::kSending && spent > options_.message_timeout_ms) {
      LogLine("request client %lld: its reply not taken within %d ms, closing", socket.number(),
              options_.message_timeout_ms);
    } else if (connection->phase == Phase::kWaiting && options_.idle_timeout_ms > 0 &&
               spent > options_.idle_timeout_ms) {
      LogLine("request client %lld: no request for %lld ms, closing", socket.number(),
              static_cast<long long>(spent));
    } else {
      continue;
    }
    expired.push_back(connection);
  }
  for (Connection* connection : expired) Close(connection);
}

bool VoltwardServer::DisplaceOne(std::int64_t now_ms, bool pipe) {
  Connection* never_served = nullptr;  // the one waiting longest for its first request
  Connection* idle = nullptr;          // the served one idle longest
  std::int64_t idle_ms = kDisplaceIdleMs;
  for (const auto& owned : connections_) {
    Connection* connection = owned.get();
    if (connection->alert || connection->pipe != pipe) continue;
    if (connection->phase != Phase::kWaiting && connection->phase != Phase::kReceiving) continue;
    if (!connection->served) {
      if (never_served == nullptr || connection->accepted_ms < never_served->accepted_ms) {
        never_served = connection;
      }
    } else if (connection->phase == Phase::kWaiting &&
               now_ms - connection->phase_since_ms > idle_ms) {
      idle = connection;
      idle_ms = now_ms - connection->phase_since_ms;
    }
  }
  Connection* victim = never_served != nullptr ? never_served : idle;
  if (victim == nullptr) return false;
  if (victim == never_served) {
    LogLine("%s: full; closing client %lld, which has sent no request in %lld ms",
            pipe ? "request pipe" : "request port", victim->socket.number(),
            static_cast<long long>(now_ms - victim->accepted_ms));
  } else {
    LogLine("%s: full; closing client %lld, idle for %lld ms",
            pipe ? "request pipe" : "request port", victim->socket.number(),
            static_cast<long long>(idle_ms));
  }
  Close(victim);
  return true;
}

void VoltwardServer::SetPhase(Connection* connection, Phase phase, std::int64_t since_ms) {
  connection->phase = phase;
  connection->phase_since_ms = since_ms;
  if (phase == Phase::kAnswering) connection->served = true;
}

std::string VoltwardServer::Spoil(std::string reply) const {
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
