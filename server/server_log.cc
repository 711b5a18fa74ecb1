/*
 * Formats a printf-style message into a fixed buffer, stamps it with local time and writes it to
 * standard error under one lock.
 */
#include "server/server_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "platform/mutex.h"
#include "platform/system_text.h"

namespace voltward {
namespace {

traxcomm::platform::Mutex& LogMutex() {
  // Never deleted, so threads still logging while the process exits find a live mutex.
  static traxcomm::platform::Mutex* const kMutex = new traxcomm::platform::Mutex;
  return *kMutex;
}

std::atomic<bool> g_quiet{false};

}  // namespace

void SetLogQuiet(bool quiet) { g_quiet = quiet; }

void LogLine(const char* format, ...) {
  if (g_quiet) return;
  char message[1001];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);

  char stamp[32] = "";
  traxcomm::platform::formatLocalTime(static_cast<long long>(std::time(nullptr)),
                                      "%m/%d/%y %H:%M:%S", stamp, sizeof stamp);
  // Formatting is done before locking, so threads wait only for the write itself.
  traxcomm::platform::MutexLock lock(&LogMutex());
  std::fprintf(stderr, "%s voltwardd: %s\n", stamp, message);
  std::fflush(stderr);
}

}  // namespace voltward
