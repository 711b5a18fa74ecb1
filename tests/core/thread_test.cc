/*
 * Exercises thread bodies and the runner that starts, stops and destroys them. A body that keeps
 * the protocol sleeps between looks at stopRequested() and calls signalDone() before run()
 * returns; stop() makes the request and waits about a second for that signal. Bodies given to a
 * runner are made with new, because the runner takes them over. The case that narrows the
 * processor mask runs in a child process, so the other tests keep theirs.
 */
#include "core/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/child_process.h"

namespace traxcomm {
namespace {

using Clock = std::chrono::steady_clock;

long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Process id 0 means the calling thread, so this must run on the thread whose pinning is in
// question.
bool onlyFirstProcessor() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  return sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) == 1 &&
         CPU_ISSET(0, &mask);
}

// On Linux the process id names the main thread, so pinning another thread does not change this
// answer.
bool processMayUseFirstProcessor() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  return sched_getaffinity(getpid(), sizeof mask, &mask) == 0 && CPU_ISSET(0, &mask);
}

// A body that keeps the stop protocol and records what it saw.
class LoopThread final : public Thread {
 public:
  explicit LoopThread(int intervalMillis) : interval_(intervalMillis) { setName("Test Loop"); }
  int run() override {
    // Linux thread names take at most 15 characters and the terminating null.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    systemName = name;
    pinned = onlyFirstProcessor();
    while (stopRequested() == 0) {
      ++passes;
      sleep(interval_);
    }
    // The signal follows the last write to the fields that the test reads after stopAndWait().
    signalDone();
    return 0;
  }

  std::atomic<int> passes{0};
  std::atomic<bool> pinned{false};
  std::string systemName;  // written by the body before it signals done

 private:
  int interval_;
};

TEST(ThreadTest, RunsOnItsOwnPinnedNamedThreadAndStopsWhenAsked) {
  // With a 60 s interval the body makes one pass and then sleeps, so a quick stop with passes
  // still at 1 proves that the request cut the sleep short.
  auto* body = new LoopThread(60000);
  ThreadRunner runner(body);
  EXPECT_STREQ(body->name(), "Test Loop");
  ASSERT_EQ(runner.start(), 0);
  EXPECT_EQ(runner.start(), 73);  // one thread per runner
  while (body->passes == 0) std::this_thread::yield();
  auto start = Clock::now();
  EXPECT_EQ(body->stopAndWait(), 0);  // wakes the 60 s sleep at once
  EXPECT_LT(millisSince(start), 30000);
  EXPECT_EQ(body->passes, 1);
  EXPECT_EQ(body->systemName, "Test Loop");
  // Pinning may be impossible on the machine at hand, so the expected value is what the process
  // mask permits.
  EXPECT_EQ(body->pinned, processMayUseFirstProcessor());
}

TEST(ThreadTest, StopReportsDoneOrTimesOutAfterOneSecond) {
  // The body stops when asked but only signals done once the test lets it.
  class Stubborn final : public Thread {
   public:
    int run() override {
      while (stopRequested() == 0) sleep(60000);
      if (release.wait() == 0 && signalWhenReleased) signalDone();
      return 0;
    }
    NtEvent release;
    bool signalWhenReleased = false;
  };
  {
    auto* body = new Stubborn;
    ThreadRunner runner(body);
    ASSERT_EQ(runner.start(), 0);
    auto start = Clock::now();
    // signalDone() is held back here, so stop() gives up with 55. The bound of 990 ms leaves a
    // little room below the full second for timer rounding.
    EXPECT_EQ(body->stop(), 55);
    EXPECT_GE(millisSince(start), 990);
    EXPECT_NE(body->stopRequested(), 0);
    body->release.set();  // the runner then waits for run() to return
  }
  auto* body = new Stubborn;
  body->signalWhenReleased = true;
  // The event stays signalled until reset, so setting it before the thread starts lets the later
  // wait pass at once and the done signal arrive in time.
  body->release.set();
  ThreadRunner runner(body);
  ASSERT_EQ(runner.start(), 0);
  EXPECT_EQ(body->stop(), 0);
}

TEST(ThreadTest, SleepEndsOnPulseOrWhenTheTimeRunsOut) {
  class Sleeper final : public Thread {
   public:
    int run() override {
      shortSleep = sleep(20);
      longSleep = sleep(60000);
      signalDone();
      return 0;
    }
    // -1 means not finished yet; it cannot be mistaken for the results expected here, 55 for a
    // timeout and 0 for a wake.
    std::atomic<int> shortSleep{-1};
    std::atomic<int> longSleep{-1};
  };
  auto* body = new Sleeper;
  ThreadRunner runner(body);
  ASSERT_EQ(runner.start(), 0);
  while (body->shortSleep == -1) std::this_thread::yield();
  // A pulse releases only a sleeper that is already waiting, so pulse until
  // one has been caught.
  while (body->longSleep == -1) {
    body->pulseWake();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(body->shortSleep, 55);
  EXPECT_EQ(body->longSleep, 0);
  EXPECT_EQ(body->stopAndWait(), 0);
}

TEST(ThreadTest, NameAndEventsOfAnIdleObject) {
  class Idle final : public Thread {
   public:
    int run() override { return 0; }
  } idle;
  EXPECT_STREQ(idle.name(), "Unknown");
  const std::string longName(40, 'x');
  EXPECT_EQ(idle.setName(longName.c_str()), 0);
  // A name beyond kNameLength is cut, not refused, so setName() still reports 0.
  EXPECT_EQ(std::string(idle.name()), longName.substr(0, Thread::kNameLength));
  EXPECT_EQ(idle.stopRequested(), 0);
  // No thread runs this object, so nothing signals done and stop() times out, yet the request
  // stays set. Once signalDone() has been called, the same stop() returns 0.
  EXPECT_EQ(idle.stop(), 55);
  EXPECT_NE(idle.stopRequested(), 0);
  EXPECT_EQ(idle.signalDone(), 0);
  EXPECT_EQ(idle.stop(), 0);
  EXPECT_EQ(idle.resetEvents(), 0);
  EXPECT_EQ(idle.stopRequested(), 0);
  EXPECT_EQ(idle.sleep(0), 55);  // wake was cleared too
}

// Counts its own destruction.
class Counted : public Thread {
 public:
  // The counter is atomic and belongs to the test because a body can be destroyed on its own
  // thread while the test polls.
  explicit Counted(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
  ~Counted() override { ++*destroyed_; }

 private:
  std::atomic<int>* destroyed_;
};

TEST(ThreadRunnerTest, DestroyingTheRunnerStopsAndDestroysTheThread) {
  class Forgotten final : public Counted {
   public:
    using Counted::Counted;
    int run() override {
      while (stopRequested() == 0) sleep(60000);
      signalDone();
      return 0;
    }
  };
  std::atomic<int> destroyed{0};
  {
    // Ownership begins with construction, not with start(), so this body is destroyed as well.
    ThreadRunner never(new Forgotten(&destroyed));  // never started
  }
  EXPECT_EQ(destroyed, 1);
  {
    ThreadRunner runner(new Forgotten(&destroyed));
    ASSERT_EQ(runner.start(), 0);
  }  // no stopAndWait: the runner asks and waits itself
  EXPECT_EQ(destroyed, 2);
  ThreadRunner empty(nullptr);
  EXPECT_EQ(empty.start(), 73);
}

TEST(ThreadRunnerTest, RunnerDestroyedByItsOwnThreadLeavesItToFinish) {
  class SelfEnding final : public Counted {
   public:
    using Counted::Counted;
    int run() override {
      // Holds the thread back until start() has returned to the test; otherwise the runner could
      // be deleted while start() was still using it.
      started.wait();
      // A thread cannot wait for its own end, so this destructor must return without joining and
      // leave the body alive. The write to runnerGone below relies on that.
      delete runner;  // on this very thread
      runnerGone = true;
      return 0;
    }
    ThreadRunner* runner = nullptr;
    NtEvent started;
    std::atomic<bool> runnerGone{false};
  };
  std::atomic<int> destroyed{0};
  auto* body = new SelfEnding(&destroyed);
  body->runner = new ThreadRunner(body);
  ASSERT_EQ(body->runner->start(), 0);
  body->started.set();
  auto start = Clock::now();
  // No runner is left to wait on, so the test polls the counter, which outlives the body, for at
  // most 10 s.
  while (destroyed == 0 && millisSince(start) < 10000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(destroyed, 1);
}

// In a process that may not use the first processor, pinning fails and a
// started thread still runs.
int pinOutsideTheMask(const std::string&) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  CPU_SET(1, &mask);
  // Threads started from here inherit the mask, so the runner's thread is barred from the first
  // processor too. The return values 1 to 5 tell the parent which step failed.
  if (sched_setaffinity(0, sizeof mask, &mask) != 0) return 1;
  if (pinCurrentThread() != 115) return 2;
  auto* body = new LoopThread(60000);
  ThreadRunner runner(body);
  if (runner.start() != 0) return 3;
  if (body->stopAndWait() != 0) return 4;
  return body->pinned ? 5 : 0;
}

const testsupport::ChildRoles kRoles({{"pin-outside-the-mask", &pinOutsideTheMask}});

TEST(PinningTest, CallingThreadGoesToTheFirstProcessorWhenAllowed) {
  if (!processMayUseFirstProcessor()) {
    EXPECT_EQ(pinCurrentThread(), 115);
    return;
  }
  // Pinning lasts as long as the thread does, so a short-lived one takes it. On the test's own
  // thread it would be inherited by threads of later tests.
  std::thread([] {
    EXPECT_EQ(pinCurrentThread(), 0);
    EXPECT_TRUE(onlyFirstProcessor());
  }).join();
}

TEST(PinningTest, FailsWhenTheProcessMayNotUseTheFirstProcessor) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  // The child restricts itself to processor 1, which it can do only if that processor is
  // available.
  if (!CPU_ISSET(1, &mask)) GTEST_SKIP() << "needs processor 1";
  EXPECT_EQ(testsupport::runChild("pin-outside-the-mask", ""), 0);
}

}  // namespace
}  // namespace traxcomm
