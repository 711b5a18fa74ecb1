// The polled link's polling step, poll thread and alert loop over a TCP link
// to a scripted peer on loopback.

#include <gtest/gtest.h>
#include <traxcomm/event_record.h>
#include <traxcomm/transaction.h>
#include <traxcomm/traxcomm.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config_manager.h"
#include "core/timer_service.h"
#include "link/tcp_link.h"
#include "log/error_log.h"
#include "support/case_name.h"
#include "support/link_environment.h"
#include "support/temp_dir.h"
#include "support/trax_peer.h"
#include "support/trax_socket.h"
#include "support/voltwardd.h"
#include "transport/networking.h"
#include "transport/transport_channel.h"

namespace traxcomm {
namespace {

using traxtest::LinkEnvironment;
using traxtest::RecordingObserver;
using traxtest::TraxPeer;

class PolledLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.ok());
    startNetworking();
    peer_.setValue(207, "302");
    peer_.setValue(6, "50.0");
    peer_.setValue(11, "230.0");
    peer_.setValue(12, "231.0");
    link_.reset(new TcpLink(nullptr, "127.0.0.1", timings_));
  }
  void TearDown() override {
    // The link's threads may still use the timer service: it goes after the
    // link, also when an assertion ended the test early.
    link_.reset();
    timers_.reset();
    stopNetworking();
  }

  // Makes the link anew with the test's timings changed by `change`.
  template <typename Change>
  void relink(Change change) {
    LinkTimings changed = timings_;
    change(changed);
    link_.reset(new TcpLink(nullptr, "127.0.0.1", changed));
  }

  // Makes the process's timer service, which polling threads sleep through.
  template <typename Service = NtTimerService, typename... Args>
  Service& useTimers(Args... args) {
    auto service = std::make_unique<Service>(args...);
    Service& made = *service;
    timers_ = std::move(service);
    return made;
  }

  // The requests that carried the polling transaction's groups.
  int pollRequests() const {
    int n = 0;
    for (const traxtest::Request& r : peer_.requests()) n += r.codes.size() == 3 ? 1 : 0;
    return n;
  }

  // What the link has written to the error log.
  std::string logText() const {
    std::ifstream in(logPath_);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // A polling cycle of 100 ms, alert pauses of 100 ms, reopening after 50
  // to 200 ms.
  const LinkTimings timings_ = traxtest::testTimings();
  TraxPeer peer_;
  LinkEnvironment environment_{peer_};
  // Declared before the link: the error log and the observers outlive it.
  std::string logPath_ = environment_.directory() + "/voltward.err";
  ErrorLog log_{nullptr, std::make_unique<ErrorLogFile>(logPath_.c_str(), 1000000, 20)};
  RecordingObserver seen_;
  std::unique_ptr<TimerService> timers_;
  LinkPtr<TcpLink> link_;
};

TEST_F(PolledLinkTest, EachStepDeliversEveryPolledValueOnceInGroupOrder) {
  RecordingObserver& seen = seen_;
  for (int code : {6, 11, 12}) link_->Register(code, &seen);
  ASSERT_EQ(link_->Connect(), 0);

  EXPECT_EQ(link_->PollOnce(), 0);
  EXPECT_EQ(pollRequests(), 1);
  std::vector<traxtest::SeenEvent> events = seen.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].code, 6);
  EXPECT_EQ(events[0].text, "50.0");
  EXPECT_EQ(events[1].code, 11);
  EXPECT_EQ(events[2].code, 12);

  // The next step sends again and delivers every value again, changed or not.
  peer_.setValue(6, "51.0");
  EXPECT_EQ(link_->PollOnce(), 0);
  EXPECT_EQ(pollRequests(), 2);
  EXPECT_EQ(seen.eventsOf(6).size(), 2u);
  EXPECT_EQ(seen.eventsOf(6)[1].text, "51.0");
  EXPECT_EQ(seen.eventsOf(11).size(), 2u);
  EXPECT_EQ(seen.eventsOf(12).size(), 2u);
}

TEST_F(PolledLinkTest, ALinkInAnotherStatePollsNothingUntilEstablished) {
  RecordingObserver& seen = seen_;
  for (int code : {6, 11, 12}) link_->Register(code, &seen);
  peer_.setValue(207, "301");
  ASSERT_EQ(link_->Connect(), 0);
  ASSERT_EQ(link_->state(), LinkCore::kOtherState);

  EXPECT_EQ(link_->PollOnce(), 0);
  EXPECT_EQ(pollRequests(), 0);
  EXPECT_TRUE(seen.events().empty());

  EventRecord up(207, "302");
  link_->Update(&up);
  EXPECT_EQ(link_->PollOnce(), 0);
  EXPECT_EQ(pollRequests(), 1);
  EXPECT_EQ(seen.events().size(), 3u);
}

TEST_F(PolledLinkTest, AFailedPollReportsTheLossAndPollingStaysIdle) {
  RecordingObserver& seen = seen_;
  for (int code : {6, 11, 12}) link_->Register(code, &seen);
  link_->Register(207, &seen);
  ASSERT_EQ(link_->Connect(), 0);
  peer_.setResponder(
      [](const traxtest::Request&) { return traxtest::Script{traxtest::closeConnection()}; });
  EXPECT_EQ(link_->PollOnce(), 0);
  EXPECT_EQ(seen.count(207, "381"), 1);
  EXPECT_EQ(link_->down(), 1);
  EXPECT_EQ(seen.eventsOf(6).size(), 0u);

  // Up again, yet nothing is sent until a registration revives polling.
  EventRecord up(207, "302");
  link_->Update(&up);
  int before = peer_.requestCount();
  EXPECT_EQ(link_->PollOnce(), 0);
  EXPECT_EQ(peer_.requestCount(), before);
}

TEST_F(PolledLinkTest, AMalformedPollReplyDeliversNoStaleValues) {
  RecordingObserver& seen = seen_;
  for (int code : {6, 11, 12}) link_->Register(code, &seen);
  ASSERT_EQ(link_->Connect(), 0);
  peer_.setResponder([](const traxtest::Request&) {
    return traxtest::Script{traxtest::sendBytes(traxtest::withPrefix("|1|"))};
  });
  EXPECT_EQ(link_->PollOnce(), 0);
  EXPECT_TRUE(seen.events().empty());
  EXPECT_EQ(link_->down(), 0);
}

TEST_F(PolledLinkTest, AlertsReachObservers) {
  RecordingObserver& seen = seen_;
  link_->Register(7001, &seen);
  link_->Register(7002, &seen);
  ASSERT_EQ(link_->Connect(), 0);
  ASSERT_TRUE(peer_.waitForAlertConnection(5000));

  ASSERT_TRUE(peer_.sendAlert(traxtest::message(0, 9, 0, {{7001, "on"}, {7002, "x"}})));
  ASSERT_TRUE(seen.waitFor(7002, 1, 10000));
  ASSERT_TRUE(peer_.sendAlert(traxtest::message(0, 10, 0, {{7001, "off"}})));
  ASSERT_TRUE(seen.waitFor(7001, 2, 10000));
  std::vector<traxtest::SeenEvent> events = seen.eventsOf(7001);
  EXPECT_EQ(events[0].text, "on");
  EXPECT_EQ(events[1].text, "off");
  EXPECT_EQ(peer_.alertConnections(), 1);
}

// How an alert outage begins, and what the error log says about it. The
// link must notice, say so, keep its requests working, reopen the alert
// channel and say when alerts are back.
struct AlertOutage {
  const char* name;
  // Before the link connects.
  std::function<void(TraxPeer&)> before;
  // Once the link polls (its connect is complete).
  std::function<void(TraxPeer&)> during;
  const char* logged;
};

void PrintTo(const AlertOutage& o, std::ostream* out) { *out << o.name; }

std::vector<AlertOutage> alertOutages() {
  auto nothing = [](TraxPeer&) {};
  return {
      {"port refused at connect",
       [](TraxPeer& peer) { peer.setAlertPort(TraxPeer::AlertPort::kRefuse); }, nothing,
       "could not be opened"},
      {"closed by the server at once",
       [](TraxPeer& peer) { peer.setAlertPort(TraxPeer::AlertPort::kCloseAtOnce); }, nothing,
       "lost"},
      {"closed by the server later", nothing,
       [](TraxPeer& peer) {
         ASSERT_TRUE(peer.waitForAlertConnection(5000));
         peer.setAlertPort(TraxPeer::AlertPort::kRefuse);
       },
       "lost"},
      {"a badly framed alert", nothing,
       [](TraxPeer& peer) {
         ASSERT_TRUE(peer.waitForAlertConnection(5000));
         // No length prefix, then a good alert that the stream can no longer
         // frame: its bytes follow the garbage's.
         ASSERT_TRUE(peer.sendAlert("garbage without a length prefix" +
                                    traxtest::message(0, 8, 0, {{7001, "early"}})));
       },
       "Badly framed alert from 127.0.0.1"},
      {"a prefix that says less than the alert", nothing,
       [](TraxPeer& peer) {
         ASSERT_TRUE(peer.waitForAlertConnection(5000));
         std::string alert = traxtest::message(0, 8, 0, {{7001, "early"}});
         ASSERT_TRUE(peer.sendAlert("012" + alert.substr(3)));
       },
       "Badly framed alert from 127.0.0.1"},
  };
}

class PolledLinkAlertOutageTest : public PolledLinkTest,
                                  public ::testing::WithParamInterface<AlertOutage> {};

TEST_P(PolledLinkAlertOutageTest, TheLinkSaysSoReopensAndSaysWhenAlertsAreBack) {
  useTimers(nullptr);
  const AlertOutage& outage = GetParam();
  RecordingObserver& seen = seen_;
  link_->Register(7001, &seen);
  link_->Register(207, &seen);
  outage.before(peer_);
  ASSERT_EQ(link_->Connect(), 0);
  link_->StartPolling();
  outage.during(peer_);

  ASSERT_TRUE(seen.waitFor(207, 1, 10000));
  EXPECT_EQ(seen.count(207, "384"), 1);
  EXPECT_NE(logText().find(outage.logged), std::string::npos) << logText();
  // Requests are not affected: the link is not lost.
  char value[TRAXCOMM_MAX_VALUE] = {};
  EXPECT_EQ(link_->Get(6, value), 0);
  EXPECT_STREQ(value, "50.0");
  EXPECT_EQ(link_->down(), 0);
  EXPECT_EQ(seen.count(207, "381"), 0);

  // Served again: the link reopens, says so once the channel stays up, and
  // alerts arrive again.
  peer_.setAlertPort(TraxPeer::AlertPort::kKeep);
  ASSERT_TRUE(seen.waitFor(207, 2, 15000));
  EXPECT_EQ(seen.count(207, "385"), 1);
  EXPECT_EQ(seen.count(207, "384"), 1);
  // The link's side of the connection may be up before the peer's thread
  // has accepted it, on a loaded machine.
  bool sent = false;
  for (int waited = 0; !sent && waited < 10000; waited += 20) {
    sent = peer_.sendAlert(traxtest::message(0, 9, 0, {{7001, "on"}}));
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(sent);
  ASSERT_TRUE(seen.waitFor(7001, 1, 10000));
  EXPECT_EQ(seen.eventsOf(7001).back().text, "on");
  EXPECT_NE(logText().find("Alert connection to 127.0.0.1 restored"), std::string::npos)
      << logText();
  EXPECT_FALSE(link_->alertsDown());
}

TEST_F(PolledLinkTest, AServerThatGoesAltogetherIsALostLinkNotALossOfAlerts) {
  useTimers(nullptr);
  RecordingObserver& seen = seen_;
  link_->Register(207, &seen);
  ASSERT_EQ(link_->Connect(), 0);
  link_->StartPolling();
  ASSERT_TRUE(peer_.waitForAlertConnection(5000));
  // Both connections go at once, as with a server that stops, and the alert
  // port then refuses. (The alert thread sees its connection close at once:
  // a request connection that outlived it would still answer the check.)
  peer_.dropConnections();
  peer_.setAlertPort(TraxPeer::AlertPort::kRefuse);
  // No polled code: the alert thread's check finds the request channel gone.
  ASSERT_TRUE(seen.waitFor(207, 1, 10000));
  EXPECT_EQ(seen.count(207, "381"), 1);
  EXPECT_EQ(link_->down(), 1);
  // Several more attempts to reopen (the longest pause is 200 ms here).
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * timings_.longestReopenPauseMs));
  EXPECT_EQ(seen.count(207, "384"), 0);
  EXPECT_EQ(seen.eventsOf(207).size(), 1u);
}

// The reference server closes connections beyond its client limit at once:
// with another client on its alert port, the link's alert connection is
// closed as soon as it is made, until that client goes.
TEST(PolledLinkVoltwarddTest, AnAlertPortAtItsClientLimitIsReportedAndRetried) {
  testsupport::Voltwardd server({"--max-clients", "1"});
  ASSERT_TRUE(server.Start()) << server.error();
  ::testsupport::TempDir directory;
  std::string ini = directory.file("VOLTWARD.INI");
  {
    std::ofstream out(ini);
    out << "[NetWork]\nNETTCPSOCKETADDRESSPOLL=" << server.request_port()
        << "\nNETTCPSOCKETADDRESSALERT=" << server.alert_port() << "\n";
  }
  ConfigManager config(ini.c_str());
  std::string logPath = directory.file("voltward.err");
  ErrorLog log(nullptr, std::make_unique<ErrorLogFile>(logPath.c_str(), 1000000, 20));
  startNetworking();
  {
    testsupport::TraxSocket other;
    ASSERT_TRUE(other.Connect(server.alert_port()));
    NtTimerService timers(nullptr);
    RecordingObserver seen;
    LinkPtr<TcpLink> link(new TcpLink(nullptr, "127.0.0.1", traxtest::testTimings()));
    link->Register(207, &seen);
    ASSERT_EQ(link->Connect(), 0);
    EXPECT_EQ(link->state(), LinkCore::kEstablished);
    EXPECT_EQ(link->serialEcho(), 1);  // voltwardd gives the serial back
    link->StartPolling();
    ASSERT_TRUE(seen.waitFor(207, 1, 10000));
    EXPECT_EQ(seen.count(207, "384"), 1);
    char value[TRAXCOMM_MAX_VALUE];
    EXPECT_EQ(link->Get(6, value), 0);

    other.Close();
    ASSERT_TRUE(seen.waitFor(207, 2, 20000));
    EXPECT_EQ(seen.count(207, "385"), 1);
    EXPECT_EQ(seen.count(207, "381"), 0);
    EXPECT_TRUE(server.WaitForLog("refusing one more", 1000)) << server.log();
  }
  stopNetworking();
  std::ifstream in(logPath);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_NE(content.str().find("Alert connection to 127.0.0.1 lost (result 131)"),
            std::string::npos)
      << content.str();
  EXPECT_NE(content.str().find("Alert connection to 127.0.0.1 restored"), std::string::npos);
  EXPECT_EQ(server.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Outages, PolledLinkAlertOutageTest, ::testing::ValuesIn(alertOutages()),
                         traxtest::CaseName());

TEST_F(PolledLinkTest, StartPollingRunsThePollThreadAnd7041StopsIt) {
  useTimers(nullptr);
  // A cycle far longer than the test, so the thread is sure to be waiting
  // between cycles when the stop comes.
  relink([](LinkTimings& t) { t.pollIntervalMs = 600000; });
  RecordingObserver& seen = seen_;
  link_->Register(6, &seen);
  ASSERT_EQ(link_->Connect(), 0);
  EXPECT_FALSE(link_->hasPollThread());

  link_->StartPolling();
  EXPECT_TRUE(link_->hasPollThread());
  ASSERT_TRUE(seen.waitFor(6, 1, 10000));

  // The stop ends the wait between cycles at once, rather than when the
  // cycle is out.
  EventRecord stop(7041, "");
  auto asked = std::chrono::steady_clock::now();
  link_->Update(&stop);
  auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 10000);
  EXPECT_FALSE(link_->hasPollThread());
  int delivered = static_cast<int>(seen.eventsOf(6).size());

  link_->StartPolling();
  EXPECT_TRUE(link_->hasPollThread());
  ASSERT_TRUE(seen.waitFor(6, delivered + 1, 10000));
}

TEST_F(PolledLinkTest, StoppingPollingInTheMiddleOfAPollIsNoLostLink) {
  useTimers(nullptr);
  RecordingObserver& seen = seen_;
  link_->Register(6, &seen);
  link_->Register(207, &seen);
  ASSERT_EQ(link_->Connect(), 0);
  // The polling request is answered after a pause, so the stop comes while
  // the poll thread waits for the reply.
  std::atomic<bool> polled{false};
  peer_.setResponder([&](const traxtest::Request& r) {
    traxtest::Script script = peer_.defaultAnswer(r);
    if (r.codes.size() == 1 && r.codes[0] == 6) {
      polled = true;
      script.insert(script.begin(), traxtest::pause(1500));
    }
    return script;
  });
  link_->StartPolling();
  while (!polled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EventRecord stop(7041, "");
  link_->Update(&stop);
  EXPECT_FALSE(link_->hasPollThread());
  EXPECT_TRUE(seen.eventsOf(207).empty());
  EXPECT_EQ(link_->state(), LinkCore::kEstablished);
  peer_.setResponder(nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));  // the late reply arrives
}

TEST_F(PolledLinkTest, StartingAndStoppingThePollThreadWhileAnotherThreadReads) {
  // The poll thread hands the request channel its stop event when it is
  // made and takes it back when it is stopped; a read on another thread uses
  // the same channel meanwhile.
  useTimers(nullptr);
  RecordingObserver& seen = seen_;
  link_->Register(6, &seen);
  ASSERT_EQ(link_->Connect(), 0);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      char value[TRAXCOMM_MAX_VALUE];
      EXPECT_EQ(link_->Get(11, value), 0);
    }
  });
  link_->StartPolling();
  EXPECT_TRUE(seen.waitFor(6, 1, 10000));
  EventRecord stop(7041, "");
  link_->Update(&stop);
  EXPECT_FALSE(link_->hasPollThread());
  done = true;
  reader.join();
}

TEST_F(PolledLinkTest, AStopAskedFromInsideAPollDeliveryDoesNotWaitForItself) {
  // An observer that tells the link to stop polling while the poll thread is
  // delivering to it.
  class Stopper final : public AttributeObject {
   public:
    explicit Stopper(ServerLink* link) : link_(link) {}
    int Update(EventRecord*) override {
      EventRecord stop(7041, "");
      link_->Update(&stop);
      return 0;
    }

   private:
    ServerLink* link_;
  };
  Stopper stopper(link_.get());
  RecordingObserver& seen = seen_;
  link_->Register(6, &stopper);
  link_->Register(6, &seen);
  ASSERT_EQ(link_->Connect(), 0);
  link_->StartPolling();
  ASSERT_TRUE(seen.waitFor(6, 1, 10000));
  EXPECT_FALSE(link_->hasPollThread());
  link_.reset();  // before the stopper goes
}

TEST_F(PolledLinkTest, DestroyingAPollingLinkStopsBothThreads) {
  useTimers(nullptr);
  RecordingObserver& seen = seen_;
  link_->Register(6, &seen);
  ASSERT_EQ(link_->Connect(), 0);
  link_->StartPolling();
  ASSERT_TRUE(seen.waitFor(6, 1, 10000));
  // Waiting between cycles and reading alerts: both end with the link.
  link_.reset();
  int after = static_cast<int>(seen.eventsOf(6).size());
  ASSERT_TRUE(peer_.waitForRequests(peer_.requestCount(), 100));
  EXPECT_EQ(static_cast<int>(seen.eventsOf(6).size()), after);
}

TEST_F(PolledLinkTest, ShutdownLeavesAWholeLinkWithNoThreadsAndClosedChannels) {
  useTimers(nullptr);
  RecordingObserver& seen = seen_;
  link_->Register(6, &seen);
  link_->Register(207, &seen);
  ASSERT_EQ(link_->Connect(), 0);
  link_->StartPolling();
  ASSERT_TRUE(seen.waitFor(6, 1, 10000));
  link_->Shutdown();
  EXPECT_FALSE(link_->hasPollThread());
  EXPECT_EQ(link_->requestChannel()->isClosed(), 1);
  EXPECT_EQ(link_->alertChannel()->isClosed(), 1);
  int after = static_cast<int>(seen.eventsOf(6).size());
  link_->Shutdown();  // again, as the deleter does: nothing left to do
  ASSERT_TRUE(peer_.waitForRequests(peer_.requestCount(), 100));
  EXPECT_EQ(static_cast<int>(seen.eventsOf(6).size()), after);
  EXPECT_EQ(seen.count(207, "381"), 0);  // the stop is no lost link
}

// Counts the sleeps asked of the process's timer service.
class CountingTimers final : public TimerService {
 public:
  CountingTimers() : TimerService(nullptr) {}
  int sleep(int) override {
    ++sleeps;
    return 0;
  }
  std::atomic<int> sleeps{0};
};

TEST_F(PolledLinkTest, StartPollingReturnsWithoutAPauseAndPollingFollows) {
  CountingTimers& timers = useTimers<CountingTimers>();
  RecordingObserver& seen = seen_;
  link_->Register(6, &seen);
  ASSERT_EQ(link_->Connect(), 0);
  // The start signal stays set until the new thread takes it: there is
  // nothing to wait for.
  link_->StartPolling();
  EXPECT_EQ(timers.sleeps.load(), 0);
  EXPECT_TRUE(link_->hasPollThread());
  ASSERT_TRUE(seen.waitFor(6, 1, 10000));
  link_->StartPolling();  // a thread that runs is woken, again without a pause
  EXPECT_EQ(timers.sleeps.load(), 0);
}

long long millisecondsBetween(std::chrono::steady_clock::time_point from,
                              std::chrono::steady_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The poll thread polls once per cycle of the time it is given (4,000 ms in
// the product): never sooner, and not the product's cycle.
TEST_F(PolledLinkTest, ThePollThreadPollsOncePerCycleOfTheTimeItIsGiven) {
  useTimers(nullptr);
  relink([](LinkTimings& t) { t.pollIntervalMs = 300; });
  RecordingObserver& seen = seen_;
  link_->Register(6, &seen);
  ASSERT_EQ(link_->Connect(), 0);
  link_->StartPolling();
  ASSERT_TRUE(seen.waitFor(6, 4, 10000));
  std::vector<traxtest::SeenEvent> polls = seen.eventsOf(6);
  // Each cycle begins 300 ms after the one before; a delivery comes at most
  // one exchange after its cycle began.
  EXPECT_GE(millisecondsBetween(polls[0].at, polls[3].at), 600);
  for (std::size_t i = 1; i < polls.size(); ++i) {
    EXPECT_LT(millisecondsBetween(polls[i - 1].at, polls[i].at), 3000) << i;
  }
}

// While the link is down, the poll thread only looks again every down check
// (5,000 ms in the product); a link that is up again is polled at the next.
TEST_F(PolledLinkTest, ALinkThatIsUpAgainIsPolledAtTheNextDownCheck) {
  useTimers(nullptr);
  relink([](LinkTimings& t) { t.downCheckMs = 300; });
  RecordingObserver& seen = seen_;
  link_->Register(6, &seen);
  ASSERT_EQ(link_->Connect(), 0);
  EventRecord lost(207, "381");
  link_->Update(&lost);
  link_->StartPolling();
  EventRecord up(207, "302");
  auto upAt = std::chrono::steady_clock::now();
  link_->Update(&up);
  ASSERT_TRUE(seen.waitFor(6, 1, 10000));
  EXPECT_LT(millisecondsBetween(upAt, seen.eventsOf(6)[0].at), 3000);
}

// Alerts are delivered as they arrive: a burst (a power failure, then a low
// battery) is not spaced out one per alert pause.
TEST_F(PolledLinkTest, ABurstOfAlertsIsDeliveredAsItArrivesInOrder) {
  relink([](LinkTimings& t) { t.alertPauseMs = LinkTimings().alertPauseMs; });
  RecordingObserver& seen = seen_;
  link_->Register(7001, &seen);
  ASSERT_EQ(link_->Connect(), 0);
  ASSERT_TRUE(peer_.waitForAlertConnection(5000));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(
        peer_.sendAlert(traxtest::message(0, 20 + i, 0, {{7001, "alert " + std::to_string(i)}})));
  }
  // One per pause would take nine seconds at least.
  ASSERT_TRUE(seen.waitFor(7001, 10, 5000));
  std::vector<traxtest::SeenEvent> alerts = seen.eventsOf(7001);
  ASSERT_EQ(alerts.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(alerts[i].text, "alert " + std::to_string(i));
}

}  // namespace
}  // namespace traxcomm
