/*
 * Answers local RPC calls that open clients, queue requests and fetch replies and alerts. Bytes
 * from a socket pass from OnEvent through the connection's session to Call; calls from the
 * system's run time wait in SystemCalls until Tick drains them into the same Call. Put stores a
 * reply and Tick releases delayed ones, with a named event telling the client to fetch. Clients
 * live in clients_ by id, each owned by the connection that opened it last, and end with it or
 * when their status mutex is given up. Closed connections stay in the map until EndBatch.
 */
#include "server/rpc_service.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/local_stream.h"
#include "server/server_log.h"
#include "transport/server_rpc.h"
#include "traxcomm/codes.h"

namespace voltward {

namespace platform = traxcomm::platform;
namespace server_rpc = traxcomm::server_rpc;

namespace {

constexpr const char* kProductName = "Voltwarden";
constexpr std::size_t kChunk = 16384;

// Safe to show in a log line: at most 40 printable characters.
std::string Shown(const std::string& text) {
  std::string out = text.substr(0, 40);
  for (char& c : out) {
    // The cast keeps bytes from 0x80 up, which are negative where char is signed and would
    // otherwise pass for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

}  // namespace

// Lent to a session during one Serve: it ties the calls decoded there to their connection, which
// Call needs to check who owns a client.
class RpcService::Dispatch final : public platform::RpcCallHandler {
 public:
  Dispatch(RpcService* service, Connection* connection)
      : service_(service), connection_(connection) {}
  platform::RpcAnswer call(std::uint16_t opnum, const std::string& stub) override {
    return service_->Call(connection_, opnum, stub);
  }

 private:
  RpcService* service_;
  Connection* connection_;
};

// The hand-off between the system run time's threads and the loop: a call
// waits in the queue until the loop has answered it (Drain), or until the
// service closes, which answers it with null or 0.
class RpcService::SystemCalls final : public platform::SystemRpcHandler {
 public:
  explicit SystemCalls(platform::Poller* poller) : poller_(poller) {}

  // Blocks the calling run-time thread. The Pending lives on that thread's stack, so the queue's
  // pointer to it is good only until done is set and the lock is let go.
  platform::SystemRpcResult call(const platform::SystemRpcCall& call) override {
    Pending pending;
    pending.call = &call;
    platform::MutexLock hold(&mutex_);
    if (closed_) return pending.result;
    queue_.push_back(&pending);
    poller_->wake();
    while (!pending.done) done_.Wait(&mutex_);
    return pending.result;
  }

  // Loop thread: answers what is queued.
  void Drain(RpcService* service) {
    std::deque<Pending*> taken;
    {
      platform::MutexLock hold(&mutex_);
      // The queue is taken whole and the lock dropped, so other threads can add calls while these
      // are answered; what they add waits for the next Drain.
      taken.swap(queue_);
    }
    if (taken.empty()) return;
    for (Pending* pending : taken) pending->result = service->CallFromSystem(*pending->call);
    // done is set under the lock only after the results are written: a caller that saw it earlier
    // could return with an unfinished result, and its Pending would be gone.
    platform::MutexLock hold(&mutex_);
    for (Pending* pending : taken) pending->done = true;
    done_.SignalAll();
  }

  // The calls that wait and those to come are answered with null or 0.
  void Close() {
    platform::MutexLock hold(&mutex_);
    closed_ = true;
    for (Pending* pending : queue_) pending->done = true;
    queue_.clear();
    done_.SignalAll();
  }

 private:
  struct Pending {
    const platform::SystemRpcCall* call = nullptr;
    platform::SystemRpcResult result;
    bool done = false;
  };

  platform::Poller* poller_;
  platform::Mutex mutex_;
  platform::CondVar done_;
  std::deque<Pending*> queue_ TRAXCOMM_GUARDED_BY(mutex_);
  bool closed_ TRAXCOMM_GUARDED_BY(mutex_) = false;
};

RpcService::RpcService(platform::Poller* poller, AlertBroadcaster* broadcaster,
                       const HandlerContext* context, Hooks hooks, int max_clients, int delay_ms,
                       bool no_reply, int message_timeout_ms)
    : poller_(poller),
      broadcaster_(broadcaster),
      context_(context),
      hooks_(std::move(hooks)),
      max_clients_(max_clients),
      delay_ms_(delay_ms),
      no_reply_(no_reply),
      message_timeout_ms_(message_timeout_ms),
      chunk_(kChunk) {}

RpcService::~RpcService() { Stop(); }

int RpcService::Start(const std::string& path) {
  int rc = platform::listenLocalStream(path, platform::listenBacklogMax(), &listener_);
  if (rc != 0) {
    LogLine("cannot serve local RPC at %s (%d)", path.c_str(), rc);
    return rc;
  }
  rc = poller_->watch(listener_, platform::kPollReadable, this);
  if (rc != 0) {
    LogLine("cannot watch the local RPC endpoint (%d)", rc);
    platform::closeSocket(listener_);
    listener_ = platform::kNoSocket;
    platform::removeLocalStream(path);
    return rc;
  }
  path_ = path;
  LogLine("serving local RPC at %s (ncalrpc:[%s])", path.c_str(), server_rpc::kEndpoint);
  return 0;
}

int RpcService::StartSystem(const char* endpoint) {
  system_calls_ = std::make_unique<SystemCalls>(poller_);
  int rc = platform::startSystemRpcServer(endpoint, system_calls_.get());
  if (rc != 0) {
    LogLine("cannot serve local RPC at ncalrpc:[%s] (%d)", endpoint, rc);
    system_calls_.reset();
    return rc;
  }
  path_ = std::string("ncalrpc:[") + endpoint + "]";
  LogLine("serving local RPC at %s through the system's RPC run time", path_.c_str());
  return 0;
}

// Callers are told apart by process id. Each gets a Connection without socket or session, kept in
// system_callers_ only to own its clients. A fault gives the default result.
platform::SystemRpcResult RpcService::CallFromSystem(const platform::SystemRpcCall& call) {
  platform::SystemRpcResult result;
  auto found = system_callers_.find(call.callerPid);
  if (found == system_callers_.end()) {
    auto connection = std::make_unique<Connection>();
    connection->peer_pid = call.callerPid;
    found = system_callers_.emplace(call.callerPid, std::move(connection)).first;
  }
  // The same stub as over a socket, so that one decoder and one dispatcher
  // answer both.
  const std::string stub = server_rpc::encodeArguments(
      call.procedure, call.clientId.c_str(),
      call.procedure == server_rpc::kPutRequest ? call.text.c_str() : nullptr);
  platform::RpcAnswer answer = Call(found->second.get(), call.procedure, stub);
  if (answer.fault) return result;
  if (server_rpc::returnsText(call.procedure)) {
    if (!server_rpc::decodeTextResult(answer.stub, &result.text, &result.isNull)) {
      result.isNull = true;
    }
  } else {
    (void)server_rpc::decodeLongResult(answer.stub, &result.value);
  }
  // A process with no client open here keeps no connection.
  if (found->second->ids.empty()) system_callers_.erase(found);
  return result;
}

// The order matters. Waiting system calls are let go first, because no Drain will come for them.
// Closing the connections releases their clients; those left belong to system callers and go
// before system_callers_ is cleared, since Release still edits the owner's ids. A second Stop
// finds nothing to do.
void RpcService::Stop() {
  if (system_calls_ != nullptr) {
    system_calls_->Close();
    platform::stopSystemRpcServer();
    system_calls_.reset();
  }
  for (auto& entry : connections_) {
    if (!entry.second->closed) Close(entry.second.get(), nullptr);
  }
  connections_.clear();
  while (!clients_.empty()) Release(clients_.begin()->first, nullptr);
  system_callers_.clear();
  if (listener_ != platform::kNoSocket) {
    poller_->forget(listener_);
    platform::closeSocket(listener_);
    listener_ = platform::kNoSocket;
    platform::removeLocalStream(path_);
  }
}

bool RpcService::Owns(void* tag) const {
  return tag == this || connections_.find(tag) != connections_.end();
}

void RpcService::OnEvent(void* tag, unsigned events) {
  if (tag == this) {
    Accept();
    return;
  }
  auto found = connections_.find(tag);
  if (found == connections_.end() || found->second->closed) return;
  Connection* connection = found->second.get();
  // Output comes first: while some of it waits, nothing is read. Once it has gone, Serve below
  // goes on with what the session already holds.
  if ((events & platform::kPollWritable) != 0 && !connection->output.empty()) {
    if (!Flush(connection)) return;
  }
  if ((events & (platform::kPollReadable | platform::kPollHangUp)) != 0 &&
      connection->output.empty()) {
    std::size_t room = std::min(chunk_.size(), connection->session->room());
    std::size_t received = 0;
    int rc = platform::receiveReady(connection->socket, chunk_.data(), room, &received);
    if (rc == platform::kSocketTimedOut) return;
    if (rc != 0) {
      Close(connection, rc == platform::kSocketPeerClosed ? nullptr : "the read failed");
      return;
    }
    connection->session->append(chunk_.data(), received);
  }
  Serve(connection);
}

void RpcService::Accept() {
  for (int i = 0; i < 16; ++i) {
    platform::SocketId socket;
    int rc = platform::acceptReady(listener_, &socket);
    if (rc != 0) return;
    if (static_cast<int>(connections_.size()) >= max_clients_) {
      LogLine("local RPC: %d connections already, refusing another", max_clients_);
      platform::closeSocket(socket);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->socket = socket;
    connection->session = std::make_unique<platform::RpcServerSession>(
        server_rpc::interfaceSyntax(), server_rpc::kEndpoint);
    // With -1 the connection still runs, but IdMatchesPeer refuses every id on it, so it can open
    // no client.
    if (!platform::peerProcessId(socket, &connection->peer_pid)) connection->peer_pid = -1;
    void* tag = connection.get();
    if (poller_->watch(socket, platform::kPollReadable, tag) != 0) {
      platform::closeSocket(socket);
      continue;
    }
    connections_.emplace(tag, std::move(connection));
  }
}

// Works through what the session holds, sending each answer before taking the next step. If the
// socket does not take a whole answer, Flush waits for it to become writable and OnEvent comes
// back here later.
void RpcService::Serve(Connection* connection) {
  Dispatch dispatch(this, connection);
  while (!connection->closed && connection->output.empty()) {
    platform::RpcServerSession::Next next =
        connection->session->next(dispatch, &connection->output);
    if (next == platform::RpcServerSession::Next::kNeedMore) break;
    if (next == platform::RpcServerSession::Next::kClose) {
      // What it was told (a bind_nak, a fault) goes if the socket takes it.
      std::size_t sent = 0;
      if (!connection->output.empty())
        (void)platform::sendReady(connection->socket, connection->output.data(),
                                  connection->output.size(), &sent);
      Close(connection, connection->session->closeReason());
      return;
    }
    if (!Flush(connection)) return;
  }
  if (connection->closed) return;
  // -1 means no bytes are held, 0 that some are but the clock has not started, and a positive
  // value is when it started. Tick turns 0 into its own time. With a timeout of 2000, bytes first
  // seen by a Tick at 5000 close the connection at the first Tick after 7000, unless a Serve in
  // between leaves the session empty.
  connection->partial_since_ms =
      connection->session->room() < platform::RpcServerSession::kMaxHeld
          ? (connection->partial_since_ms >= 0 ? connection->partial_since_ms : 0)
          : -1;
  Watch(connection);
}

// True only when all output has gone. If the socket takes 3000 of 5000 bytes, sent becomes 3000
// and the next call goes on from there. False means waiting or closed, so the caller must return
// without using the socket.
bool RpcService::Flush(Connection* connection) {
  std::size_t sent = 0;
  int rc = platform::sendReady(connection->socket, connection->output.data() + connection->sent,
                               connection->output.size() - connection->sent, &sent);
  if (rc != 0) {
    Close(connection, "the send failed");
    return false;
  }
  connection->sent += sent;
  if (connection->sent < connection->output.size()) {
    Watch(connection);
    return false;
  }
  connection->output.clear();
  connection->sent = 0;
  return true;
}

void RpcService::Watch(Connection* connection) {
  // Read only while nothing waits to go: a client that does not read its
  // answers holds at most one call's answer here.
  unsigned interest =
      connection->output.empty() ? platform::kPollReadable : platform::kPollWritable;
  if (poller_->change(connection->socket, interest, connection) != 0)
    Close(connection, "it could not be watched");
}

// Ends the socket and its clients at once but leaves the object in connections_, marked closed:
// OnEvent, Serve and Tick may still hold a pointer or an iterator to it.
void RpcService::Close(Connection* connection, const char* why) {
  if (connection->closed) return;
  if (why != nullptr) {
    LogLine("local RPC connection %lld (pid %ld): %s, closing", connection->socket.number(),
            connection->peer_pid, why);
  }
  connection->closed = true;
  poller_->forget(connection->socket);
  platform::closeSocket(connection->socket);
  connection->socket = platform::kNoSocket;
  std::vector<std::string> ids;
  // Taken out first, because Release removes each id from the owner's list, which would upset a
  // loop running over that same list.
  ids.swap(connection->ids);
  for (const std::string& id : ids) {
    auto found = clients_.find(id);
    if (found == clients_.end()) continue;
    Release(id, "its connection ended", Gone(found->second.get()));
  }
  any_ended_ = true;
}

// To be called once no event of the batch is left. Until then a closed entry keeps its address, so
// a new connection cannot get the tag of an event still to come.
void RpcService::EndBatch() {
  if (!any_ended_) return;
  any_ended_ = false;
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->second->closed) {
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

// The id must be the product name and 1 to 10 digits giving the caller's process id: for process
// 4321, the name followed by 4321 passes and one followed by 4322 does not.
bool RpcService::IdMatchesPeer(const Connection* connection, const std::string& id) const {
  const std::size_t prefix = std::strlen(kProductName);
  if (id.size() <= prefix || id.size() > prefix + 10 || id.compare(0, prefix, kProductName) != 0)
    return false;
  long pid = 0;
  for (std::size_t i = prefix; i < id.size(); ++i) {
    if (id[i] < '0' || id[i] > '9') return false;
    pid = pid * 10 + (id[i] - '0');
  }
  return connection->peer_pid > 0 && pid == connection->peer_pid;
}

// Gives a client only to the connection that owns it. Knowing an id is not enough, and after a
// takeover in Open the former connection is refused as well.
RpcService::Client* RpcService::Owned(Connection* connection, const std::string& id,
                                      const char* what) {
  auto found = clients_.find(id);
  if (found != clients_.end() && found->second->owner == connection) return found->second.get();
  LogLine("local RPC: %s for client \"%s\" refused: not opened on this connection (pid %ld)", what,
          Shown(id).c_str(), connection->peer_pid);
  return nullptr;
}

// Socket and system calls both end here. An unknown procedure or arguments that do not decode give
// a fault, while a refusal is an ordinary answer: 0, kNoConnection or a null text. returnsText
// decides whether value or result is sent.
platform::RpcAnswer RpcService::Call(Connection* connection, std::uint16_t opnum,
                                     const std::string& stub) {
  platform::RpcAnswer answer;
  if (opnum >= server_rpc::kProcedureCount) {
    answer.fault = true;
    answer.status = platform::rpc::kFaultOpRangeError;
    return answer;
  }
  std::string id, text;
  if (!server_rpc::decodeArguments(opnum, stub, &id, &text)) {
    answer.fault = true;
    answer.status = platform::rpc::kFaultBadStubData;
    return answer;
  }
  std::int32_t value = 0;
  const std::string* result = nullptr;
  std::string fetched;
  switch (opnum) {
    case server_rpc::kOpenClient:
      value = Open(connection, id);
      break;
    case server_rpc::kCloseClient:
      if (Owned(connection, id, "close") != nullptr) {
        Release(id, nullptr);
        value = 1;
      }
      break;
    case server_rpc::kPutRequest: {
      Client* client = Owned(connection, id, "a request");
      value = client != nullptr ? Put(client, text) : traxcomm::codes::kNoConnection;
      break;
    }
    case server_rpc::kGetResponse: {
      Client* client = Owned(connection, id, "a response fetch");
      if (client != nullptr && !client->replies.empty()) {
        fetched = std::move(client->replies.front());
        client->replies.pop_front();
        result = &fetched;
        // One signal per reply: the client's wait takes one.
        if (!client->replies.empty()) platform::setEvent(client->response_event);
      }
      break;
    }
    case server_rpc::kGetAlert: {
      Client* client = Owned(connection, id, "an alert fetch");
      if (client == nullptr) break;
      if (!broadcaster_->Take(client->alert_id, &fetched, 1)) {
        // Fell too far behind: it starts again with the alerts from now on.
        LogLine("local RPC client %s: alerts dropped, it did not fetch them", id.c_str());
        broadcaster_->Remove(client->alert_id);
        broadcaster_->Add(client->alert_id);
        fetched.clear();
      }
      if (!fetched.empty()) result = &fetched;
      if (broadcaster_->queued(client->alert_id) > 0) platform::setEvent(client->alert_event);
      break;
    }
    case server_rpc::kAbandonRequest: {
      Client* client = Owned(connection, id, "an abandon");
      if (client != nullptr) {
        client->replies.clear();
        // Without this, Tick would still deliver the answer to a request the client has given up.
        client->delayed.clear();
        LogLine("local RPC client %s abandoned its request", id.c_str());
        value = 1;
      }
      break;
    }
    default:  // SrvProcedure6: nothing to give
      break;
  }
  answer.stub = server_rpc::returnsText(opnum) ? server_rpc::encodeTextResult(result)
                                               : server_rpc::encodeLongResult(value);
  return answer;
}

// Gives 1 when the client is open, 0 when it is refused. Opening an id that is already open keeps
// its queued replies, its handler and its alerts.
std::int32_t RpcService::Open(Connection* connection, const std::string& id) {
  if (!IdMatchesPeer(connection, id)) {
    LogLine("local RPC: client \"%s\" refused: the connection's process is %ld", Shown(id).c_str(),
            connection->peer_pid);
    return 0;
  }
  auto found = clients_.find(id);
  if (found != clients_.end()) {
    // The same process again (the id names it): the new connection takes
    // the client over.
    Client* client = found->second.get();
    if (client->owner != nullptr && client->owner != connection) {
      auto& ids = client->owner->ids;
      // The id leaves the old owner's list, or the end of that connection would release the client
      // under its new owner.
      ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
      client->owner = connection;
      connection->ids.push_back(id);
    }
    return 1;
  }
  if (static_cast<int>(clients_.size()) >= max_clients_) {
    LogLine("local RPC: %d clients already, refusing %s", max_clients_, id.c_str());
    return 0;
  }
  auto client = std::make_unique<Client>();
  client->id = id;
  client->owner = connection;
  client->response_event = platform::createNamedEvent((id + "_Response_List_Event").c_str());
  client->alert_event = platform::createNamedEvent((id + "_Alert_List_Event").c_str());
  if (client->response_event == nullptr || client->alert_event == nullptr) {
    LogLine("local RPC: the events of client %s cannot be opened", id.c_str());
    if (client->response_event != nullptr) platform::closeEvent(client->response_event);
    if (client->alert_event != nullptr) platform::closeEvent(client->alert_event);
    return 0;
  }
  // Absent for a client that keeps none (another run time's); then only
  // its connection tells when it has gone.
  client->status_mutex = platform::openNamedMutex((id + "_Status_Mutex").c_str());
  client->alert_id = next_alert_id_--;
  broadcaster_->Add(client->alert_id);
  // The pointer stays good when the client moves into clients_ below, since only the unique_ptr
  // moves. Release erases this entry before the client is destroyed.
  by_alert_id_[client->alert_id] = client.get();
  connection->ids.push_back(id);
  LogLine("local RPC client %s opened", id.c_str());
  clients_.emplace(id, std::move(client));
  return 1;
}

// Answers at once on the loop thread and queues the reply; the value returned says only whether
// the request was taken. With no_reply_ it is taken and dropped.
std::int32_t RpcService::Put(Client* client, const std::string& request) {
  if (no_reply_) return 0;
  // Delayed replies count as well, so a client that fetches nothing holds at most kMaxReplies in
  // all.
  if (client->replies.size() + client->delayed.size() >= kMaxReplies) {
    return traxcomm::codes::kRpcQueueFull;
  }
  // Made at the first request and kept as long as the client, across a change of connection too.
  // It copies *context_ as it is at that moment.
  if (client->handler == nullptr) client->handler = std::make_unique<RequestHandler>(*context_);
  std::string reply = hooks_.answer(client->handler.get(), request);
  if (hooks_.after_answer) hooks_.after_answer();
  if (delay_ms_ > 0) {
    client->delayed.emplace_back(-1, std::move(reply));  // due time set by the next Tick
    return 0;
  }
  client->replies.push_back(std::move(reply));
  platform::setEvent(client->response_event);
  return 0;
}

// Tries the status mutex without waiting. A live client holds it, so getting it, abandoned or
// free, means the client is gone. With no mutex nothing can be told, and the answer is false.
bool RpcService::Gone(Client* client) {
  if (client->status_mutex == nullptr) return false;
  switch (platform::lockMutex(client->status_mutex, 0)) {
    case platform::WaitResult::kAbandoned:
      return true;
    case platform::WaitResult::kSignalled:
      platform::unlockMutex(client->status_mutex);
      return true;
    default:
      return false;  // held: the process lives
  }
}

// Ends a client; an id not in the map is ignored. why goes only to the log, while gone also
// removes the names of the client's events and mutex.
void RpcService::Release(const std::string& id, const char* why, bool gone) {
  auto found = clients_.find(id);
  if (found == clients_.end()) return;
  Client* client = found->second.get();
  if (client->owner != nullptr) {
    auto& ids = client->owner->ids;
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
  }
  broadcaster_->Remove(client->alert_id);
  by_alert_id_.erase(client->alert_id);
  platform::closeEvent(client->response_event);
  platform::closeEvent(client->alert_event);
  if (client->status_mutex != nullptr) platform::closeMutex(client->status_mutex);
  if (gone) {
    for (const char* suffix : {"_Request_List_Event", "_Response_List_Event", "_Alert_List_Event"})
      platform::removeNamedEvent((id + suffix).c_str());
    platform::removeNamedMutex((id + "_Status_Mutex").c_str());
  }
  LogLine("local RPC client %s released%s%s", id.c_str(), why != nullptr ? ": " : "",
          why != nullptr ? why : "");
  // Last of all, since id may refer to this entry's own key, as it does when Stop calls, and is
  // used until here.
  clients_.erase(found);
}

void RpcService::OnAlertsReady(AlertBroadcaster::ClientId id) {
  auto found = by_alert_id_.find(id);
  if (found == by_alert_id_.end()) return;
  platform::setEvent(found->second->alert_event);
}

void RpcService::CheckLiveness() {
  // Collected first and released after the loop, because Release erases from clients_ and would
  // break the iteration. The ids are copied for the same reason.
  std::vector<std::pair<std::string, const char*>> gone;
  for (auto& entry : clients_) {
    Client* client = entry.second.get();
    if (client->status_mutex == nullptr) continue;
    switch (platform::lockMutex(client->status_mutex, 0)) {
      case platform::WaitResult::kAbandoned:
        gone.emplace_back(entry.first, "its process ended holding its status mutex");
        break;
      case platform::WaitResult::kSignalled:
        // Free: the client let its binding go without closing.
        platform::unlockMutex(client->status_mutex);
        gone.emplace_back(entry.first, "its status mutex is no longer held");
        break;
      default:
        break;  // held: the client lives
    }
  }
  for (const auto& g : gone) Release(g.first, g.second, true);
}

// Does the timed work and returns how many milliseconds the loop may wait before the next call:
// kLivenessCheckMs, or less when a delayed reply is due sooner.
int RpcService::Tick(std::int64_t now_ms) {
  if (system_calls_ != nullptr) system_calls_->Drain(this);
  int wait = kLivenessCheckMs;
  if (now_ms >= next_liveness_ms_) {
    next_liveness_ms_ = now_ms + kLivenessCheckMs;
    CheckLiveness();
  }
  for (auto& entry : clients_) {
    Client* client = entry.second.get();
    while (!client->delayed.empty()) {
      // -1 means no due time yet, and only the front reply gets one. With a delay of 200 and two
      // replies queued before a Tick at 1000, the first is due at 1201; if a Tick runs then, the
      // second becomes the front and is due at 1402.
      auto& front = client->delayed.front();
      // One millisecond more: the clock counts whole milliseconds.
      if (front.first < 0) front.first = now_ms + delay_ms_ + 1;
      if (front.first > now_ms) {
        wait = std::min<std::int64_t>(wait, front.first - now_ms);
        break;
      }
      client->replies.push_back(std::move(front.second));
      client->delayed.pop_front();
      platform::setEvent(client->response_event);
    }
  }
  // Close only marks an entry, so this loop may close connections as it goes.
  for (auto& entry : connections_) {
    Connection* connection = entry.second.get();
    if (connection->closed) continue;
    if (connection->partial_since_ms == 0) connection->partial_since_ms = now_ms;
    if (connection->partial_since_ms > 0 &&
        now_ms - connection->partial_since_ms > message_timeout_ms_)
      Close(connection, "a PDU did not come whole in time");
  }
  return std::max(wait, 0);
}

}  // namespace voltward
