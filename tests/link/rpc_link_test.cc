// RpcLink against the reference server over local RPC, with the link's
// waits shortened: unanswered requests, a stop during the response wait, no
// server.

#include "link/rpc_link.h"

#include <gtest/gtest.h>
#include <traxcomm/event_record.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "config/config_manager.h"
#include "core/object_table.h"
#include "support/link_environment.h"
#include "support/temp_dir.h"
#include "support/voltwardd.h"
#include "transport/rpc_binding.h"
#include "transport/rpc_endpoint.h"

namespace traxcomm {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Voltwardd;
using traxtest::RecordingObserver;

constexpr int kBatteryCapacity = 6;
constexpr int kLinkState = 207;

// Runs a real voltwardd process and an RpcLink in this process, joined by a local RPC directory
// that belongs to the one test. SetUp publishes the binding, then each test starts the server with
// its own arguments, if it needs one, before MakeLink and Connect.
class RpcLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Voltwardd::BinaryPath().empty()) GTEST_SKIP() << "voltwardd was not built";
    // The final 1 replaces a value left by an earlier test, whose directory was a different one.
    setenv("VOLTWARD_RPC_DIR", (rpc_.path() + "/rpc").c_str(), 1);
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // ConfigManager is given its path.
    std::ofstream(install_.path() + "/VOLTWARD.INI") << "[NetWork]\n";
    config_ = std::make_unique<ConfigManager>((install_.path() + "/VOLTWARD.INI").c_str());
    binding_ = std::make_unique<RpcBinding>();
    // The table gets a plain pointer while binding_ keeps ownership, so TearDown has to clear the
    // slot before the fixture's members are destroyed.
    setObjectAt(kRpcBindingIndex, binding_.get());
  }
  // The link goes first, while the binding it works through is still published.
  void TearDown() override {
    link_.reset();
    setObjectAt(kRpcBindingIndex, nullptr);
  }
  // A failed ASSERT returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to end the test as well.
  void StartServer(std::vector<std::string> args) {
    server_ = std::make_unique<Voltwardd>(std::move(args));
    ASSERT_TRUE(server_->Start()) << server_->error();
  }
  // The product's waits, but for the response waits given.
  void MakeLink(int waitMs, int waits) {
    LinkTimings timings = traxtest::testTimings();
    timings.rpcResponseWaitMs = waitMs;
    timings.rpcResponseWaits = waits;
    link_.reset(new RpcLink(nullptr, "ups", timings));
    // Registered before Connect so that a loss reported during the connect itself is counted.
    link_->Register(kLinkState, &observer_);
  }

  ::testsupport::TempDir rpc_;
  ::testsupport::TempDir install_;
  std::unique_ptr<ConfigManager> config_;
  std::unique_ptr<RpcBinding> binding_;
  std::unique_ptr<Voltwardd> server_;
  RecordingObserver observer_;
  // Declared after observer_ and therefore destroyed before it, as the link holds a pointer to
  // that observer.
  LinkPtr<RpcLink> link_;
};

TEST_F(RpcLinkTest, TheBindingNamesItsClientAfterTheProcess) {
  ASSERT_NE(binding_->clientId(), nullptr);
  EXPECT_EQ(std::string(binding_->clientId()), "Voltwarden" + std::to_string(getpid()));
  EXPECT_EQ(binding_->stringBinding(), "ncalrpc:[voltward]");
}

TEST_F(RpcLinkTest, AServerThatNeverSignalsGives11AfterTheWaitsAndTheRequestIsAbandoned) {
  ASSERT_NO_FATAL_FAILURE(StartServer({"--no-reply"}));
  MakeLink(30, 14);
  auto start = Clock::now();
  // The link-state read is not answered: the connect stands, in another
  // state, and the unanswered exchange reports the link lost.
  ASSERT_EQ(link_->Connect(), 0) << server_->log();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // All 14 waits of 30 ms must run out, 420 ms in total. There is no upper bound, since a busy
  // machine may take longer.
  EXPECT_GE(took.count(), 14 * 30);
  EXPECT_EQ(link_->state(), LinkCore::kOtherState);
  EXPECT_EQ(observer_.count(kLinkState, "381"), 1);
  // The server logs from its own process, perhaps after Connect has returned, so its log is polled
  // for up to 50 x 20 ms, about a second.
  for (int i = 0; i < 50 && server_->log().find("abandoned") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(server_->log().find("abandoned its request"), std::string::npos) << server_->log();
}

TEST_F(RpcLinkTest, AStopDuringTheResponseWaitEndsItWithoutALostLink) {
  // Each reply comes after 400 ms; the link waits up to 14 x 100 ms.
  ASSERT_NO_FATAL_FAILURE(StartServer({"--delay-ms", "400"}));
  // Up to 1,400 ms of waiting leaves room for the 400 ms delay, so replies arrive in time and the
  // link is established.
  MakeLink(100, 14);
  ASSERT_EQ(link_->Connect(), 0) << server_->log();
  EXPECT_EQ(link_->state(), LinkCore::kEstablished);
  RecordingObserver values;
  link_->Register(kBatteryCapacity, &values);
  link_->StartPolling();
  ASSERT_TRUE(values.waitFor(kBatteryCapacity, 1, 5000));
  // The next poll is waiting for its response now or soon: stop the link.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto start = Clock::now();
  link_->Shutdown();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // The clock covers Shutdown alone; the limit is slightly above one full response wait of 1,400
  // ms.
  EXPECT_LT(took.count(), 1500);
  EXPECT_EQ(observer_.count(kLinkState, "381"), 0);
  // values is local and would be gone before the fixture's link_, so it must be unregistered here.
  link_->Unregister(kBatteryCapacity, &values);
}

TEST_F(RpcLinkTest, NoServerGives87AndTheAlertEndpointNeedsOnlyTheBinding) {
  MakeLink(30, 14);
  EXPECT_EQ(link_->Connect(), 87);
  RpcAlertEndpoint alerts(binding_->clientId());
  EXPECT_EQ(alerts.open(), 0);
  EXPECT_EQ(alerts.send("x"), 8);
  char buffer[8];
  std::uint16_t length = sizeof buffer;
  EXPECT_EQ(alerts.receive(buffer, &length, 0), 8);
  char* text = nullptr;
  EXPECT_EQ(alerts.fetch(&text), 11);
  EXPECT_EQ(link_->CreateChannel(3), 8);
  // Without the binding every endpoint operation answers 140.
  setObjectAt(kRpcBindingIndex, nullptr);
  RpcRequestEndpoint request("Voltwarden1");
  EXPECT_EQ(request.open(), 140);
  EXPECT_EQ(request.send("x"), 140);
  EXPECT_EQ(request.close(), 140);
  EXPECT_EQ(request.fetch(&text), 140);
  EXPECT_EQ(request.abandon(), 140);
  // The same endpoint opened with 0 above, so the table slot is consulted on each open, not just
  // at construction.
  EXPECT_EQ(alerts.open(), 140);
}

}  // namespace
}  // namespace traxcomm
