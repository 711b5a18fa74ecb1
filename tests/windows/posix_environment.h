#ifndef TRAXCOMM_TESTS_WINDOWS_POSIX_ENVIRONMENT_H_
#define TRAXCOMM_TESTS_WINDOWS_POSIX_ENVIRONMENT_H_

// setenv and unsetenv for the suites built for Windows, over the C
// library's _putenv_s (which the library's getenv reads). Included before
// every test source of a Windows build.

#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (overwrite == 0 && getenv(name) != nullptr) return 0;
  // An empty value would remove the variable; the library counts an empty
  // value as unset either way.
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

#endif  // TRAXCOMM_TESTS_WINDOWS_POSIX_ENVIRONMENT_H_
