#ifndef TRAXCOMM_CORE_LOCKED_LIST_H_
#define TRAXCOMM_CORE_LOCKED_LIST_H_

#include <traxcomm/list.h>

#include <memory>

#include "core/nt_sync.h"

namespace traxcomm {

// A List whose modifying operations, count, first, find and the creation of
// a heap iterator each hold the list's own re-entrant lock. equals, findNode,
// last and walking with an iterator are not locked.
class LockedList : public List {
 public:
  LockedList();
  ~LockedList() override;

  void prepend(BaseObject* element) override;
  void append(BaseObject* element) override;
  void remove(const BaseObject* key) override;
  void clear() override;
  void clearAndDestroy() override;
  int count() const override;
  ListIterator* newIterator() const override;
  BaseObject* first() const override;
  BaseObject* find(const BaseObject* key) const override;

  // The list's lock, for callers that need several operations as one step.
  NtMutex* lock() const { return lock_.get(); }

 protected:
  std::unique_ptr<NtMutex> lock_;
};

// Elements that a SortedList holds answer whether they come before another.
class Ordered {
 public:
  virtual ~Ordered() = default;
  virtual int expiresBefore(const BaseObject* other) const = 0;
};

// A LockedList kept in order by insertSorted. Its elements must derive from
// both BaseObject and Ordered. prepend stores nothing; append does not order.
class SortedList : public LockedList {
 public:
  void prepend(BaseObject* element) override;
  // Inserts before the first element that does not come before `element`,
  // so equal elements keep the reverse of their insertion order.
  virtual void insertSorted(BaseObject* element);
};

}  // namespace traxcomm

#endif  // TRAXCOMM_CORE_LOCKED_LIST_H_
