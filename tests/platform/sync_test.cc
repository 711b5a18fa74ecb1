#include "platform/sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "platform/posix/shared_memory.h"

namespace traxcomm {
namespace platform {
namespace {

TEST(SharedObjectNameTest, EscapesEverySeparatorAndBoundsTheLength) {
  EXPECT_EQ(sharedObjectName('m', "Voltwarden123"), "/traxcomm.m.Voltwarden123");
  EXPECT_EQ(sharedObjectName('e', "a/b\\c d%"), "/traxcomm.e.a%2Fb%5Cc%20d%25");
  EXPECT_EQ(sharedObjectName('e', "../x"), "/traxcomm.e...%2Fx");
  EXPECT_NE(sharedObjectName('m', "x"), sharedObjectName('e', "x"));

  // Long names stay within NAME_MAX and still tell apart names that share a
  // long beginning.
  std::set<std::string> seen;
  for (const char* tail : {"a", "b", "/", ""}) {
    std::string name = std::string(300, '/') + tail;
    std::string mapped = sharedObjectName('e', name.c_str());
    EXPECT_LE(mapped.size(), 255u);
    EXPECT_EQ(mapped.find('/', 1), std::string::npos);
    seen.insert(mapped);
  }
  EXPECT_EQ(seen.size(), 4u);
}

// A shared object that is not one of ours, found under our name.
class ForeignObjectTest : public ::testing::TestWithParam<int> {};

TEST_P(ForeignObjectTest, IsNeverAttached) {
  const int kind = GetParam();  // 0: open to others, 1: wrong size
  std::string name = "foreign." + std::to_string(getpid()) + "." + std::to_string(kind);
  for (char type : {'m', 'e'}) {
    std::string shm = sharedObjectName(type, name.c_str());
    int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, kind == 0 ? 0666 : 0600), 0);
    ASSERT_EQ(ftruncate(fd, kind == 0 ? 4096 : 16), 0);
    close(fd);
    if (type == 'm') {
      EXPECT_EQ(createNamedMutex(name.c_str()), nullptr);
      EXPECT_EQ(openNamedMutex(name.c_str()), nullptr);
    } else {
      EXPECT_EQ(createNamedEvent(name.c_str()), nullptr);
    }
    shm_unlink(shm.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ForeignObjectTest, ::testing::Values(0, 1));

TEST(NamedObjectTest, TheNameGoesWithTheLastHandle) {
  std::string name = "last-user/" + std::to_string(getpid());
  std::string shm = sharedObjectName('m', name.c_str());
  struct stat info {};
  MutexHandle* first = createNamedMutex(name.c_str());
  ASSERT_NE(first, nullptr);
  MutexHandle* second = openNamedMutex(name.c_str());
  ASSERT_NE(second, nullptr);
  std::string path = "/dev/shm" + shm;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  closeMutex(first);
  EXPECT_EQ(stat(path.c_str(), &info), 0);
  // Closing a handle that owns the mutex gives it up.
  EXPECT_EQ(lockMutex(second, 0), WaitResult::kSignalled);
  closeMutex(second);
  EXPECT_NE(stat(path.c_str(), &info), 0);
  EXPECT_EQ(openNamedMutex(name.c_str()), nullptr);
}

// A process that ends without closing its named objects leaves them in
// /dev/shm; the sweep takes away those of ended processes only.
TEST(NamedObjectTest, TheObjectsOfAnEndedProcessAreSweptAndOthersStay) {
  auto exists = [](char kind, const std::string& name) {
    struct stat info {};
    return stat(("/dev/shm" + sharedObjectName(kind, name.c_str())).c_str(), &info) == 0;
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string id = "SweepTest" + std::to_string(getpid());
    bool made = createNamedMutex((id + "_Status_Mutex").c_str()) != nullptr &&
                createNamedEvent((id + "_Alert_List_Event").c_str()) != nullptr;
    _exit(made ? 0 : 1);  // without closing them
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string dead = "SweepTest" + std::to_string(child);
  ASSERT_TRUE(exists('m', dead + "_Status_Mutex"));
  ASSERT_TRUE(exists('e', dead + "_Alert_List_Event"));
  // This process's own, and names that are no prefix, id and "_", stay.
  const std::string own = "SweepTest" + std::to_string(getpid()) + "_Status_Mutex";
  const std::string noId = "SweepTest" + std::to_string(child) + "x";
  MutexHandle* ownMutex = createNamedMutex(own.c_str());
  MutexHandle* noIdMutex = createNamedMutex(noId.c_str());
  ASSERT_NE(ownMutex, nullptr);
  ASSERT_NE(noIdMutex, nullptr);

  removeNamedObjectsOfEndedProcesses("SweepTest");
  EXPECT_FALSE(exists('m', dead + "_Status_Mutex"));
  EXPECT_FALSE(exists('e', dead + "_Alert_List_Event"));
  EXPECT_TRUE(exists('m', own));
  EXPECT_TRUE(exists('m', noId));
  closeMutex(ownMutex);
  closeMutex(noIdMutex);
}

}  // namespace
}  // namespace platform
}  // namespace traxcomm
