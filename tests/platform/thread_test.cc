// What the POSIX backend does beyond the thread and process contract
// (tests/platform_contract/thread_contract_test.cc): pthread names, the
// affinity mask, and the system's own ids and names.

#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>

#include "platform/process.h"

namespace traxcomm {
namespace platform {
namespace {

// Runs small bodies on separate threads and checks the names, processor affinity and signal masks
// they end up with, along with the process's own ids and paths. Bodies given to startThread work
// on an object on the test's stack through their void pointer, so each test joins before that
// object is read for results or goes out of scope.
struct Probe {
  std::atomic<long> tid{0};
  std::string name;
};

void probeBody(void* argument) {
  auto* probe = static_cast<Probe*>(argument);
  setCurrentThreadName("a name longer than fifteen");
  // Larger than the 16 bytes Linux keeps, terminator included, so the cut to "a name longer t"
  // comes from setting the name, not from reading it.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  probe->name = name;
  probe->tid = threadId();
}

TEST(PlatformThreadTest, NamesTheThreadCutToFifteen) {
  Probe probe;
  ThreadHandle* thread = startThread(8192, &probeBody, &probe);
  ASSERT_NE(thread, nullptr);
  joinThread(thread);
  EXPECT_EQ(probe.name, "a name longer t");
  EXPECT_NE(probe.tid, 0);
}

TEST(PlatformThreadTest, PinsAStartedThreadToTheFirstProcessor) {
  cpu_set_t process;
  CPU_ZERO(&process);
  ASSERT_EQ(sched_getaffinity(getpid(), sizeof process, &process), 0);
  struct Gate {
    std::atomic<bool> open{false};
  } gate;
  // The body spins until the gate opens, so the thread is still running when it is pinned. The
  // gate must open before the join, which would otherwise never return.
  ThreadHandle* thread = startThread(
      256 * 1024,
      [](void* argument) {
        while (!static_cast<Gate*>(argument)->open) sched_yield();
      },
      &gate);
  ASSERT_NE(thread, nullptr);
  // Pinning is expected to succeed only where the process may use processor 0; under a mask of
  // processors 2 and 3, false is the right answer.
  EXPECT_EQ(pinToFirstProcessor(thread), CPU_ISSET(0, &process) != 0);
  gate.open = true;
  joinThread(thread);
}

TEST(PlatformProcessTest, IdsNamesAndPaths) {
  EXPECT_EQ(processId(), static_cast<long>(getpid()));
  EXPECT_EQ(threadId(), static_cast<long>(syscall(SYS_gettid)));

  std::string name;
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  ASSERT_TRUE(computerName(&name));
  // Compares only name.size() characters, so a shortened host name passes: "build7" matches
  // "build7.lan".
  EXPECT_EQ(std::string(host).compare(0, name.size(), name), 0);

  std::string path;
  ASSERT_TRUE(executablePath(&path));
  EXPECT_EQ(path.front(), '/');
  // Ties the test to its executable's file name; renaming that target breaks this check.
  EXPECT_NE(path.find("platform_thread_test"), std::string::npos);
}

void maskBody(void* argument) {
  sigset_t mask;
  // With a null set nothing is changed; the call only reads the current mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  *static_cast<bool*>(argument) = sigismember(&mask, SIGTERM) == 1 &&
                                  sigismember(&mask, SIGINT) == 1 &&
                                  sigismember(&mask, SIGSEGV) == 0;
}

TEST(PlatformThreadTest, LibraryThreadsLeaveOutsideSignalsToTheProgram) {
  bool blocked = false;
  ThreadHandle* thread = startThread(64 * 1024, &maskBody, &blocked);
  ASSERT_NE(thread, nullptr);
  joinThread(thread);
  EXPECT_TRUE(blocked);
  // The creating thread's own mask is as it was.
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGTERM), 0);
}

TEST(PlatformThreadTest, AStopSignalWaitsForTheThreadThatBlockedIt) {
  // A thread of its own, so the test process's mask stays as it was.
  int received = 0;
  std::thread waiter([&received] {
    // Blocking comes first, since an unblocked SIGTERM would by default end the whole test
    // process.
    blockStopSignals();
    pthread_kill(pthread_self(), SIGTERM);  // pending until taken
    received = waitForStopSignal();
  });
  waiter.join();
  EXPECT_EQ(received, SIGTERM);
}

}  // namespace
}  // namespace platform
}  // namespace traxcomm
