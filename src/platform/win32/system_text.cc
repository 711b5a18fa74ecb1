/*
 * Formats a time or an error number as text in a buffer that the caller owns, doing nothing when
 * there is no room for even the terminator.
 */
#include "platform/system_text.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace traxcomm {
namespace platform {

bool formatLocalTime(long long seconds, const char* format, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  if (format == nullptr) return false;
  __time64_t when = static_cast<__time64_t>(seconds);
  struct tm local;
  // _localtime64_s, not localtime: the log is written from many threads.
  if (_localtime64_s(&local, &when) != 0) return false;
  // strftime gives 0 when the text doesn't fit and may then leave the buffer in any state, so it
  // is emptied again. An empty format also gives 0, but counts as success.
  if (std::strftime(out, size, format, &local) == 0 && format[0] != '\0') {
    out[0] = '\0';
    return false;
  }
  return true;
}

void systemErrorText(int errorNumber, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return;
  char buffer[256];
  if (strerror_s(buffer, sizeof buffer, errorNumber) != 0) {
    std::snprintf(buffer, sizeof buffer, "Unknown error %d", errorNumber);
  }
  std::snprintf(out, size, "%s", buffer);
}

}  // namespace platform
}  // namespace traxcomm
