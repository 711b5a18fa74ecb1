#ifndef TRAXCOMM_TOOLS_EXEC_NOTIFIER_H_
#define TRAXCOMM_TOOLS_EXEC_NOTIFIER_H_

// watch --exec: runs a program for each event, without a shell, the event
// in its environment. The library's threads hand events over (Post) and go
// on at once; workers of the notifier run the programs.

#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace vwdctl {

// One event as the program sees it.
struct NotifiedEvent {
  int code = 0;
  std::string value;
  std::string label;
  std::string time;
  std::vector<std::pair<int, std::string>> extras;
};

// The environment a program gets for `event` from `server`: VWD_CODE,
// VWD_VALUE, VWD_LABEL, VWD_TIME, VWD_SERVER and VWD_EXTRA_<CODE>.
std::vector<std::string> eventEnvironment(const NotifiedEvent& event, const std::string& server);

class ExecNotifier {
 public:
  // Events beyond the running programs wait their turn, this many at most.
  static constexpr std::size_t kMaxWaiting = 64;

  // `log` gets one line for each program that fails, times out or cannot
  // start, and for each event dropped; it may be called from any worker.
  ExecNotifier(std::vector<std::string> program, std::string server, long timeoutMs, int maxRunning,
               std::function<void(const std::string&)> log);
  // Runs the events still waiting and waits for every program (each at
  // most its time limit), so that a watch ended by its count has run the
  // program for each event it printed.
  ~ExecNotifier();
  ExecNotifier(const ExecNotifier&) = delete;
  ExecNotifier& operator=(const ExecNotifier&) = delete;

  // Queues a run for `event`; never waits for a program.
  void Post(NotifiedEvent event);

 private:
  void Work();

  const std::vector<std::string> program_;
  const std::string server_;
  const long timeoutMs_;
  const std::function<void(const std::string&)> log_;
  traxcomm::platform::Mutex mutex_;
  traxcomm::platform::CondVar wake_;
  std::deque<NotifiedEvent> waiting_ TRAXCOMM_GUARDED_BY(mutex_);
  bool stopping_ TRAXCOMM_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> workers_;
};

}  // namespace vwdctl

#endif  // TRAXCOMM_TOOLS_EXEC_NOTIFIER_H_
