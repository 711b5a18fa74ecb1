#include "platform/clock.h"

#include <windows.h>

#include <ctime>

#include "platform/deadline.h"

namespace traxcomm {
namespace platform {

// The performance counter: GetTickCount64 moves in steps of up to 16 ms.
long long monotonicMilliseconds() {
  static const long long frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<long long>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const long long ticks = static_cast<long long>(now.QuadPart);
  return ticks / frequency * 1000 + ticks % frequency * 1000 / frequency;
}

long long calendarSeconds() { return static_cast<long long>(std::time(nullptr)); }

void sleepMilliseconds(int milliseconds) {
  if (milliseconds <= 0) {
    SwitchToThread();
    return;
  }
  // Sleep may end a moment before the time is up by the monotonic clock
  // (it counts in the system's timer ticks): the rest is slept again.
  const Deadline end(milliseconds);
  for (int left = milliseconds; left > 0; left = end.leftMs()) Sleep(static_cast<DWORD>(left));
}

}  // namespace platform
}  // namespace traxcomm
