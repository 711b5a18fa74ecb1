/*
 * Guards a List for use by several threads: LockedList's overrides take lock_ for their whole body
 * and then work on the inherited nodes directly. SortedList adds a walk to the right place and
 * links the node there under the same lock.
 */
#include "core/locked_list.h"

#include <memory>

namespace traxcomm {

LockedList::LockedList() : lock_(std::make_unique<NtMutex>()) {}

// Empties the list while lock_ still exists; the List destructor runs after the lock is gone and
// finds no nodes left.
LockedList::~LockedList() { clear(); }

void LockedList::prepend(BaseObject* element) {
  MutexLock guard(lock_.get());
  prependNode(element);
}

void LockedList::append(BaseObject* element) {
  MutexLock guard(lock_.get());
  appendNode(element);
}

void LockedList::remove(const BaseObject* key) {
  MutexLock guard(lock_.get());
  if (ListNode* node = findNode(key)) unlinkNode(node);
}

void LockedList::clear() {
  MutexLock guard(lock_.get());
  clearNodes(false);
}

void LockedList::clearAndDestroy() {
  MutexLock guard(lock_.get());
  // Element destructors run with the lock held; as it is re-entrant, they may call this list again
  // on the same thread.
  clearNodes(true);
}

int LockedList::count() const {
  MutexLock guard(lock_.get());
  return count_;
}

ListIterator* LockedList::newIterator() const {
  MutexLock guard(lock_.get());
  return new ListIterator(this);
}

BaseObject* LockedList::first() const {
  MutexLock guard(lock_.get());
  return head_ != nullptr ? head_->element : nullptr;
}

BaseObject* LockedList::find(const BaseObject* key) const {
  MutexLock guard(lock_.get());
  ListNode* node = findNode(key);
  return node != nullptr ? node->element : nullptr;
}

void SortedList::prepend(BaseObject*) {}

void SortedList::insertSorted(BaseObject* element) {
  MutexLock guard(lock_.get());
  auto* node = new ListNode(element);
  ListNode* before = nullptr;  // the node stepped from
  ListNode* at = head_;        // the node stopped at
  while (at != nullptr) {
    auto* ordered = dynamic_cast<const Ordered*>(at->element);
    // A null element or one that is not Ordered also ends the walk. With strictly compared keys
    // 10, 20, 30, a new 20 steps past 10 and lands before the old 20.
    if (ordered == nullptr || !ordered->expiresBefore(element)) break;
    before = at;
    at = at->next;
  }
  node->previous = before;
  node->next = at;
  if (before != nullptr)
    before->next = node;
  else
    head_ = node;
  if (at != nullptr)
    at->previous = node;
  else
    tail_ = node;
  ++count_;
}

}  // namespace traxcomm
