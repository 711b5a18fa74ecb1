// The library end to end over local RPC ("LOCAL" server entries) against
// the reference server, through the exports. Each case runs in a process of
// its own (the session is process-wide).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <traxcomm/traxcomm.h>
#include <unistd.h>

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

#include "platform/rpc_client.h"
#include "platform/sync.h"
#include "support/temp_dir.h"
#include "support/voltwardd.h"
#include "transport/server_rpc.h"

namespace traxcomm {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Voltwardd;

constexpr int kBatteryCapacity = 6;
constexpr int kLinkState = 207;
constexpr int kControl = 9100;

class Collector : public AttributeObject {
 public:
  int Update(EventRecord* event) override {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.emplace_back(event->Code(), event->Text() != nullptr ? event->Text() : "",
                         Clock::now());
    changed_.notify_all();
    return 0;
  }
  bool WaitForValue(int code, const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, limit, [&] { return CountLocked(code, &text) > 0; });
  }
  bool WaitFor(int code, size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, limit, [&] { return CountLocked(code, nullptr) >= count; });
  }
  size_t Count(int code, const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    return CountLocked(code, &text);
  }
  std::vector<Clock::time_point> Times(int code) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<Clock::time_point> out;
    for (const auto& e : events_) {
      if (std::get<0>(e) == code) out.push_back(std::get<2>(e));
    }
    return out;
  }

 private:
  size_t CountLocked(int code, const std::string* text) const {
    size_t n = 0;
    for (const auto& e : events_) {
      n += std::get<0>(e) == code && (text == nullptr || std::get<1>(e) == *text) ? 1 : 0;
    }
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::tuple<int, std::string, Clock::time_point>> events_;
};

// A shared RPC directory for server and client (VOLTWARD_RPC_DIR of this
// process, which the server inherits), and a client installation whose
// local bindery lists the server "ups" as LOCAL (protocol spelt as given).
class LocalSetup {
 public:
  explicit LocalSetup(const char* protocol = "LOCAL") {
    setenv("VOLTWARD_RPC_DIR", (rpc_.path() + "/rpc").c_str(), 1);
    std::ofstream(client_.path() + "/VOLTWARD.INI") << "[NetWork]\n";
    std::ofstream(client_.path() + "/BINDERY.DAT")
        << "VOLTWARD BINDERY 1\nups|" << protocol << "|ncalrpc:[voltward]|Granted|0|\n";
    setenv("VOLTWARD", client_.path().c_str(), 1);
  }
  std::string rpcDir() const { return rpc_.path() + "/rpc"; }

 private:
  ::testsupport::TempDir rpc_;
  ::testsupport::TempDir client_;
};

int connect(const char* name) {
  std::vector<char> text(name, name + std::strlen(name) + 1);
  return InitClient(text.data());
}

class RpcEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Voltwardd::BinaryPath().empty()) GTEST_SKIP() << "voltwardd was not built";
  }
  void StartServer(std::vector<std::string> args = {}) {
    // Started after the setup: it takes VOLTWARD_RPC_DIR from this process.
    server_ = std::make_unique<Voltwardd>(std::move(args));
    ASSERT_TRUE(server_->Start()) << server_->error();
  }

  LocalSetup setup_;
  std::unique_ptr<Voltwardd> server_;
};

TEST_F(RpcEndToEnd, ReadsWritesAndGroupsOverLocal) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_EQ(connect("ups"), 0) << server_->log();
  char value[TRAXCOMM_MAX_VALUE];
  ASSERT_EQ(VwdGet(kLinkState, value), 0);
  EXPECT_STREQ(value, "302");
  ASSERT_EQ(VwdGet(kBatteryCapacity, value), 0);
  EXPECT_STREQ(value, "100.0");
  ASSERT_EQ(VwdSet(2026, "rack 7"), 0);
  ASSERT_EQ(VwdGet(2026, value), 0);
  EXPECT_STREQ(value, "rack 7");

  auto* read = new Transaction(0);
  ASSERT_EQ(read->AddGroup(new TransactionGroup(0, 2026, nullptr)), 0);
  ASSERT_EQ(read->AddGroup(new TransactionGroup(0, kLinkState, nullptr)), 0);
  ASSERT_EQ(VwdGetGroup(read), 0);
  EXPECT_STREQ(read->FindGroup(2026)->Text(), "rack 7");
  EXPECT_STREQ(read->FindGroup(kLinkState)->Text(), "302");
  delete read;
  // The server served it over RPC, with the client id of this process.
  EXPECT_NE(
      server_->log().find("local RPC client Voltwarden" + std::to_string(getpid()) + " opened"),
      std::string::npos)
      << server_->log();
}

TEST_F(RpcEndToEnd, PollsEveryFourSecondsAndDeliversScenarioAlerts) {
  ASSERT_NO_FATAL_FAILURE(StartServer({"--scenario-start", "control"}));
  ASSERT_EQ(connect("ups"), 0) << server_->log();
  Collector polled, power;
  ASSERT_EQ(VwdRegisterEventCallBack(kBatteryCapacity, &polled), 0);
  ASSERT_EQ(VwdRegisterEventCallBack(202, &power), 0);
  ASSERT_EQ(VwdSet(kControl, "fail"), 0);
  EXPECT_TRUE(power.WaitForValue(202, "311", std::chrono::seconds(10)));
  ASSERT_EQ(VwdSet(kControl, "return"), 0);
  EXPECT_TRUE(power.WaitForValue(202, "312", std::chrono::seconds(10)));
  ASSERT_TRUE(polled.WaitFor(kBatteryCapacity, 3, std::chrono::seconds(20)));
  std::vector<Clock::time_point> at = polled.Times(kBatteryCapacity);
  for (size_t i = 1; i < at.size(); ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]).count();
    EXPECT_GT(gap, 2500);
    EXPECT_LT(gap, 6500);
  }
  EXPECT_EQ(VwdUnRegisterEventCallBack(kBatteryCapacity, &polled), 0);
  EXPECT_EQ(VwdUnRegisterEventCallBack(202, &power), 0);
}

TEST_F(RpcEndToEnd, AKilledServerIsReportedOnceAndReadsThenGive46) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_EQ(connect("ups"), 0) << server_->log();
  Collector state;
  ASSERT_EQ(VwdRegisterEventCallBack(kLinkState, &state), 0);
  // A polled attribute: the polling finds the server gone.
  ASSERT_EQ(VwdRegisterEventCallBack(kBatteryCapacity, &state), 0);
  server_->Kill();
  ASSERT_TRUE(state.WaitForValue(kLinkState, "381", std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(state.Count(kLinkState, "381"), 1u);
  char value[TRAXCOMM_MAX_VALUE];
  EXPECT_EQ(VwdGet(kBatteryCapacity, value), 46);
  EXPECT_EQ(VwdUnRegisterEventCallBack(kLinkState, &state), 0);
  EXPECT_EQ(VwdUnRegisterEventCallBack(kBatteryCapacity, &state), 0);
}

TEST_F(RpcEndToEnd, NoServerGives87) {
  // Nobody serves the endpoint: every one of the four attempts fails (87
  // from the request endpoint's open), 1,000 ms apart.
  auto start = Clock::now();
  EXPECT_EQ(connect("ups"), 87);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_GE(took.count(), 3000);
  EXPECT_LT(took.count(), 8000);
  char value[TRAXCOMM_MAX_VALUE];
  EXPECT_EQ(VwdSet(7037, "ups"), 87);
  EXPECT_EQ(VwdGet(kBatteryCapacity, value), 46);
}

// Reads `code` over LOCAL `rounds` times in a process of its own and
// checks every answer; the exit status says how it went.
int ChildReads(int code, const char* expected, int rounds) {
  if (connect("ups") != 0) return 2;
  char value[TRAXCOMM_MAX_VALUE];
  for (int i = 0; i < rounds; ++i) {
    if (VwdGet(code, value) != 0) return 3;
    if (std::strcmp(value, expected) != 0) return 4;
  }
  return 0;
}

TEST_F(RpcEndToEnd, TwoClientProcessesGetTheirOwnReplies) {
  ASSERT_NO_FATAL_FAILURE(StartServer({"--link-state", "302"}));
  // Forked before this process starts any library thread.
  pid_t a = fork();
  if (a == 0) _exit(ChildReads(kLinkState, "302", 200));
  pid_t b = fork();
  if (b == 0) _exit(ChildReads(kBatteryCapacity, "100.0", 200));
  int status_a = 0, status_b = 0;
  ASSERT_EQ(waitpid(a, &status_a, 0), a);
  ASSERT_EQ(waitpid(b, &status_b, 0), b);
  EXPECT_TRUE(WIFEXITED(status_a) && WEXITSTATUS(status_a) == 0) << status_a << server_->log();
  EXPECT_TRUE(WIFEXITED(status_b) && WEXITSTATUS(status_b) == 0) << status_b << server_->log();
  // They ended with their sessions alive, as programs do: the server saw
  // them go and removed the named objects they left.
  for (pid_t child : {a, b}) {
    const std::string id = "Voltwarden" + std::to_string(child);
    for (int i = 0; i < 50 && server_->log().find(id + " released") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    platform::MutexHandle* left = platform::openNamedMutex((id + "_Status_Mutex").c_str());
    EXPECT_EQ(left, nullptr) << id;
    if (left != nullptr) platform::closeMutex(left);
  }
}

TEST_F(RpcEndToEnd, AProcessCannotUseAnotherProcesssClientId) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // A real client in another process opens its id and stays.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  if (child == 0) {
    char c = connect("ups") == 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  const std::string theirs = "Voltwarden" + std::to_string(child);
  std::string binding;
  ASSERT_TRUE(platform::composeStringBinding("ncalrpc", "voltward", &binding));
  platform::RpcClientBinding mine(binding, server_rpc::interfaceSyntax());
  std::int32_t result = -1;
  ASSERT_EQ(server_rpc::callLong(mine, server_rpc::kOpenClient, theirs.c_str(), nullptr, &result),
            platform::RpcStatus::kOk);
  EXPECT_EQ(result, 0);  // refused: the id names another process
  ASSERT_EQ(server_rpc::callLong(mine, server_rpc::kPutRequest, theirs.c_str(),
                                 "00000028|1|anyone|0|0|0|1|6|", &result),
            platform::RpcStatus::kOk);
  EXPECT_EQ(result, 46);
  std::string text;
  bool isNull = false;
  for (std::uint16_t proc : {server_rpc::kGetResponse, server_rpc::kGetAlert}) {
    ASSERT_EQ(server_rpc::callText(mine, proc, theirs.c_str(), &text, &isNull),
              platform::RpcStatus::kOk);
    EXPECT_TRUE(isNull);
  }
  ASSERT_EQ(server_rpc::callLong(mine, server_rpc::kCloseClient, theirs.c_str(), nullptr, &result),
            platform::RpcStatus::kOk);
  EXPECT_EQ(result, 0);
  // Its own id opens.
  const std::string own = "Voltwarden" + std::to_string(getpid());
  ASSERT_EQ(server_rpc::callLong(mine, server_rpc::kOpenClient, own.c_str(), nullptr, &result),
            platform::RpcStatus::kOk);
  EXPECT_EQ(result, 1);
  (void)!write(release[1], "x", 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child ended without closing: the server releases its id.
  for (int i = 0; i < 50 && server_->log().find(theirs + " released") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(server_->log().find(theirs + " released"), std::string::npos) << server_->log();
}

}  // namespace
}  // namespace traxcomm
