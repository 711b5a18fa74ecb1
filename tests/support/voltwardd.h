#ifndef TRAXCOMM_TESTS_SUPPORT_VOLTWARDD_H_
#define TRAXCOMM_TESTS_SUPPORT_VOLTWARDD_H_

// Starts the reference server voltwardd for a test and stops it again.
//
//   traxcomm::testsupport::Voltwardd server({"--scenario-start", "control"});
//   ASSERT_TRUE(server.Start()) << server.error();
//   connect to 127.0.0.1:server.request_port() and :server.alert_port() ...
//   EXPECT_EQ(server.Stop(), 0);  // a clean exit (under ASan: no leaks)
//
// Each server runs in a temporary installation directory of its own (the
// VOLTWARD variable of its environment), with the VOLTWARD.INI given, and
// listens on loopback. Unless told otherwise the helper chooses both ports
// (free, and outside the range of local ports of outgoing connections) and
// reads them back from the start-up line "voltwardd listening request=N
// alert=M". Its SPX directory is its own too (inside that directory), unless
// the test's environment names one. The server's log (standard error)
// goes to voltwardd.log in that directory; log() reads it.
//
// The binary is VOLTWARDD_PATH (set by the test build when the voltwardd
// target exists), or the VOLTWARDD environment variable.
//
// The destructor stops a server that is still running (SIGTERM, then SIGKILL
// after 10 s) and removes the directory. Not thread-safe: one test thread
// uses an instance. On Windows the stop is the server's stop event (see
// support/process.h), which it reports as SIGTERM whatever signal is named.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace traxcomm {
namespace testsupport {

class Voltwardd {
 public:
  struct Options {
    // Extra command-line options, after the helper's own.
    std::vector<std::string> args;
    // The text of VOLTWARD.INI; none is written when empty.
    std::string ini;
    // Pass ports the helper chose (see UnhandedPort). False leaves the ports
    // to the configuration and to `args`.
    bool free_ports = true;
    // How long Start waits for the start-up line.
    int start_timeout_ms = 20000;
  };

  Voltwardd() : Voltwardd(Options()) {}
  explicit Voltwardd(std::vector<std::string> args) : Voltwardd(MakeOptions(std::move(args))) {}
  explicit Voltwardd(Options options) : options_(std::move(options)) {}
  Voltwardd(const Voltwardd&) = delete;
  Voltwardd& operator=(const Voltwardd&) = delete;
  ~Voltwardd() {
    if (process_.running()) Stop();
    if (!directory_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(directory_, ignored);
    }
  }

  // The server binary, or "" when none is known.
  static std::string BinaryPath() {
#ifdef VOLTWARDD_PATH
    return VOLTWARDD_PATH;
#else
    const char* path = std::getenv("VOLTWARDD");
    return path != nullptr ? path : "";
#endif
  }

  // Starts the server and waits for its start-up line. False with error()
  // set when it could not start or did not report its ports in time.
  bool Start() {
    if (process_.running()) return true;
    // A port can be taken between the check and the server's bind (by
    // another test's server, or as the local port of a connection when the
    // port was handed out for one): a start that could not listen is tried
    // again, on new ports when the helper chooses them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::vector<std::string> ports;
      if (options_.free_ports) {
        std::uint16_t request = UnhandedPort(0);
        std::uint16_t alert = UnhandedPort(request);
        if (request == 0 || alert == 0) return Fail("no free port to listen on");
        ports = {"--request-port", std::to_string(request), "--alert-port", std::to_string(alert)};
      }
      const std::size_t logged = log().size();
      if (StartOnce(ports)) return true;
      if (log().find("cannot listen", logged) == std::string::npos ||
          std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // A loopback port that is free now and lies outside the range the system
  // hands out as local ports of outgoing connections, so no client can take
  // it while a server is down between a stop and a restart; 0 when none is
  // found. Never `avoid`.
  static std::uint16_t UnhandedPort(std::uint16_t avoid) {
    unsigned low = 32768, high = 60999;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> low >> high;
    unsigned first = 10000, last = low > first + 1000 ? low - 1 : 65535;
    if (last == 65535) first = high + 1;
    if (first > last) return 0;
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<unsigned> among(first, last);
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto port = static_cast<std::uint16_t>(among(pick));
      if (port == avoid) continue;
      bool free = ::testsupport::loopbackPortFree(port);
      if (free) return port;
    }
    return 0;
  }

  bool StartOnce(const std::vector<std::string>& ports) {
    std::string binary = BinaryPath();
    if (binary.empty()) return Fail("no voltwardd binary (VOLTWARDD_PATH or VOLTWARDD)");
    if (directory_.empty() && !MakeDirectory()) return false;
    if (!options_.ini.empty()) {
      std::ofstream ini(directory_ + "/VOLTWARD.INI", std::ios::binary | std::ios::trunc);
      ini << options_.ini;
      if (!ini) return Fail("cannot write VOLTWARD.INI");
    }

    std::vector<std::string> args = {binary, "--bind", "127.0.0.1"};
    // Local RPC only for a test that gave the server an RPC directory of
    // its own: the system's default endpoint is never touched.
    if (std::getenv("VOLTWARD_RPC_DIR") == nullptr) args.push_back("--no-rpc");
    args.insert(args.end(), ports.begin(), ports.end());
    args.insert(args.end(), options_.args.begin(), options_.args.end());
    std::vector<std::string> env_texts;
    for (const std::string& entry : ::testsupport::environmentEntries()) {
      if (entry.compare(0, 9, "VOLTWARD=") != 0) env_texts.push_back(entry);
    }
    env_texts.push_back("VOLTWARD=" + directory_);
    // Its named pipes in a directory of its own, unless the test chose one.
    const char* pipes = std::getenv("VOLTWARD_PIPE_DIR");
    pipe_dir_ = pipes != nullptr && pipes[0] != '\0' ? pipes : directory_ + "/pipe";
    if (pipes == nullptr || pipes[0] == '\0') env_texts.push_back("VOLTWARD_PIPE_DIR=" + pipe_dir_);
    // SPX listeners are files of one directory per network: unless the test
    // shares one, each server has its own, so servers of parallel tests
    // never compete for a socket number.
    const char* spx_dir = std::getenv("VOLTWARD_SPX_DIR");
    if (spx_dir == nullptr || *spx_dir == '\0')
      env_texts.push_back("VOLTWARD_SPX_DIR=" + directory_ + "/spx");

    ::testsupport::ProcessSpec spec;
    spec.argv = args;
    spec.environment = env_texts;
    spec.errPath = log_path_name();
    spec.appendErr = true;
    std::string why;
    if (!process_.Start(spec, &why)) return Fail(why);

    std::string line;
    if (!process_.ReadLine(options_.start_timeout_ms, &line)) {
      Kill();
      return Fail("no start-up line from voltwardd; its log:\n" + log());
    }
    unsigned request = 0;
    unsigned alert = 0;
    if (std::sscanf(line.c_str(), "voltwardd listening request=%u alert=%u", &request, &alert) !=
        2) {
      Kill();
      return Fail("unexpected start-up line \"" + line + "\"");
    }
    request_port_ = static_cast<std::uint16_t>(request);
    alert_port_ = static_cast<std::uint16_t>(alert);
    return true;
  }

  // Asks the server to stop (SIGTERM) and waits for it: its exit status (0
  // for a clean stop), 128 + N when signal N ended it, -1 when it was not
  // running. A server that does not stop within 10 s is killed.
  int Stop(int signal_number = SIGTERM) {
    if (!process_.running()) return -1;
    process_.RequestStop(signal_number);
    int status = process_.Wait(10000);
    if (status != ::testsupport::kStillRunning) return status;
    Kill();
    return 128 + 9;
  }

  // Ends the server at once (SIGKILL) and reaps it.
  void Kill() { process_.Kill(); }

  bool running() const { return process_.running(); }
  int pid() const { return static_cast<int>(process_.id()); }
  std::uint16_t request_port() const { return request_port_; }
  std::uint16_t alert_port() const { return alert_port_; }
  // The server's installation directory (holds VOLTWARD.INI and the log).
  const std::string& directory() const { return directory_; }
  const std::string& error() const { return error_; }
  // Where the server's named pipes are (VOLTWARD_PIPE_DIR).
  const std::string& pipe_dir() const { return pipe_dir_; }
  // Everything the server has logged so far.
  std::string log() const {
    std::ifstream in(log_path_name(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Waits up to `timeout_ms` until the log holds `text`.
  bool WaitForLog(const std::string& text, int timeout_ms) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (log().find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  static Options MakeOptions(std::vector<std::string> args) {
    Options options;
    options.args = std::move(args);
    return options;
  }

  std::string log_path_name() const { return directory_ + "/voltwardd.log"; }

  bool Fail(const std::string& why) {
    error_ = why;
    return false;
  }

  bool MakeDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    std::error_code error;
    std::filesystem::path base = tmp != nullptr && *tmp != '\0'
                                     ? std::filesystem::path(tmp)
                                     : std::filesystem::temp_directory_path(error);
    std::random_device seed;
    std::mt19937 pick(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::path candidate = base / ("voltwardd-test-" + std::to_string(pick()));
      if (std::filesystem::create_directory(candidate, error)) {
        directory_ = candidate.generic_string();
        return true;
      }
    }
    return Fail("cannot make a temporary directory");
  }

  Options options_;
  std::string directory_;
  std::string pipe_dir_;
  std::string error_;
  ::testsupport::Process process_;
  std::uint16_t request_port_ = 0;
  std::uint16_t alert_port_ = 0;
};

}  // namespace testsupport
}  // namespace traxcomm

#endif  // TRAXCOMM_TESTS_SUPPORT_VOLTWARDD_H_
