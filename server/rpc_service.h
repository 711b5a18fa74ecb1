#ifndef TRAXCOMM_SERVER_RPC_SERVICE_H_
#define TRAXCOMM_SERVER_RPC_SERVICE_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/poller.h"
#include "platform/rpc_server.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "platform/system_rpc.h"
#include "server/alert_broadcaster.h"
#include "server/request_handler.h"

namespace voltward {

// ServerRpc on the local RPC endpoint (<rpc dir>/voltward), served by the
// server's event loop: the listener and every connection are watched by the
// loop's Poller, and each call is answered at once, so no call waits for a
// client and no client has a thread.
//
// A client id ("Voltwarden<pid>") is opened by SrvOpenClient on one
// connection and used only on that connection afterwards; the pid in the
// id must be the process id the kernel gives for the connection's peer, so
// that no local process can open, fetch from or close another's id. Each
// open client has a reply queue (at most kMaxReplies replies not fetched)
// and takes alerts from the broadcaster (whose bounded queue it shares with
// the TCP clients). The server signals the client's named events
// "<id>_Response_List_Event" when a reply is queued and
// "<id>_Alert_List_Event" when an alert is, and once more after a fetch
// that leaves more. A client is released by SrvCloseClient, by the end of
// its connection, and when its status mutex "<id>_Status_Mutex" is found
// abandoned (the client died) or no longer held.
//
// Where the platform has an RPC run time of its own (Windows' rpcrt4;
// platform/system_rpc.h), StartSystem serves ServerRpc through it instead:
// the run time's threads hand each call to the loop (SystemCalls) and wait
// for its answer, which the loop gives as it answers a call over a socket,
// on a connection of the calling process's own (the run time tells the
// caller's process id).
//
// Loop thread only, but for the constructor.
class RpcService final {
 public:
  // Replies held at most per client, not yet fetched.
  static constexpr std::size_t kMaxReplies = 8;
  // How often the clients' status mutexes are looked at.
  static constexpr int kLivenessCheckMs = 1000;

  struct Hooks {
    // The reply to one request, from the client's handler (made by the
    // service at the client's first request).
    std::function<std::string(RequestHandler* handler, const std::string& request)> answer;
    // Called after each answer (alerts of a control command go out first).
    std::function<void()> after_answer;
  };

  // `poller` and `broadcaster` belong to the server and outlive this.
  RpcService(traxcomm::platform::Poller* poller, AlertBroadcaster* broadcaster,
             const HandlerContext* context, Hooks hooks, int max_clients, int delay_ms,
             bool no_reply, int message_timeout_ms);
  RpcService(const RpcService&) = delete;
  RpcService& operator=(const RpcService&) = delete;
  ~RpcService();

  // Listens at `path` and joins the loop: 0 or the socket layer's code.
  int Start(const std::string& path);
  // Serves at the system run time's local endpoint `endpoint` instead: 0,
  // or the platform's code. path() is then "ncalrpc:[ENDPOINT]".
  int StartSystem(const char* endpoint);
  // Ends every connection and client, closes and removes the endpoint.
  void Stop();

  bool Owns(void* tag) const;
  void OnEvent(void* tag, unsigned events);
  // The broadcaster named this alert client ready (its queue filled from
  // empty, or it was dropped).
  void OnAlertsReady(AlertBroadcaster::ClientId id);
  // Frees the connections ended while the loop's last batch of events was
  // handled (events of the batch may still have named them).
  void EndBatch();
  // Due delayed replies, liveness checks and stalled PDUs; returns how long
  // the loop may wait at most (ms).
  int Tick(std::int64_t now_ms);

  const std::string& path() const { return path_; }
  int clients() const { return static_cast<int>(clients_.size()); }

 private:
  struct Connection;
  struct Client {
    std::string id;
    Connection* owner = nullptr;  // not owned
    AlertBroadcaster::ClientId alert_id = 0;
    std::deque<std::string> replies;
    // Delayed replies (--delay-ms): due time and text, in order.
    std::deque<std::pair<std::int64_t, std::string>> delayed;
    std::unique_ptr<RequestHandler> handler;
    traxcomm::platform::EventHandle* response_event = nullptr;  // owned
    traxcomm::platform::EventHandle* alert_event = nullptr;     // owned
    traxcomm::platform::MutexHandle* status_mutex = nullptr;    // owned; null when none
  };
  struct Connection {
    traxcomm::platform::SocketId socket;
    std::unique_ptr<traxcomm::platform::RpcServerSession> session;
    std::string output;
    std::size_t sent = 0;
    long peer_pid = -1;
    bool closed = false;
    std::int64_t partial_since_ms = -1;  // input held without a whole PDU
    std::vector<std::string> ids;        // the clients it opened
  };
  class Dispatch;
  class SystemCalls;

  void Accept();
  void Serve(Connection* connection);
  bool Flush(Connection* connection);
  void Watch(Connection* connection);
  void Close(Connection* connection, const char* why);
  traxcomm::platform::RpcAnswer Call(Connection* connection, std::uint16_t opnum,
                                     const std::string& stub);
  // The client `id` when `connection` may use it, else null (logged).
  Client* Owned(Connection* connection, const std::string& id, const char* what);
  bool IdMatchesPeer(const Connection* connection, const std::string& id) const;
  // A call of the system's run time, answered on the loop thread.
  traxcomm::platform::SystemRpcResult CallFromSystem(const traxcomm::platform::SystemRpcCall& call);
  std::int32_t Open(Connection* connection, const std::string& id);
  std::int32_t Put(Client* client, const std::string& request);
  // `gone`: the client's process is known to have ended (or let its
  // binding go), so the names of its events and mutex, which it left behind,
  // are removed too.
  void Release(const std::string& id, const char* why, bool gone = false);
  // Whether the client's status mutex says its process is gone.
  bool Gone(Client* client);
  void CheckLiveness();

  traxcomm::platform::Poller* poller_;
  AlertBroadcaster* broadcaster_;
  const HandlerContext* context_;
  Hooks hooks_;
  const int max_clients_;
  const int delay_ms_;
  const bool no_reply_;
  const int message_timeout_ms_;
  std::string path_;
  traxcomm::platform::SocketId listener_;
  std::unordered_map<void*, std::unique_ptr<Connection>> connections_;
  bool any_ended_ = false;
  std::unordered_map<std::string, std::unique_ptr<Client>> clients_;
  std::unordered_map<AlertBroadcaster::ClientId, Client*> by_alert_id_;
  AlertBroadcaster::ClientId next_alert_id_ = -1;
  std::int64_t next_liveness_ms_ = 0;
  std::vector<std::uint8_t> chunk_;
  // Served through the system's run time: its calls, and one connection
  // per calling process (none of them has a socket).
  std::unique_ptr<SystemCalls> system_calls_;
  std::unordered_map<long, std::unique_ptr<Connection>> system_callers_;
};

}  // namespace voltward

#endif  // TRAXCOMM_SERVER_RPC_SERVICE_H_
