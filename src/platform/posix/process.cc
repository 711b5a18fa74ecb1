/*
 * Handles the stop signals SIGINT and SIGTERM and answers what this process runs as: its ids,
 * short host name and executable path.
 */
#include "platform/process.h"

#include <limits.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace traxcomm {
namespace platform {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

// Must run before other threads start, since they inherit the mask; an unblocked SIGTERM could end
// the process before sigwait() takes it.
void blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitForStopSignal() {
  sigset_t set = stopSignals();
  int number = 0;
  while (sigwait(&set, &number) != 0) {
  }
  return number;
}

long processId() { return static_cast<long>(getpid()); }

long threadId() { return static_cast<long>(syscall(SYS_gettid)); }

bool computerName(std::string* name) {
  name->clear();
  char host[HOST_NAME_MAX + 1] = {};
  // The zeroed last byte stays out of gethostname()'s reach, so the text is terminated.
  if (gethostname(host, sizeof host - 1) != 0) return false;
  std::string text(host);
  // Without a dot, find() gives npos and substr() keeps the whole name.
  text = text.substr(0, text.find('.'));
  if (text.size() > static_cast<std::size_t>(kComputerNameMax)) text.resize(kComputerNameMax);
  if (text.empty()) return false;
  *name = text;
  return true;
}

bool executablePath(std::string* path) {
  path->clear();
  char buffer[PATH_MAX + 1];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  // A result that fills the buffer may have been cut.
  if (length <= 0 || length >= static_cast<ssize_t>(sizeof buffer)) return false;
  path->assign(buffer, static_cast<std::size_t>(length));
  return true;
}

}  // namespace platform
}  // namespace traxcomm
