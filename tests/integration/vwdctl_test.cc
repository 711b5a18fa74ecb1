// vwdctl's output and exit codes against a running voltwardd.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "support/voltwardd.h"
#include "support/vwdctl_process.h"

namespace {

using traxcomm::testsupport::Voltwardd;

using traxtest::lines;
using traxtest::Outcome;
using traxtest::slurp;
using traxtest::Vwdctl;

class VwdctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Voltwardd::BinaryPath().empty()) GTEST_SKIP() << "voltwardd was not built";
    ASSERT_TRUE(server_.Start()) << server_.error();
    vwdctl_.PointAt(server_.request_port(), server_.alert_port());
  }

  Voltwardd server_;
  Vwdctl vwdctl_;
};

TEST_F(VwdctlTest, GetPrintsCodeAndValue) {
  Outcome run = vwdctl_({"get", "207", "6"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> out = lines(run.out);
  ASSERT_EQ(out.size(), 2u) << run.out;
  EXPECT_EQ(out[0], "207 302");
  EXPECT_EQ(out[1].rfind("6 ", 0), 0u);

  run = vwdctl_({"--json", "get", "207"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "{\"code\":207,\"value\":\"302\"}\n");
}

TEST_F(VwdctlTest, SetThenGetAndRefusals) {
  Outcome run = vwdctl_({"set", "2026", "north wing"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  run = vwdctl_({"get", "2026"});
  EXPECT_EQ(run.out, "2026 north wing\n");

  // A value holding a separator never reaches the server.
  run = vwdctl_({"set", "2026", "a|b"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("error 147"), std::string::npos) << run.err;
  EXPECT_EQ(lines(run.err).size(), 1u);

  run = vwdctl_({"--json", "set", "2026", "a~b"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err.rfind("{\"error\":\"set 2026\",\"code\":147,\"meaning\":", 0), 0u) << run.err;
}

TEST_F(VwdctlTest, StatusShowsTheMainReadings) {
  Outcome run = vwdctl_({"status"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("Battery capacity"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Link state"), std::string::npos);
  EXPECT_NE(run.out.find("302"), std::string::npos);

  run = vwdctl_({"status", "--json"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  ASSERT_EQ(lines(run.out).size(), 1u);
  EXPECT_NE(run.out.find("\"207\":\"302\""), std::string::npos) << run.out;
}

TEST_F(VwdctlTest, WatchPrintsEventsAndStopsCleanly) {
  Outcome run = vwdctl_({"--json", "watch", "--count", "2", "6"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> out = lines(run.out);
  ASSERT_GE(out.size(), 2u) << run.out;
  for (const std::string& line : out) {
    EXPECT_EQ(line.rfind("{\"time\":", 0), 0u) << line;
    EXPECT_NE(line.find("\"code\":6,"), std::string::npos) << line;
  }

  // Ctrl-C ends it with exit code 0 once it has printed something.
  pid_t pid = vwdctl_.Start({"watch", "6"});
  ASSERT_GT(pid, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (lines(slurp(vwdctl_.OutPath())).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGINT);
  run = vwdctl_.Finish(pid);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("Battery capacity"), std::string::npos) << run.out;
}

TEST_F(VwdctlTest, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {{"bogus"}, 2},       {{"get"}, 2},          {{"get", "x6"}, 2},
      {{"set", "6"}, 2},    {{"watch", "--count"}, 2}, {{"-s"}, 2},
      {{"--server"}, 2},    {{"--help"}, 0},
      {{"get", "--help"}, 0}, {{"watch", "--help"}, 0},
  };
  for (const Case& c : cases) {
    Outcome run = vwdctl_(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args[0] << " " << run.err;
    if (c.exitCode == 0) {
      EXPECT_NE(run.out.find("usage: vwdctl"), std::string::npos);
    }
  }
  // An option without its value says so.
  Outcome run = vwdctl_({"-s"});
  EXPECT_NE(run.err.find("option -s needs a value"), std::string::npos) << run.err;
}

TEST_F(VwdctlTest, NoServerExitsWith3AndSaysWhy) {
  int port = server_.request_port();
  server_.Kill();
  vwdctl_.PointAt(port, port);
  Outcome run = vwdctl_({"get", "6"});
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_NE(run.err.find("error 87"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("connection refused"), std::string::npos) << run.err;

  run = vwdctl_({"-s", "no-such-host.invalid", "get", "6"});
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_NE(run.err.find("name not found"), std::string::npos) << run.err;

  run = vwdctl_({"--json", "get", "6"});
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_NE(run.err.find("\"reason\":\"connection refused\",\"reasonCode\":128"), std::string::npos)
      << run.err;

  // This computer's own name is granted by its installation's VOLTWARD.INI;
  // without one, a machine with a network refuses it.
  if (traxcomm::platform::hasNetwork()) {
    vwdctl_.RemoveIni();
    run = vwdctl_({"-s", "localhost", "get", "6"});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_NE(run.err.find("no access: "), std::string::npos) << run.err;
  }
}

TEST_F(VwdctlTest, AWatchWithoutReconnectingStaysDownAfterARestart) {
  Voltwardd::Options options;
  options.free_ports = false;
  options.args = {"--request-port", std::to_string(server_.request_port()), "--alert-port",
                  std::to_string(server_.alert_port())};
  pid_t pid = vwdctl_.Start({"--json", "watch", "--no-reconnect", "6", "207"});
  ASSERT_GT(pid, 0);
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (const std::string& line : lines(slurp(vwdctl_.OutPath()))) {
      n += line.find(what) != std::string::npos ? 1 : 0;
    }
    return n;
  };
  auto waitFor = [&](const std::string& what, size_t n, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (count(what) < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return count(what) >= n;
  };
  ASSERT_TRUE(waitFor("\"code\":6,", 1, 15));
  server_.Kill();
  Voltwardd again(options);
  ASSERT_TRUE(again.Start()) << again.error();
  ASSERT_TRUE(waitFor("\"value\":\"381\"", 1, 15));
  size_t polled = count("\"code\":6,");
  std::this_thread::sleep_for(std::chrono::seconds(6));  // past the first attempts and a poll
  EXPECT_EQ(count("\"code\":7008,"), 0u);
  EXPECT_EQ(count("\"code\":6,"), polled);
  kill(pid, SIGINT);
  Outcome run = vwdctl_.Finish(pid);
  EXPECT_EQ(run.exitCode, 0) << run.err;
}

}  // namespace
