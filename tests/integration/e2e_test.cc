// The library end to end over loopback TCP against the reference server.
// Each case runs in a process of its own (the session is process-wide).

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <traxcomm/traxcomm.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/voltwardd.h"

namespace traxcomm {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Voltwardd;

constexpr int kBatteryCapacity = 6;
constexpr int kRunTime = 9;
constexpr int kLinkState = 207;
constexpr int kConnected = 7008;
constexpr int kControl = 9100;  // the server's simulation control attribute

struct Event {
  int code;
  std::string text;
  Clock::time_point at;
};

// Keeps every event it receives, for the test thread to wait on.
class Collector : public AttributeObject {
 public:
  int Update(EventRecord* event) override {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back({event->Code(), event->Text() != nullptr ? event->Text() : "", Clock::now()});
    changed_.notify_all();
    return 0;
  }

  // Waits until `count` events of `code` have arrived (any code for -1).
  bool WaitFor(int code, size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, limit, [&] { return CountLocked(code) >= count; });
  }

  // Waits until an event of `code` with the value `text` has arrived.
  bool WaitForValue(int code, const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, limit, [&] {
      for (const Event& e : events_) {
        if (e.code == code && e.text == text) return true;
      }
      return false;
    });
  }

  std::vector<Event> Of(int code) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<Event> out;
    for (const Event& e : events_) {
      if (e.code == code) out.push_back(e);
    }
    return out;
  }

  size_t Count(int code) {
    std::lock_guard<std::mutex> guard(mutex_);
    return CountLocked(code);
  }

 private:
  size_t CountLocked(int code) const {
    size_t n = 0;
    for (const Event& e : events_) n += (code == -1 || e.code == code) ? 1 : 0;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// A client installation directory whose VOLTWARD.INI points the library at
// one server's ports. VOLTWARD names it for this process.
class ClientSetup {
 public:
  explicit ClientSetup(const Voltwardd& server) {
    PointAt(server.request_port(), server.alert_port());
  }
  ClientSetup(int requestPort, int alertPort) { PointAt(requestPort, alertPort); }

  void PointAt(int requestPort, int alertPort) {
    std::ofstream ini(dir_.path() + "/VOLTWARD.INI", std::ios::trunc);
    ini << "[NetWork]\nNETTCPSOCKETADDRESSPOLL=" << requestPort
        << "\nNETTCPSOCKETADDRESSALERT=" << alertPort << "\n";
    setenv("VOLTWARD", dir_.path().c_str(), 1);
  }

 private:
  ::testsupport::TempDir dir_;
};

int connect(const char* name) {
  std::vector<char> text(name, name + std::strlen(name) + 1);
  return InitClient(text.data());
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Voltwardd::BinaryPath().empty()) GTEST_SKIP() << "voltwardd was not built";
  }

  // Starts a server with `args` and connects the session to it.
  void StartAndConnect(std::vector<std::string> args = {}) {
    server_ = std::make_unique<Voltwardd>(std::move(args));
    ASSERT_TRUE(server_->Start()) << server_->error();
    client_ = std::make_unique<ClientSetup>(*server_);
    ASSERT_EQ(connect("127.0.0.1"), 0);
  }

  std::unique_ptr<Voltwardd> server_;
  std::unique_ptr<ClientSetup> client_;
};

TEST_F(EndToEnd, ConnectsReadsAndWrites) {
  ASSERT_NO_FATAL_FAILURE(StartAndConnect());

  char value[TRAXCOMM_MAX_VALUE];
  ASSERT_EQ(VwdGet(kLinkState, value), 0);
  EXPECT_STREQ(value, "302");
  ASSERT_EQ(VwdGet(kBatteryCapacity, value), 0);
  // The device's "f" reply, five characters with the point at index 3.
  ASSERT_EQ(std::strlen(value), 5u) << value;
  EXPECT_EQ(value[3], '.');

  // A value the server keeps: written, then read back.
  ASSERT_EQ(VwdSet(2026, "front room"), 0);
  ASSERT_EQ(VwdGet(2026, value), 0);
  EXPECT_STREQ(value, "front room");

  // A value that would add groups of its own is refused before it is sent.
  EXPECT_EQ(VwdSet(2026, "x|7037~evil"), 147);
  ASSERT_EQ(VwdGet(2026, value), 0);
  EXPECT_STREQ(value, "front room");

  // The bounded read never writes past the caller's size.
  char small[4] = {'#', '#', '#', '#'};
  ASSERT_EQ(VwdGetBounded(2026, small, 3), 0);
  EXPECT_STREQ(small, "fr");
  EXPECT_EQ(small[3], '#');
}

TEST_F(EndToEnd, ASecondConnectReplacesTheLinkAndKeepsRegistrations) {
  Voltwardd first;
  ASSERT_TRUE(first.Start()) << first.error();
  ClientSetup client(first);
  ASSERT_EQ(connect("127.0.0.1"), 0);

  Collector collector;
  ASSERT_EQ(VwdRegisterEventCallBack(kConnected, &collector), 0);
  ASSERT_EQ(VwdRegisterEventCallBack(kBatteryCapacity, &collector), 0);
  ASSERT_EQ(VwdRegisterEventCallBack(kLinkState, &collector), 0);
  ASSERT_TRUE(collector.WaitFor(kBatteryCapacity, 1, std::chrono::seconds(10)));
  ASSERT_EQ(VwdSet(2026, "first server"), 0);

  // The ports come from the configuration, read once: the other server
  // takes over the same ports once the first one is gone.
  int requestPort = first.request_port(), alertPort = first.alert_port();
  first.Kill();
  ASSERT_TRUE(collector.WaitForValue(kLinkState, "381", std::chrono::seconds(20)));
  Voltwardd::Options options;
  options.free_ports = false;
  options.args = {"--request-port", std::to_string(requestPort), "--alert-port",
                  std::to_string(alertPort)};
  Voltwardd second(options);
  ASSERT_TRUE(second.Start()) << second.error();

  ASSERT_EQ(VwdSet(7037, "127.0.0.1"), 0);
  ASSERT_TRUE(collector.WaitFor(kConnected, 1, std::chrono::seconds(5)));
  EXPECT_EQ(collector.Of(kConnected).front().text, "localhost");
  char value[TRAXCOMM_MAX_VALUE];
  ASSERT_EQ(VwdGet(2026, value), 0);
  EXPECT_STREQ(value, "");  // another server: the first one's value is not there

  // The registration made before the switch reaches the new link.
  size_t before = collector.Count(kBatteryCapacity);
  EXPECT_TRUE(collector.WaitFor(kBatteryCapacity, before + 2, std::chrono::seconds(12)));
  for (int code : {kConnected, kBatteryCapacity, kLinkState}) {
    EXPECT_EQ(VwdUnRegisterEventCallBack(code, &collector), 0);
  }
}

TEST_F(EndToEnd, PollingDeliversEachObservedAttributeOncePerCycle) {
  ASSERT_NO_FATAL_FAILURE(StartAndConnect());

  Collector collector;
  const int polled[] = {kBatteryCapacity, kRunTime, 11, 14};
  for (int code : polled) ASSERT_EQ(VwdRegisterEventCallBack(code, &collector), 0);
  Collector twin;  // a second callback of one code gets its own copy
  ASSERT_EQ(VwdRegisterEventCallBack(kBatteryCapacity, &twin), 0);

  // A registration reaches the polling transaction of a later cycle, and a
  // slow machine may take a cycle for that: wait for two deliveries of each.
  for (int code : polled) {
    ASSERT_TRUE(collector.WaitFor(code, 2, std::chrono::seconds(16))) << code;
  }
  ASSERT_TRUE(twin.WaitFor(kBatteryCapacity, 2, std::chrono::seconds(8)));
  for (int code : polled) {
    std::vector<Event> seen = collector.Of(code);
    // Once per cycle: consecutive deliveries of one code about 4 s apart
    // (the cycle is counted in whole seconds, so 3 to 5 s, and a loaded
    // machine delays a delivery a little more).
    for (size_t i = 1; i < seen.size(); ++i) {
      auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(seen[i].at - seen[i - 1].at);
      EXPECT_GT(gap.count(), 2500) << code;
      EXPECT_LT(gap.count(), 6500) << code;
    }
  }
  EXPECT_GE(twin.Count(kBatteryCapacity), 2u);
  for (int code : polled) EXPECT_EQ(VwdUnRegisterEventCallBack(code, &collector), 0);
  EXPECT_EQ(VwdUnRegisterEventCallBack(kBatteryCapacity, &twin), 0);
  size_t after = collector.Count(-1);
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  EXPECT_EQ(collector.Count(-1), after);  // nothing after unregistering
}

TEST_F(EndToEnd, GroupsWithItemsTravelBothWays) {
  ASSERT_NO_FATAL_FAILURE(StartAndConnect());

  // A write with items (type 9), then a read with items (type 8).
  // The server reads and writes an item as the attribute of its code.
  auto* write = new Transaction(9);
  auto* named = new TransactionGroup(9, 2026, "rack 4");
  named->AddItem(5007, "plain");
  ASSERT_EQ(write->AddGroup(named), 0);
  ASSERT_EQ(write->AddGroup(new TransactionGroup(1, 7001, "seven")), 0);
  ASSERT_EQ(VwdSetGroup(write), 0);
  EXPECT_EQ(write->Result(), 0);
  delete write;

  auto* read = new Transaction(8);
  auto* group = new TransactionGroup(8, 2026, nullptr);
  group->AddItem(5007, nullptr);
  ASSERT_EQ(read->AddGroup(group), 0);
  ASSERT_EQ(read->AddGroup(new TransactionGroup(0, 7001, nullptr)), 0);
  ASSERT_EQ(read->AddGroup(new TransactionGroup(0, kLinkState, nullptr)), 0);
  ASSERT_EQ(VwdGetGroup(read), 0);
  EXPECT_EQ(read->Result(), 0);
  TransactionGroup* answered = read->FindGroup(2026);
  ASSERT_NE(answered, nullptr);
  EXPECT_STREQ(answered->Text(), "rack 4");
  ASSERT_NE(answered->FirstItem(), nullptr);
  EXPECT_EQ(answered->FirstItem()->code, 5007);
  EXPECT_STREQ(answered->FirstItem()->text(), "plain");
  EXPECT_STREQ(read->FindGroup(7001)->Text(), "seven");
  EXPECT_STREQ(read->FindGroup(kLinkState)->Text(), "302");
  delete read;

  // A group of the wrong type stays with the caller.
  Transaction mixed(0);
  TransactionGroup wrong(1, 2026, "x");
  EXPECT_EQ(mixed.AddGroup(&wrong), 13);
}

TEST_F(EndToEnd, AlertsReachTheirCallbacks) {
  ASSERT_NO_FATAL_FAILURE(StartAndConnect({"--scenario-start", "control"}));

  // The device's status register: 0x08 on line, 0x10 on battery, 0x40 low
  // battery. Alerts report them as (202, 312) on line, (202, 311) on
  // battery, (201, 307) low battery and (201, 308) when that has ended.
  // Both codes are polled too; the alerts are what the test waits for.
  Collector power, battery;
  ASSERT_EQ(VwdRegisterEventCallBack(202, &power), 0);
  ASSERT_EQ(VwdRegisterEventCallBack(201, &battery), 0);
  ASSERT_EQ(VwdSet(kControl, "fail"), 0);
  EXPECT_TRUE(power.WaitForValue(202, "311", std::chrono::seconds(10)));
  ASSERT_EQ(VwdSet(kControl, "low"), 0);
  EXPECT_TRUE(battery.WaitForValue(201, "307", std::chrono::seconds(10)));
  ASSERT_EQ(VwdSet(kControl, "return"), 0);
  EXPECT_TRUE(power.WaitForValue(202, "312", std::chrono::seconds(10)));
  EXPECT_TRUE(battery.WaitForValue(201, "308", std::chrono::seconds(10)));
  EXPECT_EQ(VwdUnRegisterEventCallBack(202, &power), 0);
  EXPECT_EQ(VwdUnRegisterEventCallBack(201, &battery), 0);
}

TEST_F(EndToEnd, ALostServerIsReportedOnceAndReadsThenGive46) {
  ASSERT_NO_FATAL_FAILURE(StartAndConnect());

  Collector state;
  ASSERT_EQ(VwdRegisterEventCallBack(kLinkState, &state), 0);
  ASSERT_EQ(VwdRegisterEventCallBack(kBatteryCapacity, &state), 0);
  server_->Kill();
  // The link also reports its alert channel (384) on the way.
  ASSERT_TRUE(state.WaitForValue(kLinkState, "381", std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::seconds(5));  // two more polling cycles
  size_t losses = 0;
  for (const Event& e : state.Of(kLinkState)) losses += e.text == "381" ? 1 : 0;
  EXPECT_EQ(losses, 1u);
  char value[TRAXCOMM_MAX_VALUE];
  EXPECT_EQ(VwdGet(kBatteryCapacity, value), 46);
  EXPECT_EQ(VwdUnRegisterEventCallBack(kLinkState, &state), 0);
  EXPECT_EQ(VwdUnRegisterEventCallBack(kBatteryCapacity, &state), 0);
}

TEST_F(EndToEnd, NoServerGives87AfterFourAttempts) {
  // A port that was free a moment ago and that nobody listens on now.
  int port;
  {
    Voltwardd probe;
    ASSERT_TRUE(probe.Start()) << probe.error();
    port = probe.request_port();
  }
  ClientSetup client(port, port);
  auto start = Clock::now();
  EXPECT_EQ(connect("127.0.0.1"), 87);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_GE(took.count(), 3000);  // three pauses of 1,000 ms between four attempts
  EXPECT_LT(took.count(), 6000);
}

TEST_F(EndToEnd, ConnectFailureRaisesLinkLostBeforeReturning) {
  ASSERT_NO_FATAL_FAILURE(StartAndConnect());
  Collector state;
  ASSERT_EQ(VwdRegisterEventCallBack(kLinkState, &state), 0);
  server_->Kill();
  // The connect itself fails (128): the session reports (207, 381) at once.
  int result = VwdSet(7037, "127.0.0.1");
  EXPECT_NE(result, 0);
  if (result == 128) {
    ASSERT_GE(state.Count(kLinkState), 1u);
    EXPECT_EQ(state.Of(kLinkState).back().text, "381");
  }
  // No link is kept after a failed connect.
  char value[TRAXCOMM_MAX_VALUE];
  EXPECT_EQ(VwdGet(kBatteryCapacity, value), 46);
  EXPECT_EQ(VwdUnRegisterEventCallBack(kLinkState, &state), 0);
}

// A server at a dotted address that is not up at the first attempt is
// reached by a retry, and the name the caller gets back connects again.
TEST_F(EndToEnd, InitClientRetriesWithTheCallersTextAndRewritesItOnce) {
  int requestPort, alertPort;
  {
    Voltwardd probe;  // two ports that were free a moment ago
    ASSERT_TRUE(probe.Start()) << probe.error();
    requestPort = probe.request_port();
    alertPort = probe.alert_port();
  }
  ClientSetup client(requestPort, alertPort);
  Voltwardd::Options options;
  options.free_ports = false;
  options.args = {"--request-port", std::to_string(requestPort), "--alert-port",
                  std::to_string(alertPort)};
  Voltwardd late(options);
  bool started = false;
  std::thread starter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    started = late.Start();
  });
  char name[] = "127.0.0.1";
  int result = InitClient(name);
  starter.join();
  ASSERT_TRUE(started) << late.error();
  EXPECT_EQ(result, 0);
  // The (not longer) host name of the address, or the address itself.
  EXPECT_TRUE(std::strcmp(name, "127.0.0.1") == 0 || std::strchr(name, '.') == nullptr) << name;
  EXPECT_EQ(VwdSet(7037, name), 0) << name;
  char value[TRAXCOMM_MAX_VALUE];
  EXPECT_EQ(VwdGet(kLinkState, value), 0);
}

// The name of the thread that runs the caller.
std::string threadName() {
  char name[32] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

// Connects again (7037) from inside the first event that reaches it on the
// named library thread.
class Reconnector : public AttributeObject {
 public:
  explicit Reconnector(std::string thread) : thread_(std::move(thread)) {}
  int Update(EventRecord*) override {
    if (threadName() != thread_ || tried_.exchange(true)) return 0;
    int r = VwdSet(7037, "127.0.0.1");
    std::lock_guard<std::mutex> guard(mutex_);
    result_ = r;
    changed_.notify_all();
    return 0;
  }
  // The connect's result, or -1 when it has not returned in time.
  int WaitForResult(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait_for(guard, limit, [&] { return result_ != -1; });
    return result_;
  }

 private:
  std::string thread_;
  std::atomic<bool> tried_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  int result_ = -1;
};

class ReconnectFromCallback : public EndToEnd, public ::testing::WithParamInterface<const char*> {};

TEST_P(ReconnectFromCallback, Completes) {
  ASSERT_NO_FATAL_FAILURE(StartAndConnect({"--scenario-start", "control"}));
  Reconnector reconnector(GetParam());
  Collector after;
  // Before the reconnector: the first poll after its registration may
  // already reconnect.
  ASSERT_EQ(VwdRegisterEventCallBack(kConnected, &after), 0);
  ASSERT_EQ(VwdRegisterEventCallBack(kBatteryCapacity, &after), 0);
  // 6 is polled; 202 also comes as an alert when the power fails.
  for (int code : {kBatteryCapacity, 202}) {
    ASSERT_EQ(VwdRegisterEventCallBack(code, &reconnector), 0);
  }
  ASSERT_EQ(VwdSet(kControl, "fail"), 0);
  EXPECT_EQ(reconnector.WaitForResult(std::chrono::seconds(30)), 0);
  // The new link works and polls.
  EXPECT_TRUE(after.WaitFor(kConnected, 1, std::chrono::seconds(5)));
  size_t before = after.Count(kBatteryCapacity);
  EXPECT_TRUE(after.WaitFor(kBatteryCapacity, before + 2, std::chrono::seconds(15)));
  char value[TRAXCOMM_MAX_VALUE];
  EXPECT_EQ(VwdGet(kLinkState, value), 0);
  EXPECT_STREQ(value, "302");
  for (int code : {kBatteryCapacity, 202}) {
    EXPECT_EQ(VwdUnRegisterEventCallBack(code, &reconnector), 0);
  }
  EXPECT_EQ(VwdUnRegisterEventCallBack(kConnected, &after), 0);
  EXPECT_EQ(VwdUnRegisterEventCallBack(kBatteryCapacity, &after), 0);
}

INSTANTIATE_TEST_SUITE_P(OnEachLinkThread, ReconnectFromCallback,
                         ::testing::Values("VWD UPS Polling", "Alert Loop"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           return std::string(param.param[0] == 'V' ? "PollThread" : "AlertThread");
                         });

}  // namespace
}  // namespace traxcomm
