/*
 * Runs one program per posted event on a fixed set of worker threads. Post puts the event in a
 * bounded queue and wakes a worker, which takes the oldest one, builds its environment and blocks
 * until the program's outcome is known. The mutex guards just the queue and the stop flag, so
 * neither a running program nor a log call holds up Post.
 */
#include "exec_notifier.h"

#include "platform/child_program.h"

namespace vwdctl {

std::vector<std::string> eventEnvironment(const NotifiedEvent& event, const std::string& server) {
  std::vector<std::string> environment = {"VWD_CODE=" + std::to_string(event.code),
                                          "VWD_VALUE=" + event.value, "VWD_LABEL=" + event.label,
                                          "VWD_TIME=" + event.time, "VWD_SERVER=" + server};
  for (const auto& extra : event.extras) {
    // An extra pair (12, "5") becomes VWD_EXTRA_12=5.
    environment.push_back("VWD_EXTRA_" + std::to_string(extra.first) + "=" + extra.second);
  }
  return environment;
}

ExecNotifier::ExecNotifier(std::vector<std::string> program, std::string server, long timeoutMs,
                           int maxRunning, std::function<void(const std::string&)> log)
    : program_(std::move(program)),
      server_(std::move(server)),
      timeoutMs_(timeoutMs),
      log_(std::move(log)) {
  // Threads start in the body, once the members Work uses are initialised.
  for (int i = 0; i < maxRunning; ++i) workers_.emplace_back([this] { Work(); });
}

ExecNotifier::~ExecNotifier() {
  {
    traxcomm::platform::MutexLock guard(&mutex_);
    // Set under the mutex, so a worker about to wait cannot miss the wake-up.
    stopping_ = true;
  }
  wake_.SignalAll();
  for (std::thread& worker : workers_) worker.join();
}

void ExecNotifier::Post(NotifiedEvent event) {
  bool dropped = false;
  // Copied now because the event may be moved from before the log line needs its code.
  int code = event.code;
  {
    traxcomm::platform::MutexLock guard(&mutex_);
    // Events already taken by a worker don't count: with 64 queued, the next is dropped.
    if (waiting_.size() >= kMaxWaiting) {
      dropped = true;
    } else {
      waiting_.push_back(std::move(event));
    }
  }
  if (dropped) {
    log_("event " + std::to_string(code) + " not run: " + std::to_string(kMaxWaiting) +
         " events already wait for a program");
    return;
  }
  wake_.Signal();
}

void ExecNotifier::Work() {
  for (;;) {
    NotifiedEvent event;
    {
      traxcomm::platform::MutexLock guard(&mutex_);
      while (!stopping_ && waiting_.empty()) wake_.Wait(&mutex_);
      // Empty here means stopping; otherwise the remaining events are run first.
      if (waiting_.empty()) return;
      event = std::move(waiting_.front());
      waiting_.pop_front();
    }
    ChildOutcome outcome = runProgram(program_, eventEnvironment(event, server_), timeoutMs_);
    std::string what = program_[0] + " for event " + std::to_string(event.code);
    // The meaning of status depends on kind: exit code, signal number or system error.
    switch (outcome.kind) {
      case ChildOutcome::kExited:
        if (outcome.status != 0) log_(what + ": exit code " + std::to_string(outcome.status));
        break;
      case ChildOutcome::kSignalled:
        log_(what + ": ended by signal " + std::to_string(outcome.status));
        break;
      case ChildOutcome::kTimedOut:
        log_(what + ": still running after " + std::to_string(timeoutMs_) + " ms, killed");
        break;
      case ChildOutcome::kNotStarted:
        log_(what + ": cannot run: " + systemErrorText(outcome.status));
        break;
    }
  }
}

}  // namespace vwdctl
