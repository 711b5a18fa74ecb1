#include "config/install_location.h"

#include "platform/environment.h"
#include "platform/file_system.h"

namespace traxcomm {

std::string installDirectory() { return platform::installDirectory(); }

std::string configFilePath() {
  return installDirectory() + platform::kPathSeparatorText + kConfigFileName;
}

bool hostGrantsAccess(const char* computerName) {
  std::string share;
  if (!platform::sharePath(computerName, &share)) return false;
  // A directory would open on Linux, where Windows refused it.
  platform::FileStatus status;
  bool isFile = platform::queryFile(share.c_str(), &status) && !status.isDirectory;
  if (isFile && platform::openStream(share.c_str(), "r", platform::Translation::kBinary) != nullptr)
    return true;
  // A machine without a network cannot check a share, and a check that can
  // never pass would lock it out of its own server: it is let through.
  return !platform::hasNetwork();
}

}  // namespace traxcomm
