// The server connection: resolving a name against the server list and the
// name service, creating and connecting the link, routing calls and events,
// and the deferred handling of a lost link.

#include "link/server_connection.h"

#include <gtest/gtest.h>
#include <traxcomm/event_record.h>
#include <traxcomm/transaction.h>
#include <traxcomm/traxcomm.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/timer_service.h"
#include "link/pipe_link.h"
#include "link/rpc_link.h"
#include "link/server_directory.h"
#include "link/server_link.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/local_stream.h"
#include "platform/process.h"
#include "platform/system_rpc.h"
#include "platform/testing.h"
#include "support/link_environment.h"
#include "support/temp_dir.h"
#include "support/trax_peer.h"
#include "transport/address_list.h"
#include "transport/networking.h"
#include "transport/server_entry.h"

namespace traxcomm {
namespace {

using traxtest::LinkEnvironment;
using traxtest::RecordingObserver;
using traxtest::TraxPeer;

// Stands in for the client connection and its server list: answers
// Get(7009) with its list and looks names up in it.
class FakeOwner final : public AttributeObject, public ServerDirectory {
 public:
  ~FakeOwner() override {
    if (list_ != nullptr) {
      list_->clearAndDestroy();
      delete list_;
    }
  }
  int Get(int code, void* buffer) override {
    if (code == 7009) *static_cast<void**>(buffer) = list_;
    return 0;
  }
  const ServerEntry* findServer(const char* name) override {
    return list_ != nullptr ? list_->findByName(name) : nullptr;
  }
  void add(const char* name, const char* protocol, const char* access) {
    if (list_ == nullptr) list_ = new AddressList();
    auto* entry = new ServerEntry(name);
    entry->setProtocol(protocol);
    entry->setAccess(access);
    list_->append(entry);  // owned by this object
  }

 private:
  AddressList* list_ = nullptr;  // owned, with its entries
};

// A timer service whose timers fire only when the test says so.
class ManualTimers final : public TimerService {
 public:
  ManualTimers() : TimerService(nullptr) {}
  int sleep(int milliseconds) override {
    platform::sleepMilliseconds(milliseconds);
    return 0;
  }
  // Fires every timer that is due by now.
  int fireDue() {
    int fired = 0;
    while (fireNextDue(platform::calendarSeconds() + 1)) ++fired;
    return fired;
  }
};

// Waits until `seen` has `n` events of `code` with the value `text` (the
// link reports other states of 207 too, such as its alert channel's).
bool waitForValue(const RecordingObserver& seen, int code, const std::string& text, int n,
                  int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (seen.count(code, text) < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    platform::sleepMilliseconds(5);
  }
  return true;
}

class ServerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.ok());
    startNetworking();
    peer_.setValue(207, "302");
    peer_.setValue(6, "50.0");
  }
  void TearDown() override {
    connection_.reset();
    stopNetworking();
  }

  int connect(const char* name) {
    std::vector<char> text(name, name + std::strlen(name) + 1);
    return connection_->Connect(text.data());
  }
  std::string get(int code) {
    char value[TRAXCOMM_MAX_VALUE] = {};
    int r = connection_->Get(code, value);
    return r == 0 ? std::string(value) : "error " + std::to_string(r);
  }
  // Connects to a listed, granted "localhost" with seen_ watching 207.
  void connectWatchingLinkState() {
    owner_.add("localhost", "TCP", "grant");
    connection_->Register(207, &seen_);
    ASSERT_EQ(connect("localhost"), 0);
  }

  void closeOnNextRequest() {
    peer_.setResponder(
        [](const traxtest::Request&) { return traxtest::Script{traxtest::closeConnection()}; });
  }

  TraxPeer peer_;
  LinkEnvironment environment_{peer_};
  FakeOwner owner_;
  // Declared before the connection: observers outlive it.
  RecordingObserver seen_;
  // Links that poll every 100 ms and wait 2,000 ms for a reply; reconnecting
  // after 20 ms, doubling up to 80 ms.
  std::unique_ptr<ServerConnection> connection_ =
      std::make_unique<ServerConnection>(&owner_, &owner_, traxtest::testTimings());
};

TEST_F(ServerConnectionTest, AListedGrantedServerIsReachedOverItsProtocol) {
  owner_.add("localhost", "TCP", "grant");
  EXPECT_EQ(connect("LOCALHOST"), 0);
  ASSERT_NE(connection_->link(), nullptr);
  EXPECT_STREQ(connection_->link()->serverName(), "localhost");
  EXPECT_EQ(get(6), "50.0");
  EXPECT_EQ(connection_->Set(20, "3"), 0);
  EXPECT_EQ(peer_.value(20), "3");
  Transaction t(kReadMessage);
  ASSERT_EQ(t.AddGroup(new TransactionGroup(kReadMessage, 6, nullptr)), 0);
  EXPECT_EQ(connection_->GetGroup(&t), 0);
  EXPECT_STREQ(t.FindGroup(6)->Text(), "50.0");

  // 7009 is the owner's.
  void* list = nullptr;
  EXPECT_EQ(connection_->Get(7009, &list), 0);
  EXPECT_NE(list, nullptr);
}

// The connection's timings reach every link it makes; without any it has
// the product's.
TEST_F(ServerConnectionTest, TheLinksItMakesHaveItsTimings) {
  owner_.add("localhost", "TCP", "grant");
  ASSERT_EQ(connect("localhost"), 0);
  EXPECT_EQ(connection_->link()->timings().pollIntervalMs, traxtest::testTimings().pollIntervalMs);
  EXPECT_EQ(connection_->reconnectDelay(), traxtest::testTimings().firstReconnectDelayMs);

  ServerConnection product(&owner_, &owner_);
  EXPECT_EQ(product.timings().pollIntervalMs, LinkTimings().pollIntervalMs);
  EXPECT_EQ(product.reconnectDelay(), 1000);
}

TEST_F(ServerConnectionTest, DeniedOrUnresolvableNamesKeepTheCurrentLink) {
  owner_.add("localhost", "TCP", "grant");
  owner_.add("closed", "TCP", "deny");
  ASSERT_EQ(connect("localhost"), 0);
  ServerLink* link = connection_->link();
  EXPECT_EQ(connect("closed"), 46);
  // Only a null pointer is "no name" (144); an empty text is a name that
  // nothing resolves (145), as VwdSet(7037, "") reports.
  EXPECT_EQ(connection_->Connect(nullptr), 144);
  EXPECT_EQ(connect(""), 145);
  EXPECT_EQ(connection_->link(), link);
  EXPECT_EQ(get(6), "50.0");
}

TEST_F(ServerConnectionTest, ProtocolsWithoutALinkGive32) {
  for (const char* protocol : {"rpc", "udp", "lo"}) {
    SCOPED_TRACE(protocol);
    FakeOwner owner;
    owner.add("ups", protocol, "grant");
    ServerConnection connection(&owner, &owner);
    char name[] = "ups";
    EXPECT_EQ(connection.Connect(name), 32);
    EXPECT_EQ(connection.link(), nullptr);
    ServerEntry entry("localhost");
    entry.setProtocol(protocol);
    EXPECT_EQ(connection.CreateLink(&entry), 32);
  }
}

TEST_F(ServerConnectionTest, AnNmpEntryGivesAPipeLinkEvenWithTcpInstalled) {
  testsupport::TempDir pipes;
  setenv("VOLTWARD_PIPE_DIR", pipes.path().c_str(), 1);
  FakeOwner owner;
  owner.add("ups", "nmp", "grant");
  ServerConnection connection(&owner, &owner);
  ServerEntry entry("ups");
  entry.setProtocol("NMP");
  ASSERT_EQ(connection.CreateLink(&entry), 0);
  EXPECT_NE(dynamic_cast<PipeLink*>(connection.link()), nullptr);
  // No server serves the pipe: the open fails (7) and no link is kept.
  char name[] = "ups";
  EXPECT_EQ(connection.Connect(name), 7);
  EXPECT_EQ(connection.link(), nullptr);
  unsetenv("VOLTWARD_PIPE_DIR");
}

TEST_F(ServerConnectionTest, LocalInAnyCaseMakesAnRpcLinkThatNeedsTheBinding) {
  for (const char* protocol : {"LOCAL", "loc", "lOcAl", "Locale"}) {
    SCOPED_TRACE(protocol);
    FakeOwner owner;
    owner.add("ups", protocol, "grant");
    ServerConnection connection(&owner, &owner);
    ServerEntry entry("ups");
    entry.setProtocol(protocol);
    if (!platform::localStreamsAvailable() && !platform::systemRpcAvailable()) {
      // A system without local stream sockets or an RPC run time of its own
      // has no local RPC link.
      EXPECT_EQ(connection.CreateLink(&entry), 32);
      continue;
    }
    ASSERT_EQ(connection.CreateLink(&entry), 0);
    EXPECT_NE(dynamic_cast<RpcLink*>(connection.link()), nullptr);
    // No session made the process's RPC binding: the link cannot connect.
    char name[] = "ups";
    EXPECT_EQ(connection.Connect(name), 140);
  }
}

TEST_F(ServerConnectionTest, AnUnlistedDottedAddressConnectsOverTcp) {
  char name[] = "127.0.0.1";
  ASSERT_EQ(connection_->Connect(name), 0);
  // The text may have become the address's (not longer) short host name.
  EXPECT_EQ(std::strchr(name, '.') == nullptr, std::strcmp(name, "127.0.0.1") != 0);
  EXPECT_EQ(get(6), "50.0");
}

bool withNetwork() { return true; }

// This computer has no share of its own: a name of it ("localhost", its own
// name, one resolving to a loopback address) is granted by the installation's
// own VOLTWARD.INI, whatever the share root holds.
TEST_F(ServerConnectionTest, AnUnlistedNameOfThisComputerNeedsTheInstallationsFile) {
  platform::NetworkProbe previous = platform::setNetworkProbe(withNetwork);
  testsupport::TempDir shares, bare;
  setenv("VOLTWARD_SHARE_ROOT", shares.path().c_str(), 1);
  std::filesystem::create_directories(shares.file("localhost/VOLTWARD"));
  std::ofstream(shares.file("localhost/VOLTWARD/VOLTWARD.INI")) << "[Main]\n";

  setenv("VOLTWARD", bare.path().c_str(), 1);  // no VOLTWARD.INI there
  EXPECT_EQ(connect("localhost"), 46);
  EXPECT_EQ(connection_->link(), nullptr);

  setenv("VOLTWARD", environment_.directory().c_str(), 1);
  EXPECT_EQ(connect("localhost"), 0);
  EXPECT_EQ(get(6), "50.0");
  std::string own;
  ASSERT_TRUE(platform::computerName(&own));
  EXPECT_EQ(connect(own.c_str()), 0);
  EXPECT_EQ(get(6), "50.0");
  unsetenv("VOLTWARD");
  unsetenv("VOLTWARD_SHARE_ROOT");
  platform::setNetworkProbe(previous);
}

// A server that takes the connection but never answers the link-state read,
// or answers what is no reply, is not connected: no link is kept.
TEST_F(ServerConnectionTest, AConnectWhoseLinkStateReadFailsKeepsNoLink) {
  using traxtest::Script;
  const struct {
    const char* what;
    traxtest::TraxPeer::Responder answer;
  } cases[] = {
      {"garbage",
       [](const traxtest::Request&) { return Script{traxtest::sendBytes("garbage!!")}; }},
      {"a framed reply that does not parse",
       [](const traxtest::Request&) { return Script{traxtest::sendBytes("013|not trax|")}; }},
      {"closed at once",
       [](const traxtest::Request&) { return Script{traxtest::closeConnection()}; }},
      // Last: the reply wait (2 s here, 10 s in the product) runs out.
      {"no answer", [](const traxtest::Request&) { return Script{}; }},
  };
  owner_.add("localhost", "TCP", "grant");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer_.setResponder(c.answer);
    int r = connect("localhost");
    EXPECT_NE(r, 0);
    EXPECT_EQ(connection_->link(), nullptr);
    EXPECT_EQ(get(6), "error 46");
    EXPECT_EQ(connection_->Set(20, "1"), 46);
  }
  // A server that answers with another link state is there: connected.
  peer_.setResponder(nullptr);
  peer_.setValue(207, "301");
  EXPECT_EQ(connect("localhost"), 0);
  EXPECT_EQ(connection_->link()->state(), LinkCore::kOtherState);
}

TEST_F(ServerConnectionTest, RoutedCallsWithoutALinkGive46) {
  EXPECT_EQ(get(6), "error 46");
  EXPECT_EQ(connection_->Set(20, "1"), 46);
  Transaction t(kReadMessage);
  EXPECT_EQ(connection_->GetGroup(&t), 46);
  EXPECT_EQ(connection_->SetGroup(&t), 46);
  EXPECT_EQ(connection_->StartPolling(), 46);
  EXPECT_EQ(connection_->DropLink(), 0);
}

TEST_F(ServerConnectionTest, RegistrationsAreReplayedOntoEachNewLink) {
  owner_.add("localhost", "TCP", "grant");
  RecordingObserver& seen = seen_;
  EXPECT_EQ(connection_->Register(6, &seen), 0);
  ASSERT_EQ(connect("localhost"), 0);
  Transaction* polling = connection_->link()->pollingTransaction();
  ASSERT_NE(polling, nullptr);
  EXPECT_NE(polling->FindGroup(6), nullptr);

  // The link forgets the code; the connection keeps it for the next link.
  EXPECT_EQ(connection_->Unregister(6, &seen), 0);
  EXPECT_EQ(connection_->link()->pollingTransaction()->FindGroup(6), nullptr);
  ASSERT_EQ(connect("localhost"), 0);
  EXPECT_NE(connection_->link()->pollingTransaction()->FindGroup(6), nullptr);

  // Events of the link reach the connection's observers. The alert goes out
  // on the second link's alert connection, once the peer has it.
  std::string alert = traxtest::message(0, 1, 0, {{6, "alerted"}});
  ASSERT_TRUE(peer_.waitForAlertConnections(2, 5000));
  ASSERT_TRUE(peer_.sendAlert(alert));
  ASSERT_TRUE(seen.waitFor(6, 1, 10000));
  EXPECT_EQ(seen.eventsOf(6)[0].text, "alerted");
}

TEST_F(ServerConnectionTest, ALostLinkIsDroppedAndReportedOnceThroughTheTimer) {
  ManualTimers timers;
  RecordingObserver& seen = seen_;
  ASSERT_NO_FATAL_FAILURE(connectWatchingLinkState());

  closeOnNextRequest();
  EXPECT_EQ(get(6), "error 11");
  // Deferred, not passed on yet; the link is still there and down.
  EXPECT_NE(connection_->pendingTimer(), 0);
  EXPECT_EQ(seen.count(207, "381"), 0);
  ASSERT_NE(connection_->link(), nullptr);
  EXPECT_EQ(get(6), "error 34");
  // Further reports of the same loss are not deferred again.
  EventRecord again(207, "381");
  connection_->Update(&again);

  EXPECT_EQ(timers.fireDue(), 1);
  EXPECT_EQ(seen.count(207, "381"), 1);
  EXPECT_EQ(connection_->link(), nullptr);
  EXPECT_EQ(connection_->pendingTimer(), 0);
  EXPECT_EQ(get(6), "error 46");

  // A later connect works again.
  peer_.setResponder(nullptr);
  ASSERT_EQ(connect("localhost"), 0);
  EXPECT_EQ(get(6), "50.0");
  EXPECT_EQ(seen.count(207, "381"), 1);
  connection_.reset();  // before the timer service goes
}

TEST_F(ServerConnectionTest, ALostLinkIsDroppedAfterTheLastLinkStateObserverLeft) {
  ManualTimers timers;
  RecordingObserver& seen = seen_;
  ASSERT_NO_FATAL_FAILURE(connectWatchingLinkState());
  // The connection watches 207 for itself: an observer of its own that
  // leaves takes nothing of that with it.
  EXPECT_EQ(connection_->Unregister(207, &seen), 0);

  closeOnNextRequest();
  EXPECT_EQ(get(6), "error 11");
  EXPECT_NE(connection_->pendingTimer(), 0);
  EXPECT_EQ(timers.fireDue(), 1);
  EXPECT_EQ(connection_->link(), nullptr);
  EXPECT_EQ(get(6), "error 46");
  connection_.reset();  // before the timer service goes
}

TEST_F(ServerConnectionTest, AReconnectSettlesAPendingLoss) {
  ManualTimers timers;
  RecordingObserver& seen = seen_;
  ASSERT_NO_FATAL_FAILURE(connectWatchingLinkState());
  closeOnNextRequest();
  EXPECT_EQ(get(6), "error 11");
  ASSERT_NE(connection_->pendingTimer(), 0);

  peer_.setResponder(nullptr);
  ASSERT_EQ(connect("localhost"), 0);
  // The old link's loss no longer drops anything: not the new link.
  timers.fireDue();
  ASSERT_NE(connection_->link(), nullptr);
  EXPECT_EQ(get(6), "50.0");
  EXPECT_EQ(seen.count(207, "381"), 0);
  connection_.reset();  // before the timer service goes
}

TEST_F(ServerConnectionTest, CallsDuringADeferredDropNeverReachADeletedLink) {
  NtTimerService timers(nullptr);
  RecordingObserver& seen = seen_;
  ASSERT_NO_FATAL_FAILURE(connectWatchingLinkState());
  ASSERT_EQ(connection_->StartPolling(), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::thread caller([&] {
    while (!stop) {
      char value[TRAXCOMM_MAX_VALUE];
      int r = connection_->Get(6, value);
      // 3: the link was found up, then lost before the exchange began.
      EXPECT_TRUE(r == 0 || r == 3 || r == 11 || r == 34 || r == 46) << r;
      ++calls;
    }
  });
  peer_.dropConnections();
  ASSERT_TRUE(waitForValue(seen, 207, "381", 1, 20000));
  stop = true;
  caller.join();
  EXPECT_EQ(seen.count(207, "381"), 1);
  EXPECT_EQ(connection_->link(), nullptr);
  EXPECT_GT(calls.load(), 0);
  connection_.reset();  // before the timer service goes
}

// Holds the timer loop in its fire() until released, so that a report
// queued behind it stays pending.
class BlockingTimer final : public TimerEntry {
 public:
  BlockingTimer(NtEvent* firing, NtEvent* release)
      : TimerEntry(0), firing_(firing), release_(release) {}
  int fire() override {
    firing_->set();
    release_->waitFor(60000);
    return 0;
  }

 private:
  NtEvent* firing_;   // not owned
  NtEvent* release_;  // not owned
};

TEST_F(ServerConnectionTest, DestroyingTheConnectionWithALossPendingReportsNothing) {
  // Declared first: they outlive the timer loop that waits on them.
  NtEvent firing;
  NtEvent release;
  NtTimerService timers(nullptr);
  RecordingObserver& seen = seen_;
  ASSERT_NO_FATAL_FAILURE(connectWatchingLinkState());
  // The loss report is deferred through the timer loop, which reports a
  // loss at once when it is free; busy, it leaves the report pending while
  // the connection goes, and the connection's end cancels it.
  timers.add(new BlockingTimer(&firing, &release));
  ASSERT_EQ(firing.waitFor(10000), 0);
  closeOnNextRequest();
  EXPECT_EQ(get(6), "error 11");
  connection_.reset();
  release.set();
  EXPECT_EQ(seen.count(207, "381"), 0);
}

// Reconnecting on its own (7050): off by default; on, a lost link comes back
// after the back-off with every registration, and 7008 says so.
TEST_F(ServerConnectionTest, AutomaticReconnectingIsOffByDefaultAndReplaysWhenOn) {
  NtTimerService timers(nullptr);
  RecordingObserver& seen = seen_;
  char value[TRAXCOMM_MAX_VALUE] = {};
  ASSERT_EQ(connection_->Get(7050, value), 0);
  EXPECT_STREQ(value, "0");
  const struct {
    const char* text;
    int result;
    const char* after;
  } settings[] = {{"1", 0, "1"},   {"maybe", 171, "1"}, {"OFF", 0, "0"},
                  {"yes", 0, "1"}, {"", 171, "1"},      {"0", 0, "0"}};
  for (const auto& c : settings) {
    EXPECT_EQ(connection_->Set(7050, c.text), c.result) << c.text;
    ASSERT_EQ(connection_->Get(7050, value), 0);
    EXPECT_STREQ(value, c.after) << c.text;
  }
  EXPECT_EQ(connection_->Set(7050, nullptr), 4);

  owner_.add("localhost", "TCP", "grant");
  for (int code : {6, 7008, 207}) ASSERT_EQ(connection_->Register(code, &seen), 0);
  ASSERT_EQ(connect("localhost"), 0);
  ASSERT_EQ(connection_->StartPolling(), 0);
  ASSERT_TRUE(seen.waitFor(6, 1, 10000));

  // Off: the loss stays.
  peer_.dropConnections();
  ASSERT_TRUE(waitForValue(seen, 207, "381", 1, 10000));
  platform::sleepMilliseconds(300);
  EXPECT_EQ(connection_->link(), nullptr);
  EXPECT_TRUE(seen.eventsOf(7008).empty());

  ASSERT_EQ(connection_->Set(7050, "1"), 0);
  ASSERT_EQ(connect("localhost"), 0);
  ASSERT_EQ(connection_->StartPolling(), 0);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    size_t polled = seen.eventsOf(6).size();
    peer_.dropConnections();
    ASSERT_TRUE(seen.waitFor(7008, round, 10000));
    EXPECT_EQ(seen.eventsOf(7008).back().text, "localhost");
    EXPECT_EQ(seen.count(207, "381"), round + 1);
    EXPECT_EQ(seen.count(207, "302"), round);
    // The registration made before any of the links reaches the new one.
    EXPECT_TRUE(seen.waitFor(6, static_cast<int>(polled) + 1, 10000));
  }
  connection_.reset();  // before the timer service goes
}

// Each failed attempt doubles the pause up to its bound; a success starts it
// over. Destroying the connection while it retries ends the retrying.
TEST_F(ServerConnectionTest, AutomaticAttemptsBackOffAndStopWithTheConnection) {
  NtTimerService timers(nullptr);
  RecordingObserver& seen = seen_;
  ASSERT_EQ(connection_->Set(7050, "on"), 0);
  // Something to poll, and the news of a connect.
  for (int code : {6, 7008}) ASSERT_EQ(connection_->Register(code, &seen), 0);
  ASSERT_NO_FATAL_FAILURE(connectWatchingLinkState());
  int connections = peer_.requestConnections();
  closeOnNextRequest();  // the poll and every attempt's link-state read
  ASSERT_EQ(connection_->StartPolling(), 0);
  ASSERT_TRUE(waitForValue(seen, 207, "381", 1, 10000));
  // The third attempt begins only after the second has failed: 20, 40, 80.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (peer_.requestConnections() < connections + 3 &&
         std::chrono::steady_clock::now() < deadline) {
    platform::sleepMilliseconds(5);
  }
  ASSERT_GE(peer_.requestConnections(), connections + 3);
  EXPECT_EQ(connection_->reconnectDelay(), 80);
  EXPECT_TRUE(seen.eventsOf(7008).empty());

  peer_.setResponder(nullptr);
  ASSERT_TRUE(seen.waitFor(7008, 1, 10000));
  EXPECT_EQ(connection_->reconnectDelay(), 20);

  closeOnNextRequest();
  ASSERT_TRUE(waitForValue(seen, 207, "381", 2, 20000));  // retrying again
  connection_.reset();
}

// A connect asked for on a link's thread while another connect is waiting
// for that thread gets 170 at once instead of waiting forever.
class ConnectFromCallback final : public AttributeObject {
 public:
  explicit ConnectFromCallback(ServerConnection* connection) : connection_(connection) {}
  int Update(EventRecord* event) override {
    if (event->Code() != 6 || tried_.exchange(true)) return 0;
    entered_ = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!connection_->connecting() && std::chrono::steady_clock::now() < deadline) {
      platform::sleepMilliseconds(1);
    }
    char name[] = "localhost";
    result_ = connection_->Connect(name);
    return 0;
  }
  std::atomic<bool> entered_{false};
  std::atomic<int> result_{-1};

 private:
  ServerConnection* connection_;  // not owned
  std::atomic<bool> tried_{false};
};

TEST_F(ServerConnectionTest, AConnectOnALinkThreadThatAnotherConnectAwaitsGives170) {
  NtTimerService timers(nullptr);
  owner_.add("localhost", "TCP", "grant");
  ConnectFromCallback callback(connection_.get());
  ASSERT_EQ(connection_->Register(6, &callback), 0);
  ASSERT_EQ(connect("localhost"), 0);
  ASSERT_EQ(connection_->StartPolling(), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!callback.entered_ && std::chrono::steady_clock::now() < deadline) {
    platform::sleepMilliseconds(5);
  }
  ASSERT_TRUE(callback.entered_);
  // Dropping the old link waits for its poll thread, which is in the callback.
  EXPECT_EQ(connect("localhost"), 0);
  EXPECT_EQ(callback.result_, 170);
  EXPECT_EQ(get(6), "50.0");
  EXPECT_EQ(connection_->Unregister(6, &callback), 0);
  connection_.reset();
}

}  // namespace
}  // namespace traxcomm
