// The library end to end over SPX against the reference server: a server
// list entry of protocol "SPX" leads InitClient to an SPX link, and reads,
// writes, polling, alerts and the loss of the server behave as over TCP.
// Each case runs in a process of its own (the session is process-wide).

#include <gtest/gtest.h>
#include <traxcomm/traxcomm.h>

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

#include "platform/ipx.h"
#include "support/temp_dir.h"
#include "support/voltwardd.h"

namespace traxcomm {
namespace {

using testsupport::Voltwardd;

constexpr int kBatteryCapacity = 6;
constexpr int kLinkState = 207;
constexpr int kControl = 9100;  // the server's simulation control attribute

// Keeps the texts of the events it receives, for the test thread to wait on.
class Collector : public AttributeObject {
 public:
  int Update(EventRecord* event) override {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.emplace_back(event->Code(), event->Text() != nullptr ? event->Text() : "");
    changed_.notify_all();
    return 0;
  }
  bool WaitFor(int code, const char* text, std::size_t count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, limit, [&] { return CountLocked(code, text) >= count; });
  }
  std::size_t Count(int code, const char* text) {
    std::lock_guard<std::mutex> guard(mutex_);
    return CountLocked(code, text);
  }

 private:
  std::size_t CountLocked(int code, const char* text) const {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.first == code && (text == nullptr || e.second == text);
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int, std::string>> events_;
};

int connect(const char* name) {
  std::vector<char> text(name, name + std::strlen(name) + 1);
  return InitClient(text.data());
}

class SpxEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Voltwardd::BinaryPath().empty()) GTEST_SKIP() << "voltwardd was not built";
    // The server and the client share one SPX directory: one network.
    setenv("VOLTWARD_SPX_DIR", spx_.path().c_str(), 1);
    setenv("VOLTWARD_IPX_NETWORK", "0000a1b2", 1);
    platform::SocketAddress local;
    if (platform::localIpxAddress(&local) != 0) GTEST_SKIP() << "no IPX address on this machine";
    address_ = platform::ipxAddressText(local);
  }

  // Starts a server with `args` and connects the session to it by a listed
  // name whose only entry is over SPX.
  void StartAndConnect(std::vector<std::string> args = {}) {
    args.push_back("--no-announce");
    args.push_back("--no-discovery-answer");
    server_ = std::make_unique<Voltwardd>(std::move(args));
    ASSERT_TRUE(server_->Start()) << server_->error();
    ASSERT_TRUE(server_->WaitForLog("serving SPX requests", 5000)) << server_->log();
    ::testsupport::writeFile(client_.file("VOLTWARD.INI"), "[NetWork]\n");
    ::testsupport::writeFile(client_.file("BINDERY.DAT"),
                             "VOLTWARD BINDERY 1\nspxups|SPX|" + address_ + "|Granted|0|\n");
    setenv("VOLTWARD", client_.path().c_str(), 1);
    ASSERT_EQ(connect("spxups"), 0);
    EXPECT_NE(server_->log().find("SPX request client"), std::string::npos) << server_->log();
  }

  ::testsupport::TempDir spx_;
  ::testsupport::TempDir client_;
  std::string address_;
  std::unique_ptr<Voltwardd> server_;
};

TEST_F(SpxEndToEnd, ConnectsReadsWritesAndPolls) {
  ASSERT_NO_FATAL_FAILURE(StartAndConnect());
  char value[TRAXCOMM_MAX_VALUE];
  ASSERT_EQ(VwdGet(kLinkState, value), 0);
  EXPECT_STREQ(value, "302");
  ASSERT_EQ(VwdGet(kBatteryCapacity, value), 0);
  EXPECT_STREQ(value, "100.0");
  ASSERT_EQ(VwdSet(2026, "front room"), 0);
  ASSERT_EQ(VwdGet(2026, value), 0);
  EXPECT_STREQ(value, "front room");

  Collector polled;
  ASSERT_EQ(VwdRegisterEventCallBack(kBatteryCapacity, &polled), 0);
  EXPECT_TRUE(polled.WaitFor(kBatteryCapacity, "100.0", 2, std::chrono::seconds(15)));
  EXPECT_EQ(VwdUnRegisterEventCallBack(kBatteryCapacity, &polled), 0);
}

TEST_F(SpxEndToEnd, TheScenariosAlertsArrive) {
  ASSERT_NO_FATAL_FAILURE(StartAndConnect({"--scenario-start", "control"}));
  Collector power, battery;
  ASSERT_EQ(VwdRegisterEventCallBack(202, &power), 0);
  ASSERT_EQ(VwdRegisterEventCallBack(201, &battery), 0);
  ASSERT_EQ(VwdSet(kControl, "fail"), 0);
  EXPECT_TRUE(power.WaitFor(202, "311", 1, std::chrono::seconds(10)));
  ASSERT_EQ(VwdSet(kControl, "low"), 0);
  EXPECT_TRUE(battery.WaitFor(201, "307", 1, std::chrono::seconds(10)));
  ASSERT_EQ(VwdSet(kControl, "return"), 0);
  EXPECT_TRUE(power.WaitFor(202, "312", 1, std::chrono::seconds(10)));
  EXPECT_TRUE(battery.WaitFor(201, "308", 1, std::chrono::seconds(10)));
  EXPECT_EQ(VwdUnRegisterEventCallBack(202, &power), 0);
  EXPECT_EQ(VwdUnRegisterEventCallBack(201, &battery), 0);
}

TEST_F(SpxEndToEnd, AKilledServerIsReportedOnceAndReadsThenGive46) {
  ASSERT_NO_FATAL_FAILURE(StartAndConnect());
  Collector state;
  ASSERT_EQ(VwdRegisterEventCallBack(kLinkState, &state), 0);
  ASSERT_EQ(VwdRegisterEventCallBack(kBatteryCapacity, &state), 0);
  server_->Kill();
  ASSERT_TRUE(state.WaitFor(kLinkState, "381", 1, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::seconds(5));  // more polling cycles
  EXPECT_EQ(state.Count(kLinkState, "381"), 1u);
  char value[TRAXCOMM_MAX_VALUE];
  EXPECT_EQ(VwdGet(kBatteryCapacity, value), 46);
  EXPECT_EQ(VwdUnRegisterEventCallBack(kLinkState, &state), 0);
  EXPECT_EQ(VwdUnRegisterEventCallBack(kBatteryCapacity, &state), 0);
}

TEST_F(SpxEndToEnd, AnSpxEntryWithoutAServerFailsToConnect) {
  ::testsupport::writeFile(client_.file("VOLTWARD.INI"), "[NetWork]\n");
  ::testsupport::writeFile(client_.file("BINDERY.DAT"),
                           "VOLTWARD BINDERY 1\nspxups|SPX|" + address_ + "|Granted|0|\n");
  setenv("VOLTWARD", client_.path().c_str(), 1);
  // Nobody listens on the socket number: every attempt's connect fails.
  EXPECT_EQ(connect("spxups"), 87);
  char value[TRAXCOMM_MAX_VALUE];
  EXPECT_EQ(VwdGet(kBatteryCapacity, value), 46);
}

}  // namespace
}  // namespace traxcomm
