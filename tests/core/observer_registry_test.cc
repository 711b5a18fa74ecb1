#include "core/observer_registry.h"

#include <gtest/gtest.h>
#include <traxcomm/event_record.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace traxcomm {
namespace {

// Records the codes it receives, and the order of all recorders. Deliveries
// may come from several threads at once, and the order list is shared by
// recorders, so one lock guards every recorder.
class Recorder : public AttributeObject {
 public:
  explicit Recorder(std::vector<Recorder*>* order = nullptr) : order_(order) {}
  int Update(EventRecord* event) override {
    std::lock_guard<std::mutex> hold(lock());
    codes_.push_back(event->Code());
    if (order_ != nullptr) order_->push_back(this);
    return 0;
  }
  std::vector<int> codes() const {
    std::lock_guard<std::mutex> hold(lock());
    return codes_;
  }

 private:
  static std::mutex& lock() {
    static std::mutex mutex;
    return mutex;
  }
  std::vector<int> codes_;
  std::vector<Recorder*>* order_;
};

TEST(ObserverRegistry, RegistersOncePerCodeAndDeliversInOrder) {
  std::vector<Recorder*> order;
  Recorder a(&order), b(&order);
  AttributeObject subject;
  EXPECT_EQ(subject.Register(7, &a), 0);
  EXPECT_EQ(subject.Register(7, &a), 67);
  EXPECT_EQ(subject.Register(7, &b), 0);
  EXPECT_EQ(subject.Register(8, &a), 0);
  EventRecord seven(7, "x"), eight(8, "y"), nine(9, "z");
  subject.Update(&seven);
  subject.Update(&eight);
  subject.Update(&nine);  // no entry: dropped
  EXPECT_EQ(a.codes(), (std::vector<int>{7, 8}));
  EXPECT_EQ(b.codes(), (std::vector<int>{7}));
  EXPECT_EQ(order, (std::vector<Recorder*>{&a, &b, &a}));
}

TEST(ObserverRegistry, UnregisterResults) {
  Recorder a, stranger;
  AttributeObject never;
  EXPECT_EQ(never.Unregister(7, &a), 0);  // no registry at all
  EventRecord event(7, "x");
  EXPECT_EQ(never.Update(&event), 0);

  AttributeObject subject;
  subject.Register(8, &a);
  EXPECT_EQ(subject.Unregister(7, &a), 5);         // registry, but no such code
  EXPECT_EQ(subject.Unregister(8, &stranger), 0);  // code known, observer not
  EXPECT_EQ(subject.registry()->ObserverCount(8), 1);
  EXPECT_EQ(subject.Unregister(8, &a), 0);
  EXPECT_EQ(subject.registry()->ObserverCount(8), 0);
  EXPECT_EQ(subject.registry()->Entries()->count(), 1);  // the entry stays, emptied
  EXPECT_EQ(subject.Register(8, &stranger), 0);
  EXPECT_EQ(subject.registry()->Entries()->count(), 1);
  EXPECT_EQ(subject.registry()->ObserverCount(8), 1);
}

TEST(ObserverRegistry, ReplayRegistersEveryCodeInOrder) {
  Recorder a, relay;
  AttributeObject from, to;
  from.Register(5, &a);
  from.Register(3, &a);
  from.registry()->ReplayRegistrations(&to, &relay);
  EXPECT_EQ(to.registry()->Codes(), (std::vector<int>{5, 3}));
  EXPECT_EQ(to.registry()->ObserverCount(3), 1);
}

// Unregisters another observer (or itself) from inside Update.
class Unregistering : public AttributeObject {
 public:
  Unregistering(AttributeObject* subject, AttributeObject* victim)
      : subject_(subject), victim_(victim) {}
  int Update(EventRecord* event) override {
    ++calls;
    subject_->Unregister(event->Code(), victim_ != nullptr ? victim_ : this);
    return 0;
  }
  int calls = 0;

 private:
  AttributeObject* subject_;
  AttributeObject* victim_;
};

TEST(ObserverRegistry, UnregisterFromInsideUpdateTakesEffectAtOnce) {
  AttributeObject subject;
  Recorder later;
  Unregistering first(&subject, &later);
  Unregistering self(&subject, nullptr);
  subject.Register(7, &first);
  subject.Register(7, &self);
  subject.Register(7, &later);
  EventRecord event(7, "x");
  subject.Update(&event);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(self.calls, 1);
  EXPECT_TRUE(later.codes().empty());  // removed before its turn came
  subject.Update(&event);
  EXPECT_EQ(self.calls, 1);  // removed itself
  EXPECT_EQ(first.calls, 2);
}

// Blocks in Update until released, to hold a delivery open.
class Slow : public AttributeObject {
 public:
  int Update(EventRecord*) override {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done = true;
    return 0;
  }
  std::atomic<bool> entered{false}, release{false}, done{false};
};

TEST(ObserverRegistry, UnregisterWaitsForADeliveryOnAnotherThread) {
  AttributeObject subject;
  Slow slow;
  subject.Register(7, &slow);
  std::thread deliverer([&] {
    EventRecord event(7, "x");
    subject.Update(&event);
  });
  while (!slow.entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    slow.release = true;
  });
  subject.Unregister(7, &slow);
  EXPECT_TRUE(slow.done);  // the callback had returned before Unregister did
  deliverer.join();
  releaser.join();
}

// Takes a while in Update, so that deliveries on two threads overlap.
class Dawdler : public AttributeObject {
 public:
  int Update(EventRecord*) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
  }
};

TEST(ObserverRegistry, UnregisterDoesNotWaitForDeliveriesThatBeganAfterIt) {
  // Two threads keep deliveries overlapping, so there is never a moment
  // without one; an Unregister must still return once the deliveries that
  // could still see its observer have ended.
  AttributeObject subject;
  Dawdler dawdler;
  Recorder leaving;
  subject.Register(7, &dawdler);
  subject.Register(7, &leaving);
  std::atomic<bool> stop{false};
  auto deliver = [&] {
    while (!stop) {
      EventRecord event(7, "x");
      subject.Update(&event);
    }
  };
  std::thread first(deliver), second(deliver);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  subject.Unregister(7, &leaving);
  auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  first.join();
  second.join();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1000);
}

TEST(ObserverRegistry, ConcurrentRegistrationAndDelivery) {
  AttributeObject subject;
  std::vector<Recorder> observers(50);
  std::atomic<bool> stop{false};
  std::thread deliverer([&] {
    while (!stop) {
      EventRecord event(7, "x");
      subject.Update(&event);
    }
  });
  for (int round = 0; round < 20; ++round) {
    for (auto& o : observers) subject.Register(7, &o);
    for (auto& o : observers) subject.Unregister(7, &o);
  }
  stop = true;
  deliverer.join();
  EXPECT_EQ(subject.registry()->ObserverCount(7), 0);
}

TEST(EventRecord, FormsSerialsAndExtras) {
  EventRecord number(7, 0);
  EXPECT_STREQ(number.Text(), "0");
  EventRecord empty(7, "");
  EXPECT_EQ(empty.Text(), nullptr);
  EXPECT_EQ(empty.serial, number.serial + 1);
  EventRecord other(7, "different"), eight(8, "x");
  EXPECT_TRUE(number.IsEqual(&other));
  EXPECT_FALSE(number.IsEqual(&eight));

  EXPECT_EQ(other.SetExtra(1, static_cast<const char*>(nullptr)), 4);
  EXPECT_EQ(other.SetExtra(1, "a"), 0);
  EXPECT_EQ(other.SetExtra(2, 42), 0);
  EXPECT_EQ(other.SetExtra(1, "b"), 0);  // replaces, no second pair
  EXPECT_EQ(other.Extras()->count(), 2);
  EXPECT_STREQ(other.Extra(1)->text(), "b");
  EXPECT_STREQ(other.Extra(2)->text(), "42");

  EventRecord copy(other);
  EXPECT_EQ(copy.serial, other.serial);
  EXPECT_STREQ(copy.Text(), "different");
  EXPECT_EQ(copy.Extras()->count(), 2);
  EXPECT_STREQ(copy.Extra(1)->text(), "b");
  EXPECT_NE(copy.Extra(1), other.Extra(1));
}

TEST(EventRecord, FirstSerialOfTheProcessIsOne) {
  // Each test case runs in a process of its own under ctest; when the whole
  // binary runs at once, earlier cases have taken serials already.
  EventRecord first(1, "x");
  if (::testing::UnitTest::GetInstance()->total_test_count() == 1 ||
      ::testing::GTEST_FLAG(filter) == "EventRecord.FirstSerialOfTheProcessIsOne") {
    EXPECT_EQ(first.serial, 1);
  } else {
    EXPECT_GE(first.serial, 1);
  }
}

}  // namespace
}  // namespace traxcomm
