#include "core/nt_sync.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/posix/shared_memory.h"
#include "platform/sync.h"
#include "support/child_process.h"

namespace traxcomm {
namespace {

using Clock = std::chrono::steady_clock;

long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A name no other test process uses.
std::string uniqueName(const char* what) {
  return std::string("traxcomm-test/") + what + "." + std::to_string(::getpid());
}

// Child roles. Each returns its process's exit code: 0 when all went as
// expected, else the number of the step that did not.

// Takes the named mutex and dies holding it.
int holdMutexAndDie(const std::string& name) {
  NtMutex mutex(name.c_str());
  if (mutex.status != 0) return 1;
  if (mutex.lock() != 0) return 2;
  _exit(0);  // no destructor: the owner vanishes inside the mutex
}

// Waits for the named auto-reset event and consumes its signal.
int consumeEvent(const std::string& name) {
  NtEvent event(name.c_str());
  if (event.status != 0) return 1;
  if (event.waitFor(10000) != 0) return 2;
  if (event.test() != 0) return 3;  // the wait took the signal
  return 0;
}

// The first unnamed event of a process ends in "_0", the next in "_1".
int firstEventNames(const std::string&) {
  NtEvent first;
  NtEvent second;
  const std::string& a = first.name();
  const std::string& b = second.name();
  if (a.size() < 2 || a.compare(a.size() - 2, 2, "_0") != 0) return 1;
  if (b.size() < 2 || b.compare(b.size() - 2, 2, "_1") != 0) return 2;
  return 0;
}

const testsupport::ChildRoles kRoles({
    {"hold-mutex-and-die", &holdMutexAndDie},
    {"consume-event", &consumeEvent},
    {"first-event-names", &firstEventNames},
});

// Runs `body` on another thread and waits for it.
template <typename Body>
void onOtherThread(Body body) {
  std::thread thread(body);
  thread.join();
}

TEST(NtMutexTest, OwnerLocksTwiceAndOthersWaitUntilBothUnlocks) {
  NtMutex mutex;
  ASSERT_EQ(mutex.status, 0);
  EXPECT_EQ(mutex.lock(), 0);
  EXPECT_EQ(mutex.lockFor(0), 0);
  EXPECT_EQ(mutex.tryLock(), 0);

  onOtherThread([&] {
    EXPECT_EQ(mutex.tryLock(), 54);
    EXPECT_EQ(mutex.lockFor(0), 55);
    auto start = Clock::now();
    EXPECT_EQ(mutex.lockFor(100), 55);
    EXPECT_GE(millisSince(start), 95);
  });
  EXPECT_EQ(mutex.unlock(), 0);
  EXPECT_EQ(mutex.unlock(), 0);
  onOtherThread([&] { EXPECT_EQ(mutex.tryLock(), 54); });
  EXPECT_EQ(mutex.unlock(), 0);
  onOtherThread([&] {
    EXPECT_EQ(mutex.tryLock(), 0);
    EXPECT_EQ(mutex.unlock(), 0);
  });
}

TEST(NtMutexTest, UnlockByThreadThatDoesNotOwnItFails) {
  NtMutex mutex;
  EXPECT_EQ(mutex.unlock(), 58);  // nobody owns it
  ASSERT_EQ(mutex.lock(), 0);
  onOtherThread([&] { EXPECT_EQ(mutex.unlock(), 58); });
  EXPECT_EQ(mutex.unlock(), 0);  // still ours: the refused unlock changed nothing
  EXPECT_EQ(mutex.unlock(), 58);
}

TEST(NtMutexTest, WaitsEndWhenTheOwnerReleases) {
  NtMutex mutex;
  std::atomic<bool> held{false};
  std::thread owner([&] {
    ASSERT_EQ(mutex.lock(), 0);
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    mutex.unlock();
  });
  while (!held) std::this_thread::yield();
  EXPECT_EQ(mutex.lockFor(-1), 0);
  EXPECT_EQ(mutex.unlock(), 0);
  owner.join();
  EXPECT_EQ(mutex.waitForever(), 0);
  EXPECT_EQ(mutex.unlock(), 0);
}

TEST(NtMutexTest, NamedMutexIsSharedAndOpenAttachesToIt) {
  std::string name = uniqueName("mutex");
  NtMutex created(name.c_str());
  ASSERT_EQ(created.status, 0);
  NtMutex other;
  EXPECT_EQ(other.open((name + ".missing").c_str()), 58);
  EXPECT_EQ(other.tryLock(), 0);  // a failed open kept its own mutex
  EXPECT_EQ(other.unlock(), 0);
  ASSERT_EQ(other.open(name.c_str()), 0);

  ASSERT_EQ(created.lock(), 0);
  onOtherThread([&] {
    EXPECT_EQ(other.tryLock(), 54);
    EXPECT_EQ(other.unlock(), 58);
  });
  EXPECT_EQ(other.lockFor(0), 0);  // same thread: re-entrant through either handle
  EXPECT_EQ(other.unlock(), 0);
  EXPECT_EQ(created.unlock(), 0);
  onOtherThread([&] {
    EXPECT_EQ(other.tryLock(), 0);
    EXPECT_EQ(other.unlock(), 0);
  });
}

TEST(NtMutexTest, MutexOfAProcessThatDiedIsAbandonedThenUsable) {
  std::string name = uniqueName("abandoned");
  NtMutex mutex(name.c_str());
  ASSERT_EQ(mutex.status, 0);
  ASSERT_EQ(testsupport::runChild("hold-mutex-and-die", name), 0);
  EXPECT_EQ(mutex.lockFor(1000), 58);
  EXPECT_EQ(mutex.tryLock(), 0);
  EXPECT_EQ(mutex.unlock(), 0);
  onOtherThread([&] {
    EXPECT_EQ(mutex.lockFor(0), 0);
    EXPECT_EQ(mutex.unlock(), 0);
  });
  // The dead child still counts as a user, so the object outlives us.
  shm_unlink(platform::sharedObjectName('m', name.c_str()).c_str());
}

TEST(NtEventTest, UnnamedEventsAreNamedFromProcessThreadAndCounter) {
  NtEvent first;
  NtEvent second;
  const std::string& a = first.name();
  const std::string& b = second.name();
  size_t cut = a.rfind('_');
  ASSERT_NE(cut, std::string::npos);
  ASSERT_EQ(b.rfind('_'), cut);
  EXPECT_EQ(a.substr(0, cut), b.substr(0, cut));
  EXPECT_EQ(std::stoi(b.substr(cut + 1)), std::stoi(a.substr(cut + 1)) + 1);
  EXPECT_EQ(a.compare(0, std::to_string(::getpid()).size(), std::to_string(::getpid())), 0);
  // In a fresh process the counter starts at 0.
  EXPECT_EQ(testsupport::runChild("first-event-names", ""), 0);
}

TEST(NtEventTest, ManualResetStaysSignalledUntilReset) {
  NtEvent event;
  ASSERT_EQ(event.status, 0);
  EXPECT_EQ(event.test(), 0);
  EXPECT_EQ(event.waitFor(0), 55);
  EXPECT_EQ(event.set(), 0);
  EXPECT_EQ(event.waitFor(0), 0);
  EXPECT_EQ(event.test(), 54);
  EXPECT_EQ(event.wait(), 0);
  EXPECT_EQ(event.reset(), 0);
  EXPECT_EQ(event.test(), 0);
  EXPECT_EQ(event.pulse(), 0);
  EXPECT_EQ(event.test(), 0);
}

TEST(NtEventTest, AutoResetIsClearedByTheWaitItSatisfies) {
  std::string name = uniqueName("auto");
  NtEvent named(name.c_str());
  ASSERT_EQ(named.status, 0);
  EXPECT_EQ(named.name(), name);
  NtEvent unnamed(nullptr);
  ASSERT_EQ(unnamed.status, 0);
  for (NtEvent* event : {&named, &unnamed}) {
    EXPECT_EQ(event->set(), 0);
    EXPECT_EQ(event->waitFor(0), 0);
    EXPECT_EQ(event->waitFor(0), 55);
    EXPECT_EQ(event->pulse(), 0);
    EXPECT_EQ(event->test(), 0);
  }
}

TEST(NtEventTest, WaitEndsOnSetFromAnotherThreadOrTimesOut) {
  NtEvent event;
  auto start = Clock::now();
  EXPECT_EQ(event.waitFor(100), 55);
  EXPECT_GE(millisSince(start), 95);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    event.set();
  });
  EXPECT_EQ(event.waitFor(10000), 0);
  setter.join();
}

TEST(NtEventTest, PulseReleasesThreadsAlreadyWaiting) {
  // Though the event is clear again by the time a woken waiter runs, the
  // pulse still ends its wait: every waiter of a manual-reset event, one
  // waiter of an auto-reset event.
  NtEvent manual;
  NtEvent automatic(nullptr);
  for (NtEvent* event : {&manual, &automatic}) {
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = event->waitFor(20000); });
    while (result == -1) {
      event->pulse();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(event->test(), 0);
  }
}

TEST(NtEventTest, NamedEventIsSharedAndGoesWithItsLastUser) {
  std::string name = uniqueName("shared");
  {
    NtEvent a(name.c_str());
    NtEvent b(name.c_str());
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0);
    EXPECT_EQ(a.set(), 0);
    EXPECT_EQ(b.waitFor(0), 0);
    EXPECT_EQ(a.test(), 0);
    EXPECT_EQ(a.set(), 0);  // left signalled as both handles close
  }
  NtEvent again(name.c_str());
  EXPECT_EQ(again.test(), 0);  // a new object, not the old one
}

TEST(NtEventTest, AutoResetEventSignalledHereIsConsumedByAnotherProcess) {
  std::string name = uniqueName("cross");
  NtEvent event(name.c_str());
  ASSERT_EQ(event.status, 0);
  pid_t child = testsupport::startChild("consume-event", name);
  ASSERT_GT(child, 0);
  EXPECT_EQ(event.set(), 0);
  EXPECT_EQ(testsupport::waitChild(child), 0);
  EXPECT_EQ(event.test(), 0);
}

}  // namespace
}  // namespace traxcomm
