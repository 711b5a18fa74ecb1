// SPX between two nodes: a voltwardd in one network namespace and vwdctl in
// another, each with a network interface of its own hardware address, so
// that each has its own IPX node number. The nodes share one SPX directory
// (one IPX network), as two machines that share it over a file system do.
// The client finds the server on the IPX bindery and reads through it over
// SPX. Needs root (and ip); skipped with a message otherwise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/spawned.h"
#include "support/temp_dir.h"
#include "support/voltwardd.h"

namespace {

using traxcomm::testsupport::Voltwardd;

using ::testsupport::reap;
using ::testsupport::run;
using ::testsupport::spawn;
using ::testsupport::waitFor;

const char* const kMacs[] = {"02:00:5e:a1:00:01", "02:00:5e:a1:00:02"};
const char* const kNodes[] = {"0000a1b2:02005ea10001", "0000a1b2:02005ea10002"};

class NetnsSpx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Voltwardd::BinaryPath().empty()) GTEST_SKIP() << "voltwardd was not built";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (run("ip -V") != 0) GTEST_SKIP() << "needs ip";
    prefix_ = "vws" + std::to_string(getpid());
    for (int i = 0; i < 2; ++i) {
      std::string ns = prefix_ + std::to_string(i);
      if (run("ip netns add " + ns) != 0) GTEST_SKIP() << "cannot make network namespaces here";
      made_.push_back(ns);
      ASSERT_EQ(run("ip -n " + ns + " link set lo up"), 0);
    }
    // One veth pair between them: each namespace's only interface but
    // loopback, each with its own hardware address.
    ASSERT_EQ(run("ip -n " + made_[0] + " link add eth0 address " + kMacs[0] +
                  " type veth peer name eth0 address " + kMacs[1] + " netns " + made_[1]),
              0);
    for (const std::string& ns : made_) ASSERT_EQ(run("ip -n " + ns + " link set eth0 up"), 0);
    spx_ = dir_.path() + "/spx";
    // The client's installation: the IPX bindery on, and the server's
    // share, so that its entry (from another node) is granted.
    std::ofstream(dir_.file("VOLTWARD.INI"))
        << "[Discovery]\nIpxDiscovery=Yes\nQueryIntervalMs=500\nAnswerWaitMs=1500\n";
    std::string share = dir_.path() + "/shares/upsa/VOLTWARD";
    ASSERT_EQ(run("mkdir -p " + share), 0);
    std::ofstream(share + "/VOLTWARD.INI") << "\n";
  }

  void TearDown() override {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      reap(server_);
    }
    for (const std::string& ns : made_) run("ip netns del " + ns);
  }

  std::vector<std::string> InNamespace(int index, const std::string& install) {
    return {"/usr/sbin/ip", "netns", "exec", prefix_ + std::to_string(index), "env",
            "VOLTWARD=" + install, "VOLTWARD_SPX_DIR=" + spx_,
            // Pipes of its own, out of the system's directory that other
            // tests' clients may list.
            "VOLTWARD_PIPE_DIR=" + install + "/pipe", "VOLTWARD_RPC_DIR=" + install + "/rpc",
            "VOLTWARD_IPX_NETWORK=0000a1b2", "VOLTWARD_SHARE_ROOT=" + dir_.path() + "/shares"};
  }

  ::testsupport::TempDir dir_;
  std::string prefix_;
  std::string spx_;
  std::vector<std::string> made_;
  pid_t server_ = -1;
};

TEST_F(NetnsSpx, AClientOnAnotherNodeFindsTheServerAndReadsOverSpx) {
  std::string install = dir_.path() + "/upsa";
  ASSERT_EQ(run("mkdir -p " + install), 0);
  std::vector<std::string> server = InNamespace(0, install);
  server.insert(server.end(), {Voltwardd::BinaryPath(), "--server-name", "upsa", "--no-announce",
                               "--no-bindery"});
  server_ = spawn(server, install + "/out.txt");
  ASSERT_GT(server_, 0);
  ASSERT_TRUE(waitFor(install + "/out.txt.err", "IPX bindery on socket 26549", 10000))
      << ::testsupport::readFile(install + "/out.txt.err");
  // The server's node number is its namespace's interface address.
  EXPECT_NE(::testsupport::readFile(install + "/out.txt.err")
                .find(std::string("serving SPX requests on ") + kNodes[0]),
            std::string::npos)
      << ::testsupport::readFile(install + "/out.txt.err");

  std::vector<std::string> client = InNamespace(1, dir_.path());
  client.push_back(VWDCTL_PATH);
  std::string list = dir_.file("list.txt");
  std::vector<std::string> servers = client;
  servers.insert(servers.end(), {"--json", "servers"});
  ASSERT_EQ(reap(spawn(servers, list)), 0) << ::testsupport::readFile(list + ".err");
  EXPECT_NE(::testsupport::readFile(list).find(std::string("{\"name\":\"upsa\",\"address\":\"") +
                                               kNodes[0] +
                                               "\",\"protocol\":\"SPX\",\"access\":\"Granted\"}"),
            std::string::npos)
      << ::testsupport::readFile(list);

  std::string got = dir_.file("get.txt");
  std::vector<std::string> get = client;
  get.insert(get.end(), {"-s", "upsa", "get", "6", "207"});
  ASSERT_EQ(reap(spawn(get, got)), 0) << ::testsupport::readFile(got + ".err");
  EXPECT_EQ(::testsupport::readFile(got), "6 100.0\n207 302\n");
  EXPECT_TRUE(waitFor(install + "/out.txt.err", "SPX request client", 2000));
}

}  // namespace
