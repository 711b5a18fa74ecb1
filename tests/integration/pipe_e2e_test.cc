// The library end to end over named pipes against the reference server:
// the server list names this computer over "NMP", so InitClient makes a
// pipe link; the TCP ports configured lead nowhere. Each case runs in a
// process of its own (the session is process-wide).

#include <gtest/gtest.h>
#include <traxcomm/traxcomm.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_pipe.h"
#include "platform/poller.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/voltwardd.h"

namespace traxcomm {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Voltwardd;

constexpr int kBatteryCapacity = 6;
constexpr int kLinkState = 207;
constexpr int kControl = 9100;  // the server's simulation control attribute
constexpr char kRequestPipe[] = "\\\\.\\PIPE\\SERVRCON";
constexpr char kAlertPipe[] = "\\\\.\\PIPE\\ALERTS";

struct Event {
  int code;
  std::string text;
  Clock::time_point at;
};

class Collector : public AttributeObject {
 public:
  int Update(EventRecord* event) override {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back({event->Code(), event->Text() != nullptr ? event->Text() : "", Clock::now()});
    changed_.notify_all();
    return 0;
  }
  bool WaitFor(int code, size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, limit, [&] { return Of(code, false).size() >= count; });
  }
  bool WaitForValue(int code, const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, limit, [&] {
      for (const Event& e : events_) {
        if (e.code == code && e.text == text) return true;
      }
      return false;
    });
  }
  std::vector<Event> Of(int code, bool lock = true) {
    std::unique_lock<std::mutex> guard(mutex_, std::defer_lock);
    if (lock) guard.lock();
    std::vector<Event> out;
    for (const Event& e : events_) {
      if (e.code == code) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

int connect(const std::string& name) {
  std::vector<char> text(name.begin(), name.end());
  text.push_back('\0');
  return InitClient(text.data());
}

// Attributes that the server keeps as they are written.
constexpr int kKeptCodes[] = {39, 42,   43,   63,   82,   83,   84,   85,   86,   87,   88,   89,
                              90, 5007, 7001, 7003, 8008, 8009, 8010, 8011, 8012, 8013, 8014, 8016};
// A long value of its own for each.
std::string valueOf(int code) {
  std::string text = "value of " + std::to_string(code) + " ";
  while (text.size() < 64) text += "x";
  return text;
}

// A TRAX read of attribute 6 as the codec writes it.
std::string readRequest(int serial) {
  std::string body = "|1|anyone|0|" + std::to_string(serial) + "|0|0|6~|";
  std::string prefix = "00" + std::to_string(body.size() + 3);
  return prefix.substr(prefix.size() - 3) + body;
}

class PipeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Voltwardd::BinaryPath().empty()) GTEST_SKIP() << "voltwardd was not built";
    ASSERT_TRUE(platform::computerName(&computer_));
  }

  // Starts a server with `args` (besides --no-bindery) and connects the
  // session to it by this computer's name, listed over NMP alone.
  void StartAndConnect(std::vector<std::string> args = {}) {
    args.push_back("--no-bindery");
    server_ = std::make_unique<Voltwardd>(std::move(args));
    ASSERT_TRUE(server_->Start()) << server_->error();
    ASSERT_TRUE(server_->WaitForLog("serving the pipes", 5000)) << server_->log();
    setenv("VOLTWARD_PIPE_DIR", server_->pipe_dir().c_str(), 1);
    // TCP goes to port 1, where nothing answers.
    ::testsupport::writeFile(client_.file("VOLTWARD.INI"),
                             "[NetWork]\nNETTCPSOCKETADDRESSPOLL=1\nNETTCPSOCKETADDRESSALERT=1\n");
    // No bindery file: the pipe directory's source lists the server.
    setenv("VOLTWARD", client_.path().c_str(), 1);
    ASSERT_EQ(connect(computer_), 0);
  }

  // The session still answers over its pipe link.
  void ExpectServed() {
    char value[TRAXCOMM_MAX_VALUE] = {};
    EXPECT_EQ(VwdGet(kBatteryCapacity, value), 0);
    EXPECT_STRNE(value, "");
  }

  std::string computer_;
  ::testsupport::TempDir client_;
  std::unique_ptr<Voltwardd> server_;
};

TEST_F(PipeEndToEnd, ConnectsRegistersReadsWritesAndPolls) {
  ASSERT_NO_FATAL_FAILURE(StartAndConnect());
  // The link registered this computer for alerts at connect.
  EXPECT_TRUE(server_->WaitForLog(computer_ + " registered for alerts", 5000)) << server_->log();
  EXPECT_NE(server_->log().find("pipe request client"), std::string::npos);
  char value[TRAXCOMM_MAX_VALUE] = {};
  EXPECT_EQ(VwdGet(kBatteryCapacity, value), 0);
  EXPECT_STREQ(value, "100.0");
  EXPECT_EQ(VwdSet(7001, "seven"), 0);
  EXPECT_EQ(VwdGet(7001, value), 0);
  EXPECT_STREQ(value, "seven");

  // Groups with many items: requests of more than 1,000 characters, whose
  // three-character prefix on the pipe no longer gives their length.
  auto* write = new Transaction(9);
  auto* named = new TransactionGroup(9, 2026, "rack 4");
  for (int code : kKeptCodes) named->AddItem(code, valueOf(code).c_str());
  ASSERT_EQ(write->AddGroup(named), 0);
  ASSERT_EQ(VwdSetGroup(write), 0);
  ASSERT_NE(write->Envelope(), nullptr);
  EXPECT_GT(std::strlen(write->Envelope()->RequestText()), 1500u);
  EXPECT_EQ(write->Result(), 0);
  delete write;

  auto* read = new Transaction(8);
  auto* group = new TransactionGroup(8, 2026, nullptr);
  for (int code : kKeptCodes) group->AddItem(code, nullptr);
  ASSERT_EQ(read->AddGroup(group), 0);
  ASSERT_EQ(read->AddGroup(new TransactionGroup(0, kLinkState, nullptr)), 0);
  ASSERT_EQ(VwdGetGroup(read), 0);
  ASSERT_NE(read->Envelope(), nullptr);
  EXPECT_EQ(read->Result(), 0);
  TransactionGroup* answered = read->FindGroup(2026);
  ASSERT_NE(answered, nullptr);
  EXPECT_STREQ(answered->Text(), "rack 4");
  int items = 0;
  for (CodedValue* item = answered->FirstItem(); item != nullptr; item = answered->NextItem()) {
    EXPECT_EQ(std::string(item->text() != nullptr ? item->text() : ""), valueOf(item->code));
    ++items;
  }
  EXPECT_EQ(items, static_cast<int>(sizeof kKeptCodes / sizeof kKeptCodes[0]));
  EXPECT_STREQ(read->FindGroup(kLinkState)->Text(), "302");
  delete read;

  // Polling: every 4 s.
  Collector polled;
  ASSERT_EQ(VwdRegisterEventCallBack(kBatteryCapacity, &polled), 0);
  ASSERT_TRUE(polled.WaitFor(kBatteryCapacity, 3, std::chrono::seconds(20)));
  std::vector<Event> seen = polled.Of(kBatteryCapacity);
  for (size_t i = 1; i < seen.size(); ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(seen[i].at - seen[i - 1].at);
    EXPECT_GT(gap.count(), 2500);
    EXPECT_LT(gap.count(), 6500);
  }
  EXPECT_EQ(VwdUnRegisterEventCallBack(kBatteryCapacity, &polled), 0);
}

TEST_F(PipeEndToEnd, AlertsReachTheirCallbacks) {
  ASSERT_NO_FATAL_FAILURE(StartAndConnect({"--scenario-start", "control"}));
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

TEST_F(PipeEndToEnd, AKilledServerIsReportedOnceAndReadsThenGive46) {
  ASSERT_NO_FATAL_FAILURE(StartAndConnect());
  Collector state;
  ASSERT_EQ(VwdRegisterEventCallBack(kLinkState, &state), 0);
  ASSERT_EQ(VwdRegisterEventCallBack(kBatteryCapacity, &state), 0);
  server_->Kill();
  ASSERT_TRUE(state.WaitForValue(kLinkState, "381", std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::seconds(5));  // more polling cycles
  size_t losses = 0;
  for (const Event& e : state.Of(kLinkState)) losses += e.text == "381" ? 1 : 0;
  EXPECT_EQ(losses, 1u);
  char value[TRAXCOMM_MAX_VALUE];
  EXPECT_EQ(VwdGet(kBatteryCapacity, value), 46);
  EXPECT_EQ(VwdUnRegisterEventCallBack(kLinkState, &state), 0);
  EXPECT_EQ(VwdUnRegisterEventCallBack(kBatteryCapacity, &state), 0);
}

// Hostile clients of the server's pipes, each beside the session's own
// pipe link, which must stay served.
TEST_F(PipeEndToEnd, HostileClientsLeaveTheServerServingTheOthers) {
  ASSERT_NO_FATAL_FAILURE(
      StartAndConnect({"--scenario-start", "control", "--max-clients", "1100"}));
  std::vector<char> reply(platform::PipeEnd::kMaxPipeMessage);
  auto answer = [&reply](platform::PipeEnd* end, std::string* text) {
    std::size_t got = 0;
    bool more = false;
    int r = end->read(reply.data(), reply.size(), &got, &more, 5000, nullptr);
    text->assign(reply.data(), got);
    return r;
  };

  {
    SCOPED_TRACE("no registration: a request is answered all the same");
    platform::PipeEnd bare;
    ASSERT_EQ(bare.open(kRequestPipe, 5000), platform::PipeOpen::kOpened);
    ASSERT_EQ(bare.write(readRequest(77).data(), readRequest(77).size(), 1000), 0);
    std::string text;
    ASSERT_EQ(answer(&bare, &text), 0);
    EXPECT_NE(text.find("|6~"), std::string::npos) << text;
  }
  ExpectServed();
  {
    SCOPED_TRACE("garbage: answered as malformed, and the pipe stays usable");
    platform::PipeEnd garbage;
    ASSERT_EQ(garbage.open(kRequestPipe, 5000), platform::PipeOpen::kOpened);
    ASSERT_EQ(garbage.write("\x01\x02 no trax", 10, 1000), 0);
    std::string text;
    ASSERT_EQ(answer(&garbage, &text), 0);
    EXPECT_NE(text.find("|5|"), std::string::npos) << text;
  }
  ExpectServed();
  {
    SCOPED_TRACE("16 MiB: never allocated by the server");
    platform::PipeEnd huge;
    ASSERT_EQ(huge.open(kRequestPipe, 5000), platform::PipeOpen::kOpened);
    std::string big(16 << 20, '7');
    std::string text;
#ifdef _WIN32
    // A Windows pipe carries a message of any size: the server reads it
    // through, keeping only its size, and closes that pipe.
    ASSERT_EQ(huge.write(big.data(), big.size(), 5000), 0);
    EXPECT_EQ(answer(&huge, &text), platform::kSocketPeerClosed);
    EXPECT_TRUE(server_->WaitForLog("a message of 16777216 bytes, longer than any request", 5000))
        << server_->log();
#else
    // Larger than a pipe carries at once: the write itself fails.
    EXPECT_NE(huge.write(big.data(), big.size(), 1000), 0);
    // The largest message the pipe carries, still far above any request:
    // the server drops it unread and closes that pipe.
    std::size_t size = 150 * 1024;
    int written = -1;
    while (size > 70000 && (written = huge.write(big.data(), size, 1000)) != 0) size -= 16 * 1024;
    ASSERT_EQ(written, 0);
    EXPECT_EQ(answer(&huge, &text), platform::kSocketPeerClosed);
    EXPECT_TRUE(server_->WaitForLog("longer than any request", 5000));
#endif
  }
  ExpectServed();
  {
    SCOPED_TRACE("an alert client that never reads");
    platform::PipeEnd deaf;
    ASSERT_EQ(deaf.open(kAlertPipe, 5000), platform::PipeOpen::kOpened);
    Collector power;
    ASSERT_EQ(VwdRegisterEventCallBack(202, &power), 0);
    // Alerts (two for each set) until the deaf client's queue of 1,024
    // fills and it is dropped: soon past the queue where the pipe counts a
    // small message at about a kilobyte of its buffer (Linux), some
    // thousands later where it counts the message's bytes (a Windows pipe's
    // 64 KiB and the server's 64 KiB of room each take some 1,600 alerts).
    const std::string dropped = "alerts not taken, dropping it";
    for (int i = 0; i < 12000; ++i) {
      ASSERT_EQ(VwdSet(kControl, i % 2 == 0 ? "fail" : "return"), 0);
      // Looked at after a "return", so that the next "fail" changes the state.
      if (i >= 699 && i % 100 == 99 && server_->WaitForLog(dropped, 0)) break;
    }
    EXPECT_TRUE(server_->WaitForLog(dropped, 20000)) << server_->log();
    ASSERT_EQ(VwdSet(kControl, "fail"), 0);
    EXPECT_TRUE(power.WaitForValue(202, "311", std::chrono::seconds(10)));
    EXPECT_EQ(VwdUnRegisterEventCallBack(202, &power), 0);
  }
  ExpectServed();
  {
    SCOPED_TRACE("1,000 connections that send nothing");
    platform::raiseDescriptorLimit();
    std::vector<std::unique_ptr<platform::PipeEnd>> crowd;
    for (int i = 0; i < 1000; ++i) {
      crowd.push_back(std::make_unique<platform::PipeEnd>());
      ASSERT_EQ(crowd.back()->open(kRequestPipe, 5000), platform::PipeOpen::kOpened) << i;
    }
    ExpectServed();
    platform::PipeEnd late;
    ASSERT_EQ(late.open(kRequestPipe, 5000), platform::PipeOpen::kOpened);
    ASSERT_EQ(late.write(readRequest(78).data(), readRequest(78).size(), 1000), 0);
    std::string text;
    ASSERT_EQ(answer(&late, &text), 0);
    EXPECT_NE(text.find("|6~"), std::string::npos) << text;
  }
  ExpectServed();
}

}  // namespace
}  // namespace traxcomm
