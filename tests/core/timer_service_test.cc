/*
 * Tests timer entries, the service that keeps them in expiry order, and the service that fires
 * them from a loop thread. The TimerServiceTest cases have no loop, so the test calls
 * fireNextDue() with a time of its choice and sees one step at a time. An added timer belongs to
 * the service, which destroys it after its fire, on cancellation, or when the service itself goes.
 * Timers report to a Journal that is declared before the service and so outlives them.
 */
#include "core/timer_service.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <traxcomm/event_record.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace traxcomm {
namespace {

using Clock = std::chrono::steady_clock;

// What the test timers report.
struct Journal {
  // Guards the fired list alone. The counters are atomic because the loop and a cancelling thread
  // can both destroy timers.
  std::mutex mutex;
  std::vector<int> fired;  // ids in firing order
  std::atomic<int> destroyed{0};
  std::atomic<int> destroyedWhileFiring{0};
};

// A timer with a chosen expiry and an optional action during fire.
class TestTimer final : public TimerEntry {
 public:
  // Overwrites the expiry set by the base class, so tests can use small absolute times: a timer
  // with expiry 10 is not yet due for fireNextDue(9).
  TestTimer(Journal* journal, long long expiry) : TimerEntry(0), journal_(journal) {
    expiry_ = expiry;
  }
  ~TestTimer() override {
    // firing_ is true only while fire() runs, so finding it set here means that the timer was
    // destroyed during its own fire.
    if (firing_) ++journal_->destroyedWhileFiring;
    ++journal_->destroyed;
  }
  int fire() override {
    firing_ = true;
    {
      std::lock_guard<std::mutex> guard(journal_->mutex);
      journal_->fired.push_back(id());
    }
    // The journal lock is already released, since the action may block for seconds or call back
    // into the service.
    if (during) during(this);
    firing_ = false;
    return 0;
  }

  std::function<void(TestTimer*)> during;

 private:
  Journal* journal_;
  std::atomic<bool> firing_{false};
};

// A service without a loop thread: the test runs the loop's steps itself.
class ManualService final : public TimerService {
 public:
  ManualService() : TimerService(nullptr) {}
  int sleep(int) override { return 0; }
};

// Receives events and remembers the last one and the thread it came on.
class Target final : public AttributeObject {
 public:
  int Update(EventRecord* event) override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    const CodedValue* extra = event->Extra(7035);
    {
      std::lock_guard<std::mutex> guard(mutex);
      threadName = name;
      code = event->Code();
      serial = event->serial;
      // The id arrives as text. A missing extra or a null text gives an empty string, because
      // building a std::string from null is not allowed.
      timerId = extra != nullptr && extra->text() != nullptr ? extra->text() : "";
    }
    // Signalled after the fields are written and the mutex is free, so a woken test finds them
    // complete.
    arrived.set();
    return 0;
  }

  std::mutex mutex;
  std::string threadName;
  int code = 0;
  int serial = 0;
  std::string timerId;
  NtEvent arrived;
};

TEST(TimerEntryTest, OrderAndEquality) {
  Journal journal;
  TestTimer early(&journal, 100);
  TestTimer late(&journal, 200);
  TestTimer alsoEarly(&journal, 100);
  EXPECT_EQ(early.ClassId(), 100);
  EXPECT_GT(late.id(), early.id());
  EXPECT_TRUE(early.expiresBefore(&late));
  EXPECT_FALSE(late.expiresBefore(&early));
  // With 100 on both sides, neither timer is before or after the other.
  EXPECT_FALSE(early.expiresBefore(&alsoEarly));
  EXPECT_TRUE(late.expiresAfter(&early));
  EXPECT_FALSE(early.expiresAfter(&alsoEarly));
  EXPECT_FALSE(early.expiresBefore(nullptr));
  EXPECT_FALSE(early.expiresAfter(nullptr));
  EXPECT_TRUE(early.IsEqual(&early));
  EXPECT_FALSE(early.IsEqual(&alsoEarly));  // same expiry, other id
  EXPECT_EQ(early.dueTime(), early.expiry());
}

TEST(TimerServiceTest, DueTimersFireEarliestFirstAndEqualOnesNewestFirst) {
  Journal journal;
  {
    ManualService service;
    std::vector<int> ids;
    for (long long expiry : {50, 30, 50, 10, 70}) {
      auto* timer = new TestTimer(&journal, expiry);
      ids.push_back(timer->id());
      service.add(timer);
    }
    EXPECT_FALSE(service.fireNextDue(9));
    while (service.fireNextDue(60)) {
    }
    // The order is 10, 30, the newer 50, the older 50, then 70. Each call fires one timer, and the
    // limit of 60 leaves the last one pending.
    std::vector<int> expected = {ids[3], ids[1], ids[2], ids[0]};
    EXPECT_EQ(journal.fired, expected);
    EXPECT_EQ(journal.destroyed, 4);
    EXPECT_EQ(service.pending()->count(), 1);
  }
  EXPECT_EQ(journal.destroyed, 5);  // the unfired one goes with the service
  EXPECT_EQ(journal.fired.size(), 4u);
}

TEST(TimerServiceTest, CancelDestroysAPendingTimerOnceAndIgnoresOtherIds) {
  Journal journal;
  ManualService service;
  auto* timer = new TestTimer(&journal, 10);
  service.add(timer);
  const int id = timer->id();
  EXPECT_EQ(service.findById(id), timer);
  EXPECT_EQ(service.cancel(id + 1000), 0);
  // scheduleNotify() returns 0 when it queues nothing, so cancelling that value must do no harm.
  EXPECT_EQ(service.cancel(0), 0);
  EXPECT_EQ(service.pending()->count(), 1);
  EXPECT_EQ(journal.destroyed, 0);
  EXPECT_EQ(service.cancelTimer(id), 0);
  EXPECT_EQ(journal.destroyed, 1);
  EXPECT_EQ(service.findById(id), nullptr);
  EXPECT_EQ(service.cancel(id), 0);  // no longer pending: nothing happens
  EXPECT_EQ(journal.destroyed, 1);
  EXPECT_FALSE(service.fireNextDue(100));
}

TEST(TimerServiceTest, TimerCancelledDuringItsFireIsDestroyedOnceAfterwards) {
  Journal journal;
  ManualService service;
  auto* self = new TestTimer(&journal, 10);
  auto* other = new TestTimer(&journal, 20);
  // While it fires the timer cancels itself twice, removes itself, adds a new
  // timer and cancels another: none of it may deadlock or destroy it early.
  self->during = [&](TestTimer* timer) {
    service.cancel(timer->id());
    service.cancel(timer->id());
    service.removeTimer(timer);
    service.add(new TestTimer(&journal, 30));
    service.cancel(other->id());
    EXPECT_EQ(journal.destroyed, 1);  // `other` only
  };
  service.add(self);
  service.add(other);
  EXPECT_TRUE(service.fireNextDue(100));
  // The firing timer is destroyed once fire() has returned, however often it was cancelled
  // meanwhile.
  EXPECT_EQ(journal.destroyed, 2);
  EXPECT_EQ(journal.destroyedWhileFiring, 0);
  // The timer added during the fire has expiry 30 and is already due at 100, but one call fires
  // only one timer, so it stays pending.
  EXPECT_EQ(service.pending()->count(), 1);
}

TEST(TimerServiceTest, ScheduleNotifyQueuesACopyCarryingTheTimerId) {
  ManualService service;
  Target target;
  EventRecord event(207, 381L);
  // Without a target or an event nothing is queued, and the returned id is 0.
  EXPECT_EQ(service.scheduleNotify(0, &event, nullptr), 0);
  EXPECT_EQ(service.scheduleNotify(0, nullptr, &target), 0);
  EXPECT_EQ(service.pending()->count(), 0);

  const int id = service.scheduleNotify(0, &event, &target);
  ASSERT_NE(id, 0);
  EXPECT_EQ(event.Extra(7035), nullptr);  // the caller's record is untouched
  {
    // The guard covers the look-up and the uses of the returned pointer, and the block releases it
    // before the timer fires.
    MutexLock guard(service.pending()->lock());
    auto* timer = dynamic_cast<NotifyTimer*>(service.findById(id));
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->ClassId(), 35);
    EXPECT_EQ(timer->eventId(), event.serial);
  }
  // Passing the timer's own due time as the current time makes it due without waiting, as the
  // limit is inclusive.
  EXPECT_TRUE(service.fireNextDue(service.findById(id)->dueTime()));
  EXPECT_EQ(target.code, 207);
  EXPECT_EQ(target.serial, event.serial);
  EXPECT_EQ(target.timerId, std::to_string(id));
}

TEST(TimerServiceTest, TheProcessKnowsItsOneService) {
  {
    ManualService service;
    EXPECT_EQ(timerService(), &service);
    setTimerService(nullptr);
    EXPECT_EQ(timerService(), nullptr);
    // Named again so that the last check tests the destructor and not the null set above.
    setTimerService(&service);
  }
  EXPECT_EQ(timerService(), nullptr);  // a destroyed service is not left named
}

TEST(NtTimerServiceTest, ZeroDelayFiresOnTheLoopThreadWithinOnePass) {
  // Declared before the service, so it still exists whenever the loop thread delivers to it.
  Target target;
  NtTimerService service(nullptr);
  ASSERT_NE(service.loop(), nullptr);
  EXPECT_STREQ(service.loop()->name(), "NT Timer Loop");
  EventRecord event(7008, "server");
  const int id = service.scheduleNotify(0, &event, &target);
  ASSERT_NE(id, 0);
  // Adding wakes the loop, which fires it on that pass.
  EXPECT_EQ(target.arrived.waitFor(5000), 0);
  // Update() wrote these fields on the loop thread under the same mutex.
  std::lock_guard<std::mutex> guard(target.mutex);
  EXPECT_EQ(target.threadName, "NT Timer Loop");
  EXPECT_EQ(target.timerId, std::to_string(id));
}

TEST(NtTimerServiceTest, CancelFromAnotherThreadWhileTheLoopFiresIt) {
  Journal journal;
  NtEvent inFire;
  NtEvent release;
  {
    NtTimerService service(nullptr);
    auto* blocking = new TestTimer(&journal, 0);
    // The id is copied now because the timer may no longer exist once the loop has fired it.
    const int id = blocking->id();
    blocking->during = [&](TestTimer*) {
      inFire.set();
      // The wait is bounded so that a failed assertion below cannot leave the loop thread stuck
      // here while the service is being destroyed.
      release.waitFor(10000);
    };
    // The LL suffix is needed, as shifting a 32-bit int by 40 is undefined.
    auto* waiting = new TestTimer(&journal, 1LL << 40);  // far in the future
    service.add(waiting);
    service.add(blocking);
    service.loop()->pulseWake();
    ASSERT_EQ(inFire.waitFor(5000), 0);
    // Cancelling does not wait for the fire to end, and leaves the timer alive.
    std::thread([&] {
      EXPECT_EQ(service.cancel(id), 0);
      EXPECT_EQ(service.cancel(waiting->id()), 0);  // not firing: destroyed at once
    }).join();
    // Only the waiting timer is gone; the blocking one is still inside fire(), although findById()
    // no longer reports it.
    EXPECT_EQ(journal.destroyed, 1);
    EXPECT_EQ(service.findById(id), nullptr);
    release.set();
    // The loop thread destroys the timer at some point after fire() returns, so the test polls
    // with a 10 s limit.
    for (auto start = Clock::now();
         journal.destroyed < 2 && Clock::now() - start < std::chrono::seconds(10);) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(journal.destroyed, 2);
  }
  // Destroying the service must not destroy either timer a second time.
  EXPECT_EQ(journal.destroyed, 2);
  EXPECT_EQ(journal.destroyedWhileFiring, 0);
  EXPECT_EQ(journal.fired.size(), 1u);
}

TEST(NtTimerServiceTest, TimersCancelledWhileTheLoopRunsAreEachDestroyedOnce) {
  constexpr int kTimers = 300;
  Journal journal;
  std::vector<int> ids;
  {
    NtTimerService service(nullptr);
    for (int i = 0; i < kTimers; ++i) {
      auto* timer = new TestTimer(&journal, 0);
      // Yielding in mid-fire gives the cancelling thread a better chance to hit a timer while it
      // fires.
      timer->during = [](TestTimer*) { std::this_thread::yield(); };
      // Read before add(), since the loop may fire and destroy the timer as soon as the service
      // has it.
      ids.push_back(timer->id());
      service.add(timer);
    }
    std::thread canceller([&] {
      // Equal expiries fire newest first, so cancelling from the newest id makes both threads
      // compete for the same timers.
      for (auto it = ids.rbegin(); it != ids.rend(); ++it) service.cancelTimer(*it);
    });
    service.loop()->pulseWake();
    canceller.join();
    // The canceller can finish while a timer is still firing, and that one is destroyed only
    // afterwards.
    for (auto start = Clock::now();
         journal.destroyed < kTimers && Clock::now() - start < std::chrono::seconds(10);) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(journal.destroyed, kTimers);
    EXPECT_EQ(service.pending()->count(), 0);
  }
  EXPECT_EQ(journal.destroyed, kTimers);
  EXPECT_EQ(journal.destroyedWhileFiring, 0);
}

TEST(NtTimerServiceTest, DestroyingTheServiceStopsTheLoopAndDropsPendingTimers) {
  Journal journal;
  {
    NtTimerService service(nullptr);
    EXPECT_EQ(timerService(), &service);
    service.add(new TestTimer(&journal, 1LL << 40));
    EXPECT_EQ(service.sleep(0), 0);
  }
  EXPECT_EQ(journal.destroyed, 1);
  EXPECT_TRUE(journal.fired.empty());
  EXPECT_EQ(timerService(), nullptr);
}

// An idle loop waits without limit, so a stop must reach it wherever it is:
// just started, waiting, or between its look at the list and its wait.
TEST(NtTimerServiceTest, AnIdleLoopStopsAtOnce) {
  for (int round = 0; round < 50; ++round) {
    NtTimerService service(nullptr);
    ASSERT_NE(service.loop(), nullptr);
    // Odd rounds give the loop a millisecond to settle into its wait; even rounds ask it to stop
    // right after it starts.
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A missed request would show as 55, the result of stop() when its wait for the done signal
    // runs out.
    EXPECT_EQ(service.loop()->stop(), 0) << "round " << round;
  }
}

// In a fresh process the first timer gets id 1, the next 2.
int firstTimerIds(const std::string&) {
  Journal journal;
  TestTimer first(&journal, 0);
  TestTimer second(&journal, 0);
  // The ids come from a counter for the whole process, so exact values can be expected only where
  // no earlier timer was made.
  return first.id() == 1 && second.id() == 2 ? 0 : 1;
}

const testsupport::ChildRoles kRoles({{"first-timer-ids", &firstTimerIds}});

TEST(TimerEntryTest, FirstTimerOfAProcessHasIdOne) {
  EXPECT_EQ(testsupport::runChild("first-timer-ids", ""), 0);
}

}  // namespace
}  // namespace traxcomm
