#ifndef TRAXCOMM_LINK_RPC_LINK_H_
#define TRAXCOMM_LINK_RPC_LINK_H_

#include <memory>

#include "link/polled_link.h"

namespace traxcomm {

class NtEvent;

// The link to a monitoring server on this computer over local RPC
// ("ncalrpc:[voltward]"): requests and replies are ServerRpc calls through
// the process's RpcBinding, and readiness comes through three named
// auto-reset events named after the client id: the link sets
// "<id>_Request_List_Event" after handing over a request, and the server
// sets "<id>_Response_List_Event" when the reply is ready and
// "<id>_Alert_List_Event" when an alert is queued.
//
// Threads: "VWD RPC Poll" (the polling steps, as PolledLink's) and
// "VWD RPC Alert" (waits for the alert event, fetches and delivers).
class RpcLink final : public PolledLink {
 public:
  RpcLink(AttributeObject* owner, const char* serverName,
          const LinkTimings& timings = LinkTimings());
  ~RpcLink() override;

  // Makes the events and both endpoints, opens them and starts the alert
  // thread, then reads 207: state 0 for "302", else 4, and 0 either way.
  // 57 an event could not be made; 140 no binding; 87 the server refused
  // the client or does not answer; 73 no thread.
  [[nodiscard]] int Connect() override;
  // 1 the request endpoint, 2 the alert endpoint; 8 any other kind; 140
  // without a binding.
  [[nodiscard]] int CreateChannel(int kind) override;
  [[nodiscard]] int StartAlerts() override;
  void CreatePollThread() override;
  // Hands the request over, sets the request event, and waits for the
  // response event (LinkTimings::rpcResponseWaits waits of
  // rpcResponseWaitMs, ended early when the link is stopping) before it
  // fetches the reply. An unanswered request is abandoned (11). A failure
  // of an open request endpoint on a link that is not stopping delivers
  // (207, 381).
  [[nodiscard]] int Transact(MessageEnvelope* envelope) override TRAXCOMM_REQUIRES(requestLock_);

  // One turn of the alert thread: waits up to the alert pause for the alert
  // event, then fetches one alert and delivers it.
  void AlertTurn();

 private:
  std::unique_ptr<NtEvent> requestEvent_;
  std::unique_ptr<NtEvent> responseEvent_;
  std::unique_ptr<NtEvent> alertEvent_;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_LINK_RPC_LINK_H_
