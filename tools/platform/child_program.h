#ifndef TRAXCOMM_TOOLS_PLATFORM_CHILD_PROGRAM_H_
#define TRAXCOMM_TOOLS_PLATFORM_CHILD_PROGRAM_H_

// vwdctl's one way to run another program: posix_spawn, never a shell. The
// only file of tools/ that reaches the operating system for processes.

#include <string>
#include <vector>

namespace vwdctl {

struct ChildOutcome {
  enum Kind {
    kExited,      // ended by itself; `status` is its exit code
    kSignalled,   // ended by a signal; `status` is its number
    kTimedOut,    // still running at its time limit, and killed
    kNotStarted,  // posix_spawn failed; `status` is the errno
  };
  Kind kind = kNotStarted;
  int status = 0;
};

// Runs argv[0] (looked up in PATH when it holds no '/') with argv as its
// arguments, exactly as given, and this process's environment with
// `extraEnvironment` ("NAME=VALUE") added; a name given there replaces the
// inherited one. Standard input is /dev/null, standard output and error
// are this process's. Waits at most `timeoutMs`; then the program and
// whatever it started (its own process group) are killed.
ChildOutcome runProgram(const std::vector<std::string>& argv,
                        const std::vector<std::string>& extraEnvironment, long timeoutMs);

// The text of an errno, for the log.
std::string systemErrorText(int error);

}  // namespace vwdctl

#endif  // TRAXCOMM_TOOLS_PLATFORM_CHILD_PROGRAM_H_
