// The portable part of the environment: the settings table (the one place
// that reads the environment), the installation directory, shares and the
// network-presence seam. The backend supplies the facts of the machine.

#include "platform/environment.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/backend.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/testing.h"

namespace traxcomm {
namespace platform {

namespace {

struct SettingRow {
  Setting setting;
  const char* name;
  const char* fallback;
};

// The server reads the same variables with the same defaults, so that both
// ends meet in the same directories. /run/voltward is where a system service
// keeps its sockets; unlike /tmp, no other user can take the names first.
constexpr SettingRow kSettings[] = {
    {Setting::kVoltward, "VOLTWARD", ""},
    {Setting::kPipeDir, "VOLTWARD_PIPE_DIR", "/run/voltward/pipe"},
    {Setting::kRpcDir, "VOLTWARD_RPC_DIR", "/run/voltward/rpc"},
    {Setting::kSpxDir, "VOLTWARD_SPX_DIR", "/run/voltward/spx"},
    {Setting::kIpxNetwork, "VOLTWARD_IPX_NETWORK", "00000000"},
    {Setting::kShareRoot, "VOLTWARD_SHARE_ROOT", "/net"},
    {Setting::kCommunity, "VOLTWARD_COMMUNITY", "anyone"},
};

const SettingRow& rowOf(Setting setting) {
  for (const SettingRow& row : kSettings) {
    if (row.setting == setting) return row;
  }
  return kSettings[0];
}

std::atomic<NetworkProbe> networkProbe{nullptr};

}  // namespace

const char* settingName(Setting setting) { return rowOf(setting).name; }

const char* settingDefault(Setting setting) { return rowOf(setting).fallback; }

// The only place the library reads its environment.
std::string settingValue(Setting setting) {
  const SettingRow& row = rowOf(setting);
  const char* value = std::getenv(row.name);
  if (value == nullptr || value[0] == '\0') return row.fallback;
  return value;
}

std::string installDirectory() {
  std::string fromEnvironment = settingValue(Setting::kVoltward);
  if (!fromEnvironment.empty()) return fromEnvironment;
  std::string executable;
  if (!executablePath(&executable)) return backend::standardInstallDirectory();
  std::string::size_type sep = lastSeparator(executable.c_str());
  if (sep == std::string::npos) return backend::standardInstallDirectory();
  return executable.substr(0, sep);
}

bool isThisComputer(const char* host) {
  if (host == nullptr || host[0] == '\0') return false;
  if (backend::equalIgnoringAsciiCase(host, "localhost")) return true;
  std::string own;
  if (computerName(&own) && !own.empty() && backend::equalIgnoringAsciiCase(host, own.c_str()))
    return true;
  std::string dotted;
  return resolveIpv4(host, &dotted) == 0 && dotted.compare(0, 4, "127.") == 0;
}

bool sharePath(const char* host, std::string* path) {
  if (path != nullptr) path->clear();
  if (host == nullptr || host[0] == '\0' || std::strcmp(host, ".") == 0) return false;
  if (std::strchr(host, '/') != nullptr || std::strstr(host, "..") != nullptr) return false;
  if (isThisComputer(host)) {
    // No share of its own to go through: this computer's installation is
    // where its VOLTWARD.INI is.
    if (path != nullptr) {
      std::string directory = installDirectory();
      if (directory.empty() || directory.back() != kPathSeparator) directory += kPathSeparator;
      *path = directory + "VOLTWARD.INI";
    }
    return true;
  }
  if (path != nullptr) {
    std::string root = shareRoot();
    if (root.empty() || root.back() != kPathSeparator) root += kPathSeparator;
    *path = root + host + kPathSeparator + "VOLTWARD" + kPathSeparator + "VOLTWARD.INI";
  }
  return true;
}

bool hasNetwork() {
  NetworkProbe probe = networkProbe.load();
  return probe != nullptr ? probe() : backend::probeNetworkInterfaces();
}

NetworkProbe setNetworkProbe(NetworkProbe probe) { return networkProbe.exchange(probe); }

namespace backend {

bool equalIgnoringAsciiCase(const char* a, const char* b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (lower(*a) != lower(*b)) return false;
  }
  return *a == *b;
}

}  // namespace backend

}  // namespace platform
}  // namespace traxcomm
