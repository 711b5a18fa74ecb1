#ifndef TRAXCOMM_CONFIG_INSTALL_LOCATION_H_
#define TRAXCOMM_CONFIG_INSTALL_LOCATION_H_

#include <string>

namespace traxcomm {

// The configuration file's name in the installation directory.
constexpr const char kConfigFileName[] = "VOLTWARD.INI";

// The installation directory: the value of VOLTWARD when set and not empty
// (unchanged), else the executable's directory without its trailing "/",
// else "/opt/voltward". Each call returns its own copy, so any thread may
// call it.
std::string installDirectory();

// The installation directory, "/" and "VOLTWARD.INI".
std::string configFilePath();

// True when `computerName`'s installation can be reached: its share holds a
// configuration file that opens for reading (for this computer, which has no
// share, its own installation's VOLTWARD.INI; see platform::sharePath), or
// this machine has no network at all. False for a name that would leave the
// share root ("", ".", or one holding "/" or ".."), and for a share that
// cannot be opened on a machine with a network.
bool hostGrantsAccess(const char* computerName);

}  // namespace traxcomm

#endif  // TRAXCOMM_CONFIG_INSTALL_LOCATION_H_
