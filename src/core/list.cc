/*
 * Keeps plain element pointers in a doubly linked chain of heap nodes, where prependNode,
 * appendNode, unlinkNode and clearNodes hold head_, tail_ and count_ in step. The public
 * operations wrap these helpers, so a subclass can override them and still reuse the linking. An
 * iterator points straight at a node, so it must not be used once that node is removed.
 */
#include <traxcomm/list.h>

namespace traxcomm {

int ListNode::ClassId() const { return kClassId; }

int ListNode::IsEqual(const BaseObject* other) const {
  return element != nullptr ? element->IsEqual(other) : 0;
}

List::~List() { clearNodes(false); }

// The other list's element is asked in each pair; two nulls match, and two empty lists are equal.
// Both early returns come before the iterators are allocated, so they have nothing to free.
int List::equals(const List* other) const {
  if (other == nullptr || other->ClassId() != ClassId()) return 0;
  if (other->count() != count()) return 0;
  ListIterator* mine = newIterator();
  ListIterator* theirs = other->newIterator();
  int result = 1;
  for (int i = 0, n = count(); i < n; ++i) {
    BaseObject* e = mine->currentThenNext(0);
    BaseObject* f = theirs->currentThenNext(0);
    if (f == nullptr ? e != nullptr : !f->IsEqual(e)) {
      result = 0;
      break;
    }
  }
  delete mine;
  delete theirs;
  return result;
}

// The key is the one asked, so its IsEqual decides what matches; a null key finds the first node
// whose element is null.
ListNode* List::findNode(const BaseObject* key) const {
  for (ListNode* node = head_; node != nullptr; node = node->next) {
    if (key != nullptr ? key->IsEqual(node->element) : node->element == nullptr) return node;
  }
  return nullptr;
}

void List::prepend(BaseObject* element) { prependNode(element); }

void List::append(BaseObject* element) { appendNode(element); }

void List::remove(const BaseObject* key) {
  if (ListNode* node = findNode(key)) unlinkNode(node);
}

void List::clear() { clearNodes(false); }

void List::clearAndDestroy() { clearNodes(true); }

int List::count() const { return count_; }

ListIterator* List::newIterator() const { return new ListIterator(this); }

BaseObject* List::first() const { return head_ != nullptr ? head_->element : nullptr; }

BaseObject* List::last() const { return tail_ != nullptr ? tail_->element : nullptr; }

BaseObject* List::find(const BaseObject* key) const {
  ListNode* node = findNode(key);
  return node != nullptr ? node->element : nullptr;
}

void List::prependNode(BaseObject* element) {
  auto* node = new ListNode(element);
  if (head_ == nullptr) {
    head_ = tail_ = node;
  } else {
    node->next = head_;
    head_->previous = node;
    head_ = node;
  }
  ++count_;
}

void List::appendNode(BaseObject* element) {
  auto* node = new ListNode(element);
  if (tail_ == nullptr) {
    head_ = tail_ = node;
  } else {
    tail_->next = node;
    node->previous = tail_;
    tail_ = node;
  }
  ++count_;
}

// A missing neighbour means the node was at that end, so head_ or tail_ moves instead; for a sole
// node both become null. The element itself is not deleted.
void List::unlinkNode(ListNode* node) {
  ListNode* n = node->next;
  ListNode* p = node->previous;
  if (p != nullptr)
    p->next = n;
  else
    head_ = n;
  if (n != nullptr)
    n->previous = p;
  else
    tail_ = p;
  --count_;
  delete node;
}

void List::clearNodes(bool destroyElements) {
  ListNode* node = head_;
  // Detach first: an element's destructor may look at the list.
  head_ = tail_ = nullptr;
  count_ = 0;
  while (node != nullptr) {
    ListNode* next = node->next;
    if (destroyElements) delete node->element;
    delete node;
    node = next;
  }
}

ListIterator::ListIterator(const List* list)
    : list_(list), current_(list != nullptr ? list->headNode() : nullptr) {}

BaseObject* ListIterator::current() const {
  return current_ != nullptr ? current_->element : nullptr;
}

// At the last node this returns null without moving, so current() still gives the last element.
BaseObject* ListIterator::next() {
  if (current_ == nullptr || current_->next == nullptr) return nullptr;
  current_ = current_->next;
  return current_->element;
}

// Stays on the last node instead of running off the end: over A, B successive calls give A, B, B.
// A caller must therefore bound its loop by count().
BaseObject* ListIterator::currentThenNext(int) {
  if (current_ == nullptr) return nullptr;
  BaseObject* element = current_->element;
  if (current_->next != nullptr) current_ = current_->next;
  return element;
}

void ListIterator::reset() { current_ = list_ != nullptr ? list_->headNode() : nullptr; }

}  // namespace traxcomm
