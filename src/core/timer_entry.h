#ifndef TRAXCOMM_CORE_TIMER_ENTRY_H_
#define TRAXCOMM_CORE_TIMER_ENTRY_H_

#include <traxcomm/base_object.h>

#include <memory>

#include "core/locked_list.h"

namespace traxcomm {

class EventRecord;

// A timer due at a calendar second. Ids come from one process-wide counter
// that starts at 1, so 0 never names a timer.
class TimerEntry : public BaseObject, public Ordered {
 public:
  static constexpr int kClassId = 100;

  // Due `delaySeconds` from now.
  explicit TimerEntry(int delaySeconds);
  TimerEntry(const TimerEntry&) = delete;
  TimerEntry& operator=(const TimerEntry&) = delete;
  ~TimerEntry() override = default;

  int ClassId() const override;
  // True for a TimerEntry with the same id and expiry.
  int IsEqual(const BaseObject* other) const override;
  // True when `other` is a timer due strictly earlier than this one.
  virtual int expiresAfter(const BaseObject* other) const;
  // True when this timer is due strictly earlier than `other`; the order a
  // SortedList keeps.
  int expiresBefore(const BaseObject* other) const override;
  // The calendar second the timer is due at.
  virtual long long expiry() const;
  virtual int id() const;
  // expiry() again; the timer loop reads this one.
  virtual long long dueTime() const;
  // The timer's action, on the timer loop's thread.
  virtual int fire() = 0;

 protected:
  int id_;
  long long expiry_;
};

// Delivers a copy of an event to a target when it fires.
class NotifyTimer final : public TimerEntry {
 public:
  static constexpr int kClassId = 35;

  // `target` must outlive the timer.
  NotifyTimer(int delaySeconds, std::unique_ptr<EventRecord> event, AttributeObject* target);
  ~NotifyTimer() override;

  int ClassId() const override;
  // target->Update(event) when both are there; its result, else 0.
  int fire() override;
  // The event's serial, or 0 without an event.
  int eventId() const;

  EventRecord* event() const { return event_.get(); }
  AttributeObject* target() const { return target_; }

 private:
  std::unique_ptr<EventRecord> event_;
  AttributeObject* target_;  // not owned
};

}  // namespace traxcomm

#endif  // TRAXCOMM_CORE_TIMER_ENTRY_H_
