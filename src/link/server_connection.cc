#include "link/server_connection.h"

#include <traxcomm/event_record.h>
#include <traxcomm/traxcomm.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/install_location.h"
#include "core/observer_registry.h"
#include "core/text.h"
#include "core/thread.h"
#include "core/timer_service.h"
#include "link/server_directory.h"
#include "link/server_link.h"
#include "link/tcp_link.h"
#include "platform/clock.h"
#include "transport/address_list.h"
#include "transport/local_bindery.h"
#include "transport/net_address.h"
#include "transport/networking.h"
#include "transport/server_entry.h"

namespace traxcomm {

namespace {

constexpr int kLinkStateCode = 207;
constexpr int kStateLost = 381;
constexpr int kServerListCode = 7009;
constexpr int kTimerIdExtra = 7035;
constexpr int kConnectedEvent = 7008;
constexpr int kStateEstablished = 302;

constexpr int kNoLinkForProtocol = 32;
constexpr int kNoConnection = 46;
constexpr int kNotListed = 49;
constexpr int kNoName = 144;
constexpr int kUnresolved = 145;
constexpr int kAmbiguous = 146;
constexpr int kMissingText = 4;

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
thread_local int usesOnThisThread = 0;
thread_local int connectsOnThisThread = 0;

// True when this thread may wait for a link's uses and threads to end: it is
// none of a link's own threads and is inside no use of a link.
bool mayWaitForLinks() { return LinkThread::current() == nullptr && usesOnThisThread == 0; }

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
    std::lock_guard<std::mutex> hold(connection_->mutex_);
    link_ = connection_->link_;
    if (link_ != nullptr) {
      connection_->inUse_.push_back(link_);
      ++usesOnThisThread;
    }
  }
  LinkUse(const LinkUse&) = delete;
  LinkUse& operator=(const LinkUse&) = delete;
  ~LinkUse() {
    if (link_ == nullptr) return;
    --usesOnThisThread;
    std::lock_guard<std::mutex> hold(connection_->mutex_);
    std::vector<ServerLink*>& uses = connection_->inUse_;
    for (auto it = uses.begin(); it != uses.end(); ++it) {
      if (*it == link_) {
        uses.erase(it);
        break;
      }
    }
    connection_->idle_.notify_all();
  }

  ServerLink* get() const { return link_; }

 private:
  ServerConnection* connection_;  // not owned
  ServerLink* link_;              // not owned
};

ServerConnection::ServerConnection(AttributeObject* owner, ServerDirectory* directory)
    : owner_(owner), directory_(directory) {}

ServerConnection::~ServerConnection() {
  int timer;
  ThreadRunner* thread;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    closing_ = true;
    timer = pendingTimer_;
    reconnectDue_ = false;
    threadStop_ = true;
    thread = thread_;
    thread_ = nullptr;
  }
  threadWake_.notify_all();
  idle_.notify_all();
  // Waits for an automatic attempt in progress, then joins.
  delete thread;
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
  std::vector<ServerLink*> retired;
  {
    std::unique_lock<std::mutex> hold(mutex_);
    idle_.wait(hold, [this] { return deliveringLoss_ == 0; });
    pendingTimer_ = 0;
    retired.swap(retired_);
    idle_.wait(hold, [&] {
      for (ServerLink* l : retired) {
        if (inUseHeld(l)) return false;
      }
      return true;
    });
  }
  for (ServerLink* l : retired) {
    l->Shutdown();
    delete l;
  }
  DropLink();
  owner_ = nullptr;
}

ServerLink* ServerConnection::link() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return link_;
}

int ServerConnection::pendingTimer() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return pendingTimer_;
}

void ServerConnection::setReconnectDelays(int firstMs, int maxMs) {
  std::lock_guard<std::mutex> hold(mutex_);
  firstDelayMs_ = firstMs > 0 ? firstMs : 1;
  maxDelayMs_ = maxMs > firstDelayMs_ ? maxMs : firstDelayMs_;
  reconnectDelayMs_ = firstDelayMs_;
}

int ServerConnection::reconnectDelay() const {
  std::lock_guard<std::mutex> hold(mutex_);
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
  if (event->Code() == kLinkStateCode && decimalValue(event->Text()) == kStateLost) {
    onLinkLost(event);
    return 0;
  }
  return AttributeObject::Update(event);
}

void ServerConnection::onLinkLost(EventRecord* event) {
  std::unique_lock<std::mutex> hold(mutex_);
  const CodedValue* timerExtra = event->Extra(kTimerIdExtra);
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
    hold.unlock();
    DropLink();
    AttributeObject::Update(event);
    hold.lock();
    --deliveringLoss_;
    // A callback of the loss may have connected again by itself.
    if (autoReconnect_ && !closing_ && link_ == nullptr && !lastName_.empty()) {
      reconnectDue_ = true;
      reconnectDelayMs_ = firstDelayMs_;
      nextAttemptAt_ = platform::monotonicMilliseconds() + reconnectDelayMs_;
      ensureThreadHeld();
      threadWake_.notify_all();
    }
    idle_.notify_all();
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
    hold.unlock();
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
  if (code == kLinkStateCode) return 0;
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
  if (code == kServerListCode) return owner_ != nullptr ? owner_->Get(code, buffer) : 0;
  if (code == kAutoReconnectCode) {
    if (buffer == nullptr) return kMissingText;
    std::lock_guard<std::mutex> hold(mutex_);
    copyBounded(static_cast<char*>(buffer), TRAXCOMM_MAX_VALUE, autoReconnect_ ? "1" : "0");
    return 0;
  }
  LinkUse use(this);
  return use.get() != nullptr ? use.get()->Get(code, buffer) : kNoConnection;
}

int ServerConnection::Set(int code, const void* value) {
  if (code == kAutoReconnectCode) {
    if (value == nullptr) return kMissingText;
    int on = switchValue(static_cast<const char*>(value));
    if (on < 0) return kBadSettingValue;
    std::lock_guard<std::mutex> hold(mutex_);
    autoReconnect_ = on == 1;
    if (!autoReconnect_) reconnectDue_ = false;
    return 0;
  }
  LinkUse use(this);
  return use.get() != nullptr ? use.get()->Set(code, value) : kNoConnection;
}

int ServerConnection::GetGroup(Transaction* transaction) {
  LinkUse use(this);
  return use.get() != nullptr ? use.get()->GetGroup(transaction) : kNoConnection;
}

int ServerConnection::SetGroup(Transaction* transaction) {
  LinkUse use(this);
  return use.get() != nullptr ? use.get()->SetGroup(transaction) : kNoConnection;
}

int ServerConnection::StartPolling() {
  LinkUse use(this);
  if (use.get() == nullptr) return kNoConnection;
  use.get()->StartPolling();
  return 0;
}

// --- Links --------------------------------------------------------------------

int ServerConnection::DropLink() {
  const bool mayWait = mayWaitForLinks();
  ServerLink* old;
  int timer = 0;
  {
    std::unique_lock<std::mutex> hold(mutex_);
    old = link_;
    if (old == nullptr) return 0;
    // Detached first: the link's destructor calls back into Unregister, and
    // new calls must not reach a link on its way out.
    link_ = nullptr;
    ++generation_;
    // A loss deferred for this link is settled by dropping it.
    if (pendingTimer_ != 0) {
      timer = pendingTimer_;
      pendingTimer_ = 0;
      pendingEventId_ = 0;
    }
    if (mayWait) idle_.wait(hold, [&] { return !inUseHeld(old); });
  }
  if (timer != 0) {
    if (TimerService* timers = timerService()) timers->cancelTimer(timer);
  }
  if (mayWait) {
    old->Shutdown();
    delete old;
    return 0;
  }
  // On one of the link's own threads (or inside a use of it) the link can
  // neither be waited for nor deleted. What it still delivers no longer
  // reaches this connection (called from inside a delivery, this does not
  // wait), and the connection's thread deletes it once it is free.
  if (ObserverRegistry* observers = old->registry()) {
    for (int code : observers->Codes()) observers->Unregister(code, this);
  }
  std::lock_guard<std::mutex> hold(mutex_);
  retired_.push_back(old);
  ensureThreadHeld();
  threadWake_.notify_all();
  return 0;
}

int ServerConnection::CreateLink(const ServerEntry* entry) {
  if (entry == nullptr) return kNoLinkForProtocol;
  ServerLink* made = nullptr;
  if (entry->protocolIs("TCP") && (availableProtocols() & kTcpInstalled) != 0) {
    // A discovered server's address names its host and ports; any other
    // entry is reached by its name on the configured ports.
    TcpEndpoint endpoint;
    if (parseTcpEndpoint(entry->address(), &endpoint) && endpoint.requestPort != 0) {
      made = new TcpLink(this, endpoint.host.c_str(), endpoint.requestPort, endpoint.alertPort);
    } else {
      made = new TcpLink(this, entry->name());
    }
  }
  // Named-pipe ("NMP"), SPX and local RPC ("LOCAL") links are not part of
  // this build: such an entry has no link, as a protocol that is not
  // installed.
  if (made == nullptr) return kNoLinkForProtocol;
  // One link at a time: a caller that did not drop the old one (Connect
  // does) has it dropped here.
  DropLink();
  std::lock_guard<std::mutex> hold(mutex_);
  link_ = made;
  return 0;
}

int ServerConnection::lookUp(const char* name, ServerEntry* entry) {
  const ServerEntry* found = directory_ != nullptr ? directory_->findServer(name) : nullptr;
  if (found == nullptr) return kNotListed;
  if (!found->isGranted()) return kNoConnection;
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
  if (name == nullptr) return kNoName;
  // A thread that cannot wait for links could be the one that the connect
  // in progress waits for (to end its link's thread, or its use).
  std::unique_lock<std::mutex> serial(connectMutex_, std::defer_lock);
  if (mayWaitForLinks() && connectsOnThisThread == 0) {
    serial.lock();
  } else if (!serial.try_lock()) {
    return kConnectBusy;
  }
  ++connectsOnThisThread;
  connecting_ = true;
  int r = connectHeld(name);
  connecting_ = false;
  --connectsOnThisThread;
  return r;
}

int ServerConnection::connectHeld(char* name) {
  const std::string given(name);
  ServerEntry listed(name);
  ServerEntry resolved(name);
  ServerEntry* entry = &listed;
  int r = lookUp(name, &listed);
  if (r == kNotListed && isDottedAddress(name)) {
    const std::string dotted(name);
    char* host = hostNameOf(name);  // owned here
    if (host == nullptr) {
      r = kUnresolved;
    } else {
      if (char* dot = std::strchr(host, '.')) *dot = '\0';
      if (std::strlen(name) >= std::strlen(host)) std::strcpy(name, host);
      delete[] host;
      r = lookUp(name, &listed);
      if (r == kNotListed) {
        // An address given by number needs no share test.
        fillResolved(&resolved, name, dotted.c_str(), true);
        entry = &resolved;
        r = 0;
      }
    }
  } else if (r == kNotListed) {
    const std::string label(name, std::strcspn(name, "."));
    char* full = dottedAddressOf(name);            // owned here
    char* first = dottedAddressOf(label.c_str());  // owned here
    if (full == nullptr || first == nullptr) {
      r = kUnresolved;
    } else if (std::strcmp(full, first) != 0) {
      r = kAmbiguous;
    } else {
      bool granted = hostGrantsAccess(name);
      fillResolved(&resolved, name, full, granted);
      entry = &resolved;
      r = granted ? 0 : kNoConnection;
    }
    delete[] full;
    delete[] first;
  }
  if (r != 0) return r;

  DropLink();
  r = CreateLink(entry);
  if (r != 0) return r;
  {
    LinkUse use(this);
    ServerLink* link = use.get();
    if (link == nullptr) return kNoLinkForProtocol;  // dropped meanwhile
    r = link->Connect();
    if (r == 0) {
      link->Register(kLinkStateCode, this);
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
  std::lock_guard<std::mutex> hold(mutex_);
  lastName_ = given;
  reconnectDue_ = false;
  reconnectDelayMs_ = firstDelayMs_;
  return 0;
}

// --- Reconnecting ---------------------------------------------------------------

void ServerConnection::ensureThreadHeld() {
  if (thread_ != nullptr || threadStop_) return;
  auto* runner = new ThreadRunner(new ReconnectThread(this));
  if (runner->start() != 0) {
    // Without it, detached links wait for the destructor and nothing
    // reconnects on its own.
    delete runner;
    return;
  }
  thread_ = runner;
}

void ServerConnection::runThread() {
  std::unique_lock<std::mutex> hold(mutex_);
  while (!threadStop_) {
    if (!retired_.empty()) {
      ServerLink* old = retired_.back();
      idle_.wait(hold, [&] { return threadStop_ || !inUseHeld(old); });
      if (threadStop_) break;  // the destructor deletes it
      retired_.pop_back();
      hold.unlock();
      old->Shutdown();  // waits for its threads, whose callbacks may still run
      delete old;
      hold.lock();
      continue;
    }
    if (!reconnectDue_) {
      threadWake_.wait(hold);
      continue;
    }
    long long left = nextAttemptAt_ - platform::monotonicMilliseconds();
    if (left > 0) {
      threadWake_.wait_for(hold, std::chrono::milliseconds(left));
      continue;
    }
    reconnectDue_ = false;
    const std::string name = lastName_;
    hold.unlock();
    attemptReconnect(name);
    hold.lock();
  }
}

void ServerConnection::attemptReconnect(const std::string& name) {
  std::vector<char> text(name.begin(), name.end());
  text.push_back('\0');
  int r = Connect(text.data());
  if (r != 0) {
    std::lock_guard<std::mutex> hold(mutex_);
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
    EventRecord up(kLinkStateCode, kStateEstablished);
    AttributeObject::Update(&up);
  }
  EventRecord connected(kConnectedEvent, text.data());
  AttributeObject::Update(&connected);
  StartPolling();
}

}  // namespace traxcomm
