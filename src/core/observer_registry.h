#ifndef TRAXCOMM_CORE_OBSERVER_REGISTRY_H_
#define TRAXCOMM_CORE_OBSERVER_REGISTRY_H_

#include <traxcomm/base_object.h>
#include <traxcomm/list.h>

#include <memory>
#include <vector>

#include "core/owned_list.h"
#include "platform/mutex.h"

namespace traxcomm {

// The observers of one event code, in registration order (not owned).
class ObserverEntry final : public AttributeObject {
 public:
  static constexpr int kClassId = 24;

  ObserverEntry(int code, AttributeObject* firstObserver);
  ~ObserverEntry() override;

  int ClassId() const override;
  // Delivers to every observer in order; the entry's owner calls it only
  // through ObserverRegistry::Notify, which makes delivery safe against
  // concurrent registration.
  int Update(EventRecord* event) override;
  int Register(int code, AttributeObject* observer) override;
  int Unregister(int code, AttributeObject* observer) override;

  // 0, or 67 when an observer equal to `observer` is already there.
  int AddObserver(AttributeObject* observer);
  int Code() const { return code_; }
  int ObserverCount() const;
  // Removes the first observer that `observer` says it equals.
  void RemoveObserver(AttributeObject* observer);
  // True when `observer` (by identity) is still among the observers.
  bool Contains(const AttributeObject* observer) const;
  const List* observers() const { return observers_.get(); }

 private:
  std::unique_ptr<List> observers_;  // elements are not owned
  int code_;
};

// Which observers want which event codes.
//
// Registration against delivery: the entry lists are guarded by a lock of
// the registry's own that is never held while an observer runs. Notify takes
// a snapshot of the code's observers and, before calling each one, checks
// that it is still registered, so an observer unregistered (from any thread,
// or from inside its own Update) is not called afterwards. Unregister called
// outside any delivery waits until the deliveries that were in progress on
// other threads when it removed the observer have returned (later ones no
// longer see it), so once it returns the observer may be destroyed. Called
// from inside an Update it does not wait (that could deadlock two delivering
// threads against each other).
class ObserverRegistry final : public BaseObject {
 public:
  ObserverRegistry() = default;
  ~ObserverRegistry() override;

  // 0, or 67 when `observer` is already registered for `code`.
  int Register(int code, AttributeObject* observer);
  // 0; 5 when no entry for `code` exists. The entry stays when emptied.
  int Unregister(int code, AttributeObject* observer);
  // Delivers `event` to the observers of its code, on this thread; an event
  // whose code has no entry is dropped. Returns 0.
  int Notify(EventRecord* event);
  // Registers `observer` with `subject` for every code present, in order.
  int ReplayRegistrations(AttributeObject* subject, AttributeObject* observer);
  // The entry list (possibly null). Not locked: for a quiescent registry.
  const List* Entries() const TRAXCOMM_NO_THREAD_SAFETY_ANALYSIS { return entries_.get(); }
  int ObserverCount(int code) const;
  // The codes that have an entry, in order of first registration.
  std::vector<int> Codes() const;

 private:
  ObserverEntry* findEntry(int code) const TRAXCOMM_REQUIRES(mutex_);
  // Waits until every delivery that began before `ticket` has returned.
  void waitForDeliveriesBefore(unsigned long long ticket) TRAXCOMM_EXCLUDES(mutex_);

  mutable platform::Mutex mutex_;
  platform::CondVar deliveryDone_;
  // Numbers the deliveries as they begin.
  unsigned long long nextTicket_ TRAXCOMM_GUARDED_BY(mutex_) = 0;
  // Tickets of the deliveries in progress.
  std::vector<unsigned long long> delivering_ TRAXCOMM_GUARDED_BY(mutex_);
  OwnedList<List> entries_ TRAXCOMM_GUARDED_BY(mutex_);  // of ObserverEntry
};

}  // namespace traxcomm

#endif  // TRAXCOMM_CORE_OBSERVER_REGISTRY_H_
