/*
 * Gives each timer an id and an absolute due second when it is built, and the comparisons by which
 * a sorted list orders timers. A timer that notifies also owns an event and points to a target;
 * firing hands the event to the target and passes back its result.
 */
#include "core/timer_entry.h"

#include <traxcomm/event_record.h>

#include <atomic>
#include <utility>

#include "platform/clock.h"

namespace traxcomm {
namespace {

std::atomic<int> timerCounter{1};

// fetch_add returns the value before the increment, so the first timer gets 1; 0 is skipped
// because scheduleNotify returns it when nothing was queued.
int nextTimerId() {
  int id = timerCounter.fetch_add(1);
  while (id == 0) id = timerCounter.fetch_add(1);  // after wrapping round
  return id;
}

const TimerEntry* asTimer(const BaseObject* other) {
  return dynamic_cast<const TimerEntry*>(other);
}

}  // namespace

TimerEntry::TimerEntry(int delaySeconds)
    : id_(nextTimerId()), expiry_(platform::calendarSeconds() + delaySeconds) {}

int TimerEntry::ClassId() const { return kClassId; }

int TimerEntry::IsEqual(const BaseObject* other) const {
  const TimerEntry* timer = asTimer(other);
  return timer != nullptr && timer->id() == id() && timer->expiry() == expiry();
}

int TimerEntry::expiresAfter(const BaseObject* other) const {
  const TimerEntry* timer = asTimer(other);
  return timer != nullptr && timer->expiry() < expiry();
}

// Timers with equal expiries are neither before nor after each other; null or a non-timer fails
// the cast and yields 0.
int TimerEntry::expiresBefore(const BaseObject* other) const {
  const TimerEntry* timer = asTimer(other);
  return timer != nullptr && expiry() < timer->expiry();
}

long long TimerEntry::expiry() const { return expiry_; }

int TimerEntry::id() const { return id_; }

long long TimerEntry::dueTime() const { return expiry_; }

NotifyTimer::NotifyTimer(int delaySeconds, std::unique_ptr<EventRecord> event,
                         AttributeObject* target)
    : TimerEntry(delaySeconds), event_(std::move(event)), target_(target) {}

NotifyTimer::~NotifyTimer() = default;

int NotifyTimer::ClassId() const { return kClassId; }

int NotifyTimer::fire() {
  if (event_ == nullptr || target_ == nullptr) return 0;
  return target_->Update(event_.get());
}

int NotifyTimer::eventId() const { return event_ != nullptr ? event_->serial : 0; }

}  // namespace traxcomm
