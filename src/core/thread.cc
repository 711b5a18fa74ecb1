#include "core/thread.h"

#include <memory>
#include <utility>

#include "core/text.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "traxcomm/codes.h"

namespace traxcomm {

Thread::Thread()
    : wake_(std::make_unique<NtEvent>()),
      stop_(std::make_unique<NtEvent>()),
      done_(std::make_unique<NtEvent>()) {
  copyBounded(name_, sizeof name_, "Unknown");
}

Thread::~Thread() { platform::sleepMilliseconds(0); }

int Thread::setName(const char* text) {
  copyBounded(name_, sizeof name_, text);
  return 0;
}

const char* Thread::name() const { return name_; }

int Thread::waitWake() { return wake_->wait(); }

int Thread::pulseWake() { return wake_->pulse(); }

int Thread::stop() {
  // Stop is set before wake is pulsed, so a body woken by the pulse always
  // sees it and does not go back to sleep for a whole interval.
  stop_->set();
  wake_->pulse();
  return done_->waitFor(1000);
}

int Thread::stopAndWait() {
  stop_->set();
  wake_->set();
  return done_->wait();
}

int Thread::sleep(int milliseconds) { return wake_->waitFor(milliseconds); }

int Thread::resetEvents() {
  for (NtEvent* event : {stop_.get(), wake_.get(), done_.get()}) {
    if (event->test() != 0) event->reset();
  }
  return 0;
}

int Thread::stopRequested() const { return stop_ != nullptr ? stop_->test() : 1; }

int Thread::signalDone() {
  done_->set();
  return 0;
}

// What the new thread needs. `entryOwns` is written only on the thread itself
// (by a runner destroyed from inside run()), so it needs no lock.
struct ThreadRunner::Launch {
  Thread* thread;          // not owned, unless entryOwns
  bool entryOwns = false;  // the entry destroys thread and this block
};

void ThreadRunner::entry(void* argument) {
  auto* launch = static_cast<ThreadRunner::Launch*>(argument);
  // Pinned here, before the body runs, rather than by the starting thread,
  // which could only do it once the body was already under way. A pin that
  // fails leaves the thread where the system put it.
  platform::pinCurrentThreadToFirstProcessor();
  platform::setCurrentThreadName(launch->thread->name());
  launch->thread->run();
  if (launch->entryOwns) {
    std::unique_ptr<Launch> owned(launch);
    std::unique_ptr<Thread> body(launch->thread);
  }
}

ThreadRunner::ThreadRunner(Thread* thread) : thread_(thread) {}

ThreadRunner::~ThreadRunner() {
  if (handle_ != nullptr && platform::isCurrentThread(handle_)) {
    launch_->entryOwns = true;
    (void)launch_.release();  // now the entry's, with the thread object
    (void)thread_.release();
    platform::detachThread(handle_);
    return;
  }
  if (handle_ != nullptr) {
    thread_->stop_->set();
    thread_->wake_->set();
    platform::joinThread(handle_);
  }
}

int ThreadRunner::start() {
  if (thread_ == nullptr || handle_ != nullptr) return codes::kThreadNotStarted;
  std::unique_ptr<Launch> launch(new Launch{thread_.get()});
  platform::ThreadHandle* handle =
      platform::startThread(kStackBytes, &ThreadRunner::entry, launch.get());
  if (handle == nullptr) return codes::kThreadNotStarted;
  launch_ = std::move(launch);
  handle_ = handle;
  return 0;
}

int pinCurrentThread() {
  return platform::pinCurrentThreadToFirstProcessor() ? 0 : codes::kNotPinned;
}

}  // namespace traxcomm
