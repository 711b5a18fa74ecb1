#ifndef TRAXCOMM_PLATFORM_WIN32_SETTING_NAME_H_
#define TRAXCOMM_PLATFORM_WIN32_SETTING_NAME_H_

// A directory setting of POSIX as a part of Windows object names (pipes, RPC
// endpoints), which live in one namespace for the computer: servers and
// clients that share the setting meet, others (tests side by side) do not.
// For the backend's own files only.

#include <cctype>
#include <cstddef>
#include <string>

#include "platform/environment.h"

namespace traxcomm {
namespace platform {
namespace win32 {

// "" while `setting` has its default; else its text in lower case, every
// sign but letters, digits, "-" and "." as "_", at most its last `widest`
// characters.
inline std::string settingNamePart(Setting setting, std::size_t widest) {
  const std::string value = settingValue(setting);
  if (value == settingDefault(setting)) return "";
  std::string part;
  for (char c : value) {
    part.push_back(std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.'
                       ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                       : '_');
  }
  if (part.size() > widest) part = part.substr(part.size() - widest);
  return part;
}

}  // namespace win32
}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_WIN32_SETTING_NAME_H_
