// The contract of platform/file_lock.h and platform/process_identity.h, for
// every backend: only the headers' interfaces are used.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/file_lock.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/process_identity.h"
#include "support/temp_dir.h"

namespace traxcomm {
namespace platform {
namespace {

using testsupport::TempDir;

TEST(FileLockContract, ASecondHolderWaitsForTheFirstAndTheFileIsLeftAlone) {
  TempDir dir;
  std::string path = dir.file("list.lock");
  // Written by the second thread and read by this one while both run, hence atomic.
  std::atomic<bool> second{false};
  std::thread other;
  {
    FileLock first(path.c_str());
    ASSERT_TRUE(first.locked());
    FileStatus made;
    EXPECT_TRUE(queryFile(path.c_str(), &made));
    // The constructor of the second FileLock blocks until `first` is destroyed at the end of the
    // enclosing scope, so `second` cannot become true before then.
    other = std::thread([&path, &second] {
      FileLock lock(path.c_str());
      second = lock.locked();
    });
    // The pause gives the thread time to reach the lock. On a slow machine it may not have got
    // there yet, in which case the check below still passes; the delay cannot cause a false
    // failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second.load());  // still waiting
  }
  // The join has to come after the scope that holds `first`. Inside it, this thread would wait for
  // one that is itself waiting for the lock.
  other.join();
  EXPECT_TRUE(second.load());
  FileStatus status;
  ASSERT_TRUE(queryFile(path.c_str(), &status));
  EXPECT_EQ(status.size, 0);
}

TEST(FileLockContract, APathThatCannotBeMadeHoldsNoLock) {
  TempDir dir;
  FileLock lock(dir.file("missing/dir/list.lock").c_str());
  EXPECT_FALSE(lock.locked());
  FileLock none(nullptr);
  EXPECT_FALSE(none.locked());
}

TEST(ProcessIdentityContract, OneRunHasOneIdentityThatNamesNoOther) {
  std::string own = ownIdentity();
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own, ownIdentity());
  // An identity without blanks, bars or line ends can be stored as one field of a separated text
  // line.
  EXPECT_EQ(own.find_first_of(" \t|\n"), std::string::npos);
  EXPECT_EQ(processIdentity(processId()), own);
  EXPECT_TRUE(sameProcessRun(processId(), own));
  // One extra character at the end must be enough to differ, so the comparison covers the whole
  // string and not just a common prefix.
  EXPECT_FALSE(sameProcessRun(processId(), own + "0"));
  EXPECT_FALSE(sameProcessRun(processId(), ""));
  EXPECT_EQ(processIdentity(0), "");
  EXPECT_EQ(processIdentity(-1), "");
}

}  // namespace
}  // namespace platform
}  // namespace traxcomm
