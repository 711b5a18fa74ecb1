// Another host's named pipes, forwarded for real: voltwardd runs as host
// "upsfar" in a network namespace of its own; socat carries its two pipes
// over TCP to a second namespace, where socat serves them again as
// "<pipe dir>/upsfar/servrcon" and ".../alerts"; vwdctl, in that second
// namespace, finds "upsfar" in its pipe directory (an NMP entry) and reads
// and writes through the forwarded pipes. Needs root, ip, unshare and socat;
// skipped with a message otherwise.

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

std::string socatPath() {
  for (const char* p : {"/usr/bin/socat", "/usr/local/bin/socat", "/bin/socat"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

class NetnsPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Voltwardd::BinaryPath().empty()) GTEST_SKIP() << "voltwardd was not built";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (run("ip -V") != 0 || run("unshare --help") != 0) GTEST_SKIP() << "needs ip and unshare";
    socat_ = socatPath();
    if (socat_.empty()) GTEST_SKIP() << "needs socat (scripts/install-deps installs it)";
    prefix_ = "vwp" + std::to_string(getpid());
    server_ns_ = prefix_ + "s";
    client_ns_ = prefix_ + "c";
    if (run("ip netns add " + server_ns_) != 0)
      GTEST_SKIP() << "cannot make network namespaces here";
    made_.push_back(server_ns_);
    ASSERT_EQ(run("ip netns add " + client_ns_), 0);
    made_.push_back(client_ns_);
    for (const std::string& ns : made_) ASSERT_EQ(run("ip -n " + ns + " link set lo up"), 0);
    ASSERT_EQ(
        run("ip -n " + server_ns_ + " link add eth0 type veth peer name eth0 netns " + client_ns_),
        0);
    ASSERT_EQ(run("ip -n " + server_ns_ + " addr add 10.78.0.1/24 dev eth0"), 0);
    ASSERT_EQ(run("ip -n " + client_ns_ + " addr add 10.78.0.2/24 dev eth0"), 0);
    for (const std::string& ns : made_) ASSERT_EQ(run("ip -n " + ns + " link set eth0 up"), 0);
  }

  void TearDown() override {
    for (pid_t pid : children_) {
      if (pid > 0) kill(pid, SIGKILL);
      reap(pid);
    }
    for (const std::string& ns : made_) run("ip netns del " + ns);
  }

  pid_t Start(const std::string& ns, std::vector<std::string> command, const std::string& out) {
    std::vector<std::string> args = {"/usr/sbin/ip", "netns", "exec", ns};
    args.insert(args.end(), command.begin(), command.end());
    pid_t pid = spawn(args, out);
    children_.push_back(pid);
    return pid;
  }

  // vwdctl in the client's namespace, with the client's pipe directory.
  std::string Vwdctl(const std::string& arguments) {
    std::string out = dir_.file("vwdctl.out");
    std::string command = "ip netns exec " + client_ns_ + " env VOLTWARD=" + dir_.file("client") +
                          " VOLTWARD_PIPE_DIR=" + dir_.file("client-pipes") + " " VWDCTL_PATH " " +
                          arguments + " >" + out + " 2>&1";
    std::system(command.c_str());
    return ::testsupport::readFile(out);
  }

  std::string socat_;
  std::string prefix_;
  std::string server_ns_;
  std::string client_ns_;
  std::vector<std::string> made_;
  std::vector<pid_t> children_;
  ::testsupport::TempDir dir_;
};

TEST_F(NetnsPipe, AForwardedRemotePipeIsListedAndServes) {
  const std::string serverPipes = dir_.file("server-pipes");
  const std::string hostPipes = dir_.file("client-pipes") + "/upsfar";
  ASSERT_EQ(run("mkdir -p " + dir_.file("server") + " " + dir_.file("client") + " " + hostPipes),
            0);
  // TCP of the client's own configuration leads nowhere.
  std::ofstream(dir_.file("client") + "/VOLTWARD.INI")
      << "[NetWork]\nNETTCPSOCKETADDRESSPOLL=1\nNETTCPSOCKETADDRESSALERT=1\n";

  std::string script = "hostname upsfar && exec env VOLTWARD=" + dir_.file("server") +
                       " VOLTWARD_PIPE_DIR=" + serverPipes + " " + Voltwardd::BinaryPath() +
                       " --request-port 0 --alert-port 0 --no-bindery --no-announce"
                       " --no-discovery-answer --scenario-start control";
  Start(server_ns_, {"unshare", "--uts", "sh", "-c", script}, dir_.file("server.out"));
  ASSERT_TRUE(waitFor(dir_.file("server.out"), "voltwardd listening", 20000))
      << ::testsupport::readFile(dir_.file("server.out.err"));

  // The server's host forwards each pipe on a TCP port; this host serves
  // them again under the server's name. Pipes keep message boundaries, so
  // both ends are SOCK_SEQPACKET (type=5).
  const struct {
    const char* name;
    const char* port;
  } pipes[] = {{"servrcon", "7700"}, {"alerts", "7701"}};
  for (const auto& p : pipes) {
    Start(server_ns_,
          {socat_, std::string("TCP-LISTEN:") + p.port + ",bind=10.78.0.1,reuseaddr,fork",
           "UNIX-CONNECT:" + serverPipes + "/" + p.name + ",type=5"},
          dir_.file(std::string("socat-s-") + p.name));
    Start(client_ns_,
          {socat_, "UNIX-LISTEN:" + hostPipes + "/" + p.name + ",type=5,fork,mode=660",
           std::string("TCP:10.78.0.1:") + p.port},
          dir_.file(std::string("socat-c-") + p.name));
  }
  auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string listed;
  while (Clock::now() < deadline) {
    listed = Vwdctl("--json servers");
    if (listed.find("upsfar") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(listed.find("{\"name\":\"upsfar\",\"address\":\"\\\\\\\\upsfar\\\\PIPE\\\\SERVRCON\","
                        "\"protocol\":\"NMP\",\"access\":\"Granted\"}"),
            std::string::npos)
      << listed;

  std::string got = Vwdctl("-s upsfar --json get 6");
  EXPECT_NE(got.find("{\"code\":6,\"value\":\"100.0\"}"), std::string::npos) << got;
  got = Vwdctl("-s upsfar --json set 7001 forwarded");
  EXPECT_NE(got.find("\"result\":0"), std::string::npos) << got;
  got = Vwdctl("-s upsfar --json get 7001");
  EXPECT_NE(got.find("\"value\":\"forwarded\""), std::string::npos) << got;
  // The server saw the registration of the client's computer over the
  // forwarded pipe.
  EXPECT_TRUE(waitFor(dir_.file("server.out.err"), "registered for alerts", 5000))
      << ::testsupport::readFile(dir_.file("server.out.err"));
}

}  // namespace
