#include "platform/clock.h"

#include <windows.h>

#include <ctime>

namespace traxcomm {
namespace platform {

long long monotonicMilliseconds() { return static_cast<long long>(GetTickCount64()); }

long long calendarSeconds() { return static_cast<long long>(std::time(nullptr)); }

void sleepMilliseconds(int milliseconds) {
  if (milliseconds <= 0) {
    SwitchToThread();
    return;
  }
  // Sleep is not cut short by anything but an APC, which only an alertable
  // sleep takes.
  Sleep(static_cast<DWORD>(milliseconds));
}

}  // namespace platform
}  // namespace traxcomm
