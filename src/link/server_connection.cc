#include "link/server_connection.h"

#include <traxcomm/event_record.h>
#include <traxcomm/traxcomm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/install_location.h"
#include "core/observer_registry.h"
#include "core/text.h"
#include "core/thread.h"
#include "core/timer_service.h"
#include "link/pipe_link.h"
#include "link/rpc_link.h"
#include "link/server_directory.h"
#include "link/server_link.h"
#include "link/spx_link.h"
#include "link/tcp_link.h"
#include "platform/clock.h"
#include "platform/local_stream.h"
#include "platform/system_rpc.h"
#include "platform/thread.h"
#include "transport/address_list.h"
#include "transport/local_bindery.h"
#include "transport/net_address.h"
#include "transport/networking.h"
#include "transport/server_entry.h"
#include "traxcomm/codes.h"

namespace traxcomm {

namespace {

// How long the destructor waits for the timer loop to finish delivering a
// deferred report that is already due.
constexpr int kDeferredDrainMs = 5000;

// An entry the connection makes itself for a server it found through the
// name service.
void fillResolved(ServerEntry* entry, const char* name, const char* address, bool granted) {
  entry->setName(name);
  entry->setAddress(address);
  entry->setFourthText("Unknown");
  entry->setFifthText("Unknown");
  entry->setProtocol("TCP");
  entry->setAccess(granted ? "grant" : "deny");
}

// Routed calls in progress on this thread (any connection's) and connects in
// progress on it: a thread inside either cannot wait for a link to be free.
platform::ThreadCounter usesOnThisThread;
platform::ThreadCounter connectsOnThisThread;

// True when this thread may wait for a link's uses and threads to end: it is
// none of a link's own threads and is inside no use of a link.
bool mayWaitForLinks() { return LinkThread::current() == nullptr && usesOnThisThread.value() == 0; }

// The value of 7050: 1 on, 0 off, -1 not a value it knows.
int switchValue(const char* text) {
  for (const char* on : {"1", "yes", "on", "true"}) {
    if (equalIgnoringCase(text, on)) return 1;
  }
  for (const char* off : {"0", "no", "off", "false"}) {
    if (equalIgnoringCase(text, off)) return 0;
  }
  return -1;
}

}  // namespace

// "VWD Reconnect": deletes the links that a link's own thread detached, and
// makes the automatic attempts of reconnecting.
class ServerConnection::ReconnectThread final : public Thread {
 public:
  explicit ReconnectThread(ServerConnection* connection) : connection_(connection) {
    setName("VWD Reconnect");
  }
  int run() override {
    connection_->runThread();
    signalDone();
    return 0;
  }

 private:
  ServerConnection* connection_;  // not owned
};

// One routed call's hold on the current link: while it lives, the link is
// not deleted.
class ServerConnection::LinkUse {
 public:
  explicit LinkUse(ServerConnection* connection) : connection_(connection) {
    platform::MutexLock hold(&connection_->mutex_);
    link_ = connection_->link_.get();
    if (link_ != nullptr) {
      connection_->inUse_.push_back(link_);
      usesOnThisThread.increment();
    }
  }
  LinkUse(const LinkUse&) = delete;
  LinkUse& operator=(const LinkUse&) = delete;
  ~LinkUse() {
    if (link_ == nullptr) return;
    usesOnThisThread.decrement();
    platform::MutexLock hold(&connection_->mutex_);
    std::vector<ServerLink*>& uses = connection_->inUse_;
    for (auto it = uses.begin(); it != uses.end(); ++it) {
      if (*it == link_) {
        uses.erase(it);
        break;
      }
    }
    connection_->idle_.SignalAll();
  }

  ServerLink* get() const { return link_; }

 private:
  ServerConnection* connection_;  // not owned
  ServerLink* link_;              // not owned
};

ServerConnection::ServerConnection(AttributeObject* owner, ServerDirectory* directory,
                                   const LinkTimings& timings)
    : owner_(owner),
      directory_(directory),
      timings_(timings),
      reconnectDelayMs_(timings.firstReconnectDelayMs > 0 ? timings.firstReconnectDelayMs : 1),
      firstDelayMs_(reconnectDelayMs_),
      maxDelayMs_(timings.maxReconnectDelayMs > firstDelayMs_ ? timings.maxReconnectDelayMs
                                                              : firstDelayMs_) {}

ServerConnection::~ServerConnection() {
  int timer;
  std::unique_ptr<ThreadRunner> thread;
  {
    platform::MutexLock hold(&mutex_);
    closing_ = true;
    timer = pendingTimer_;
    reconnectDue_ = false;
    threadStop_ = true;
    thread = std::move(thread_);
  }
  threadWake_.SignalAll();
  idle_.SignalAll();
  // Waits for an automatic attempt in progress, then joins.
  thread.reset();
  if (timer != 0) {
    TimerService* timers = timerService();
    // The deferred report is due at once. When the timer loop has already
    // taken it up it cannot be called back, so wait until the loop is done
    // with it (the report, seeing closing_, does nothing); otherwise cancel.
    long long until = platform::monotonicMilliseconds() + kDeferredDrainMs;
    while (timers != nullptr && timers->findById(timer) != nullptr &&
           platform::monotonicMilliseconds() < until) {
      platform::sleepMilliseconds(10);
    }
    if (timers != nullptr) timers->cancelTimer(timer);
  }
  std::vector<LinkPtr<ServerLink>> retired;
  {
    platform::MutexLock hold(&mutex_);
    while (deliveringLoss_ != 0) idle_.Wait(&mutex_);
    pendingTimer_ = 0;
    retired.swap(retired_);
    for (const LinkPtr<ServerLink>& l : retired) {
      while (inUseHeld(l.get())) idle_.Wait(&mutex_);
    }
  }
  retired.clear();  // shuts each down, then deletes it
  DropLink();
  owner_ = nullptr;
}

ServerLink* ServerConnection::link() const {
  platform::MutexLock hold(&mutex_);
  return link_.get();
}

int ServerConnection::pendingTimer() const {
  platform::MutexLock hold(&mutex_);
  return pendingTimer_;
}

int ServerConnection::reconnectDelay() const {
  platform::MutexLock hold(&mutex_);
  return reconnectDelayMs_;
}

bool ServerConnection::inUseHeld(const ServerLink* link) const {
  for (ServerLink* l : inUse_) {
    if (l == link) return true;
  }
  return false;
}

// --- Events ------------------------------------------------------------------

int ServerConnection::Update(EventRecord* event) {
  if (event == nullptr) return 0;
  if (event->Code() == codes::kLinkState && decimalValue(event->Text()) == codes::kLinkStateLost) {
    onLinkLost(event);
    return 0;
  }
  return AttributeObject::Update(event);
}

void ServerConnection::onLinkLost(EventRecord* event) {
  platform::MutexLock hold(&mutex_);
  const CodedValue* timerExtra = event->Extra(codes::kTimerId);
  if (timerExtra != nullptr) {
    // The timer service delivering a report back. Only the one pending now
    // counts; any other (cancelled when its link was dropped) is stale.
    if (pendingTimer_ == 0 || decimalValue(timerExtra->text()) != pendingTimer_ ||
        event->serial != pendingEventId_) {
      return;
    }
    const bool current = pendingGeneration_ == generation_;
    pendingTimer_ = 0;
    pendingEventId_ = 0;
    if (closing_ || !current) return;
    ++deliveringLoss_;
    hold.Unlock();
    DropLink();
    AttributeObject::Update(event);
    hold.Lock();
    --deliveringLoss_;
    // A callback of the loss may have connected again by itself.
    if (autoReconnect_ && !closing_ && link_ == nullptr && !lastName_.empty()) {
      reconnectDue_ = true;
      reconnectDelayMs_ = firstDelayMs_;
      nextAttemptAt_ = platform::monotonicMilliseconds() + reconnectDelayMs_;
      ensureThreadHeld();
      threadWake_.SignalAll();
    }
    idle_.SignalAll();
    return;
  }
  // A loss reported by the link: deferred once, however often it repeats
  // before the timer delivers it. A connection without a link (or one whose
  // link is being dropped) has nothing left to drop.
  if (pendingTimer_ != 0 || closing_ || link_ == nullptr) return;
  TimerService* timers = timerService();
  if (timers == nullptr) {
    // Nothing can defer the drop, and the link cannot be deleted on its own
    // thread: report the loss and leave the link to the next connect.
    hold.Unlock();
    AttributeObject::Update(event);
    return;
  }
  // Held across the scheduling so that a delivery that fires at once finds
  // the timer recorded.
  int id = timers->scheduleNotify(0, event, this);
  if (id == 0) return;
  pendingTimer_ = id;
  pendingEventId_ = event->serial;
  pendingGeneration_ = generation_;
}

// --- Registration -----------------------------------------------------------

int ServerConnection::Register(int code, AttributeObject* observer) {
  AttributeObject::Register(code, observer);
  LinkUse use(this);
  if (use.get() != nullptr) use.get()->Register(code, this);
  return 0;
}

int ServerConnection::Unregister(int code, AttributeObject* observer) {
  // The connection watches the link state for itself (Connect registers it):
  // the last outside observer of 207 leaving must not take that away, or a
  // lost link would never be dropped.
  if (code == codes::kLinkState) return 0;
  // A link being deleted takes its leave of its owner; it registered nothing
  // here, and the connection's registration with the current link (maybe
  // another one by then) must stay.
  if (dynamic_cast<LinkCore*>(observer) != nullptr) return 0;
  LinkUse use(this);
  if (use.get() != nullptr) use.get()->Unregister(code, this);
  return 0;
}

// --- Routed operations ----------------------------------------------------

int ServerConnection::Get(int code, void* buffer) {
  if (code == codes::kServerList) return owner_ != nullptr ? owner_->Get(code, buffer) : 0;
  if (code == codes::kAutoReconnect) {
    if (buffer == nullptr) return codes::kMissingText;
    platform::MutexLock hold(&mutex_);
    copyBounded(static_cast<char*>(buffer), TRAXCOMM_MAX_VALUE, autoReconnect_ ? "1" : "0");
    return 0;
  }
  LinkUse use(this);
  return use.get() != nullptr ? use.get()->Get(code, buffer) : codes::kNoConnection;
}

int ServerConnection::Set(int code, const void* value) {
  if (code == codes::kAutoReconnect) {
    if (value == nullptr) return codes::kMissingText;
    int on = switchValue(static_cast<const char*>(value));
    if (on < 0) return codes::kBadSettingValue;
    platform::MutexLock hold(&mutex_);
    autoReconnect_ = on == 1;
    if (!autoReconnect_) reconnectDue_ = false;
    return 0;
  }
  LinkUse use(this);
  return use.get() != nullptr ? use.get()->Set(code, value) : codes::kNoConnection;
}

int ServerConnection::GetGroup(Transaction* transaction) {
  LinkUse use(this);
  return use.get() != nullptr ? use.get()->GetGroup(transaction) : codes::kNoConnection;
}

int ServerConnection::SetGroup(Transaction* transaction) {
  LinkUse use(this);
  return use.get() != nullptr ? use.get()->SetGroup(transaction) : codes::kNoConnection;
}

int ServerConnection::StartPolling() {
  LinkUse use(this);
  if (use.get() == nullptr) return codes::kNoConnection;
  use.get()->StartPolling();
  return 0;
}

// --- Links --------------------------------------------------------------------

int ServerConnection::DropLink() {
  const bool mayWait = mayWaitForLinks();
  LinkPtr<ServerLink> old;
  int timer = 0;
  {
    platform::MutexLock hold(&mutex_);
    // Detached first: the link's destructor calls back into Unregister, and
    // new calls must not reach a link on its way out.
    old = std::move(link_);
    if (old == nullptr) return 0;
    ++generation_;
    // A loss deferred for this link is settled by dropping it.
    if (pendingTimer_ != 0) {
      timer = pendingTimer_;
      pendingTimer_ = 0;
      pendingEventId_ = 0;
    }
    while (mayWait && inUseHeld(old.get())) idle_.Wait(&mutex_);
  }
  if (timer != 0) {
    if (TimerService* timers = timerService()) timers->cancelTimer(timer);
  }
  if (mayWait) {
    old.reset();  // Shutdown, then delete
    return 0;
  }
  // On one of the link's own threads (or inside a use of it) the link can
  // neither be waited for nor deleted. What it still delivers no longer
  // reaches this connection (called from inside a delivery, this does not
  // wait), and the connection's thread deletes it once it is free.
  if (ObserverRegistry* observers = old->registry()) {
    for (int code : observers->Codes()) observers->Unregister(code, this);
  }
  platform::MutexLock hold(&mutex_);
  retired_.push_back(std::move(old));
  ensureThreadHeld();
  threadWake_.SignalAll();
  return 0;
}

int ServerConnection::CreateLink(const ServerEntry* entry) {
  if (entry == nullptr) return codes::kNoLinkForProtocol;
  LinkPtr<ServerLink> made;
  if (entry->protocolIs("TCP") && availableProtocols(kTcpInstalled) != 0) {
    // A discovered server's address names its host and ports; any other
    // entry is reached by its name on the configured ports.
    TcpEndpoint endpoint;
    if (parseTcpEndpoint(entry->address(), &endpoint) && endpoint.requestPort != 0) {
      made.reset(new TcpLink(this, endpoint.host.c_str(), timings_, endpoint.requestPort,
                             endpoint.alertPort));
    } else {
      made.reset(new TcpLink(this, entry->name(), timings_));
    }
  }
  // A named-pipe server is reached by its entry's name.
  if (made == nullptr && entry->protocolIs("NMP"))
    made.reset(new PipeLink(this, entry->name(), timings_));
  if (made == nullptr && entry->protocolIs("SPX") && availableProtocols(kSpxInstalled) != 0) {
    // An SPX entry's address is the server's IPX address.
    made.reset(new SpxLink(this, entry->name(), entry->address(), timings_));
  }
  // "LOCAL" (its first three letters, in any case): the server on this
  // computer, over local RPC (the system's run time, or ours over local
  // stream sockets).
  if (made == nullptr && entry->protocolIs("LOC") &&
      (platform::systemRpcAvailable() || platform::localStreamsAvailable()))
    made.reset(new RpcLink(this, entry->name(), timings_));
  if (made == nullptr) return codes::kNoLinkForProtocol;
  // One link at a time: a caller that did not drop the old one (Connect
  // does) has it dropped here.
  DropLink();
  platform::MutexLock hold(&mutex_);
  link_ = std::move(made);
  return 0;
}

int ServerConnection::lookUp(const char* name, ServerEntry* entry) {
  const ServerEntry* found = directory_ != nullptr ? directory_->findServer(name) : nullptr;
  if (found == nullptr) return codes::kNotListed;
  if (!found->isGranted()) return codes::kNoConnection;
  entry->setName(found->name());
  entry->setAddress(found->address());
  entry->setFourthText(found->fourthText());
  entry->setFifthText(found->fifthText());
  entry->setSixthText(found->sixthText());
  entry->setProtocol(found->protocol());
  entry->setAccess(found->isGranted() ? "grant" : "deny");
  return 0;
}

int ServerConnection::Connect(char* name) {
  if (name == nullptr) return codes::kNoServerName;
  // A thread that cannot wait for links could be the one that the connect
  // in progress waits for (to end its link's thread, or its use).
  if (mayWaitForLinks() && connectsOnThisThread.value() == 0) {
    connectMutex_.Lock();
  } else if (!connectMutex_.TryLock()) {
    return codes::kConnectBusy;
  }
  connectsOnThisThread.increment();
  connecting_ = true;
  int r = connectHeld(name);
  connecting_ = false;
  connectsOnThisThread.decrement();
  connectMutex_.Unlock();
  return r;
}

int ServerConnection::connectHeld(char* name) {
  const std::string given(name);
  ServerEntry listed(name);
  ServerEntry resolved(name);
  ServerEntry* entry = &listed;
  int r = lookUp(name, &listed);
  if (r == codes::kNotListed && isDottedAddress(name)) {
    const std::string dotted(name);
    std::string host = hostNameOf(name);
    if (host.empty()) {
      r = codes::kNameUnresolved;
    } else {
      host = host.substr(0, host.find('.'));
      if (std::strlen(name) >= host.size()) std::strcpy(name, host.c_str());
      r = lookUp(name, &listed);
      if (r == codes::kNotListed) {
        // An address given by number needs no share test.
        fillResolved(&resolved, name, dotted.c_str(), true);
        entry = &resolved;
        r = 0;
      }
    }
  } else if (r == codes::kNotListed) {
    const std::string label(name, std::strcspn(name, "."));
    const std::string full = dottedAddressOf(name);
    const std::string first = dottedAddressOf(label.c_str());
    if (full.empty() || first.empty()) {
      r = codes::kNameUnresolved;
    } else if (full != first) {
      r = codes::kNameAmbiguous;
    } else {
      bool granted = hostGrantsAccess(name);
      fillResolved(&resolved, name, full.c_str(), granted);
      entry = &resolved;
      r = granted ? 0 : codes::kNoConnection;
    }
  }
  if (r != 0) return r;

  DropLink();
  r = CreateLink(entry);
  if (r != 0) return r;
  {
    LinkUse use(this);
    ServerLink* link = use.get();
    if (link == nullptr) return codes::kNoLinkForProtocol;  // dropped meanwhile
    r = link->Connect();
    if (r == 0) {
      link->Register(codes::kLinkState, this);
      if (ObserverRegistry* observers = registry()) observers->ReplayRegistrations(link, this);
    }
  }
  if (r != 0) {
    // A link that never reached its server (refused, no answer to the
    // link-state read, a reply that does not parse) is not kept: later
    // calls answer 46, as without a link.
    DropLink();
    return r;
  }
  platform::MutexLock hold(&mutex_);
  lastName_ = given;
  reconnectDue_ = false;
  reconnectDelayMs_ = firstDelayMs_;
  return 0;
}

// --- Reconnecting ---------------------------------------------------------------

void ServerConnection::ensureThreadHeld() {
  if (thread_ != nullptr || threadStop_) return;
  auto runner = std::make_unique<ThreadRunner>(new ReconnectThread(this));
  if (runner->start() != 0) {
    // Without it, detached links wait for the destructor and nothing
    // reconnects on its own.
    return;
  }
  thread_ = std::move(runner);
}

void ServerConnection::runThread() {
  platform::MutexLock hold(&mutex_);
  while (!threadStop_) {
    if (!retired_.empty()) {
      const ServerLink* old = retired_.back().get();
      while (!threadStop_ && inUseHeld(old)) idle_.Wait(&mutex_);
      if (threadStop_) break;  // the destructor deletes it
      // Found again: a link retired during the wait went to the back, and
      // that one may still be in use.
      auto at = std::find_if(retired_.begin(), retired_.end(),
                             [old](const LinkPtr<ServerLink>& l) { return l.get() == old; });
      LinkPtr<ServerLink> gone = std::move(*at);
      retired_.erase(at);
      hold.Unlock();
      // Shutdown waits for its threads, whose callbacks may still run.
      gone.reset();
      hold.Lock();
      continue;
    }
    if (!reconnectDue_) {
      threadWake_.Wait(&mutex_);
      continue;
    }
    long long left = nextAttemptAt_ - platform::monotonicMilliseconds();
    if (left > 0) {
      threadWake_.WaitFor(&mutex_, left);
      continue;
    }
    reconnectDue_ = false;
    const std::string name = lastName_;
    hold.Unlock();
    attemptReconnect(name);
    hold.Lock();
  }
}

void ServerConnection::attemptReconnect(const std::string& name) {
  std::vector<char> text(name.begin(), name.end());
  text.push_back('\0');
  int r = Connect(text.data());
  if (r != 0) {
    platform::MutexLock hold(&mutex_);
    // Still wanted: nothing connected meanwhile and nobody turned it off.
    if (autoReconnect_ && !threadStop_ && link_ == nullptr && !reconnectDue_) {
      reconnectDelayMs_ =
          reconnectDelayMs_ >= maxDelayMs_ / 2 ? maxDelayMs_ : reconnectDelayMs_ * 2;
      nextAttemptAt_ = platform::monotonicMilliseconds() + reconnectDelayMs_;
      reconnectDue_ = true;
    }
    return;
  }
  // What a program's own connect through 7037 gets: the link state, then
  // 7008 with the server name, then polling.
  bool established = false;
  {
    LinkUse use(this);
    established = use.get() != nullptr && use.get()->state() == LinkCore::kEstablished;
  }
  if (established) {
    EventRecord up(codes::kLinkState, codes::kLinkStateEstablished);
    AttributeObject::Update(&up);
  }
  EventRecord connected(codes::kConnected, text.data());
  AttributeObject::Update(&connected);
  StartPolling();
}

}  // namespace traxcomm
