#ifndef TRAXCOMM_PLATFORM_SYSTEM_TEXT_H_
#define TRAXCOMM_PLATFORM_SYSTEM_TEXT_H_

// Texts the system makes: local time stamps and the texts of error numbers.
//
// Contract, for every backend: any thread may call either function at the
// same time as others (neither shares a buffer between calls); neither
// blocks; the text always ends in a terminator within `size`.

#include <cstddef>

namespace traxcomm {
namespace platform {

// Formats calendar time `seconds` (since 1970-01-01 00:00 UTC) as local time
// with strftime's `format` into `out` (`size` bytes, terminated). False (and
// out emptied) when the time cannot be converted or does not fit. Any thread
// may call it.
bool formatLocalTime(long long seconds, const char* format, char* out, std::size_t size);

// The system's text for error number `errorNumber` (an errno value) into
// `out` (`size` bytes, terminated, cut to fit). Any thread may call it.
void systemErrorText(int errorNumber, char* out, std::size_t size);

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_SYSTEM_TEXT_H_
