#include "log/rolling_log_file.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/file_system.h"
#include "platform/testing.h"
#include "support/temp_dir.h"

namespace traxcomm {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

constexpr char kHeader[] = "Date     Time     Error\n=======================\n";

// A record of exactly `length` characters that names its number.
std::string record(int number, std::size_t length) {
  std::string text = "line " + std::to_string(number) + " ";
  text.resize(length, '.');
  return text;
}

TEST(RollOffsetTest, Arithmetic) {
  struct Case {
    long long size;
    int maxSize;
    int rollPercent;
    long long offset;
  } cases[] = {
      {1050, 1000, 30, 350},
      {50001, 50000, 30, 15001},  // the defaults keep the newest 35,000 bytes
      {1001, 1000, 33, 331},      // 1001 - 670
      {1001, 1000, 0, 1},
      {1001, 1000, 100, 1001},                       // keeps nothing but the header
      {500, 1000, 30, 0},                            // never before the start
      {3000000000LL, 2000000000, 30, 1600000000LL},  // no 32-bit overflow
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RollingLogFile::rollOffset(c.size, c.maxSize, c.rollPercent), c.offset)
        << c.size << " " << c.maxSize << " " << c.rollPercent;
  }
}

class RollingLogFileTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::clearFileFaults(); }
  std::string path() const { return dir_.file("test.err"); }

  // Header and nine records of 100 bytes: 949 bytes, below the limit. The
  // next record of 100 characters brings the file to 1,050 bytes.
  void fillTo949(RollingLogFile* file) {
    for (int i = 1; i <= 9; ++i) ASSERT_EQ(file->appendRecord(record(i, 99).c_str()), 100);
    ASSERT_EQ(file->size(), 949);
  }

  TempDir dir_;
};

TEST_F(RollingLogFileTest, HeaderStartsAMissingOrEmptyFile) {
  RollingLogFile file(path().c_str(), "at", '\n', kHeader, 1000, 30);
  EXPECT_EQ(file.appendRecord("first"), 6);
  EXPECT_EQ(readFile(path()), std::string(kHeader) + "\nfirst\n");

  writeFile(path(), "");
  EXPECT_EQ(file.appendRecord("again"), 6);
  EXPECT_EQ(readFile(path()), std::string(kHeader) + "\nagain\n");

  RollingLogFile bare(dir_.file("bare.log").c_str(), "at", '\n', nullptr, 1000, 30);
  EXPECT_EQ(bare.appendRecord("x"), 2);
  EXPECT_EQ(readFile(dir_.file("bare.log")), "x\n");
}

TEST_F(RollingLogFileTest, RollKeepsTheHeaderAndTheWholeLinesAfterTheOffset) {
  RollingLogFile file(path().c_str(), "at", '\n', kHeader, 1000, 30);
  fillTo949(&file);
  ASSERT_TRUE(platform::setFileProtection(path().c_str(), platform::FileProtection::ownerOnly()));
  const std::string before = readFile(path()) + record(10, 100) + "\n";
  ASSERT_EQ(before.size(), 1050u);

  EXPECT_EQ(file.appendRecord(record(10, 100).c_str()), 101);

  // Offset 350 falls inside the record that starts at byte 349, so the kept
  // part starts with the record at byte 449 (the fifth).
  std::string expected = kHeader;
  for (int i = 5; i <= 9; ++i) expected += record(i, 99) + "\n";
  expected += record(10, 100) + "\n";
  EXPECT_EQ(readFile(path()), expected);
  EXPECT_EQ(expected, kHeader + before.substr(before.find('\n', 350) + 1));
  // The rolled file is the log, with its protection, and nothing is left over.
  platform::FileStatus status;
  ASSERT_TRUE(platform::queryFile(path().c_str(), &status));
  EXPECT_EQ(status.protection, platform::FileProtection::ownerOnly());
  EXPECT_EQ(testsupport::entryCount(dir_.path()), 1);

  // Appending goes on after the rolled content.
  EXPECT_EQ(file.appendRecord("next"), 5);
  EXPECT_EQ(readFile(path()), expected + "next\n");
}

TEST_F(RollingLogFileTest, AFailedRollLeavesTheLogAsItWas) {
  struct Case {
    platform::FileCall call;
    int nth;
    const char* what;
  } cases[] = {
      // During the append: the log's "at" open is the first open, its write
      // the first write. The roll's opens are the log ("rt") and the new file.
      {platform::FileCall::kOpen, 2, "reopening the log"},
      {platform::FileCall::kOpen, 3, "creating the new file"},
      {platform::FileCall::kWrite, 2, "writing the new file"},
      {platform::FileCall::kSync, 1, "forcing it to the disk"},
      {platform::FileCall::kSetMode, 1, "setting its mode"},
      {platform::FileCall::kRename, 1, "renaming it over the log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string logPath = dir.file("test.err");
    RollingLogFile file(logPath.c_str(), "at", '\n', kHeader, 1000, 30);
    for (int i = 1; i <= 9; ++i) ASSERT_EQ(file.appendRecord(record(i, 99).c_str()), 100);
    const std::string before = readFile(logPath) + record(10, 100) + "\n";

    platform::clearFileFaults();
    platform::failFileCall(c.call, c.nth, platform::FileFault::kDiskFull);
    EXPECT_EQ(file.appendRecord(record(10, 100).c_str()), 101);
    EXPECT_GE(platform::fileCallCount(c.call), c.nth);
    platform::clearFileFaults();

    EXPECT_EQ(readFile(logPath), before);
    EXPECT_EQ(testsupport::entryCount(dir.path()), 1);

    // The next append rolls.
    EXPECT_EQ(file.appendRecord("retry"), 6);
    EXPECT_LT(file.size(), 1000);
    EXPECT_EQ(readFile(logPath).rfind("retry\n"), readFile(logPath).size() - 6);
  }
}

TEST_F(RollingLogFileTest, DiskFullDuringTheRollLosesNothing) {
  RollingLogFile file(path().c_str(), "at", '\n', kHeader, 1000, 30);
  fillTo949(&file);
  const std::string before = readFile(path()) + record(10, 100) + "\n";
  // Room for the appended record and a part of the new file.
  platform::setDiskSpace(101 + 200);
  EXPECT_EQ(file.appendRecord(record(10, 100).c_str()), 101);
  platform::clearFileFaults();
  EXPECT_EQ(readFile(path()), before);
  EXPECT_EQ(testsupport::entryCount(dir_.path()), 1);
}

TEST_F(RollingLogFileTest, SetPathNeedsAnExistingDirectory) {
  RollingLogFile file(path().c_str(), "at", '\n', kHeader, 1000, 30);
  EXPECT_EQ(file.setPath(dir_.file("missing/x.err").c_str()), 35);
  EXPECT_EQ(file.currentPath(), path());
  EXPECT_EQ(file.setPath(dir_.file("other.err").c_str()), 0);
  EXPECT_EQ(file.currentPath(), dir_.file("other.err"));
}

}  // namespace
}  // namespace traxcomm
