// vwdctl's output and exit codes against a running voltwardd.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/voltwardd.h"

extern char** environ;

namespace {

using traxcomm::testsupport::Voltwardd;

struct Outcome {
  int exitCode = -1;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs vwdctl with a client installation directory whose VOLTWARD.INI names
// the server's ports.
class Vwdctl {
 public:
  void PointAt(int requestPort, int alertPort) {
    std::ofstream ini(dir_.path() + "/VOLTWARD.INI", std::ios::trunc);
    ini << "[NetWork]\nNETTCPSOCKETADDRESSPOLL=" << requestPort
        << "\nNETTCPSOCKETADDRESSALERT=" << alertPort << "\n";
  }

  // Starts vwdctl; Finish waits for it.
  pid_t Start(std::vector<std::string> args) {
    args.insert(args.begin(), {VWDCTL_PATH, "-s", "127.0.0.1"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env = {"VOLTWARD=" + dir_.path(), "PATH=/usr/bin:/bin"};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "ASAN_", 5) == 0 || std::strncmp(*e, "UBSAN_", 6) == 0 ||
          std::strncmp(*e, "TSAN_", 5) == 0) {
        env.push_back(*e);
      }
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, OutPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, ErrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, VWDCTL_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  Outcome Finish(pid_t pid) {
    Outcome run;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
      run.exitCode = WEXITSTATUS(status);
    }
    run.out = slurp(OutPath());
    run.err = slurp(ErrPath());
    return run;
  }

  Outcome operator()(std::vector<std::string> args) { return Finish(Start(std::move(args))); }

  std::string OutPath() const { return dir_.path() + "/out.txt"; }

 private:
  std::string ErrPath() const { return dir_.path() + "/err.txt"; }
  ::testsupport::TempDir dir_;
};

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
      {{"set", "6"}, 2},    {{"watch", "--count"}, 2}, {{"--help"}, 0},
      {{"get", "--help"}, 0}, {{"watch", "--help"}, 0},
  };
  for (const Case& c : cases) {
    Outcome run = vwdctl_(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args[0] << " " << run.err;
    if (c.exitCode == 0) {
      EXPECT_NE(run.out.find("usage: vwdctl"), std::string::npos);
    }
  }
}

TEST_F(VwdctlTest, NoServerExitsWith3) {
  int port = server_.request_port();
  server_.Kill();
  vwdctl_.PointAt(port, port);
  Outcome run = vwdctl_({"get", "6"});
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_NE(run.err.find("error 87"), std::string::npos) << run.err;
}

}  // namespace
