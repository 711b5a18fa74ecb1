/*
 * Holds pending timers in a lock-protected sorted list and fires them one at a time from a loop
 * thread. Adding a timer wakes the loop, which resets its wake event, fires what is due and
 * otherwise waits; a stop ends it between timers. The firing mark and its cancelled flag, both
 * guarded by the list's lock, settle whether the loop or a canceller takes a timer out of the list
 * and which of them destroys it.
 */
#include "core/timer_service.h"

#include <traxcomm/event_record.h>

#include <atomic>
#include <memory>

#include "platform/clock.h"
#include "traxcomm/codes.h"

namespace traxcomm {
namespace {

std::atomic<TimerService*> processTimerService{nullptr};

constexpr int kLoopIdleMillis = 2000;

}  // namespace

TimerService* timerService() { return processTimerService.load(); }

void setTimerService(TimerService* service) { processTimerService.store(service); }

TimerService::TimerService(BaseObject* owner) : pending_(new SortedList()), owner_(owner) {
  setTimerService(this);
}

TimerService::~TimerService() {
  TimerService* self = this;
  // A failed exchange overwrites its first argument, hence the local copy; a service registered
  // since then stays registered.
  processTimerService.compare_exchange_strong(self, nullptr);
  pending_.reset();
}

int TimerService::add(TimerEntry* timer) {
  if (timer != nullptr) pending_->insertSorted(timer);
  return 0;
}

int TimerService::removeTimer(TimerEntry* timer) {
  if (timer == nullptr) return 0;
  {
    // The lookup, the removal and the test of firing_ share one hold of the lock, so the loop
    // cannot mark this timer for firing between them.
    MutexLock guard(pending_->lock());
    if (pending_->findNode(timer) == nullptr) return 0;
    pending_->remove(timer);
    if (timer == firing_) {
      firingCancelled_ = true;  // the loop destroys it after fire()
      return 0;
    }
  }
  delete timer;
  return 0;
}

int TimerService::cancel(int id) {
  MutexLock guard(pending_->lock());
  // The lock is re-entrant, so removeTimer finds the list as findById left it.
  return removeTimer(findById(id));
}

int TimerService::fire(TimerEntry* timer) { return timer != nullptr ? timer->fire() : 0; }

TimerEntry* TimerService::findById(int id) {
  MutexLock guard(pending_->lock());
  ListNode* node = pending_->headNode();
  // The count bounds the walk, so it ends even where the last node's next is not null.
  for (int round = pending_->count(); round > 0 && node != nullptr; --round) {
    auto* timer = dynamic_cast<TimerEntry*>(node->element);
    if (timer != nullptr && timer->id() == id) return timer;
    node = node->next;
  }
  return nullptr;
}

int TimerService::cancelTimer(int id) { return cancel(id); }

int TimerService::scheduleNotify(int delaySeconds, const EventRecord* event,
                                 AttributeObject* target) {
  if (event == nullptr || target == nullptr) return 0;
  auto* timer = new NotifyTimer(delaySeconds, std::make_unique<EventRecord>(*event), target);
  // Stamped before it is queued: once queued, the loop may fire and destroy
  // it at any moment.
  const int id = timer->id();
  timer->event()->SetExtra(codes::kTimerId, static_cast<long>(id));
  add(timer);
  return id;
}

bool TimerService::fireNextDue(long long now) {
  TimerEntry* timer = nullptr;
  {
    MutexLock guard(pending_->lock());
    timer = dynamic_cast<TimerEntry*>(pending_->first());
    // A timer is due from its own second on: with dueTime() 1005 it fires at now 1005, not at
    // 1004.
    if (timer == nullptr || now < timer->dueTime()) return false;
    firing_ = timer;
    firingCancelled_ = false;
  }
  fire(timer);
  {
    MutexLock guard(pending_->lock());
    // A cancel during fire() has already taken the timer out of the list, so only the delete below
    // is left to do.
    if (!firingCancelled_) pending_->remove(timer);
    firing_ = nullptr;
    firingCancelled_ = false;
  }
  delete timer;
  return true;
}

TimerLoop::TimerLoop(NtTimerService* service) : service_(service) { setName("NT Timer Loop"); }

int TimerLoop::run() {
  while (stopRequested() == 0) {
    // Whatever set wake is looked at below: a timer added after this reset
    // sets it again, and a stop sets stop before wake.
    wake_->reset();
    if (stopRequested() != 0) break;
    // Goes round again without waiting, so a backlog of due timers is worked off before any sleep.
    if (service_->fireNextDue(platform::calendarSeconds())) continue;
    if (service_->pending()->count() > 0) {
      sleep(kLoopIdleMillis);  // expiries are in calendar seconds: look again
    } else {
      waitWake();
    }
  }
  signalDone();
  return 0;
}

int TimerLoop::stop() {
  stop_->set();
  wake_->set();
  return done_->waitFor(1000);
}

void TimerLoop::wakeUp() { wake_->set(); }

NtTimerService::NtTimerService(BaseObject* owner)
    : TimerService(owner), runner_(std::make_unique<ThreadRunner>(new TimerLoop(this))) {
  started_ = runner_->start() == 0;
}

NtTimerService::~NtTimerService() {
  // The loop reads the pending list through its service pointer, so its thread must be gone before
  // the base destructor frees that list.
  if (loop() != nullptr) loop()->stopAndWait();
  runner_.reset();
}

int NtTimerService::add(TimerEntry* timer) {
  int r = TimerService::add(timer);
  if (TimerLoop* thread = loop()) thread->wakeUp();
  return r;
}

int NtTimerService::sleep(int milliseconds) {
  platform::sleepMilliseconds(milliseconds);
  return 0;
}

TimerLoop* NtTimerService::loop() const {
  return started_ ? static_cast<TimerLoop*>(runner_->thread()) : nullptr;
}

}  // namespace traxcomm
