/*
 * Reads the monotonic and calendar clocks and puts the calling thread to sleep for a number of
 * milliseconds.
 */
#include "platform/clock.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

namespace traxcomm {
namespace platform {

long long monotonicMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long long calendarSeconds() { return static_cast<long long>(time(nullptr)); }

void sleepMilliseconds(int milliseconds) {
  if (milliseconds <= 0) {
    sched_yield();
    return;
  }
  timespec ts{};
  ts.tv_sec = milliseconds / 1000;
  ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // On a signal nanosleep leaves the unslept time in ts, so the next turn sleeps just the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
}  // namespace traxcomm
