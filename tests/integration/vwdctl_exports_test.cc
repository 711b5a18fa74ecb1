// vwdctl serve-metrics and vwdctl mqtt against a running voltwardd: curl
// reads /metrics and Prometheus' own parser (python3-prometheus-client)
// takes it; a mosquitto broker started here on a free loopback port carries
// what vwdctl mqtt publishes to mosquitto_sub, the last will included.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/voltwardd.h"
#include "support/vwdctl_process.h"

extern char** environ;

namespace {

using traxcomm::testsupport::Voltwardd;
using traxtest::Outcome;
using traxtest::slurp;
using traxtest::Vwdctl;
using Clock = std::chrono::steady_clock;

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A program run for the test with its output in a file; killed (SIGKILL)
// when the object goes.
class Program {
 public:
  Program(std::vector<std::string> argv, std::string output) : output_(std::move(output)) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(&a[0]);
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() { Kill(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool running() const { return pid_ > 0; }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string output() const { return slurp(output_); }

 private:
  std::string output_;
  pid_t pid_ = -1;
};

// Waits up to `seconds` for `done`.
template <typename Done>
bool WaitFor(Done done, int seconds = 20) {
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Runs `command` through popen; its standard output, and its status in *status.
std::string Shell(const std::string& command, int* status) {
  FILE* pipe = popen(command.c_str(), "r");
  std::string said;
  if (pipe == nullptr) {
    *status = -1;
    return said;
  }
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) said.append(chunk, n);
  *status = pclose(pipe);
  return said;
}

class VwdctlExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Voltwardd::BinaryPath().empty()) GTEST_SKIP() << "voltwardd was not built";
  }
  void StartServer(std::vector<std::string> args) {
    server_ = std::make_unique<Voltwardd>(std::move(args));
    ASSERT_TRUE(server_->Start()) << server_->error();
    started_ = Clock::now();
    vwdctl_.PointAt(server_->request_port(), server_->alert_port());
  }

  testsupport::TempDir dir_;
  std::unique_ptr<Voltwardd> server_;
  Clock::time_point started_;
  Vwdctl vwdctl_;
};

// The samples of /metrics as Prometheus' parser reads them: "NAME VALUE"
// lines (a sample without server="127.0.0.1" fails the parse), and each
// family's type as "type NAME TYPE".
const char kParse[] =
    "import sys\n"
    "from prometheus_client.parser import text_string_to_metric_families\n"
    "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
    "    print('type', family.name, family.type)\n"
    "    for s in family.samples:\n"
    "        if s.labels != {'server': '127.0.0.1'}: sys.exit('labels %r' % s.labels)\n"
    "        print(s.name, s.value)\n";

TEST_F(VwdctlExportsTest, CurlReadsMetricsThatPrometheusParses) {
  if (!Executable("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed (scripts/install-deps)";
  int status = 0;
  Shell("/usr/bin/python3 -c 'import prometheus_client' 2>/dev/null", &status);
  if (status != 0) GTEST_SKIP() << "python3-prometheus-client is not installed";
  StartServer({"--scenario", "fail@1500"});
  pid_t serving = vwdctl_.Start({"serve-metrics", "--listen", "127.0.0.1:0"});
  std::string url;
  ASSERT_TRUE(WaitFor([&] {
    std::string out = slurp(vwdctl_.OutPath());
    std::size_t at = out.find("serving metrics at ");
    std::size_t end = out.find('\n', at);
    if (at == std::string::npos || end == std::string::npos) return false;
    url = out.substr(at + 19, end - at - 19);
    return true;
  })) << slurp(vwdctl_.ErrPath());
  std::ofstream(dir_.path() + "/parse.py") << kParse;

  // Scraped until the scenario's line failure shows, so that the values are
  // the server's as it serves them at that moment, and until an event has
  // been counted: on a slow start the failure can come before vwdctl is
  // connected, and a scrape can then come before the first poll's values.
  std::map<std::string, std::string> samples;
  std::string types;
  auto scrape = [&] {
    int rc = 0;
    std::string body = Shell("/usr/bin/curl -sf " + url, &rc);
    EXPECT_EQ(rc, 0) << body;
    std::ofstream(dir_.path() + "/metrics.txt") << body;
    std::string parsed = Shell(
        "/usr/bin/python3 " + dir_.path() + "/parse.py " + dir_.path() + "/metrics.txt 2>&1", &rc);
    EXPECT_EQ(rc, 0) << parsed << body;
    samples.clear();
    types.clear();
    for (const std::string& line : traxtest::lines(parsed)) {
      if (line.rfind("type ", 0) == 0) {
        types += line + "\n";
        continue;
      }
      samples[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
    }
    return rc == 0 && samples["vwd_on_battery"] == "1.0" && samples["vwd_events_total"] != "0.0";
  };
  EXPECT_TRUE(WaitFor(scrape)) << types;
  EXPECT_EQ(samples["vwd_link_up"], "1.0");
  EXPECT_EQ(samples["vwd_read_result"], "0.0");
  EXPECT_EQ(samples["vwd_battery_low"], "0.0");
  EXPECT_EQ(samples["vwd_input_frequency_hertz"], "60.0");
  EXPECT_NE(samples["vwd_events_total"], "0.0");
  EXPECT_EQ(samples["vwd_reconnects_total"], "0.0");
  EXPECT_NE(types.find("type vwd_events counter"), std::string::npos) << types;
  EXPECT_NE(types.find("type vwd_battery_capacity_percent gauge"), std::string::npos);
  for (const char* name :
       {"vwd_input_voltage_volts", "vwd_output_voltage_volts", "vwd_load_percent",
        "vwd_battery_voltage_volts", "vwd_runtime_left_seconds", "vwd_temperature_celsius"}) {
    EXPECT_EQ(samples.count(name), 1u) << name;
  }
  // What the server serves: the capacity as vwdctl get reads it (it drains
  // on battery, so it is read right after a scrape and may be lower).
  scrape();
  double scraped = std::stod(samples["vwd_battery_capacity_percent"]);
  Outcome got = vwdctl_({"get", "6"});
  ASSERT_EQ(got.exitCode, 0) << got.err;
  double read = std::stod(got.out.substr(2));
  EXPECT_LE(read, scraped);
  EXPECT_GT(read, scraped - 2.0);

  int rc = 0;
  std::string missing = Shell("/usr/bin/curl -s -o /dev/null -w '%{http_code}' " + url + "x", &rc);
  EXPECT_EQ(missing, "404");
  kill(serving, SIGTERM);
  Outcome run = vwdctl_.Finish(serving);
  EXPECT_EQ(run.exitCode, 0) << run.err;
}

// Addresses that are none are usage errors, found before any connect (no
// server runs here).
TEST(VwdctlExportsUsage, BadAddressesAreUsageErrors) {
  Vwdctl vwdctl;
  vwdctl.PointAt(1, 2);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"serve-metrics", "--listen", "127.0.0.1"}, "--listen needs ADDR:PORT: 127.0.0.1"},
      {{"serve-metrics", "--listen", "127.0.0.1:65536"}, "--listen needs ADDR:PORT"},
      {{"serve-metrics", "--listen", ":9716"}, "--listen needs ADDR:PORT"},
      {{"serve-metrics", "--listen", "[::1"}, "--listen needs ADDR:PORT"},
      {{"serve-metrics", "--listen"}, "option --listen needs a value"},
      {{"serve-metrics", "extra"}, "serve-metrics takes no arguments: extra"},
      {{"mqtt", "--broker", "host:0"}, "--broker needs HOST[:PORT]: host:0"},
      {{"mqtt", "--broker", "host:x"}, "--broker needs HOST[:PORT]"},
      {{"mqtt", "--broker", "[::1]:"}, "--broker needs HOST[:PORT]"},
      {{"mqtt", "--interval", "0"}, "--interval needs a positive number"},
      {{"--json", "mqtt", "--broker", ""},
       "{\"error\":\"usage\",\"message\":\"--broker needs HOST[:PORT]: \"}"},
  };
  for (const Case& c : cases) {
    Outcome run = vwdctl(c.args);
    EXPECT_EQ(run.exitCode, 2) << c.args[0] << " " << c.args.back() << ": " << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
}

// A broker of the test's own, on a free loopback port.
class Broker {
 public:
  // On `port`, or on a free one when 0.
  explicit Broker(const std::string& dir, int port = 0) : dir_(dir), port_(port) {}
  bool Start() {
    if (port_ == 0) port_ = Voltwardd::UnhandedPort(0);
    std::ofstream(dir_ + "/mosquitto.conf")
        << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    broker_ = std::make_unique<Program>(
        std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir_ + "/mosquitto.conf"},
        dir_ + "/mosquitto.log");
    // Listening once a client can connect.
    return WaitFor([&] {
      int status = 0;
      Shell("/usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port_) +
                " -t probe -m x 2>/dev/null",
            &status);
      return status == 0;
    });
  }
  void Kill() { broker_.reset(); }
  int port() const { return port_; }

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Program> broker_;
};

TEST_F(VwdctlExportsTest, MosquittoSubSeesDiscoveryReadingsAChangeAndTheLastWill) {
  for (const char* tool : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto_sub"}) {
    if (!Executable(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
  }
  Broker broker(dir_.path());
  ASSERT_TRUE(broker.Start()) << slurp(dir_.path() + "/mosquitto.log");
  std::string port = std::to_string(broker.port());
  Program sub({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-v", "-t", "vwdctl/#",
               "-t", "homeassistant/#"},
              dir_.path() + "/sub.txt");
  ASSERT_TRUE(sub.running());
  // mosquitto_sub is subscribed once it sees a message of its topics.
  ASSERT_TRUE(WaitFor([&] {
    int status = 0;
    Shell("/usr/bin/mosquitto_pub -h 127.0.0.1 -p " + port + " -t vwdctl/probe -m ready", &status);
    return slurp(dir_.path() + "/sub.txt").find("vwdctl/probe ready") != std::string::npos;
  }));

  const int failAtMs = 4000;
  StartServer({"--scenario", "fail@" + std::to_string(failAtMs)});
  // Readings every minute: the change must come through the event.
  pid_t mqtt = vwdctl_.Start({"mqtt", "--broker", "127.0.0.1:" + port, "--interval", "60"});
  auto seen = [&](const std::string& text) {
    return slurp(dir_.path() + "/sub.txt").find(text) != std::string::npos;
  };
  const std::string prefix = "vwdctl/127_0_0_1/";
  EXPECT_TRUE(WaitFor([&] { return seen(prefix + "availability online"); }))
      << slurp(vwdctl_.ErrPath());
  EXPECT_TRUE(WaitFor([&] { return seen(prefix + "on_battery OFF"); }));
  EXPECT_TRUE(WaitFor([&] { return seen(prefix + "on_battery ON"); }));
  auto lag = Clock::now() - (started_ + std::chrono::milliseconds(failAtMs));
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(lag).count(), 1000);

  std::string text = slurp(dir_.path() + "/sub.txt");
  EXPECT_NE(text.find(prefix + "battery_capacity_percent 100"), std::string::npos) << text;
  EXPECT_NE(text.find(prefix + "input_frequency_hertz 60"), std::string::npos);
  EXPECT_NE(text.find(prefix + "battery_low OFF"), std::string::npos);
  EXPECT_NE(text.find(prefix + "event {\"code\":202,\"value\":\"311\",\"label\":\"on battery\"}"),
            std::string::npos);
  EXPECT_NE(
      text.find("homeassistant/sensor/127_0_0_1/battery_capacity_percent/config "
                "{\"name\":\"Battery capacity\",\"unique_id\":\"vwdctl_127_0_0_1_battery_"
                "capacity_percent\",\"state_topic\":\"vwdctl/127_0_0_1/battery_capacity_"
                "percent\",\"availability_topic\":\"vwdctl/127_0_0_1/availability\",\"device\":"
                "{\"identifiers\":[\"vwdctl_127_0_0_1\"]"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("\"unit_of_measurement\":\"%\",\"state_class\":\"measurement\","
                      "\"device_class\":\"battery\"}"),
            std::string::npos);
  EXPECT_NE(text.find("homeassistant/binary_sensor/127_0_0_1/on_battery/config {\"name\":\"On "
                      "battery\",\"unique_id\":\"vwdctl_127_0_0_1_on_battery\",\"state_topic\":"
                      "\"vwdctl/127_0_0_1/on_battery\",\"payload_on\":\"ON\""),
            std::string::npos);
  EXPECT_NE(text.find("homeassistant/binary_sensor/127_0_0_1/battery_low/config "),
            std::string::npos);

  // Killed without a word: the broker publishes the last will.
  kill(mqtt, SIGKILL);
  vwdctl_.Finish(mqtt);
  EXPECT_TRUE(WaitFor([&] { return seen(prefix + "availability offline"); }));
}

TEST_F(VwdctlExportsTest, MqttReconnectsToABrokerThatCameBack) {
  for (const char* tool : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto_sub"}) {
    if (!Executable(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
  }
  Broker broker(dir_.path());
  ASSERT_TRUE(broker.Start()) << slurp(dir_.path() + "/mosquitto.log");
  std::string port = std::to_string(broker.port());
  StartServer({});
  pid_t mqtt = vwdctl_.Start({"mqtt", "--broker", "127.0.0.1:" + port, "--topic", "ups/room 1"});
  auto retained = [&](const std::string& topic) {
    int status = 0;
    return Shell("/usr/bin/mosquitto_sub -h 127.0.0.1 -p " + port + " -C 1 -W 2 -t '" + topic +
                     "' 2>/dev/null",
                 &status);
  };
  EXPECT_TRUE(WaitFor([&] { return retained("ups/room 1/availability") == "online\n"; }));
  // A new broker on the same port keeps nothing of the first: what it
  // holds, vwdctl published after it reconnected.
  broker.Kill();
  Broker again(dir_.path(), broker.port());
  ASSERT_TRUE(again.Start()) << slurp(dir_.path() + "/mosquitto.log");
  EXPECT_TRUE(WaitFor([&] { return retained("ups/room 1/availability") == "online\n"; }, 40));
  EXPECT_TRUE(WaitFor([&] { return retained("ups/room 1/battery_capacity_percent") != ""; }));
  kill(mqtt, SIGTERM);
  Outcome run = vwdctl_.Finish(mqtt);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // A clean stop says "offline" itself.
  EXPECT_EQ(retained("ups/room 1/availability"), "offline\n");
}

}  // namespace
