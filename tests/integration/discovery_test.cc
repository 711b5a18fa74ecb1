// Server discovery end to end: voltwardd enters itself in the local bindery
// file of its installation, and a client of the same installation finds it
// in the server list and reaches it by name. Each case runs in a process of
// its own (the session is process-wide).

#include <gtest/gtest.h>
#include <traxcomm/traxcomm.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/voltwardd.h"

namespace traxcomm {
namespace {

using testsupport::Voltwardd;

constexpr int kServerList = 7009;
constexpr int kBatteryCapacity = 6;

struct Listed {
  std::string name, address, protocol, access;
};

std::vector<Listed> listedServers() {
  List* list = nullptr;
  EXPECT_EQ(VwdGet(kServerList, &list), 0);
  std::vector<Listed> out;
  ListIterator it(list);
  for (int i = 0, n = list != nullptr ? list->count() : 0; i < n; ++i) {
    auto* entry = static_cast<const ServerEntry*>(it.currentThenNext(0));
    auto text = [](const char* t) { return std::string(t != nullptr ? t : ""); };
    out.push_back({text(entry->name()), text(entry->address()), text(entry->protocol()),
                   text(entry->access())});
  }
  return out;
}

int connect(const std::string& name) {
  std::vector<char> text(name.begin(), name.end());
  text.push_back('\0');
  return InitClient(text.data());
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Voltwardd::BinaryPath().empty()) GTEST_SKIP() << "voltwardd was not built";
    ASSERT_TRUE(platform::computerName(&computer_));
  }

  void TearDown() override {
    unsetenv("VOLTWARD");
    unsetenv("VOLTWARD_PIPE_DIR");
  }

  // Starts a server and makes its installation this client's.
  void StartServer(Voltwardd* server, bool waitForBindery = true) {
    ASSERT_TRUE(server->Start()) << server->error();
    if (waitForBindery) {
      ASSERT_TRUE(server->WaitForLog("in the local bindery", 10000)) << server->log();
    }
    setenv("VOLTWARD", server->directory().c_str(), 1);
    // The named-pipe servers this client finds are those of an empty
    // directory (set once the server has its own): these tests list what the
    // local bindery holds, and servers of other tests in the system's
    // directory stay unseen.
    setenv("VOLTWARD_PIPE_DIR", noPipes_.path().c_str(), 1);
  }

  std::string computer_;
  ::testsupport::TempDir noPipes_;
};

TEST_F(DiscoveryTest, AServerOfThisInstallationIsListedUnderThisComputersNameAndReachedByIt) {
  Voltwardd server;
  StartServer(&server);
  // No VOLTWARD.INI: the configured ports are the defaults, where no server
  // listens; only the listed entry names the server's own.
  std::string name = computer_;
  ASSERT_EQ(connect(name), 0);
  std::vector<Listed> listed = listedServers();
  // Over TCP and over its named pipes; the first is the one reached.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].name, computer_);
  EXPECT_EQ(listed[1].protocol, "NMP");
  EXPECT_EQ(listed[1].address, "\\\\.\\PIPE\\SERVRCON");
  EXPECT_EQ(listed[0].name, computer_);
  EXPECT_EQ(listed[0].protocol, "TCP");
  EXPECT_EQ(listed[0].access, "Granted");
  EXPECT_EQ(listed[0].address, "127.0.0.1:" + std::to_string(server.request_port()) + ":" +
                                   std::to_string(server.alert_port()));
  char value[TRAXCOMM_MAX_VALUE] = {};
  EXPECT_EQ(VwdGet(kBatteryCapacity, value), 0);
  EXPECT_STRNE(value, "");

  // A clean stop takes the server out of the file, and so out of the list.
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_TRUE(listedServers().empty());
  EXPECT_EQ(::testsupport::readFile(server.directory() + "/BINDERY.DAT"), "VOLTWARD BINDERY 1\n");
}

TEST_F(DiscoveryTest, AServerKilledWithoutAStopIsNoLongerOffered) {
  Voltwardd server({"--server-name", "killed"});
  StartServer(&server);
  ASSERT_EQ(connect("killed"), 0);
  ASSERT_EQ(listedServers().size(), 2u);  // TCP and NMP
  server.Kill();
  // Its line stays in the file, but no process runs it any more.
  EXPECT_NE(::testsupport::readFile(server.directory() + "/BINDERY.DAT").find("killed|TCP|"),
            std::string::npos);
  EXPECT_TRUE(listedServers().empty());
}

TEST_F(DiscoveryTest, WithoutTheBinderyOptionTheServerIsNotEntered) {
  Voltwardd server({"--no-bindery"});
  StartServer(&server, false);
  std::string name = "127.0.0.1";
  connect(name);  // fails (default ports), but makes the session
  EXPECT_TRUE(listedServers().empty());
  EXPECT_EQ(::testsupport::readFile(server.directory() + "/BINDERY.DAT"), "");
}

}  // namespace
}  // namespace traxcomm
