// The contract of platform/thread.h, platform/clock.h, platform/process.h
// and platform/system_text.h, for every backend: only their interfaces are
// used.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/system_text.h"
#include "platform/thread.h"

namespace traxcomm {
namespace platform {
namespace {

// The zero start means that the body never ran, so the test can tell a thread that stored its id
// from one that did nothing.
struct Probe {
  std::atomic<long> tid{0};
};

void probeBody(void* argument) {
  auto* probe = static_cast<Probe*>(argument);
  setCurrentThreadName("a name longer than fifteen");  // cut, never refused
  probe->tid = threadId();
}

TEST(ThreadContract, RunsTheBodyWithItsArgumentOnAThreadOfItsOwn) {
  Probe probe;
  ThreadHandle* thread = startThread(8192, &probeBody, &probe);  // raised to the minimum
  ASSERT_NE(thread, nullptr);
  // Asked from the starting thread, so the answer is false whether the body still runs or has
  // already ended.
  EXPECT_FALSE(isCurrentThread(thread));
  joinThread(thread);
  // The join comes first, so the body's store is finished by now and no wait is needed.
  EXPECT_NE(probe.tid, 0);
  EXPECT_NE(probe.tid, threadId());
  // From here on the null cases: a null body starts nothing, and a null handle is answered with
  // false or ignored, not dereferenced.
  EXPECT_EQ(startThread(65536, nullptr, nullptr), nullptr);
  EXPECT_FALSE(isCurrentThread(nullptr));
  EXPECT_FALSE(pinToFirstProcessor(nullptr));
  joinThread(nullptr);
  detachThread(nullptr);
}

TEST(ThreadContract, ADetachedThreadRunsToTheEnd) {
  std::atomic<bool> done{false};
  ThreadHandle* thread = startThread(
      65536, [](void* argument) { static_cast<std::atomic<bool>*>(argument)->store(true); }, &done);
  ASSERT_NE(thread, nullptr);
  detachThread(thread);
  // A detached thread cannot be joined, so the test polls, for at most 5000 sleeps of 1 ms. The
  // flag lives on this stack frame, so the body has to store it before the test returns.
  for (int i = 0; i < 5000 && !done; ++i) sleepMilliseconds(1);
  EXPECT_TRUE(done);
}

// Both objects are shared by all threads of the test at namespace scope, where the lambda reaches
// them without a capture. Only the values behind them may differ from thread to thread.
ThreadSlot slot;
ThreadCounter counter;

struct SlotProbe {
  // Neither start value is one the test expects, so a body that never read the slot or the counter
  // cannot pass by chance.
  void* seenAtStart = reinterpret_cast<void*>(1);
  int countAtStart = -1;
  void* seenAfterSet = nullptr;
  int countAfter = 0;
};

TEST(ThreadContract, EveryThreadHasItsOwnSlotValueStartingAtNull) {
  int mine = 0;
  slot.set(&mine);
  counter.increment();
  counter.increment();
  SlotProbe probe;
  ThreadHandle* thread = startThread(
      65536,
      [](void* argument) {
        auto* p = static_cast<SlotProbe*>(argument);
        p->seenAtStart = slot.get();
        p->countAtStart = counter.value();
        int theirs = 0;
        slot.set(&theirs);
        counter.decrement();
        // Only whether this pointer is null matters after the join; it points to a local of the
        // finished thread and must not be dereferenced.
        p->seenAfterSet = slot.get() == &theirs ? &theirs : nullptr;
        p->countAfter = counter.value();
        slot.set(nullptr);
      },
      &probe);
  ASSERT_NE(thread, nullptr);
  joinThread(thread);
  EXPECT_EQ(probe.seenAtStart, nullptr);
  EXPECT_EQ(probe.countAtStart, 0);
  EXPECT_NE(probe.seenAfterSet, nullptr);
  // The new thread counts from 0, and one decrement gives -1: the counter does not stop at zero.
  EXPECT_EQ(probe.countAfter, -1);
  // The other thread's changes did not reach this one.
  EXPECT_EQ(slot.get(), &mine);
  EXPECT_EQ(counter.value(), 2);
  // The slot and the counter outlive the test, so both go back to their start values; otherwise
  // the slot would keep the address of a dead local.
  counter.decrement();
  counter.decrement();
  slot.set(nullptr);
}

TEST(ClockContract, MonotonicMillisecondsSleepsAndCalendarSeconds) {
  long long before = monotonicMilliseconds();
  sleepMilliseconds(20);
  long long after = monotonicMilliseconds();
  EXPECT_GE(after - before, 20);
  EXPECT_LT(after - before, 5000);
  sleepMilliseconds(0);  // a yield
  sleepMilliseconds(-5);
  long long now = static_cast<long long>(std::time(nullptr));
  // The second can turn over between the two readings, so a difference of one is allowed.
  EXPECT_LE(std::llabs(calendarSeconds() - now), 1);
}

TEST(ProcessContract, IdsNamesAndPaths) {
  EXPECT_NE(processId(), 0);
  EXPECT_EQ(processId(), processId());
  EXPECT_EQ(threadId(), threadId());

  std::string name = "unchanged";
  ASSERT_TRUE(computerName(&name));
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), static_cast<size_t>(kComputerNameMax));
  EXPECT_EQ(name.find('.'), std::string::npos);

  std::string path;
  ASSERT_TRUE(executablePath(&path));
  std::string::size_type sep = lastSeparator(path.c_str());
  ASSERT_NE(sep, std::string::npos);
  // The search starts at the last separator, so a directory with the test's name does not count as
  // a match.
  EXPECT_NE(path.find("thread_contract_test", sep), std::string::npos) << path;
}

TEST(SystemTextContract, LocalTimeAndErrorTexts) {
  char out[64];
  ASSERT_TRUE(formatLocalTime(0, "%Y", out, sizeof out));
  // Second 0 is midnight UTC at the start of 1970, which is still 1969 in time zones to the west.
  EXPECT_TRUE(std::string(out) == "1970" || std::string(out) == "1969") << out;
  // A text that does not fit is refused, and the buffer left empty.
  char small[3];
  EXPECT_FALSE(formatLocalTime(0, "%Y-%m-%d", small, sizeof small));
  EXPECT_STREQ(small, "");
  EXPECT_FALSE(formatLocalTime(0, "%Y", nullptr, 0));

  char text[8];
  systemErrorText(ENOENT, text, sizeof text);  // cut to fit, terminated
  EXPECT_GT(std::string(text).size(), 0u);
  EXPECT_LT(std::string(text).size(), sizeof text);
}

}  // namespace
}  // namespace platform
}  // namespace traxcomm
