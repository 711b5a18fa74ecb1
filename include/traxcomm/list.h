#ifndef TRAXCOMM_LIST_H_
#define TRAXCOMM_LIST_H_

#include <traxcomm/base_object.h>

namespace traxcomm {

class ListIterator;

// One node of a List. Frees itself only, never its element.
class TRAXCOMM_API ListNode : public BaseObject {
 public:
  static constexpr int kClassId = 62;

  explicit ListNode(BaseObject* stored) : element(stored) {}
  ListNode(const ListNode&) = delete;
  ListNode& operator=(const ListNode&) = delete;

  int ClassId() const override;
  // The element's equality applied to `other`.
  int IsEqual(const BaseObject* other) const override;

  ListNode* next = nullptr;
  ListNode* previous = nullptr;
  BaseObject* element;  // not owned
};

// A doubly linked list of BaseObject pointers. It owns its nodes, never its
// elements: owners of the elements empty it with clearAndDestroy().
// Not locked: one thread at a time (LockedList is the guarded form).
class TRAXCOMM_API List : public BaseObject {
 public:
  List() = default;
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  ~List() override;

  // Same class number, same count and pairwise equal elements in order.
  virtual int equals(const List* other) const;
  // The first node from the head whose element `key` says it equals.
  virtual ListNode* findNode(const BaseObject* key) const;
  virtual void prepend(BaseObject* element);
  virtual void append(BaseObject* element);
  // Unlinks and frees the first matching node; the element stays alive.
  virtual void remove(const BaseObject* key);
  virtual void clear();
  // Destroys every non-null element, then frees the nodes.
  virtual void clearAndDestroy();
  virtual int count() const;
  // A heap iterator on this list, released by its user with delete.
  virtual ListIterator* newIterator() const;
  virtual BaseObject* first() const;
  virtual BaseObject* last() const;
  virtual BaseObject* find(const BaseObject* key) const;

  ListNode* headNode() const { return head_; }
  ListNode* tailNode() const { return tail_; }

 protected:
  // The unlocked forms, which the locked lists wrap.
  void appendNode(BaseObject* element);
  void prependNode(BaseObject* element);
  void unlinkNode(ListNode* node);
  void clearNodes(bool destroyElements);

  int count_ = 0;
  ListNode* head_ = nullptr;
  ListNode* tail_ = nullptr;

  friend class SortedList;
};

// Walks a List. The list must outlive the iterator, and the node it stands
// on must not be removed while it is in use.
class TRAXCOMM_API ListIterator {
 public:
  explicit ListIterator(const List* list);
  virtual ~ListIterator() = default;

  // The element at the current node, or null.
  virtual BaseObject* current() const;
  // Moves to the following node and returns its element; returns null and
  // stays put at the last node or when there is no current node.
  virtual BaseObject* next();
  // Returns the current element, then moves on when there is a following
  // node. The argument is ignored.
  virtual BaseObject* currentThenNext(int ignored);
  // Back to the list's present head.
  virtual void reset();

 private:
  const List* list_;  // not owned
  ListNode* current_;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_LIST_H_
