/*
 * Runs one program to its end or its time limit and turns how it ended into a ChildOutcome.
 * runProgram merges the environment, starts the child in a process group of its own and polls
 * until it can be reaped; past the deadline it kills the whole group. systemErrorText puts the
 * number of a failed start into words.
 */
#include "platform/child_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

extern char** environ;

namespace vwdctl {
namespace {

// PATH=/bin gives PATH; an entry without '=' is its own name.
std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

ChildOutcome runProgram(const std::vector<std::string>& argv,
                        const std::vector<std::string>& extraEnvironment, long timeoutMs) {
  ChildOutcome outcome;
  if (argv.empty()) {
    // The kind is still kNotStarted, its initial value.
    outcome.status = EINVAL;
    return outcome;
  }
  std::vector<std::string> environment;
  std::set<std::string> given;
  for (const std::string& entry : extraEnvironment) given.insert(nameOf(entry));
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (given.count(nameOf(*e)) == 0) environment.emplace_back(*e);
  }
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());

  // posix_spawnp wants writable char pointers, hence the copy. The strings must not change or move
  // once their addresses are taken.
  std::vector<std::string> args = argv;
  std::vector<char*> argPointers;
  argPointers.reserve(args.size() + 1);
  for (std::string& a : args) argPointers.push_back(&a[0]);
  argPointers.push_back(nullptr);
  std::vector<char*> envPointers;
  envPointers.reserve(environment.size() + 1);
  for (std::string& e : environment) envPointers.push_back(&e[0]);
  envPointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A process group of its own, so that a time-out ends what it started
  // too; and the default signal dispositions and an empty mask, whatever
  // this process's threads have blocked.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Group 0 means a new group numbered like the child's pid, which the kill of -pid below relies
  // on.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argPointers[0], &actions, &attributes, argPointers.data(),
                        envPointers.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno.
  if (rc != 0) {
    outcome.status = rc;
    return outcome;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    // Gives 0 while the child still runs. An interrupted call is simply tried again on the next
    // pass.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      outcome.kind = ChildOutcome::kNotStarted;
      outcome.status = errno;
      return outcome;
    }
    // Tested after waitpid, so a child that has already ended is not reported as timed out. With a
    // limit of 25 ms the checks fall near 0, 10, 20 and 30 ms, and the last one kills.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      // The killed child still has to be reaped, or it would stay as a zombie.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      outcome.kind = ChildOutcome::kTimedOut;
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status)) {
    outcome.kind = ChildOutcome::kExited;
    outcome.status = WEXITSTATUS(status);
  } else {
    outcome.kind = ChildOutcome::kSignalled;
    outcome.status = WTERMSIG(status);
  }
  return outcome;
}

std::string systemErrorText(int error) {
  char buffer[256];
  // The GNU strerror_r returns its text, which need not be in buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace vwdctl
