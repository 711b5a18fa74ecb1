#ifndef TRAXCOMM_CORE_TIMER_SERVICE_H_
#define TRAXCOMM_CORE_TIMER_SERVICE_H_

#include <traxcomm/base_object.h>

#include <memory>

#include "core/locked_list.h"
#include "core/owned_list.h"
#include "core/thread.h"
#include "core/timer_entry.h"

namespace traxcomm {

class EventRecord;

// The process's timers, kept in order of expiry and fired by a loop thread.
//
// Firing and cancelling. The loop does not hold the pending list's lock
// while a timer fires: a fire delivers an event to a callback, which may add
// or cancel timers itself, and other threads take that lock to reach the
// list. Instead, under the lock, the loop marks the entry it is about to fire
// (firing_). A cancel or removeTimer of that entry on any thread, the firing
// callback's own included, takes it out of pending and flags it, and the
// loop destroys it once fire() has returned; a cancel of any other entry
// destroys it at once. Each timer is therefore destroyed exactly once, and
// never while it fires.
class TimerService : public AttributeObject {
 public:
  // Becomes the process's timer service; `owner` is kept, not used.
  explicit TimerService(BaseObject* owner);
  // Destroys the pending timers unfired. Clears the process-wide pointer when
  // it still names this service.
  ~TimerService() override;

  // Takes ownership of `timer` and queues it by expiry (among equal expiries,
  // before the older ones). Returns 0.
  virtual int add(TimerEntry* timer);
  // Takes `timer` out of pending and destroys it (when it is firing: once it
  // has fired). A timer that is not pending is left alone. Returns 0.
  virtual int removeTimer(TimerEntry* timer);
  // removeTimer on the pending timer `id`; nothing when there is none.
  // Returns 0.
  virtual int cancel(int id);
  // The timer's fire().
  virtual int fire(TimerEntry* timer);
  // The pending timer `id`, or null. The loop may destroy a timer once it has
  // fired, so the result stays valid only while the caller holds
  // pending()->lock() (for example with a MutexLock around both steps).
  virtual TimerEntry* findById(int id);
  virtual int cancelTimer(int id);
  // Queues a NotifyTimer that delivers a copy of `event` (carrying the
  // timer's id in extra 7035) to `target` after `delaySeconds`. Returns the
  // id, or 0 (and does nothing) when event or target is null.
  virtual int scheduleNotify(int delaySeconds, const EventRecord* event, AttributeObject* target);
  // Suspends the calling thread for `milliseconds`.
  virtual int sleep(int milliseconds) = 0;

  // One step of the timer loop: fires the earliest pending timer when it is
  // due at `now` (calendar seconds) and destroys it. True when one fired.
  bool fireNextDue(long long now);

  SortedList* pending() const { return pending_.get(); }
  BaseObject* owner() const { return owner_; }

 private:
  OwnedList<SortedList> pending_;  // of TimerEntry objects
  BaseObject* owner_;              // not owned
  // The loop's current timer, and whether it has left pending.
  TimerEntry* firing_ TRAXCOMM_GUARDED_BY(pending_->lock()) = nullptr;
  bool firingCancelled_ TRAXCOMM_GUARDED_BY(pending_->lock()) = false;
};

// The process's timer service, or null.
TimerService* timerService();
// Sets (or, with null, clears) the process's timer service; its owner clears
// it when it destroys the service.
void setTimerService(TimerService* service);

class NtTimerService;

// "NT Timer Loop": fires due timers one after another, earliest first; while
// a timer is pending but not yet due it sleeps 2,000 ms on its wake event,
// and with none pending it waits on that event without limit (an idle
// process has no timed wake-up), which adding a timer or a stop sets.
class TimerLoop final : public Thread {
 public:
  explicit TimerLoop(NtTimerService* service);
  int run() override;
  // Sets wake and leaves it set, so that a wake-up between the loop's look
  // at the pending list and its wait is not lost.
  int stop() override;
  void wakeUp();

 private:
  NtTimerService* service_;  // not owned
};

// The timer service with its loop thread, started on construction.
class NtTimerService final : public TimerService {
 public:
  explicit NtTimerService(BaseObject* owner);
  // Stops the loop and waits for it, then destroys the pending timers unfired.
  ~NtTimerService() override;

  // Queues the timer and wakes the loop, so a timer due now fires at once.
  int add(TimerEntry* timer) override;
  int sleep(int milliseconds) override;

  // The loop thread's object (owned by the runner); null when it could not
  // be started.
  TimerLoop* loop() const;

 private:
  std::unique_ptr<ThreadRunner> runner_;
  bool started_ = false;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_CORE_TIMER_SERVICE_H_
