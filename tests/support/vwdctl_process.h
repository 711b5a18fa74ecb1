#ifndef TRAXCOMM_TESTS_SUPPORT_VWDCTL_PROCESS_H_
#define TRAXCOMM_TESTS_SUPPORT_VWDCTL_PROCESS_H_

// Runs the vwdctl binary (the VWDCTL environment variable when set, else
// VWDCTL_PATH: so one test can be run against another build) for a test, with a client
// installation directory of its own whose VOLTWARD.INI names the server's
// ports, and standard output and error in files of that directory.
//
//   traxtest::Vwdctl vwdctl;
//   vwdctl.PointAt(server.request_port(), server.alert_port());
//   traxtest::Outcome run = vwdctl({"get", "6"});   // vwdctl -s 127.0.0.1 get 6
//
// A vwdctl still running when the object goes (a test that failed half-way)
// is killed. Not thread-safe: one test thread uses an instance.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace traxtest {

struct Outcome {
  int exitCode = -1;
  std::string out, err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class Vwdctl {
 public:
  Vwdctl() = default;
  Vwdctl(const Vwdctl&) = delete;
  Vwdctl& operator=(const Vwdctl&) = delete;
  // Ends a vwdctl that a failed test left running.
  ~Vwdctl() {
    for (pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  void PointAt(int requestPort, int alertPort) {
    std::ofstream ini(IniPath(), std::ios::trunc);
    ini << "[NetWork]\nNETTCPSOCKETADDRESSPOLL=" << requestPort
        << "\nNETTCPSOCKETADDRESSALERT=" << alertPort << "\n";
  }
  // Writes the installation's VOLTWARD.INI as given.
  void WriteIni(const std::string& text) {
    std::ofstream ini(IniPath(), std::ios::trunc);
    ini << text;
  }
  // Leaves the installation without a configuration file.
  void RemoveIni() { std::remove(IniPath().c_str()); }

  // Starts vwdctl -s 127.0.0.1 ARGS...; Finish waits for it.
  pid_t Start(std::vector<std::string> args) {
    const char* binary = std::getenv("VWDCTL");
    if (binary == nullptr || *binary == '\0') binary = VWDCTL_PATH;
    args.insert(args.begin(), {binary, "-s", "127.0.0.1"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env = {"VOLTWARD=" + dir_.path(), "PATH=/usr/bin:/bin"};
    // The socket directories the test chose go along; without one, vwdctl
    // looks in directories of its own, so that servers of other tests (or
    // of the machine) in the system's directories are never listed.
    const std::pair<const char*, const char*> directories[] = {
        {"VOLTWARD_PIPE_DIR", "/pipe"}, {"VOLTWARD_SPX_DIR", "/spx"}, {"VOLTWARD_RPC_DIR", "/rpc"}};
    for (const auto& [name, own] : directories) {
      const char* chosen = std::getenv(name);
      bool given = chosen != nullptr && *chosen != '\0';
      env.push_back(std::string(name) + "=" + (given ? std::string(chosen) : dir_.path() + own));
    }
    for (char** e = environ; *e != nullptr; ++e) {
      // The SPX network the test made goes along.
      if (std::strncmp(*e, "ASAN_", 5) == 0 || std::strncmp(*e, "UBSAN_", 6) == 0 ||
          std::strncmp(*e, "TSAN_", 5) == 0 || std::strncmp(*e, "VOLTWARD_IPX_NETWORK=", 21) == 0) {
        env.push_back(*e);
      }
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, OutPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, ErrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, binary, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    running_.push_back(pid);
    return pid;
  }

  Outcome Finish(pid_t pid) {
    Outcome run;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
      run.exitCode = WEXITSTATUS(status);
    }
    for (auto it = running_.begin(); it != running_.end(); ++it) {
      if (*it == pid) {
        running_.erase(it);
        break;
      }
    }
    run.out = slurp(OutPath());
    run.err = slurp(ErrPath());
    return run;
  }

  Outcome operator()(std::vector<std::string> args) { return Finish(Start(std::move(args))); }

  std::string OutPath() const { return dir_.path() + "/out.txt"; }
  std::string ErrPath() const { return dir_.path() + "/err.txt"; }

 private:
  std::string IniPath() const { return dir_.path() + "/VOLTWARD.INI"; }
  ::testsupport::TempDir dir_;
  std::vector<pid_t> running_;  // started, not yet finished
};

}  // namespace traxtest

#endif  // TRAXCOMM_TESTS_SUPPORT_VWDCTL_PROCESS_H_
