#include "platform/process_identity.h"

#include <windows.h>

#include <cstdio>

namespace traxcomm {
namespace platform {

namespace {

// A process's creation time (100 ns since 1601, UTC) names its run: a later
// process given the same id, on this boot or another, starts later.
std::string identityOf(HANDLE process) {
  FILETIME created;
  FILETIME exited;
  FILETIME kernel;
  FILETIME user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return "";
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code) || code != STILL_ACTIVE) return "";
  char text[40];
  std::snprintf(text, sizeof text, "w32-%08lx%08lx",
                static_cast<unsigned long>(created.dwHighDateTime),
                static_cast<unsigned long>(created.dwLowDateTime));
  return text;
}

}  // namespace

std::string ownIdentity() { return identityOf(GetCurrentProcess()); }

std::string processIdentity(long pid) {
  if (pid <= 0) return "";
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return "";
  std::string identity = identityOf(process);
  CloseHandle(process);
  return identity;
}

bool sameProcessRun(long pid, const std::string& identity) {
  return !identity.empty() && processIdentity(pid) == identity;
}

}  // namespace platform
}  // namespace traxcomm
