#ifndef TRAXCOMM_TESTS_SUPPORT_SPAWNED_H_
#define TRAXCOMM_TESTS_SUPPORT_SPAWNED_H_

// Programs a test starts and waits for: a shell command run to its end, a
// program started with its output in files, its reaping, and a wait for a
// text in a file. For the tests that drive whole processes in network
// namespaces.

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace testsupport {

// Runs `command` through the shell, its output thrown away: its status.
inline int run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Starts `args` (a path and its arguments) with standard output in `out`,
// standard error in `out`.err and no input: the pid, or -1.
inline pid_t spawn(std::vector<std::string> args, const std::string& out) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (out + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for `pid` to end: its exit status, 128 + the signal that ended it,
// or -1.
inline int reap(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// True once the file at `path` holds `text`, within `ms` milliseconds.
inline bool waitFor(const std::string& path, const std::string& text, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (readFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testsupport

#endif  // TRAXCOMM_TESTS_SUPPORT_SPAWNED_H_
