/*
 * Turns system values into text in buffers the caller owns: a time stamp through strftime, and an
 * error number through strerror_r. Both functions leave a null or zero-sized buffer alone and
 * otherwise end the text within the given size.
 */
#include "platform/system_text.h"

#include <string.h>
#include <time.h>

#include <cstdio>

namespace traxcomm {
namespace platform {

bool formatLocalTime(long long seconds, const char* format, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  if (format == nullptr) return false;
  time_t when = static_cast<time_t>(seconds);
  struct tm local;
  // localtime_r, not localtime: the log is written from many threads.
  if (localtime_r(&when, &local) == nullptr) return false;
  // strftime returns 0 for an empty result as well as for one that does not fit, so an empty
  // format counts as success. After a failure the buffer contents are unspecified, hence the
  // reset.
  if (strftime(out, size, format, &local) == 0 && format[0] != '\0') {
    out[0] = '\0';
    return false;
  }
  return true;
}

namespace {

// strerror_r comes in two shapes; overloads take whichever the C library has.
[[maybe_unused]] const char* errorTextResult(int result, const char* buffer, int errorNumber,
                                             char* scratch, std::size_t size) {
  if (result == 0) return buffer;
  std::snprintf(scratch, size, "Unknown error %d", errorNumber);
  return scratch;
}

// The GNU form may return a fixed string and leave the buffer unused, so its result is what
// counts.
[[maybe_unused]] const char* errorTextResult(const char* result, const char* /*buffer*/,
                                             int /*errorNumber*/, char* /*scratch*/,
                                             std::size_t /*size*/) {
  return result;
}

}  // namespace

void systemErrorText(int errorNumber, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return;
  char buffer[256];
  buffer[0] = '\0';
  char scratch[64];
  const char* text = errorTextResult(strerror_r(errorNumber, buffer, sizeof buffer), buffer,
                                     errorNumber, scratch, sizeof scratch);
  std::snprintf(out, size, "%s", text != nullptr ? text : "");
}

}  // namespace platform
}  // namespace traxcomm
