// ServerRpc through the system's RPC run time (platform/system_rpc.h), where
// the backend has one: a server of this process at an endpoint of the test's
// own, called through the client binding. Where the backend has none, the
// binding is not valid and no server starts.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/system_rpc.h"

namespace traxcomm {
namespace {

using platform::RpcStatus;

std::string testEndpoint(const char* what) {
  char name[64];
  std::snprintf(name, sizeof name, "traxcomm-test-%s-%ld", what,
                static_cast<long>(platform::processId()));
  return name;
}

// Answers with what it was given, so that a test sees every argument come
// across: a long procedure gives the procedure number times 10 plus the
// length of the id (and of the text), a text procedure the id and the text
// back, or null for the id "null".
class EchoHandler final : public platform::SystemRpcHandler {
 public:
  platform::SystemRpcResult call(const platform::SystemRpcCall& call) override {
    platform::SystemRpcResult result;
    {
      platform::MutexLock hold(&mutex_);
      lastPid_ = call.callerPid;
      ++calls_;
    }
    if (release_.load()) {
      entered_.store(true);
      while (release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.value = call.procedure * 10 + static_cast<std::int32_t>(call.clientId.size()) +
                   static_cast<std::int32_t>(call.text.size());
    result.isNull = call.clientId == "null";
    if (!result.isNull) result.text = call.clientId + "|" + call.text;
    return result;
  }
  long lastPid() {
    platform::MutexLock hold(&mutex_);
    return lastPid_;
  }
  int calls() {
    platform::MutexLock hold(&mutex_);
    return calls_;
  }
  // While set, a call waits in the handler (entered() tells it came).
  std::atomic<bool> release_{false};
  std::atomic<bool> entered_{false};

 private:
  platform::Mutex mutex_;
  long lastPid_ TRAXCOMM_GUARDED_BY(mutex_) = 0;
  int calls_ TRAXCOMM_GUARDED_BY(mutex_) = 0;
};

TEST(SystemRpc, WithoutARunTimeNothingIsMade) {
  if (platform::systemRpcAvailable()) GTEST_SKIP() << "this backend has an RPC run time";
  platform::SystemRpcClient client("voltward");
  EXPECT_FALSE(client.valid());
  EchoHandler handler;
  EXPECT_NE(platform::startSystemRpcServer(testEndpoint("none").c_str(), &handler), 0);
  std::int32_t result = 0;
  EXPECT_EQ(client.callLong(0, "id", nullptr, &result), RpcStatus::kNoServer);
}

class SystemRpcServed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::systemRpcAvailable()) GTEST_SKIP() << "this backend has no RPC run time";
    endpoint_ = testEndpoint("served");
    ASSERT_EQ(platform::startSystemRpcServer(endpoint_.c_str(), &handler_), 0);
    started_ = true;
  }
  void TearDown() override {
    if (started_) platform::stopSystemRpcServer();
  }

  std::string endpoint_;
  EchoHandler handler_;
  bool started_ = false;
};

TEST_F(SystemRpcServed, EveryProcedureCarriesItsArgumentsAndResult) {
  platform::SystemRpcClient client(endpoint_.c_str());
  ASSERT_TRUE(client.valid());
  // The long procedures: 0, 1, 2 (with the request) and 5.
  struct LongCase {
    std::uint16_t procedure;
    const char* text;
    std::int32_t expected;
  };
  for (const LongCase& c : {LongCase{0, nullptr, 0 + 12}, LongCase{1, nullptr, 10 + 12},
                            LongCase{2, "GET 6", 20 + 12 + 5}, LongCase{5, nullptr, 50 + 12}}) {
    std::int32_t result = -1;
    ASSERT_EQ(client.callLong(c.procedure, "Voltwarden42", c.text, &result), RpcStatus::kOk)
        << c.procedure;
    EXPECT_EQ(result, c.expected) << c.procedure;
  }
  EXPECT_EQ(handler_.lastPid(), platform::processId());
  // The text procedures, with a text, an empty one and the null pointer.
  for (std::uint16_t procedure : {3, 4, 6}) {
    std::string text = "left";
    bool isNull = true;
    ASSERT_EQ(client.callText(procedure, "Voltwarden42", &text, &isNull), RpcStatus::kOk);
    EXPECT_FALSE(isNull);
    EXPECT_EQ(text, "Voltwarden42|");
    ASSERT_EQ(client.callText(procedure, "null", &text, &isNull), RpcStatus::kOk);
    EXPECT_TRUE(isNull);
    EXPECT_EQ(text, "");
  }
  // The longest TRAX message each way.
  const std::string request(65535, 'r');
  std::int32_t result = 0;
  ASSERT_EQ(client.callLong(2, "id", request.c_str(), &result), RpcStatus::kOk);
  EXPECT_EQ(result, 20 + 2 + 65535);
  std::string text;
  bool isNull = true;
  ASSERT_EQ(client.callText(3, request.c_str(), &text, &isNull), RpcStatus::kOk);
  EXPECT_EQ(text, request + "|");
  // What no procedure of its kind is, or a missing argument, is refused
  // before it goes.
  EXPECT_EQ(client.callLong(3, "id", nullptr, &result), RpcStatus::kFault);
  EXPECT_EQ(client.callLong(7, "id", nullptr, &result), RpcStatus::kFault);
  EXPECT_EQ(client.callLong(2, "id", nullptr, &result), RpcStatus::kFault);
  EXPECT_EQ(client.callText(0, "id", &text, &isNull), RpcStatus::kFault);
}

TEST_F(SystemRpcServed, ThreadsCallAtOnceAndStopWaitsForTheCallThatRuns) {
  platform::SystemRpcClient client(endpoint_.c_str());
  ASSERT_TRUE(client.valid());
  const int before = handler_.calls();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&client, &good, t] {
      const std::string id = "client" + std::to_string(t);
      for (int i = 0; i < 25; ++i) {
        std::int32_t result = 0;
        if (client.callLong(2, id.c_str(), "x", &result) == RpcStatus::kOk &&
            result == 20 + static_cast<std::int32_t>(id.size()) + 1)
          good.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 100);
  EXPECT_EQ(handler_.calls() - before, 100);

  // A call held in the handler: the stop returns only after it ended, and
  // the call still gets its answer.
  handler_.release_.store(true);
  RpcStatus held = RpcStatus::kBroken;
  std::int32_t heldResult = 0;
  std::thread caller([&] { held = client.callLong(0, "held", nullptr, &heldResult); });
  while (!handler_.entered_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    platform::stopSystemRpcServer();
    stopped.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(stopped.load());
  handler_.release_.store(false);
  caller.join();
  stopper.join();
  started_ = false;
  EXPECT_EQ(held, RpcStatus::kOk);
  EXPECT_EQ(heldResult, 4);
}

TEST_F(SystemRpcServed, ACallTheServerHoldsEndsAtTheCallTimeAndTheBindingCallsOnAfterIt) {
  platform::SystemRpcClient client(endpoint_.c_str(), 300);
  ASSERT_TRUE(client.valid());
  handler_.release_.store(true);
  std::int32_t result = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.callLong(0, "held", nullptr, &result), RpcStatus::kTimedOut);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_GE(took.count(), 300);
  EXPECT_LT(took.count(), 5000);
  EXPECT_TRUE(handler_.entered_.load());
  // The held call's late answer reaches nobody: the next calls get their own.
  handler_.release_.store(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(client.callLong(2, "next", "ab", &result), RpcStatus::kOk) << i;
    EXPECT_EQ(result, 20 + 4 + 2);
    std::string text;
    bool isNull = true;
    ASSERT_EQ(client.callText(3, "again", &text, &isNull), RpcStatus::kOk) << i;
    EXPECT_EQ(text, "again|");
  }
}

TEST_F(SystemRpcServed, AnEndpointServesOnceAndNobodyServingIsNoServer) {
  EchoHandler other;
  EXPECT_EQ(platform::startSystemRpcServer(endpoint_.c_str(), &other), platform::kSocketBindFailed);
  EXPECT_EQ(platform::startSystemRpcServer(testEndpoint("second").c_str(), &other),
            platform::kSocketBindFailed);
  EXPECT_EQ(platform::startSystemRpcServer("../up", &other), platform::kSocketBindFailed);
  EXPECT_FALSE(platform::SystemRpcClient("a/b").valid());
  EXPECT_FALSE(platform::SystemRpcClient("").valid());

  platform::SystemRpcClient nobody(testEndpoint("nobody").c_str());
  ASSERT_TRUE(nobody.valid());
  std::int32_t result = 0;
  EXPECT_EQ(nobody.callLong(0, "id", nullptr, &result), RpcStatus::kNoServer);
  std::string text;
  bool isNull = false;
  EXPECT_EQ(nobody.callText(3, "id", &text, &isNull), RpcStatus::kNoServer);
  EXPECT_EQ(handler_.calls(), 0);
}

}  // namespace
}  // namespace traxcomm
