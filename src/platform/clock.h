#ifndef TRAXCOMM_PLATFORM_CLOCK_H_
#define TRAXCOMM_PLATFORM_CLOCK_H_

// Clocks and sleeping.
//
// Contract, for every backend: any thread may call any function; only
// sleepMilliseconds waits (for the time given, and for nothing else; a
// signal delivered meanwhile does not cut it short).

namespace traxcomm {
namespace platform {

// Milliseconds on a clock that never jumps (not related to calendar time).
// Every wait and time-out of the library is measured on it.
long long monotonicMilliseconds();

// Calendar time in whole seconds since 1970-01-01 00:00 UTC (time()).
long long calendarSeconds();

// Suspends the calling thread for `milliseconds`; 0 (or less) yields the
// processor once.
void sleepMilliseconds(int milliseconds);

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_CLOCK_H_
