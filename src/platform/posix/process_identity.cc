#include "platform/process_identity.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace traxcomm {
namespace platform {

namespace {

// The kernel's id of the current boot, so that an identity recorded before
// a reboot never matches a process of this one.
std::string bootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// Field 22 of /proc/PID/stat: the process's start time in clock ticks since
// boot. The command name (field 2) may hold blanks and ")" itself, so the
// fields are counted from the last ")".
std::string startTicks(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  std::ifstream in(path);
  std::string stat;
  std::getline(in, stat);
  std::string::size_type close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Fields 3 (state) to 22 (starttime). A zombie has ended: it only waits
  // for its parent to collect its exit status.
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return "";
    if (index == 3 && (field == "Z" || field == "X")) return "";
  }
  return field;
}

}  // namespace

std::string processIdentity(long pid) {
  if (pid <= 0) return "";
  std::string ticks = startTicks(pid);
  if (ticks.empty()) return "";
  std::string boot = bootId();
  if (boot.empty()) return ticks;
  return boot + "-" + ticks;
}

std::string ownIdentity() { return processIdentity(static_cast<long>(getpid())); }

bool sameProcessRun(long pid, const std::string& identity) {
  if (identity.empty()) return false;
  return processIdentity(pid) == identity;
}

}  // namespace platform
}  // namespace traxcomm
