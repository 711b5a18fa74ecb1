// vwdctl watch --exec against a running voltwardd: the program gets each
// event in its environment, never through a shell; one that hangs is killed
// and the watch goes on. And vwdctl's JSON lines stay JSON whatever bytes a
// server's value holds.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/voltwardd.h"
#include "support/vwdctl_process.h"

namespace {

using traxcomm::testsupport::Voltwardd;
using traxtest::Outcome;
using traxtest::slurp;
using traxtest::Vwdctl;

// The program that --exec runs: it writes its VWD_* variables and its
// arguments as JSON to DIR/CODE-VALUE-PID.json (DIR its first argument),
// and hangs for a minute on the event CODE-VALUE named by HANG_ON, after
// writing its process id to DIR/hung.pid.
const char kRecorder[] =
    "import json, os, sys, time\n"
    "d = sys.argv[1]\n"
    "env = {k: v for k, v in os.environ.items() if k.startswith('VWD_')}\n"
    "key = env.get('VWD_CODE', '?') + '-' + env.get('VWD_VALUE', '?')\n"
    "hang = os.environ.get('HANG_ON') == key\n"
    "if hang:\n"
    "    open(os.path.join(d, 'hung.pid'), 'w').write(str(os.getpid()))\n"
    "name = os.path.join(d, 'run-%d.json' % os.getpid())\n"
    "json.dump({'env': env, 'argv': sys.argv[1:]}, open(name + '.tmp', 'w'))\n"
    "os.rename(name + '.tmp', name)\n"
    "if hang:\n"
    "    time.sleep(60)\n";

// Runs python3 on `script` with `args`; its standard output, and its exit
// status in *status.
std::string python(const testsupport::TempDir& dir, const std::string& script,
                   const std::vector<std::string>& args, int* status) {
  std::ofstream(dir.path() + "/check.py") << script;
  std::string command = "python3 " + dir.path() + "/check.py";
  for (const std::string& a : args) command += " '" + a + "'";
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  std::string said;
  if (pipe == nullptr) {
    *status = -1;
    return said;
  }
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) said += chunk;
  *status = pclose(pipe);
  return said;
}

class VwdctlExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Voltwardd::BinaryPath().empty()) GTEST_SKIP() << "voltwardd was not built";
    std::ofstream(runs_.path() + "/recorder.py") << kRecorder;
  }

  void StartServer(std::vector<std::string> args) {
    server_ = std::make_unique<Voltwardd>(std::move(args));
    ASSERT_TRUE(server_->Start()) << server_->error();
    vwdctl_.PointAt(server_->request_port(), server_->alert_port());
  }

  // watch ARGS... --exec python3 recorder.py DIR EXTRA...
  std::vector<std::string> WatchArgs(std::vector<std::string> watch,
                                     const std::vector<std::string>& extra = {}) {
    watch.insert(watch.begin(), "watch");
    for (const char* word : {"--exec", "python3"}) watch.push_back(word);
    watch.push_back(runs_.path() + "/recorder.py");
    watch.push_back(runs_.path());
    watch.insert(watch.end(), extra.begin(), extra.end());
    return watch;
  }

  // The recorded runs whose VWD_CODE and VWD_VALUE are `code` and `value`,
  // as "NAME=VALUE" lines of their variables and "argv=..." lines.
  std::vector<std::string> Runs(const std::string& code, const std::string& value) {
    int status = 0;
    std::string said = python(
        checks_,
        "import glob, json, sys\n"
        "for name in sorted(glob.glob(sys.argv[1] + '/run-*.json')):\n"
        "    run = json.load(open(name))\n"
        "    env = run['env']\n"
        "    if env.get('VWD_CODE') == sys.argv[2] and env.get('VWD_VALUE') == sys.argv[3]:\n"
        "        print(json.dumps(run, sort_keys=True))\n",
        {runs_.path(), code, value}, &status);
    EXPECT_EQ(status, 0) << said;
    return traxtest::lines(said);
  }

  // Waits up to 20 s for a run of `code` with `value`.
  bool WaitForRun(const std::string& code, const std::string& value) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!Runs(code, value).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  testsupport::TempDir runs_;
  testsupport::TempDir checks_;
  std::unique_ptr<Voltwardd> server_;
  Vwdctl vwdctl_;
};

TEST_F(VwdctlExecTest, ScenarioEventsReachTheProgramWithTheirEnvironment) {
  StartServer({"--scenario", "fail@1s,low@2s"});
  pid_t watch = vwdctl_.Start(WatchArgs({"--on", "201,202"}, {"two words", "-h"}));
  ASSERT_GT(watch, 0);
  bool low = WaitForRun("201", "307");
  bool onBattery = WaitForRun("202", "311");
  kill(watch, SIGINT);
  Outcome run = vwdctl_.Finish(watch);
  ASSERT_TRUE(low && onBattery) << run.out << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.err;

  std::string expected = "{\"argv\": [\"" + runs_.path() +
                         "\", \"two words\", \"-h\"], \"env\": {\"VWD_CODE\": \"202\", "
                         "\"VWD_LABEL\": \"on battery\", \"VWD_SERVER\": \"127.0.0.1\", "
                         "\"VWD_TIME\": \"";
  std::string first = Runs("202", "311").front();
  EXPECT_EQ(first.rfind(expected, 0), 0u) << first;
  EXPECT_NE(first.find("\"VWD_VALUE\": \"311\"}}"), std::string::npos) << first;
  EXPECT_NE(Runs("201", "307").front().find("\"VWD_LABEL\": \"battery low\""), std::string::npos);
  // --on 201,202: no other code ran the program.
  int status = 0;
  std::string others = python(checks_,
                              "import glob, json, sys\n"
                              "for name in glob.glob(sys.argv[1] + '/run-*.json'):\n"
                              "    code = json.load(open(name))['env']['VWD_CODE']\n"
                              "    if code not in ('201', '202'): print(code)\n",
                              {runs_.path()}, &status);
  EXPECT_EQ(others, "");
}

TEST_F(VwdctlExecTest, ServerTextReachesTheProgramAsPlainText) {
  StartServer({});
  std::string dir = runs_.path();
  std::ofstream(dir + "/keep") << "kept";
  // A value that a shell would run: it must arrive as the text it is.
  std::string value = "$(touch " + dir + "/made) `touch " + dir + "/made2`; rm -f " + dir + "/keep";
  Outcome set = vwdctl_({"set", "2026", value});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  Outcome run = vwdctl_(WatchArgs({"--count", "1", "2026"}, {"$(touch " + dir + "/made3)", ";"}));
  EXPECT_EQ(run.exitCode, 0) << run.err;

  std::vector<std::string> runs = Runs("2026", value);
  ASSERT_EQ(runs.size(), 1u) << run.out << run.err;
  EXPECT_NE(runs[0].find("\"argv\": [\"" + dir + "\", \"$(touch " + dir + "/made3)\", \";\"]"),
            std::string::npos)
      << runs[0];
  for (const char* made : {"/made", "/made2", "/made3"}) {
    EXPECT_FALSE(std::filesystem::exists(dir + made)) << made;
  }
  EXPECT_EQ(slurp(dir + "/keep"), "kept");
}

TEST_F(VwdctlExecTest, AHangingProgramIsKilledAtItsTimeLimitAndTheWatchGoesOn) {
  StartServer({"--scenario", "fail@1s,low@2500"});
  // The helper passes on only a few variables: HANG_ON goes through env.
  std::vector<std::string> args = {
      "watch",     "--on",   "201,202", "--exec-timeout",  "1",       "--exec-max",
      "1",         "--exec", "env",     "HANG_ON=202-311", "python3", runs_.path() + "/recorder.py",
      runs_.path()};
  pid_t watch = vwdctl_.Start(args);
  ASSERT_GT(watch, 0);
  bool hung = WaitForRun("202", "311");
  bool after = WaitForRun("201", "307");
  kill(watch, SIGINT);
  Outcome run = vwdctl_.Finish(watch);
  ASSERT_TRUE(hung && after) << run.out << run.err;
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.err.find("vwdctl: watch --exec: env for event 202: still running after 1000 ms, "
                         "killed"),
            std::string::npos)
      << run.err;
  pid_t pid = static_cast<pid_t>(std::stol(slurp(runs_.path() + "/hung.pid")));
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(VwdctlExecTest, AProgramThatFailsIsLoggedAndTheWatchGoesOn) {
  StartServer({});
  Outcome run = vwdctl_({"watch", "--count", "2", "6", "14", "--exec", "/nonexistent/program"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.err.find("/nonexistent/program for event 6: cannot run: No such file"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("/nonexistent/program for event 14: cannot run"), std::string::npos);
  run = vwdctl_({"watch", "--count", "1", "6", "--exec", "false"});
  EXPECT_NE(run.err.find("false for event 6: exit code 1"), std::string::npos) << run.err;
}

// Control characters and bytes that are not UTF-8 in a server's value: every
// JSON line still parses, the control characters kept, each stray byte
// U+FFFD.
TEST_F(VwdctlExecTest, JsonLinesStayJsonForAnyBytes) {
  StartServer({});
  std::string value =
      "a\x01"
      "b\x7f\xff\xfe\"\\\x1b[31m";
  Outcome set = vwdctl_({"set", "2026", value});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--json", "get", "2026"},
        std::vector<std::string>{"--json", "watch", "--count", "1", "2026"}}) {
    Outcome run = vwdctl_(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::ofstream(checks_.path() + "/lines.txt", std::ios::binary) << run.out;
    int status = 0;
    std::string said = python(checks_,
                              "import json, sys\n"
                              "for line in open(sys.argv[1], 'rb'):\n"
                              "    value = json.loads(line.decode('utf-8'))['value']\n"
                              "    want = 'a\\x01b\\x7f\\ufffd\\ufffd\"\\\\\\x1b[31m'\n"
                              "    if value != want: sys.exit('got %r' % value)\n",
                              {checks_.path() + "/lines.txt"}, &status);
    EXPECT_EQ(status, 0) << args[1] << ": " << said << run.out;
  }
}

}  // namespace
