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
// uses an instance.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

extern char** environ;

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
    if (pid_ > 0) Stop();
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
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
    if (pid_ > 0) return true;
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
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) return 0;
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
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
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    std::vector<std::string> env_texts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "VOLTWARD=", 9) != 0) env_texts.push_back(*entry);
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
    std::vector<char*> envp;
    for (auto& text : env_texts) envp.push_back(&text[0]);
    envp.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0) return Fail("pipe failed");
    std::string log_path = log_path_name();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      return Fail("cannot start " + binary + ": " + std::strerror(rc));
    }
    pid_ = pid;
    stdout_fd_ = out[0];

    std::string line;
    if (!ReadLine(options_.start_timeout_ms, &line)) {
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
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal_number);
    return Wait(10000);
  }

  // Ends the server at once (SIGKILL) and reaps it.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Wait(-1);
  }

  bool running() const { return pid_ > 0; }
  int pid() const { return pid_; }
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
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/voltwardd-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) return Fail("mkdtemp failed");
    directory_ = buffer.data();
    return true;
  }

  bool ReadLine(int timeout_ms, std::string* line) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string text;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      pollfd fd{stdout_fd_, POLLIN, 0};
      int ready = ::poll(&fd, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char c = 0;
      ssize_t n = ::read(stdout_fd_, &c, 1);
      if (n <= 0) return false;
      if (c == '\n') {
        *line = text;
        return true;
      }
      text.push_back(c);
    }
  }

  // Reaps the server: its exit status as Stop describes; a negative timeout
  // waits without limit.
  int Wait(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    for (;;) {
      pid_t done = ::waitpid(pid_, &status, timeout_ms < 0 ? 0 : WNOHANG);
      if (done == pid_) break;
      if (done < 0 && errno != EINTR) {
        pid_ = -1;
        return -1;
      }
      if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        timeout_ms = -1;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  }

  Options options_;
  std::string directory_;
  std::string pipe_dir_;
  std::string error_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;  // owned: the read end of the server's standard output
  std::uint16_t request_port_ = 0;
  std::uint16_t alert_port_ = 0;
};

}  // namespace testsupport
}  // namespace traxcomm

#endif  // TRAXCOMM_TESTS_SUPPORT_VOLTWARDD_H_
