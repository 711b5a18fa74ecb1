// voltwardd's local RPC through the system's RPC run time (Windows'
// rpcrt4), served in process at an endpoint of the test's own: the run
// time's threads hand each call to the server's loop, which answers it as a
// call over a socket. Skipped where the platform has no such run time.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/sync.h"
#include "platform/system_rpc.h"
#include "server/server_log.h"
#include "server/server_options.h"
#include "server/voltward_server.h"
#include "transport/server_rpc.h"

namespace voltward {
namespace {

namespace platform = traxcomm::platform;
namespace server_rpc = traxcomm::server_rpc;
using platform::RpcStatus;

class SystemRpcServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::systemRpcAvailable()) GTEST_SKIP() << "this platform has no RPC run time";
    SetLogQuiet(true);
    ServerOptions options;
    options.request_port = 0;
    options.alert_port = 0;
    options.pipes = false;
    options.spx = false;
    // An endpoint of each server's own: under Wine, the connections that
    // this process's bindings keep to a server stopped with calls under
    // way are refused by the next server of the same endpoint.
    static int servers = 0;
    options.rpc_endpoint = "traxcomm-test-server-" + std::to_string(platform::processId()) + "-" +
                           std::to_string(++servers);
    server_ = std::make_unique<VoltwardServer>(options, nullptr);
    ASSERT_EQ(server_->Start(), 0);
    ASSERT_EQ(server_->rpc_path(), "ncalrpc:[" + options.rpc_endpoint + "]");
    client_ = std::make_unique<platform::SystemRpcClient>(options.rpc_endpoint.c_str());
    ASSERT_TRUE(client_->valid());
    id_ = "Voltwarden" + std::to_string(platform::processId());
    // Held for the client's life, as the library's binding holds it.
    status_ = platform::createNamedMutex((id_ + "_Status_Mutex").c_str());
    ASSERT_NE(status_, nullptr);
    platform::WaitResult held = platform::lockMutex(status_, -1);
    if (held == platform::WaitResult::kAbandoned) held = platform::lockMutex(status_, -1);
    ASSERT_EQ(held, platform::WaitResult::kSignalled);
  }
  void TearDown() override {
    client_.reset();
    if (server_ != nullptr) server_->Stop();
    if (status_ != nullptr) {
      (void)platform::unlockMutex(status_);
      platform::closeMutex(status_);
    }
  }

  std::int32_t Long(std::uint16_t procedure, const std::string& id, const char* text = nullptr) {
    std::int32_t result = -1;
    EXPECT_EQ(client_->callLong(procedure, id.c_str(), text, &result), RpcStatus::kOk);
    return result;
  }
  // The text, or "(null)".
  std::string Text(std::uint16_t procedure, const std::string& id) {
    std::string text;
    bool isNull = false;
    EXPECT_EQ(client_->callText(procedure, id.c_str(), &text, &isNull), RpcStatus::kOk);
    return isNull ? "(null)" : text;
  }

  std::unique_ptr<VoltwardServer> server_;
  std::unique_ptr<platform::SystemRpcClient> client_;
  std::string id_;
  platform::MutexHandle* status_ = nullptr;
};

TEST_F(SystemRpcServer, AClientOpensRequestsFetchesAndCloses) {
  // Only the id of the calling process opens.
  EXPECT_EQ(Long(server_rpc::kOpenClient, "Voltwarden1"), 0);
  EXPECT_EQ(Long(server_rpc::kOpenClient, "Voltwarden"), 0);
  // Nothing is open yet: a request, a fetch and a close are refused.
  EXPECT_EQ(Long(server_rpc::kPutRequest, id_, "024|1|anyone|0|5|0|0|207~|"),
            traxcomm::codes::kNoConnection);
  EXPECT_EQ(Text(server_rpc::kGetResponse, id_), "(null)");
  EXPECT_EQ(Long(server_rpc::kCloseClient, id_), 0);

  ASSERT_EQ(Long(server_rpc::kOpenClient, id_), 1);
  EXPECT_EQ(Long(server_rpc::kOpenClient, id_), 1);  // again: the same client
  ASSERT_EQ(Long(server_rpc::kPutRequest, id_, "024|1|anyone|0|5|0|0|207~|"), 0);
  const std::string reply = Text(server_rpc::kGetResponse, id_);
  EXPECT_NE(reply.find("207~302"), std::string::npos) << reply;
  EXPECT_EQ(Text(server_rpc::kGetResponse, id_), "(null)");  // one reply per request
  EXPECT_EQ(Text(server_rpc::kGetAlert, id_), "(null)");
  EXPECT_EQ(Text(server_rpc::kProcedure6, id_), "(null)");
  // An abandon drops the reply not yet fetched.
  ASSERT_EQ(Long(server_rpc::kPutRequest, id_, "024|1|anyone|0|5|0|0|207~|"), 0);
  EXPECT_EQ(Long(server_rpc::kAbandonRequest, id_), 1);
  EXPECT_EQ(Text(server_rpc::kGetResponse, id_), "(null)");
  // Replies not fetched are bounded.
  for (std::size_t i = 0; i < RpcService::kMaxReplies; ++i)
    ASSERT_EQ(Long(server_rpc::kPutRequest, id_, "024|1|anyone|0|5|0|0|207~|"), 0);
  EXPECT_EQ(Long(server_rpc::kPutRequest, id_, "024|1|anyone|0|5|0|0|207~|"),
            traxcomm::codes::kRpcQueueFull);
  EXPECT_EQ(Long(server_rpc::kCloseClient, id_), 1);
  EXPECT_EQ(Long(server_rpc::kCloseClient, id_), 0);
}

TEST_F(SystemRpcServer, CallsOfSeveralThreadsAndAStopWithCallsUnderWay) {
  ASSERT_EQ(Long(server_rpc::kOpenClient, id_), 1);
  std::atomic<bool> stopping{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([this, &stopping, &answered] {
      while (!stopping.load()) {
        std::string text;
        bool isNull = false;
        // Answered, or refused once the server is gone; never a hang.
        if (client_->callText(server_rpc::kGetAlert, id_.c_str(), &text, &isNull) == RpcStatus::kOk)
          answered.fetch_add(1);
      }
    });
  }
  while (answered.load() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  server_->Stop();
  stopping.store(true);
  for (std::thread& t : callers) t.join();
  // The endpoint is free again for the next server of this process.
  std::int32_t result = 0;
  EXPECT_EQ(client_->callLong(server_rpc::kOpenClient, id_.c_str(), nullptr, &result),
            RpcStatus::kNoServer);
}

}  // namespace
}  // namespace voltward
