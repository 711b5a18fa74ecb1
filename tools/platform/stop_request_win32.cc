#include <windows.h>

#include <csignal>
#include <string>
#include <thread>

#include "platform/stop_request.h"

namespace vwdctl {

void watchStopRequests(void (*onStop)(int)) {
  std::string name = "traxcomm.stop." + std::to_string(GetCurrentProcessId());
  // Auto-reset: each request calls onStop once.
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
  if (event == nullptr) return;
  // The event and its thread last as long as the process.
  std::thread([event, onStop] {
    while (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) onStop(SIGINT);
  }).detach();
}

}  // namespace vwdctl
