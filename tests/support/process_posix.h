/*
 * Starts a program with posix_spawn, reads its output line by line through a pipe and collects its
 * exit status with waitpid. Start sets the process id and the pipe's read end, which the other
 * methods work on; Wait is the one place that reaps the program and clears the id, and Kill and
 * the destructor go through it. A program that has ended by itself therefore counts as running
 * until Wait has seen its end. The two free functions supply the environment for a ProcessSpec and
 * test whether a loopback port can be bound.
 */
#ifndef TRAXCOMM_TESTS_SUPPORT_PROCESS_POSIX_H_
#define TRAXCOMM_TESTS_SUPPORT_PROCESS_POSIX_H_

// testsupport::Process over posix_spawn, and the free-port probe (see
// support/process.h). Only
// support/process.h includes this file.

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
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

inline std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

// True when a TCP socket can be bound to 127.0.0.1:`port` now.
inline bool loopbackPortFree(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding is the whole test. The socket never listens and is closed at once, which gives the
  // port back.
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    // Kill reaps the program too, so no zombie process is left behind.
    Kill();
    if (out_ >= 0) ::close(out_);
  }

  bool Start(const ProcessSpec& spec, std::string* error) {
    if (pid_ > 0 || spec.argv.empty()) return Fail(error, "already running or no program");
    std::vector<std::string> args = spec.argv;
    std::vector<char*> argv;
    // posix_spawn takes pointers to non-const characters, so it gets copies of the strings. The
    // copies must not change while the pointer lists are in use.
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env = spec.environment;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    int pipeEnds[2] = {-1, -1};
    // Close-on-exec, so that no program another thread starts holds it.
    if (spec.outPath.empty() && ::pipe2(pipeEnds, O_CLOEXEC) != 0) return Fail(error, "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (spec.outPath.empty()) {
      // The copy made as descriptor 1 does not keep close-on-exec, so it survives into the program
      // while both original pipe ends close there.
      posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, spec.outPath.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (!spec.errPath.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, spec.errPath.c_str(),
                                       O_WRONLY | O_CREAT | (spec.appendErr ? O_APPEND : O_TRUNC),
                                       0644);
    }
    pid_t pid = -1;
    // Returns the error number itself, which is why strerror gets rc and not errno. The path is
    // used as given, without a search through PATH.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // This process must give up its write end. Otherwise reading would never see the end of the
    // output after the program has gone.
    if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
    if (rc != 0) {
      if (pipeEnds[0] >= 0) ::close(pipeEnds[0]);
      return Fail(error, "cannot start " + spec.argv[0] + ": " + std::strerror(rc));
    }
    pid_ = pid;
    // Stays -1 when the output goes to a file, and ReadLine then returns false at once.
    out_ = pipeEnds[0];
    return true;
  }

  // One line of the program's standard output pipe (without its line end),
  // within `timeoutMs`. False at a time-out or the output's end.
  bool ReadLine(int timeoutMs, std::string* line) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string text;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || out_ < 0) return false;
      pollfd fd{out_, POLLIN, 0};
      int ready = ::poll(&fd, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char c = 0;
      // One byte at a time, so that nothing behind the line end is taken from the pipe and lost to
      // the next call.
      if (::read(out_, &c, 1) <= 0) return false;
      if (c == '\n') {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        *line = text;
        return true;
      }
      text.push_back(c);
    }
  }

  // The check on pid_ matters: kill with -1 would signal every process this one may signal.
  bool RequestStop(int signalNumber) { return pid_ > 0 && ::kill(pid_, signalNumber) == 0; }

  // Ends the program at once and reaps it.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Wait(-1);
  }

  // Waits up to `timeoutMs` (no limit when negative) for the program's end:
  // its status, or kStillRunning.
  int Wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
      // A negative time-out blocks in waitpid. Otherwise the call only looks, and the loop repeats
      // it every 5 ms until the deadline.
      pid_t done = ::waitpid(pid_, &status, timeoutMs < 0 ? 0 : WNOHANG);
      if (done == pid_) break;
      // An interrupted call is tried again. After any other error the status cannot be had, so the
      // program is forgotten.
      if (done < 0 && errno != EINTR) {
        pid_ = -1;
        return -1;
      }
      if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return kStillRunning;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Once reaped, the id may be given to another process, so it must not be signalled again.
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // For example, SIGKILL is signal 9 and gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  }

  bool running() const { return pid_ > 0; }
  long id() const { return static_cast<long>(pid_); }

 private:
  static bool Fail(std::string* error, const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  }

  pid_t pid_ = -1;
  int out_ = -1;  // owned: the read end of the program's standard output
};

}  // namespace testsupport

#endif  // TRAXCOMM_TESTS_SUPPORT_PROCESS_POSIX_H_
