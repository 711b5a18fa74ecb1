#ifndef TRAXCOMM_PLATFORM_ENVIRONMENT_H_
#define TRAXCOMM_PLATFORM_ENVIRONMENT_H_

// The machine as the library sees it: its settings (environment variables),
// its installation directory, other computers' shares and whether it has a
// network.
//
// Contract, for every backend:
// - Any thread may call any function; none keeps state between calls, so
//   each answers from the machine as it is now.
// - settingValue and the shorthands return at once; installDirectory,
//   sharePath and isThisComputer may ask the system (the executable's path,
//   the name service); hasNetwork lists the network interfaces.
// - The replaceable network probe is a test seam, in platform/testing.h.

#include <string>

namespace traxcomm {
namespace platform {

// Every environment variable the library reads, and the one place that reads
// them (environment.cc). Each is read afresh on every call, so a test may
// point them at temporary directories with setenv before it uses the
// library. An empty value counts as unset.
//
// | Variable              | Default          | Meaning                                  |
// |-----------------------|------------------|------------------------------------------|
// | VOLTWARD              | (none)           | the installation directory               |
// | VOLTWARD_PIPE_DIR     | /run/voltward/pipe | where named-pipe sockets live          |
// | VOLTWARD_RPC_DIR      | /run/voltward/rpc  | where the local RPC endpoint lives     |
// | VOLTWARD_SPX_DIR      | /run/voltward/spx  | where emulated SPX listeners live      |
// | VOLTWARD_IPX_NETWORK  | 00000000         | this machine's IPX network number (hex)  |
// | VOLTWARD_SHARE_ROOT   | /net             | where other computers' shares are mounted |
// | VOLTWARD_COMMUNITY    | anyone           | the TRAX community sent when a request names none |
enum class Setting {
  kVoltward,
  kPipeDir,
  kRpcDir,
  kSpxDir,
  kIpxNetwork,
  kShareRoot,
  kCommunity,
};

// The variable's name ("VOLTWARD_PIPE_DIR" ...).
const char* settingName(Setting setting);
// The variable's built-in default ("" for VOLTWARD, which has none).
const char* settingDefault(Setting setting);
// The variable's value, or its default when it is unset or empty.
std::string settingValue(Setting setting);

// Shorthands for settingValue.
inline std::string pipeDirectory() { return settingValue(Setting::kPipeDir); }
inline std::string rpcDirectory() { return settingValue(Setting::kRpcDir); }
inline std::string spxDirectory() { return settingValue(Setting::kSpxDir); }
inline std::string ipxNetworkNumber() { return settingValue(Setting::kIpxNetwork); }
inline std::string shareRoot() { return settingValue(Setting::kShareRoot); }

// Where this machine's installation is: the value of VOLTWARD when it is set
// and not empty (unchanged, a trailing separator included); otherwise the
// directory of the running executable, without its trailing "/" (so "" for
// an executable in "/"); otherwise the backend's standard installation
// directory ("/opt/voltward" on POSIX). Any thread may call it.
std::string installDirectory();

// Another computer's configuration file as seen through its share:
// "<share root>/HOST/VOLTWARD/VOLTWARD.INI"; for this computer (see
// isThisComputer) "<installation directory>/VOLTWARD.INI". False (and `path`
// emptied) for a host name that could leave the share root: empty, ".", or
// one holding "/" or "..".
bool sharePath(const char* host, std::string* path);

// True when `host` names this computer: "localhost", this computer's name
// (letter case aside), or a name that resolves to a loopback address
// (127.0.0.0/8).
bool isThisComputer(const char* host);

// True when the machine has a network: some interface other than loopback
// is up and has an IPv4 or IPv6 address. When the interfaces cannot be
// listed the answer is true (the cautious one: access tests then depend on
// the share alone).
bool hasNetwork();

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_ENVIRONMENT_H_
