/*
 * Drives the pointer list, its iterator, the sorted variant and the coded values through their
 * public calls. The lists hold bare pointers to elements that mostly live on the test's stack, so
 * clearAndDestroy() is called only on a list of heap objects. walk() copies a list into a vector,
 * which lets one expectation compare a whole order.
 */
#include <gtest/gtest.h>
#include <traxcomm/coded_value.h>
#include <traxcomm/list.h>

#include <vector>

#include "core/locked_list.h"

namespace traxcomm {
namespace {

// Counts its destructions so ownership rules can be checked.
class Counted : public BaseObject {
 public:
  explicit Counted(int* deaths) : deaths_(deaths) {}
  ~Counted() override { ++*deaths_; }

 private:
  int* deaths_;
};

// An ordered element standing in for a timer entry.
class Expiring : public BaseObject, public Ordered {
 public:
  Expiring(int when, int label) : expiry(when), tag(label) {}
  // The comparison is strict, so two equal expiries each answer false and the insertion rule of
  // the list breaks the tie. A null or an element of another type also answers false.
  int expiresBefore(const BaseObject* other) const override {
    auto* o = dynamic_cast<const Expiring*>(other);
    return o != nullptr && expiry < o->expiry;
  }
  int IsEqual(const BaseObject* other) const override {
    auto* o = dynamic_cast<const Expiring*>(other);
    return o != nullptr && o->expiry == expiry;
  }
  int expiry, tag;
};

// The count bounds the loop because currentThenNext() does not return null at the end of a filled
// list but repeats the last element.
std::vector<BaseObject*> walk(const List& list) {
  std::vector<BaseObject*> out;
  ListIterator it(&list);
  for (int i = 0, n = list.count(); i < n; ++i) out.push_back(it.currentThenNext(0));
  return out;
}

TEST(List, EmptyListAndIterator) {
  List list;
  EXPECT_EQ(list.first(), nullptr);
  EXPECT_EQ(list.last(), nullptr);
  EXPECT_EQ(list.count(), 0);
  ListIterator it(&list);
  EXPECT_EQ(it.current(), nullptr);
  EXPECT_EQ(it.next(), nullptr);
  EXPECT_EQ(it.currentThenNext(0), nullptr);
}

TEST(List, IteratorWalksBothWays) {
  BaseObject a, b, c;
  List list;
  list.append(&a);
  list.append(&b);
  list.append(&c);
  ListIterator it(&list);
  EXPECT_EQ(it.currentThenNext(0), &a);
  EXPECT_EQ(it.currentThenNext(0), &b);
  EXPECT_EQ(it.currentThenNext(0), &c);
  // With nowhere left to go, this hands out the last element again. next() then reports null and
  // leaves the iterator where it was.
  EXPECT_EQ(it.currentThenNext(0), &c);
  EXPECT_EQ(it.next(), nullptr);
  EXPECT_EQ(it.current(), &c);
  it.reset();
  EXPECT_EQ(it.current(), &a);
  // The null-terminated walk sees every element once.
  std::vector<BaseObject*> seen;
  ListIterator walker(&list);
  for (BaseObject* e = list.first(); e != nullptr; e = walker.next()) seen.push_back(e);
  EXPECT_EQ(seen, (std::vector<BaseObject*>{&a, &b, &c}));
}

TEST(List, RemoveMovesEndsAndTakesFirstMatchOnly) {
  BaseObject a, b, c;
  List list;
  list.prepend(&b);
  list.prepend(&a);
  list.append(&c);
  list.remove(&a);
  EXPECT_EQ(list.first(), &b);
  list.remove(&c);
  EXPECT_EQ(list.last(), &b);
  list.remove(&b);
  EXPECT_EQ(list.headNode(), nullptr);
  EXPECT_EQ(list.tailNode(), nullptr);
  EXPECT_EQ(list.count(), 0);

  CodedValue x(7, "x"), y(7, "y"), z(8, "z");
  list.append(&x);
  list.append(&y);
  list.append(&z);
  // The probe itself is never in the list. remove() matches through IsEqual, which compares codes
  // and not texts, so 7 takes x, the first of the two sevens, and leaves y.
  CodedValue probe(7, "");
  list.remove(&probe);
  EXPECT_EQ(walk(list), (std::vector<BaseObject*>{&y, &z}));
  // The values were declared after the list and are destroyed before it, so the list must let go
  // of them first.
  list.clear();
}

TEST(List, ClearKeepsElementsClearAndDestroyDestroysEachOnce) {
  int deaths = 0;
  Counted* a = new Counted(&deaths);
  Counted* b = new Counted(&deaths);
  {
    List list;
    list.append(a);
    list.append(b);
    list.clear();
    EXPECT_EQ(deaths, 0);
    list.append(a);
    list.append(b);
    // A null element is counted as an entry but has nothing to destroy, so two deaths are expected
    // from three entries.
    list.append(nullptr);
    list.clearAndDestroy();
    EXPECT_EQ(deaths, 2);
    EXPECT_EQ(list.count(), 0);
  }
  // The list's destructor has run by now and must not have destroyed anything again.
  EXPECT_EQ(deaths, 2);
}

TEST(List, Equality) {
  CodedValue one(1, "a"), two(2, "b");
  List p, q, empty1, empty2;
  EXPECT_TRUE(empty1.equals(&empty2));
  p.append(&one);
  p.append(&two);
  q.append(&two);
  q.append(&one);
  EXPECT_FALSE(p.equals(&q));
  q.clear();
  // Another object with the same code and another text: lists are equal when their elements match
  // pairwise by IsEqual, in order.
  CodedValue oneAgain(1, "other text");
  q.append(&oneAgain);
  q.append(&two);
  EXPECT_TRUE(p.equals(&q));
  p.clear();
  q.clear();
}

TEST(SortedList, EqualExpiriesKeepReverseInsertionOrder) {
  Expiring e30(30, 1), e10a(10, 2), e20(20, 3), e10b(10, 4);
  SortedList list;
  // Tag 1 goes in alone, tag 2 (10) before it, tag 3 (20) between them, and tag 4 (10) ahead of
  // its equal, tag 2.
  for (Expiring* e : {&e30, &e10a, &e20, &e10b}) list.insertSorted(e);
  std::vector<int> tags;
  for (BaseObject* e : walk(list)) tags.push_back(static_cast<Expiring*>(e)->tag);
  EXPECT_EQ(tags, (std::vector<int>{4, 2, 3, 1}));
  list.clear();
}

TEST(SortedList, TailAndPrepend) {
  Expiring e10(10, 1), e20(20, 2), other(5, 3);
  SortedList list;
  list.insertSorted(&e10);
  list.insertSorted(&e20);
  EXPECT_EQ(list.last(), &e20);
  list.remove(&e10);
  EXPECT_EQ(list.headNode(), list.tailNode());
  EXPECT_EQ(list.first(), &e20);
  // A sorted list refuses prepend(), even for 5, which would belong in front of 20.
  list.prepend(&other);
  EXPECT_EQ(list.count(), 1);
  list.clear();
}

TEST(CodedValue, Forms) {
  CodedValue empty(7, "");
  EXPECT_EQ(empty.text(), nullptr);
  CodedValue negative(7, -12);
  EXPECT_STREQ(negative.text(), "-12");
  // A null text is refused with 4 and the old text stays.
  EXPECT_EQ(negative.setText(nullptr), 4);
  EXPECT_STREQ(negative.text(), "-12");
  EXPECT_EQ(negative.setText("x"), 0);
  EXPECT_STREQ(negative.text(), "x");
  CodedValue copy(negative);
  EXPECT_STREQ(copy.text(), "x");
  // Equal text at another address shows that the copy has its own buffer.
  EXPECT_NE(copy.text(), negative.text());
  EXPECT_EQ(copy.ClassId(), 3);
  EXPECT_TRUE(copy.IsEqual(&empty));
}

}  // namespace
}  // namespace traxcomm
