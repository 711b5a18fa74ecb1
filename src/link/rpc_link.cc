#include "link/rpc_link.h"

#include <traxcomm/event_record.h>
#include <traxcomm/transaction.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/nt_sync.h"
#include "core/thread.h"
#include "link/link_threads.h"
#include "transport/rpc_binding.h"
#include "transport/rpc_endpoint.h"
#include "traxcomm/codes.h"

namespace traxcomm {

namespace {

const char* idOf() {
  RpcBinding* binding = RpcBinding::current();
  return binding != nullptr ? binding->clientId() : nullptr;
}

}  // namespace

RpcLink::RpcLink(AttributeObject* owner, const char* serverName, const LinkTimings& timings)
    : PolledLink(owner, serverName, timings) {}

RpcLink::~RpcLink() = default;

int RpcLink::CreateChannel(int kind) {
  if (kind != 1 && kind != 2) return codes::kNotSupported;
  const char* id = idOf();
  if (id == nullptr) return codes::kNoRpcBinding;
  if (kind == 1) {
    requestChannel_ = std::make_unique<RpcRequestEndpoint>(id);
  } else {
    alertChannel_ = std::make_unique<RpcAlertEndpoint>(id);
  }
  return 0;
}

int RpcLink::Connect() {
  // A caller that found the link while it connects waits for its exchange
  // until the events and channels are made: the request lock is held
  // throughout.
  MutexLock hold(requestLock_.get());
  const char* id = idOf();
  if (id == nullptr) return codes::kNoRpcBinding;
  const std::string clientId = id;
  requestEvent_ = std::make_unique<NtEvent>((clientId + "_Request_List_Event").c_str());
  if (requestEvent_->status != 0) return requestEvent_->status;
  responseEvent_ = std::make_unique<NtEvent>((clientId + "_Response_List_Event").c_str());
  if (responseEvent_->status != 0) return responseEvent_->status;
  alertEvent_ = std::make_unique<NtEvent>((clientId + "_Alert_List_Event").c_str());
  if (alertEvent_->status != 0) return alertEvent_->status;
  // Each starts unsignalled: a signal left by an earlier link, or by a
  // process that had this id before, answers nothing of this one.
  requestEvent_->reset();
  responseEvent_->reset();
  alertEvent_->reset();
  int r = CreateChannel(1);
  if (r == 0) r = CreateChannel(2);
  if (r != 0) return r;
  r = StartAlerts();
  if (r != 0) return r;
  char state[32] = {};
  // A failed read leaves the link in another state; the connect stands.
  r = GetBounded(codes::kLinkState, state, sizeof state);
  state_ = r == 0 && std::strcmp(state, "302") == 0 ? kEstablished : kOtherState;
  return 0;
}

int RpcLink::StartAlerts() {
  if (requestChannel_ == nullptr || alertChannel_ == nullptr) return codes::kNoRpcBinding;
  int r = requestChannel_->open();
  if (r != 0) return r;
  r = alertChannel_->open();
  if (r != 0) return r;
  if (alertThread_ != nullptr) return 0;
  alertThread_ = std::make_unique<ThreadRunner>(new LinkAlertThread("VWD RPC Alert", false, [this] {
    AlertTurn();  // waits for the alert event itself
    return 0;
  }));
  if (alertThread_->start() != 0) {
    alertThread_.reset();
    return codes::kThreadNotStarted;
  }
  return 0;
}

void RpcLink::CreatePollThread() {
  // Two poll threads never step at once.
  JoinRetiredPollThread();
  platform::MutexLock hold(&threadMutex_);
  if (pollThread_ != nullptr) return;
  auto runner = std::make_unique<ThreadRunner>(new LinkPollThread(this, "VWD RPC Poll", false));
  if (runner->start() != 0) return;
  pollThread_ = std::move(runner);
}

int RpcLink::Transact(MessageEnvelope* envelope) {
  auto* endpoint = dynamic_cast<RpcRequestEndpoint*>(requestChannel_.get());
  if (endpoint == nullptr || responseEvent_ == nullptr || requestEvent_ == nullptr) {
    envelope->SetLinkStatus(codes::kLinkDown);
    return codes::kSendFailed;
  }
  int r = endpoint->send(envelope->RequestText());
  if (r == 0) {
    requestEvent_->set();
    bool answered = false;
    for (int waits = 0; waits < timings_.rpcResponseWaits; ++waits) {
      if (responseEvent_->waitFor(timings_.rpcResponseWaitMs) == 0) {
        answered = true;
        break;
      }
      if (ExchangeStopped()) break;
    }
    char* reply = nullptr;
    if (answered && endpoint->fetch(&reply) == 0) {
      envelope->SetReplyText(reply);  // the envelope keeps its own copy
      std::free(reply);
    } else {
      // Unanswered: the server forgets the request, and a late signal of
      // it does not stand for the next one's.
      requestEvent_->reset();
      (void)endpoint->abandon();
      r = codes::kNothingReceived;
    }
  }
  envelope->SetLinkStatus(r != 0 ? codes::kLinkDown : 0);
  if (r != 0 && !ExchangeStopped() && endpoint->isClosed() == 0) {
    EventRecord lost(codes::kLinkState, codes::kLinkStateLost);
    AttributeObject::Update(&lost);
  }
  return r;
}

void RpcLink::AlertTurn() {
  if (alertEvent_ == nullptr || alertEvent_->waitFor(timings_.alertPauseMs) != 0) return;
  auto* endpoint = dynamic_cast<RpcAlertEndpoint*>(alertChannel_.get());
  char* text = nullptr;
  if (endpoint == nullptr || endpoint->fetch(&text) != 0) return;
  {
    MutexLock hold(requestLock_.get());
    (void)DeliverAlert(text);
  }
  std::free(text);
}

}  // namespace traxcomm
