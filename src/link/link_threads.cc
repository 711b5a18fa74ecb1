#include "link/link_threads.h"

#include <utility>

#include "core/nt_sync.h"

namespace traxcomm {

LinkPollThread::LinkPollThread(ServerLink* link, const char* name, bool withStopInterrupter)
    : LinkThread(withStopInterrupter), link_(link) {
  setName(name);
}

int LinkPollThread::run() {
  markRunning();
  waitWake();
  // The start signal stays set; clear it so that the waits below sleep.
  // A stop that set it meanwhile is seen through stopRequested.
  wake_->reset();
  while (stopRequested() == 0) {
    if (link_->down() != 0) {
      sleep(link_->timings().downCheckMs);
    } else {
      (void)link_->PollOnce();  // a failed step reports itself as a lost link
    }
  }
  signalDone();
  return 0;
}

LinkAlertThread::LinkAlertThread(const char* name, bool withStopInterrupter,
                                 std::function<int()> step)
    : LinkThread(withStopInterrupter), step_(std::move(step)) {
  setName(name);
}

int LinkAlertThread::run() {
  markRunning();
  while (stopRequested() == 0) {
    int pause = step_();
    if (pause > 0) sleep(pause);
  }
  signalDone();
  return 0;
}

}  // namespace traxcomm
