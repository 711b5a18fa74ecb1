#ifndef TRAXCOMM_TESTS_PLATFORM_CONTRACT_CONTRACT_SUPPORT_H_
#define TRAXCOMM_TESTS_PLATFORM_CONTRACT_CONTRACT_SUPPORT_H_

// What the contract suites need of the test machine beyond the platform
// headers, in one place so that a second backend's build provides it once.

#include <cstdlib>

namespace traxcomm {
namespace contract {

inline void setVariable(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

inline void unsetVariable(const char* name) {
#if defined(_WIN32)
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

}  // namespace contract
}  // namespace traxcomm

#endif  // TRAXCOMM_TESTS_PLATFORM_CONTRACT_CONTRACT_SUPPORT_H_
