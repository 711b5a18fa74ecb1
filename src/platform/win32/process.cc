#include "platform/process.h"

#include <windows.h>

#include <csignal>
#include <string>

namespace traxcomm {
namespace platform {

namespace {

// Set by the console handler when Ctrl+C, Ctrl+Break, closing the console,
// log-off or shut-down asks the program to stop.
HANDLE g_stopEvent = nullptr;
volatile LONG g_stopNumber = 0;

BOOL WINAPI consoleHandler(DWORD type) {
  LONG number = type == CTRL_C_EVENT ? SIGINT : SIGTERM;
  InterlockedExchange(&g_stopNumber, number);
  if (g_stopEvent != nullptr) SetEvent(g_stopEvent);
  return TRUE;
}

}  // namespace

// Windows has no signals from outside: the stop requests are the console's
// control events, reported as SIGINT (Ctrl+C) and SIGTERM (the others), and
// the event "traxcomm.stop.<pid>" set by another program of the session (a
// program without a console, as under a service manager or a test, gets no
// control events), reported as SIGTERM.
void blockStopSignals() {
  if (g_stopEvent == nullptr) {
    std::string name = "traxcomm.stop." + std::to_string(GetCurrentProcessId());
    g_stopEvent = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    if (g_stopEvent == nullptr) g_stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  SetConsoleCtrlHandler(&consoleHandler, TRUE);
}

int waitForStopSignal() {
  if (g_stopEvent == nullptr) blockStopSignals();
  WaitForSingleObject(g_stopEvent, INFINITE);
  ResetEvent(g_stopEvent);
  LONG number = InterlockedExchange(&g_stopNumber, 0);
  return number != 0 ? static_cast<int>(number) : SIGTERM;
}

long processId() { return static_cast<long>(GetCurrentProcessId()); }

long threadId() { return static_cast<long>(GetCurrentThreadId()); }

bool computerName(std::string* name) {
  name->clear();
  char buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof buffer;
  if (!GetComputerNameA(buffer, &size)) return false;
  std::string text(buffer, size);
  text = text.substr(0, text.find('.'));
  if (text.size() > static_cast<std::size_t>(kComputerNameMax)) text.resize(kComputerNameMax);
  if (text.empty()) return false;
  *name = text;
  return true;
}

bool executablePath(std::string* path) {
  path->clear();
  char buffer[MAX_PATH + 1];
  DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  // A result that fills the buffer may have been cut.
  if (length == 0 || length >= sizeof buffer) return false;
  path->assign(buffer, length);
  return true;
}

}  // namespace platform
}  // namespace traxcomm
