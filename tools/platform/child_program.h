#ifndef TRAXCOMM_TOOLS_PLATFORM_CHILD_PROGRAM_H_
#define TRAXCOMM_TOOLS_PLATFORM_CHILD_PROGRAM_H_

// vwdctl's one way to run another program, never through a shell:
// posix_spawn (child_program.cc), or CreateProcessA with each argument
// quoted for the program's C run-time (child_program_win32.cc). The only
// files of tools/ that reach the operating system for processes.

#include <string>
#include <vector>

namespace vwdctl {

struct ChildOutcome {
  enum Kind {
    kExited,      // ended by itself; `status` is its exit code
    kSignalled,   // ended by a signal; `status` is its number (not on Windows)
    kTimedOut,    // still running at its time limit, and killed
    kNotStarted,  // it could not be started; `status` is the system's error
                  // number (errno, or GetLastError on Windows)
  };
  Kind kind = kNotStarted;
  int status = 0;
};

// Runs argv[0] (looked up in PATH when it holds no '/'; on Windows as
// CreateProcessA looks it up, ".exe" added) with argv as its arguments,
// exactly as given, and this process's environment with `extraEnvironment`
// ("NAME=VALUE") added; a name given there replaces the inherited one (on
// Windows whatever its case). Standard input is /dev/null (NUL), standard
// output and error are this process's. Waits at most `timeoutMs`; then the
// program and whatever it started (its own process group; on Windows its
// job object) are killed.
ChildOutcome runProgram(const std::vector<std::string>& argv,
                        const std::vector<std::string>& extraEnvironment, long timeoutMs);

// The text of a system error number of kNotStarted, for the log.
std::string systemErrorText(int error);

}  // namespace vwdctl

#endif  // TRAXCOMM_TOOLS_PLATFORM_CHILD_PROGRAM_H_
