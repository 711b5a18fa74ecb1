#ifndef TRAXCOMM_TESTS_SUPPORT_CHILD_PROCESS_H_
#define TRAXCOMM_TESTS_SUPPORT_CHILD_PROCESS_H_

// Runs the test binary itself again as a separate process that plays one
// "role" instead of running the tests: for tests that need a second process
// (objects shared by name, an owner that dies) or a fresh one (process-wide
// counters). A test file lists its roles in a ChildRoles object at namespace
// scope; its constructor runs before gtest's main and, in the child, plays the
// role and ends the process with the role's result.

#include <errno.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

constexpr const char* kRoleVariable = "TRAXCOMM_TEST_ROLE";
constexpr const char* kRoleArgumentVariable = "TRAXCOMM_TEST_ROLE_ARG";

using RoleBody = int (*)(const std::string& argument);

class ChildRoles {
 public:
  ChildRoles(std::vector<std::pair<const char*, RoleBody>> roles) {
    const char* role = getenv(kRoleVariable);
    if (role == nullptr) return;
    const char* argument = getenv(kRoleArgumentVariable);
    for (const auto& entry : roles) {
      if (std::strcmp(entry.first, role) == 0) {
        std::exit(entry.second(argument != nullptr ? argument : ""));
      }
    }
    std::exit(125);
  }
};

// Starts this binary in `role`; the child's pid, or -1.
inline pid_t startChild(const char* role, const std::string& argument) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  setenv(kRoleVariable, role, 1);
  setenv(kRoleArgumentVariable, argument.c_str(), 1);
  char name[] = "child";
  char* argv[] = {name, nullptr};
  execv("/proc/self/exe", argv);
  _exit(126);
}

// The child's exit code, or -1 when it did not exit normally.
inline int waitChild(pid_t pid) {
  int status = 0;
  if (pid <= 0) return -1;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int runChild(const char* role, const std::string& argument) {
  return waitChild(startChild(role, argument));
}

}  // namespace testsupport

#endif  // TRAXCOMM_TESTS_SUPPORT_CHILD_PROCESS_H_
