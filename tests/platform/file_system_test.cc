// What the POSIX backend does beyond the file-system contract
// (tests/platform_contract/file_system_contract_test.cc): protections are
// permission bits.

#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace traxcomm {
namespace platform {
namespace {

using testsupport::fileMode;
using testsupport::TempDir;
using testsupport::writeFile;

// Drives one path through several protections and reads the resulting mode bits back with fileMode
// after each step, so every expectation rests on what the file system holds. New files, copied
// protections, the two fixed protections and temporary files are covered in turn.
TEST(PosixFileProtection, IsThePermissionBitsWithoutOthersWrite) {
  TempDir dir;
  std::string path = dir.file("new");
  FileStreamPtr out = openStream(path.c_str(), "w", Translation::kText);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(out->close());
  EXPECT_EQ(fileMode(path) & ~0644u, 0u);  // 0644 less the umask

  // Setting the mode explicitly gets 0666 past the umask. Copied through queryFile and
  // setFileProtection it arrives as 0664: group write survives, others' write does not.
  FileStatus status;
  std::string other = dir.file("other");
  writeFile(other, "");
  testsupport::setMode(other, 0666);
  ASSERT_TRUE(queryFile(other.c_str(), &status));
  ASSERT_TRUE(setFileProtection(path.c_str(), status.protection));
  EXPECT_EQ(fileMode(path), 0664u);
  ASSERT_TRUE(setFileProtection(path.c_str(), FileProtection::ownerOnly()));
  EXPECT_EQ(fileMode(path), 0600u);
  ASSERT_TRUE(setFileProtection(path.c_str(), FileProtection::ownerWritesEveryoneReads()));
  EXPECT_EQ(fileMode(path), 0644u);

  // A temporary file must be the owner's alone from creation, with no setFileProtection call.
  std::string temp;
  FileStreamPtr t = createTempFile(dir.path().c_str(), "t", &temp);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(fileMode(temp), 0600u);
}

}  // namespace
}  // namespace platform
}  // namespace traxcomm
