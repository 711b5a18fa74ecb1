// Server discovery on a real (if private) network: two voltwardd, each in a
// network namespace and UTS namespace of its own with its own host name,
// and a client in a third, all on one bridge that lives in the client's
// namespace. Nothing of it touches the machine's own network. Needs root
// (and ip, unshare); skipped with a message otherwise.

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

using Clock = std::chrono::steady_clock;
using traxcomm::testsupport::Voltwardd;

using ::testsupport::reap;
using ::testsupport::run;
using ::testsupport::spawn;
using ::testsupport::waitFor;

class NetnsDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Voltwardd::BinaryPath().empty()) GTEST_SKIP() << "voltwardd was not built";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (run("ip -V") != 0 || run("unshare --help") != 0) GTEST_SKIP() << "needs ip and unshare";
    prefix_ = "vwd" + std::to_string(getpid());
    client_ = prefix_ + "c";
    if (run("ip netns add " + client_) != 0) {
      GTEST_SKIP() << "cannot make network namespaces here";
    }
    made_.push_back(client_);
    // The bridge lives in the client's namespace, 10.77.0.0/24.
    ASSERT_EQ(run("ip -n " + client_ + " link set lo up"), 0);
    ASSERT_EQ(run("ip -n " + client_ + " link add br0 type bridge"), 0);
    ASSERT_EQ(run("ip -n " + client_ + " addr add 10.77.0.3/24 brd + dev br0"), 0);
    ASSERT_EQ(run("ip -n " + client_ + " link set br0 up"), 0);
    for (int i = 0; i < 2; ++i) {
      std::string ns = prefix_ + std::to_string(i);
      ASSERT_EQ(run("ip netns add " + ns), 0);
      made_.push_back(ns);
      ASSERT_EQ(run("ip -n " + ns + " link set lo up"), 0);
      std::string veth = "v" + std::to_string(i);
      std::string link = "ip -n " + ns;
      link += " link add eth0 type veth peer name ";
      link += veth;
      link += " netns ";
      link += client_;
      ASSERT_EQ(run(link), 0);
      ASSERT_EQ(
          run("ip -n " + ns + " addr add 10.77.0." + std::to_string(10 + i) + "/24 brd + dev eth0"),
          0);
      ASSERT_EQ(run("ip -n " + ns + " link set eth0 up"), 0);
      ASSERT_EQ(run("ip -n " + client_ + " link set " + veth + " master br0"), 0);
      ASSERT_EQ(run("ip -n " + client_ + " link set " + veth + " up"), 0);
    }
    // The client's installation: the UDP bindery on, a query a second, and
    // the servers' shares, so that their entries are granted.
    std::ofstream(dir_.file("VOLTWARD.INI"))
        << "[Discovery]\nUdpDiscovery=Yes\nQueryIntervalMs=1000\n";
    for (const char* host : {"upsa", "upsb"}) {
      std::string share = dir_.path() + "/shares/" + host + "/VOLTWARD";
      ASSERT_EQ(run("mkdir -p " + share), 0);
      std::ofstream(share + "/VOLTWARD.INI") << "\n";
    }
  }

  void TearDown() override {
    for (pid_t pid : servers_) {
      if (pid > 0) kill(pid, SIGKILL);
      reap(pid);
    }
    for (const std::string& ns : made_) run("ip netns del " + ns);
  }

  // Starts voltwardd as `host` in namespace `index`, on every address.
  pid_t StartServer(int index, const std::string& host) {
    std::string ns = prefix_ + std::to_string(index);
    std::string install = dir_.path() + "/" + host;
    run("mkdir -p " + install);
    // Its pipes and SPX sockets stay in its installation, out of the
    // system's directories.
    std::string script = "hostname " + host + " && exec env VOLTWARD=" + install +
                         " VOLTWARD_PIPE_DIR=" + install + "/pipe VOLTWARD_SPX_DIR=" + install +
                         "/spx " + Voltwardd::BinaryPath() + " --bind 0.0.0.0 --no-rpc";
    pid_t pid = spawn({"/usr/sbin/ip", "netns", "exec", ns, "unshare", "--uts", "sh", "-c", script},
                      install + "/out.txt");
    servers_.push_back(pid);
    EXPECT_TRUE(waitFor(install + "/out.txt.err", "UDP bindery on port", 10000))
        << ::testsupport::readFile(install + "/out.txt.err");
    return pid;
  }

  // Runs vwdctl ARGS in the client's namespace, output to `out`.
  pid_t StartClient(std::vector<std::string> args, const std::string& out) {
    std::vector<std::string> argv = {
        "/usr/sbin/ip", "netns", "exec", client_, "env", "VOLTWARD=" + dir_.path(),
        "VOLTWARD_SHARE_ROOT=" + dir_.path() + "/shares",
        // Its own socket directories: only the
        // namespaces' servers may be listed.
        "VOLTWARD_PIPE_DIR=" + dir_.path() + "/client-pipe",
        "VOLTWARD_SPX_DIR=" + dir_.path() + "/client-spx",
        "VOLTWARD_RPC_DIR=" + dir_.path() + "/client-rpc", VWDCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, out);
  }

  ::testsupport::TempDir dir_;
  std::string prefix_;
  std::string client_;
  std::vector<std::string> made_;
  std::vector<pid_t> servers_;
};

TEST_F(NetnsDiscovery, TwoServersAreListedAStopIsWatchedAndAKilledOneExpires) {
  pid_t a = StartServer(0, "upsa");
  pid_t b = StartServer(1, "upsb");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);

  std::string list = dir_.file("list.txt");
  auto began = Clock::now();
  ASSERT_EQ(reap(StartClient({"--json", "servers"}, list)), 0)
      << ::testsupport::readFile(list + ".err");
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));
  std::string listed = ::testsupport::readFile(list);
  EXPECT_NE(listed.find("{\"name\":\"upsa\",\"address\":\"10.77.0.10:6667:6668\",\"protocol\":"
                        "\"TCP\",\"access\":\"Granted\"}"),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find("{\"name\":\"upsb\",\"address\":\"10.77.0.11:6667:6668\""),
            std::string::npos)
      << listed;

  // A name from the list reaches its server over the bridge.
  std::string got = dir_.file("get.txt");
  EXPECT_EQ(reap(StartClient({"-s", "upsa", "get", "207"}, got)), 0)
      << ::testsupport::readFile(got + ".err");
  EXPECT_EQ(::testsupport::readFile(got), "207 302\n");

  std::string watch = dir_.file("watch.txt");
  pid_t watcher = StartClient({"servers", "--watch", "--seconds", "14"}, watch);
  // Its start waited for the first answers: both servers are in its list.
  ASSERT_TRUE(waitFor(watch, "watching", 5000)) << ::testsupport::readFile(watch);

  // A clean stop is announced: 7026 at once.
  auto stopped = Clock::now();
  kill(a, SIGTERM);
  EXPECT_EQ(reap(a), 0);
  servers_[0] = -1;
  EXPECT_TRUE(waitFor(watch, " 7026 upsa", 5000)) << ::testsupport::readFile(watch);
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(5));

  // A killed one says nothing: it expires after three query intervals and
  // the answer wait (3.5 s here).
  auto killed = Clock::now();
  kill(b, SIGKILL);
  reap(b);
  servers_[1] = -1;
  EXPECT_TRUE(waitFor(watch, " 7026 upsb", 8000)) << ::testsupport::readFile(watch);
  EXPECT_LT(Clock::now() - killed, std::chrono::milliseconds(3500 + 2000));
  kill(watcher, SIGTERM);
  reap(watcher);
  ASSERT_EQ(reap(StartClient({"--json", "servers"}, list)), 0);
  EXPECT_EQ(::testsupport::readFile(list), "[]\n");
}

}  // namespace
