/*
 * Checks the error log against real files in a temporary directory. A line goes from logError,
 * through the object table, to the ErrorLog registered there, and from that to the ErrorLogFile,
 * which holds the path, size limit and roll percentage. The tests log lines or change settings by
 * numeric code, then read the file back and compare it line by line, accepting any digits in the
 * time stamp. Most hand the log a file with explicit limits; the last ones let it find its
 * settings through a configuration manager, or do without one.
 */
#include "log/error_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config_manager.h"
#include "core/object_table.h"
#include "platform/system_text.h"
#include "support/temp_dir.h"

namespace traxcomm {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

constexpr char kHeader[] = "Date     Time     Error\n=======================\n";

// A final newline gives no extra empty line: "a\n" is one line, "a\n\n" is two. The line counts in
// the tests rest on this.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// True when `line` is a time stamp ("%m/%d/%y %H:%M:%S"), a blank and
// some text, which goes to `message`.
bool splitEntry(const std::string& line, std::string* message) {
  // 18 characters, 'd' standing for a digit and the rest for themselves. The 18 used elsewhere in
  // these tests is this length.
  const std::string shape = "dd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    // Checks the shape only: 99/99/99 would pass as a date.
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  *message = line.substr(shape.size());
  return true;
}

bool isEntry(const std::string& line, const std::string& message) {
  std::string text;
  return splitEntry(line, &text) && text == message;
}

// "thread <t> line <i>" with t and i in range.
bool isThreadLine(const std::string& line) {
  std::string text;
  int t = -1;
  int i = -1;
  char rest = 0;
  // The %c must find nothing, so a count of 2 means no text follows the second number. Rebuilding
  // the text then rejects what sscanf tolerates, such as extra blanks or "07" for 7.
  return splitEntry(line, &text) &&
         std::sscanf(text.c_str(), "thread %d line %d%c", &t, &i, &rest) == 2 && t >= 0 && t < 8 &&
         i >= 0 && text == "thread " + std::to_string(t) + " line " + std::to_string(i);
}

// Every test gets its own directory, and no log exists until make() is called. A log held in a
// test's body is destroyed before dir_, so the directory outlives it.
class ErrorLogTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("voltward.err"); }
  // The defaults match those ErrorLogFile picks for itself; tests that need rolling pass a small
  // maxSize.
  std::unique_ptr<ErrorLog> make(int maxSize = 50000, int rollPercent = 30) {
    return std::make_unique<ErrorLog>(
        nullptr, std::make_unique<ErrorLogFile>(path().c_str(), maxSize, rollPercent));
  }

  TempDir dir_;
};

TEST_F(ErrorLogTest, EntersTheObjectTableWhileAlive) {
  EXPECT_EQ(objectAt(kErrorLogIndex), nullptr);
  // Without a log in the table the call still returns 0 and the text is lost. The count of four
  // lines below proves it: two of header, one empty, one entry.
  EXPECT_EQ(logError("nobody listens", "test", 1, 0), 0);
  {
    // The inner scope ends the log's life, so that its leaving the table can be seen.
    auto errorLog = make();
    EXPECT_EQ(objectAt(kErrorLogIndex), errorLog.get());
    EXPECT_EQ(logError("through the table", "test", 2, 0), 0);
  }
  EXPECT_EQ(objectAt(kErrorLogIndex), nullptr);
  std::vector<std::string> lines = linesOf(readFile(path()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(isEntry(lines[3], "through the table")) << lines[3];
}

TEST_F(ErrorLogTest, FirstLineFollowsTheHeaderAndAnEmptyLine) {
  auto errorLog = make();
  EXPECT_EQ(errorLog->log("Unable to open connection with server", "nmp", 350, 0), 0);
  EXPECT_EQ(errorLog->log("second", "nmp", 351, 7), 0);  // flags other than 1 add nothing
  const std::string content = readFile(path());
  // One character more than the header is compared, to take in the newline that makes the empty
  // line.
  ASSERT_EQ(content.compare(0, std::strlen(kHeader) + 1, std::string(kHeader) + "\n"), 0);
  std::vector<std::string> lines = linesOf(content);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Date     Time     Error");
  EXPECT_EQ(lines[1], "=======================");
  EXPECT_EQ(lines[2], "");
  EXPECT_TRUE(isEntry(lines[3], "Unable to open connection with server")) << lines[3];
  EXPECT_TRUE(isEntry(lines[4], "second")) << lines[4];
}

TEST_F(ErrorLogTest, FlagOneAddsTheSystemTextOfTheFailure) {
  auto errorLog = make();
  // Fails on purpose to set errno. Nothing between here and the log call may change errno, as the
  // log takes its system text from it.
  std::FILE* missing = std::fopen(dir_.file("no/such/file").c_str(), "r");
  ASSERT_EQ(missing, nullptr);
  const int failure = errno;
  char text[256];
  platform::systemErrorText(failure, text, sizeof text);
  ASSERT_GT(std::strlen(text), 0u);

  EXPECT_EQ(errorLog->log("Cannot read", "test", 3, 1), 0);
  EXPECT_EQ(errno, failure);  // the caller's errno survives the log
  std::vector<std::string> lines = linesOf(readFile(path()));
  ASSERT_EQ(lines.size(), 4u);
  // Past the 18 characters of the stamp come the message, one blank and the system text.
  EXPECT_EQ(lines[3].substr(18), std::string("Cannot read ") + text);
}

TEST_F(ErrorLogTest, LinesAreWholeAndBounded) {
  auto errorLog = make();
  // The newline and the carriage return each become a blank, so text from a caller cannot start a
  // line that looks like an entry of its own. The last blank of the expected text is the '\r'.
  errorLog->log("one\nforged 01/01/99 00:00:00 entry\r", "test", 4, 0);
  errorLog->log(std::string(2000, 'm').c_str(), "test", 5, 0);
  errorLog->log(nullptr, "test", 6, 0);
  std::vector<std::string> lines = linesOf(readFile(path()));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(isEntry(lines[3], "one forged 01/01/99 00:00:00 entry ")) << lines[3];
  // The limit counts the stamp but not the newline, which leaves kMaxLogLineLength - 18 characters
  // for the message.
  EXPECT_EQ(lines[4].size(), kMaxLogLineLength);
  EXPECT_TRUE(isEntry(lines[4], std::string(kMaxLogLineLength - 18, 'm')));
  EXPECT_TRUE(isEntry(lines[5], "")) << lines[5];
}

TEST_F(ErrorLogTest, AnUnopenableLogWritesNothing) {
  auto errorLog = make();
  // Set accepts the directory as a path; the failure comes only when a line is to be written, and
  // log still returns 0.
  ASSERT_EQ(errorLog->Set(kErrorLogPathCode, dir_.path().c_str()), 1);  // a directory
  EXPECT_EQ(errorLog->log("lost", "test", 7, 0), 0);
  // Zero entries also shows that the line did not go to the earlier path instead.
  EXPECT_EQ(testsupport::entryCount(dir_.path()), 0);
}

TEST_F(ErrorLogTest, MaxSizeRoundTrip) {
  auto errorLog = make();
  char out[kErrorLogPathSize];
  EXPECT_EQ(errorLog->Get(kErrorLogMaxSizeCode, out), 1);
  EXPECT_STREQ(out, "50000");
  EXPECT_EQ(errorLog->Set(kErrorLogMaxSizeCode, "123456"), 1);
  EXPECT_EQ(errorLog->Get(kErrorLogMaxSizeCode, out), 1);
  EXPECT_STREQ(out, "123456");
  // Text that is no size leaves the size alone.
  for (const char* bad : {"", "12abc", "-5", "99999999999"}) {
    // Digits must make up the whole text, and the last value is too big for a 32-bit int. 150
    // means a bad value, while a null one gives 4.
    EXPECT_EQ(errorLog->Set(kErrorLogMaxSizeCode, bad), 150) << bad;
  }
  EXPECT_EQ(errorLog->Set(kErrorLogMaxSizeCode, nullptr), 4);
  EXPECT_EQ(errorLog->Get(kErrorLogMaxSizeCode, out), 1);
  EXPECT_STREQ(out, "123456");
  EXPECT_EQ(errorLog->file()->maxSize(), 123456);
}

TEST_F(ErrorLogTest, PathSetting) {
  auto errorLog = make();
  char out[kErrorLogPathSize];
  EXPECT_EQ(errorLog->Get(kErrorLogPathCode, out), 1);
  EXPECT_EQ(std::string(out), path());
  // 35 reports that the directory of the new path does not exist; the old path stays in force.
  EXPECT_EQ(errorLog->Set(kErrorLogPathCode, dir_.file("missing/dir/x.err").c_str()), 35);
  EXPECT_EQ(errorLog->Get(kErrorLogPathCode, out), 1);
  EXPECT_EQ(std::string(out), path());

  const std::string other = dir_.file("other.err");
  EXPECT_EQ(errorLog->Set(kErrorLogPathCode, other.c_str()), 1);
  EXPECT_EQ(errorLog->Get(kErrorLogPathCode, out), 1);
  EXPECT_EQ(std::string(out), other);
  errorLog->log("moved", "test", 8, 0);
  EXPECT_TRUE(testsupport::fileExists(other));
  // Neither making the log nor setting its path creates a file. The first line logged does, and
  // here that came after the move.
  EXPECT_FALSE(testsupport::fileExists(path()));
}

TEST_F(ErrorLogTest, OtherCodesAreNotTheLogs) {
  auto errorLog = make();
  char out[kErrorLogPathSize] = "untouched";
  // 0 says the code is not one of the log's, 1 that it was handled. The buffer must stay as it was
  // for a foreign code.
  EXPECT_EQ(errorLog->Set(7037, "server"), 0);
  EXPECT_EQ(errorLog->Get(2316, out), 0);
  EXPECT_EQ(errorLog->Get(7037, out), 0);
  EXPECT_STREQ(out, "untouched");
  EXPECT_EQ(errorLog->Get(kErrorLogPathCode, nullptr), 4);
}

TEST_F(ErrorLogTest, TruncateEmptiesAndTheHeaderComesBack) {
  auto errorLog = make();
  errorLog->log("before", "test", 9, 0);
  // Truncating takes no value, so null is fine here, unlike for the maximum size.
  EXPECT_EQ(errorLog->Set(kErrorLogTruncateCode, nullptr), 1);
  EXPECT_EQ(readFile(path()), "");
  errorLog->log("after", "test", 10, 0);
  std::vector<std::string> lines = linesOf(readFile(path()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Date     Time     Error");
  EXPECT_TRUE(isEntry(lines[3], "after"));
}

TEST_F(ErrorLogTest, ConcurrentLinesNeverMix) {
  constexpr int kThreads = 8;
  constexpr int kLines = 150;
  struct Case {
    int maxSize;
    // The longest line takes 36 bytes (18 of stamp, 17 of message, the newline), so 1,200 lines
    // stay below 43,300 bytes with the header. The first case therefore never rolls, while 3,000
    // bytes force many rolls.
    bool rolls;
  } cases[] = {{1000000, false}, {3000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxSize);
    // Clears what the case before left, or its lines would be counted again.
    writeFile(path(), "");
    auto errorLog = make(c.maxSize, 30);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&errorLog, t] {
        for (int i = 0; i < kLines; ++i) {
          std::string message = "thread " + std::to_string(t) + " line " + std::to_string(i);
          logError(message.c_str(), "test", 11, 0);
        }
      });
    }
    // All threads must end before the file is read and before errorLog, which they reach through
    // the table, is destroyed.
    for (std::thread& thread : threads) thread.join();

    std::vector<std::string> lines = linesOf(readFile(path()));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Date     Time     Error");
    EXPECT_EQ(lines[1], "=======================");
    std::size_t entries = 0;
    for (std::size_t i = 2; i < lines.size(); ++i) {
      // The empty line after the header is there until the first roll; a rolled file goes straight
      // from header to entries. An empty line further down is an error.
      if (lines[i].empty() && i == 2) continue;
      EXPECT_TRUE(isThreadLine(lines[i])) << lines[i];
      ++entries;
    }
    if (c.rolls) {
      EXPECT_LE(readFile(path()).size(), static_cast<std::size_t>(c.maxSize + 100));
      // Only the log itself may remain, with no file left over from a roll.
      EXPECT_EQ(testsupport::entryCount(dir_.path()), 1);
    } else {
      // Without rolling no line may be lost: 8 * 150 = 1,200.
      EXPECT_EQ(entries, static_cast<std::size_t>(kThreads * kLines));
    }
  }
}

class ErrorLogFileConfigTest : public ::testing::Test {
 protected:
  // Points the installation directory at the temporary one, so the default path falls inside it.
  void SetUp() override { setenv("VOLTWARD", dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv("VOLTWARD"); }
  TempDir dir_;
};

TEST_F(ErrorLogFileConfigTest, DefaultsPutTheLogInTheInstallationDirectory) {
  // Must be alive before the ErrorLogFile is built, whose constructor is given no settings.
  ConfigManager config(dir_.file("VOLTWARD.INI").c_str());  // no file
  ErrorLogFile file;
  EXPECT_EQ(file.path(), dir_.file("voltward.err"));
  EXPECT_EQ(file.maxSize(), 50000);
  EXPECT_EQ(file.file()->rollPercent(), 30);
  EXPECT_STREQ(file.file()->header(), kHeader);
}

TEST_F(ErrorLogFileConfigTest, ConfiguredNameIsUsedAsWritten) {
  const std::string logPath = dir_.file("logs.err");
  // The name is a full path and must not be put behind the installation directory. The roll
  // percentage is no number, on purpose.
  writeFile(dir_.file("VOLTWARD.INI"), "[ErrorLogging]\nErrorLogName = " + logPath +
                                           "\nErrorLogMaxSize = 2000\n"
                                           "ErrorLogRollPercentage = lots\n");
  ConfigManager config(dir_.file("VOLTWARD.INI").c_str());
  ErrorLog errorLog(nullptr);
  EXPECT_EQ(errorLog.file()->path(), logPath);
  EXPECT_EQ(errorLog.file()->maxSize(), 2000);
  EXPECT_EQ(errorLog.file()->file()->rollPercent(), 30);  // not a number: the default
  errorLog.log("configured", "test", 12, 0);
  EXPECT_TRUE(testsupport::fileExists(logPath));
}

TEST(ErrorLogFileNoConfigTest, WorksWithoutAConfigurationManager) {
  // The test means something only if no manager of an earlier test is still registered.
  ASSERT_EQ(configManager(), nullptr);
  ErrorLogFile file;
  EXPECT_EQ(file.maxSize(), 50000);
  const std::string path = file.path();
  // Only the end is compared, since the directory depends on the environment.
  EXPECT_EQ(path.substr(path.size() - std::strlen("/voltward.err")), "/voltward.err");
}

}  // namespace
}  // namespace traxcomm
