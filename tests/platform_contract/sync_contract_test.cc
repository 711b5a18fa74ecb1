// The contract of platform/sync.h, for every backend: only its interface
// (and the platform's threads and clock) is used.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace traxcomm {
namespace platform {
namespace {

// Runs `body` on a thread of its own and waits for it.
void onOtherThread(std::function<void()> body) {
  ThreadHandle* thread = startThread(
      256 * 1024, [](void* argument) { (*static_cast<std::function<void()>*>(argument))(); },
      &body);
  ASSERT_NE(thread, nullptr);
  joinThread(thread);
}

std::string uniqueName(const char* what) {
  return std::string("contract/") + what + "/" + std::to_string(processId());
}

TEST(MutexContract, IsReEntrantForItsOwnerAndExcludesEveryoneElse) {
  MutexHandle* mutex = createMutex();
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(lockMutex(mutex, -1), WaitResult::kSignalled);
  ASSERT_EQ(lockMutex(mutex, 0), WaitResult::kSignalled);  // again, by its owner
  onOtherThread([mutex] {
    EXPECT_EQ(lockMutex(mutex, 0), WaitResult::kTimedOut);
    long long start = monotonicMilliseconds();
    EXPECT_EQ(lockMutex(mutex, 100), WaitResult::kTimedOut);
    EXPECT_GE(monotonicMilliseconds() - start, 95);
    EXPECT_FALSE(unlockMutex(mutex));  // not the owner: refused, nothing changed
  });
  EXPECT_TRUE(unlockMutex(mutex));
  onOtherThread([mutex] { EXPECT_EQ(lockMutex(mutex, 0), WaitResult::kTimedOut); });
  EXPECT_TRUE(unlockMutex(mutex));
  EXPECT_FALSE(unlockMutex(mutex));  // no longer owned
  onOtherThread([mutex] {
    EXPECT_EQ(lockMutex(mutex, 1000), WaitResult::kSignalled);
    EXPECT_TRUE(unlockMutex(mutex));
  });
  closeMutex(mutex);
}

TEST(MutexContract, AWaitEndsWhenTheOwnerLetsGo) {
  MutexHandle* mutex = createMutex();
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(lockMutex(mutex, -1), WaitResult::kSignalled);
  std::atomic<int> result{-1};
  struct Waiter {
    MutexHandle* mutex;
    std::atomic<int>* result;
  } waiter{mutex, &result};
  ThreadHandle* thread = startThread(
      256 * 1024,
      [](void* argument) {
        auto* w = static_cast<Waiter*>(argument);
        *w->result = static_cast<int>(lockMutex(w->mutex, 10000));
        unlockMutex(w->mutex);
      },
      &waiter);
  ASSERT_NE(thread, nullptr);
  sleepMilliseconds(20);
  EXPECT_TRUE(unlockMutex(mutex));
  joinThread(thread);
  EXPECT_EQ(result, static_cast<int>(WaitResult::kSignalled));
  closeMutex(mutex);
}

TEST(MutexContract, NullHandlesFailWithoutWaiting) {
  EXPECT_EQ(lockMutex(nullptr, -1), WaitResult::kFailed);
  EXPECT_FALSE(unlockMutex(nullptr));
  closeMutex(nullptr);
  EXPECT_EQ(waitEvent(nullptr, -1), WaitResult::kFailed);
  EXPECT_FALSE(setEvent(nullptr));
  EXPECT_FALSE(resetEvent(nullptr));
  closeEvent(nullptr);
}

TEST(MutexContract, ANamedMutexIsOneMutexForEveryHandle) {
  std::string name = uniqueName("mutex");
  EXPECT_EQ(openNamedMutex(name.c_str()), nullptr);  // none yet
  MutexHandle* first = createNamedMutex(name.c_str());
  ASSERT_NE(first, nullptr);
  MutexHandle* second = openNamedMutex(name.c_str());
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(lockMutex(first, 0), WaitResult::kSignalled);
  onOtherThread([second] { EXPECT_EQ(lockMutex(second, 0), WaitResult::kTimedOut); });
  EXPECT_TRUE(unlockMutex(first));
  onOtherThread([second] {
    EXPECT_EQ(lockMutex(second, 0), WaitResult::kSignalled);
    EXPECT_TRUE(unlockMutex(second));
  });
  closeMutex(first);
  closeMutex(second);
  EXPECT_EQ(openNamedMutex(name.c_str()), nullptr);  // gone with its last handle
}

TEST(EventContract, AManualResetEventStaysSignalledUntilReset) {
  EventHandle* event = createEvent(true);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(waitEvent(event, 0), WaitResult::kTimedOut);
  long long start = monotonicMilliseconds();
  EXPECT_EQ(waitEvent(event, 100), WaitResult::kTimedOut);
  EXPECT_GE(monotonicMilliseconds() - start, 95);
  ASSERT_TRUE(setEvent(event));
  EXPECT_EQ(waitEvent(event, 0), WaitResult::kSignalled);
  EXPECT_EQ(waitEvent(event, -1), WaitResult::kSignalled);
  onOtherThread([event] { EXPECT_EQ(waitEvent(event, 0), WaitResult::kSignalled); });
  ASSERT_TRUE(resetEvent(event));
  EXPECT_EQ(waitEvent(event, 0), WaitResult::kTimedOut);
  closeEvent(event);
}

TEST(EventContract, AnAutoResetEventReleasesOneWaitAndIsCleared) {
  EventHandle* event = createEvent(false);
  ASSERT_NE(event, nullptr);
  ASSERT_TRUE(setEvent(event));
  EXPECT_EQ(waitEvent(event, 0), WaitResult::kSignalled);  // the test takes the signal
  EXPECT_EQ(waitEvent(event, 0), WaitResult::kTimedOut);
  ASSERT_TRUE(setEvent(event));
  onOtherThread([event] { EXPECT_EQ(waitEvent(event, 1000), WaitResult::kSignalled); });
  EXPECT_EQ(waitEvent(event, 0), WaitResult::kTimedOut);
  closeEvent(event);
}

// A set at once followed by a reset (a pulse) still ends a wait under way.
class PulseContract : public ::testing::TestWithParam<bool> {};

TEST_P(PulseContract, ReleasesTheWaiterThatWasWaiting) {
  EventHandle* event = createEvent(GetParam());
  EventHandle* waiting = createEvent(true);
  ASSERT_NE(event, nullptr);
  ASSERT_NE(waiting, nullptr);
  struct Waiter {
    EventHandle* event;
    EventHandle* waiting;
    std::atomic<int> result{-1};
  } waiter{event, waiting};
  ThreadHandle* thread = startThread(
      256 * 1024,
      [](void* argument) {
        auto* w = static_cast<Waiter*>(argument);
        setEvent(w->waiting);
        w->result = static_cast<int>(waitEvent(w->event, 10000));
      },
      &waiter);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(waitEvent(waiting, 5000), WaitResult::kSignalled);
  // The event is clear but for the moment of a pulse, so the wait can only
  // end by a pulse that came while it waited (or by its time-out). The
  // pulses repeat because nothing tells when the waiter is inside its wait.
  for (int i = 0; i < 500 && waiter.result == -1; ++i) {
    ASSERT_TRUE(setEvent(event));
    ASSERT_TRUE(resetEvent(event));
    sleepMilliseconds(10);
  }
  joinThread(thread);
  EXPECT_EQ(waiter.result, static_cast<int>(WaitResult::kSignalled));
  EXPECT_EQ(waitEvent(event, 0), WaitResult::kTimedOut);  // and it is clear again
  closeEvent(event);
  closeEvent(waiting);
}

INSTANTIATE_TEST_SUITE_P(ManualAndAuto, PulseContract, ::testing::Values(true, false));

TEST(EventContract, ANamedEventIsOneEventForEveryHandle) {
  std::string name = uniqueName("event");
  EventHandle* first = createNamedEvent(name.c_str());
  EventHandle* second = createNamedEvent(name.c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(waitEvent(second, 0), WaitResult::kTimedOut);
  ASSERT_TRUE(setEvent(first));
  onOtherThread([second] { EXPECT_EQ(waitEvent(second, 1000), WaitResult::kSignalled); });
  EXPECT_EQ(waitEvent(first, 0), WaitResult::kTimedOut);  // auto-reset: taken
  closeEvent(first);
  closeEvent(second);
}

}  // namespace
}  // namespace platform
}  // namespace traxcomm
