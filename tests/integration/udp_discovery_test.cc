// The UDP bindery end to end over loopback: voltwardd answers the queries of
// a client whose configuration turns the UDP bindery on, is reached by the
// name it announces, and its stop announcement reaches the callbacks and
// `vwdctl servers --watch`. Each case runs in a process of its own.

#include <gtest/gtest.h>
#include <traxcomm/traxcomm.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/datagram.h"
#include "support/temp_dir.h"
#include "support/voltwardd.h"
#include "support/vwdctl_process.h"

namespace traxcomm {
namespace {

using testsupport::Voltwardd;

std::uint16_t freeUdpPort() {
  platform::DatagramSocket probe;
  EXPECT_EQ(probe.open("127.0.0.1", 0, false), 0);
  return probe.port();
}

// A client configuration: the UDP bindery on, queries to loopback only.
std::string clientIni(std::uint16_t port) {
  return "[NetWork]\nNETTCPSOCKETADDRESSBINDERY=" + std::to_string(port) +
         "\n[Discovery]\nUdpDiscovery=Yes\nBroadcast=No\nServers=127.0.0.1\nAnswerWaitMs=1000\n";
}

class Names final : public AttributeObject {
 public:
  int Update(EventRecord* event) override {
    const CodedValue* name = event->Extra(1);
    std::lock_guard<std::mutex> hold(mutex_);
    seen_.push_back(std::to_string(event->Code()) + " " +
                    (name != nullptr && name->text() != nullptr ? name->text() : ""));
    changed_.notify_all();
    return 0;
  }
  bool WaitFor(const std::string& text, int ms) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] {
      for (const std::string& s : seen_) {
        if (s == text) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

class UdpDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Voltwardd::BinaryPath().empty()) GTEST_SKIP() << "voltwardd was not built";
    port_ = freeUdpPort();
  }
  // A server known only through the UDP bindery.
  Voltwardd::Options ServerOptions() const {
    Voltwardd::Options options;
    options.args = {"--no-bindery", "--server-name", "udpups", "--discovery-port",
                    std::to_string(port_)};
    return options;
  }
  std::uint16_t port_ = 0;
};

TEST_F(UdpDiscoveryTest, AnAnsweringServerIsReachedByItsNameAndItsStopRaises7026) {
  Voltwardd server(ServerOptions());
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_TRUE(server.WaitForLog("UDP bindery on port", 10000)) << server.log();
  ::testsupport::TempDir client;
  ::testsupport::writeFile(client.file("VOLTWARD.INI"), clientIni(port_));
  setenv("VOLTWARD", client.path().c_str(), 1);

  std::vector<char> name = {'u', 'd', 'p', 'u', 'p', 's', '\0'};
  ASSERT_EQ(InitClient(name.data()), 0);
  char value[TRAXCOMM_MAX_VALUE] = {};
  EXPECT_EQ(VwdGet(207, value), 0);
  EXPECT_STREQ(value, "302");
  Names names;
  ASSERT_EQ(VwdRegisterEventCallBack(7026, &names), 0);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_TRUE(names.WaitFor("7026 udpups", 5000));
  EXPECT_EQ(VwdUnRegisterEventCallBack(7026, &names), 0);
}

TEST_F(UdpDiscoveryTest, VwdctlListsTheServerAndItsWatchSeesTheStop) {
  Voltwardd server(ServerOptions());
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_TRUE(server.WaitForLog("UDP bindery on port", 10000)) << server.log();
  traxtest::Vwdctl vwdctl;
  vwdctl.WriteIni(clientIni(port_));
  traxtest::Outcome run = vwdctl({"--json", "servers"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "[{\"name\":\"udpups\",\"address\":\"127.0.0.1:" +
                         std::to_string(server.request_port()) + ":" +
                         std::to_string(server.alert_port()) +
                         "\",\"protocol\":\"TCP\",\"access\":\"Granted\"}]\n");

  pid_t watch = vwdctl.Start({"servers", "--watch", "--seconds", "5"});
  ASSERT_GT(watch, 0);
  for (int i = 0;
       i < 200 && traxtest::slurp(vwdctl.OutPath()).find("watching") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Past the watch's first query, so the server is in its list.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server.Stop(), 0);
  run = vwdctl.Finish(watch);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find(" 7026 udpups"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("3=TCP 4=Granted  # server removed"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace traxcomm
