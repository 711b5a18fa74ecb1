/*
 * Routes each event to the observers registered for its code. Register and Unregister edit the
 * per-code entries under mutex_, while Notify copies an entry's observers under it and calls them
 * with it released. Each delivery holds a numbered ticket in delivering_ from its snapshot to its
 * end, and Unregister uses these tickets to tell which deliveries may still know the observer.
 */
#include "core/observer_registry.h"

#include <traxcomm/event_record.h>

#include <algorithm>

#include "platform/thread.h"
#include "traxcomm/codes.h"

namespace traxcomm {

namespace {
// How many deliveries the current thread is inside, over all registries.
platform::ThreadCounter deliveryDepth;
}  // namespace

ObserverEntry::ObserverEntry(int code, AttributeObject* firstObserver)
    : observers_(std::make_unique<List>()), code_(code) {
  AddObserver(firstObserver);
}

ObserverEntry::~ObserverEntry() = default;

int ObserverEntry::ClassId() const { return kClassId; }

int ObserverEntry::Update(EventRecord* event) {
  ListIterator it(observers_.get());
  for (int i = 0, n = observers_->count(); i < n; ++i) {
    static_cast<AttributeObject*>(it.currentThenNext(0))->Update(event);
  }
  return 0;
}

// An entry's code is fixed when it is built, so this and Unregister change nothing; the registry
// uses AddObserver and RemoveObserver.
int ObserverEntry::Register(int, AttributeObject*) { return 0; }

int ObserverEntry::Unregister(int, AttributeObject*) { return 0; }

// The stored observers are asked for equality, whereas Contains compares pointers.
int ObserverEntry::AddObserver(AttributeObject* observer) {
  for (ListNode* node = observers_->headNode(); node != nullptr; node = node->next) {
    if (node->element->IsEqual(observer)) return codes::kAlreadyRegistered;
  }
  observers_->append(observer);
  return 0;
}

int ObserverEntry::ObserverCount() const { return observers_->count(); }

void ObserverEntry::RemoveObserver(AttributeObject* observer) { observers_->remove(observer); }

bool ObserverEntry::Contains(const AttributeObject* observer) const {
  for (ListNode* node = observers_->headNode(); node != nullptr; node = node->next) {
    if (node->element == observer) return true;
  }
  return false;
}

ObserverRegistry::~ObserverRegistry() = default;

ObserverEntry* ObserverRegistry::findEntry(int code) const {
  if (entries_ == nullptr) return nullptr;
  for (ListNode* node = entries_->headNode(); node != nullptr; node = node->next) {
    auto* entry = static_cast<ObserverEntry*>(node->element);
    if (entry->Code() == code) return entry;
  }
  return nullptr;
}

int ObserverRegistry::Register(int code, AttributeObject* observer) {
  platform::MutexLock guard(&mutex_);
  if (entries_ == nullptr) entries_.reset(new List());
  if (ObserverEntry* entry = findEntry(code)) return entry->AddObserver(observer);
  entries_->append(new ObserverEntry(code, observer));
  return 0;
}

int ObserverRegistry::Unregister(int code, AttributeObject* observer) {
  int result = codes::kNoObserver;
  unsigned long long removedAt;
  {
    platform::MutexLock guard(&mutex_);
    if (ObserverEntry* entry = findEntry(code)) {
      entry->RemoveObserver(observer);
      result = 0;
    }
    // Read under the same lock as the removal, so lower tickets belong to snapshots that may
    // include the observer. With 4 and 5 in progress and nextTicket_ at 6, the wait covers 4 and
    // 5; a later delivery gets 6 or more and is not waited for.
    removedAt = nextTicket_;
  }
  // Inside an Update this thread's own ticket is still in delivering_, so waiting for it would
  // never end.
  if (deliveryDepth.value() == 0) waitForDeliveriesBefore(removedAt);
  return result;
}

void ObserverRegistry::waitForDeliveriesBefore(unsigned long long ticket) {
  platform::MutexLock guard(&mutex_);
  for (;;) {
    bool earlier = false;
    for (unsigned long long t : delivering_) earlier = earlier || t < ticket;
    if (!earlier) return;
    // Wait gives up the mutex so that deliveries can finish; the tickets are scanned again after
    // each wake-up, since the one that ended may not be the last.
    deliveryDone_.Wait(&mutex_);
  }
}

namespace {
// One observer of a delivery's snapshot. A library-private element type keeps
// the vector's code out of the library's exports.
struct Recipient {
  AttributeObject* observer;
};
}  // namespace

int ObserverRegistry::Notify(EventRecord* event) {
  std::vector<Recipient> snapshot;
  unsigned long long ticket;
  {
    platform::MutexLock guard(&mutex_);
    ObserverEntry* entry = event != nullptr ? findEntry(event->Code()) : nullptr;
    if (entry == nullptr || entry->ObserverCount() == 0) return 0;
    for (ListNode* node = entry->observers()->headNode(); node != nullptr; node = node->next) {
      snapshot.push_back({static_cast<AttributeObject*>(node->element)});
    }
    // Taken in the same locked step as the snapshot; otherwise an Unregister in between would miss
    // this delivery. The early return above takes no ticket, so it has none to give back.
    ticket = nextTicket_++;
    delivering_.push_back(ticket);
  }
  deliveryDepth.increment();
  for (const Recipient& recipient : snapshot) {
    AttributeObject* observer = recipient.observer;
    {
      // The lock covers only this check, so the observer may register or unregister from its
      // Update. If another thread outside any delivery unregisters it after the check, that thread
      // waits on this ticket, which keeps the observer alive through the call.
      platform::MutexLock guard(&mutex_);
      ObserverEntry* entry = findEntry(event->Code());
      if (entry == nullptr || !entry->Contains(observer)) continue;
    }
    observer->Update(event);
  }
  deliveryDepth.decrement();
  {
    platform::MutexLock guard(&mutex_);
    // Deliveries can end in a different order from the one they began in, so the ticket is found
    // by value. All waiters are woken because each may be waiting for different tickets.
    delivering_.erase(std::find(delivering_.begin(), delivering_.end(), ticket));
    deliveryDone_.SignalAll();
  }
  return 0;
}

int ObserverRegistry::ReplayRegistrations(AttributeObject* subject, AttributeObject* observer) {
  if (subject == nullptr) return 0;
  // Codes() returns a copy and has released the lock by now, so the subject may call back into
  // this registry.
  for (int code : Codes()) subject->Register(code, observer);
  return 0;
}

int ObserverRegistry::ObserverCount(int code) const {
  platform::MutexLock guard(&mutex_);
  ObserverEntry* entry = findEntry(code);
  return entry != nullptr ? entry->ObserverCount() : 0;
}

std::vector<int> ObserverRegistry::Codes() const {
  platform::MutexLock guard(&mutex_);
  std::vector<int> codes;
  if (entries_ == nullptr) return codes;
  for (ListNode* node = entries_->headNode(); node != nullptr; node = node->next) {
    codes.push_back(static_cast<ObserverEntry*>(node->element)->Code());
  }
  return codes;
}

}  // namespace traxcomm
