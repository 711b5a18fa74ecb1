/*
 * Checks a file of records that each end in a chosen character, and the small string class beside
 * it. Appending writes straight to the file, while reading works on a cache that loadRecords must
 * fill first and dropRecords empties. Results are numeric codes, so the tests check the code
 * together with the buffer or the file.
 */
#include "log/record_file.h"

#include <gtest/gtest.h>

#include <string>

#include "log/text_string.h"
#include "support/temp_dir.h"

namespace traxcomm {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

TEST(TextStringTest, KeepsTextAndLength) {
  TextString some("abc");
  EXPECT_STREQ(some.text(), "abc");
  EXPECT_EQ(some.length(), 3);
  TextString empty("");
  // A null pointer is kept as empty text, so text() can be used without a check.
  TextString none(nullptr);
  EXPECT_STREQ(empty.text(), "");
  EXPECT_STREQ(none.text(), "");
  EXPECT_EQ(none.length(), 0);
}

class RecordFileTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("records.log"); }
  TempDir dir_;
  char out_[RecordFile::kReadBufferSize] = {};
};

TEST_F(RecordFileTest, AppendWritesTextAndTerminator) {
  RecordFile file(path().c_str(), "at", ';');
  EXPECT_EQ(file.terminator(), ';');
  // Success returns the characters written, terminator included: 3 + 1.
  EXPECT_EQ(file.appendRecord("one"), 4);
  EXPECT_EQ(file.appendRecord(""), 1);
  // This 4 is the code for null text, not a length; the file content below shows that nothing was
  // written.
  EXPECT_EQ(file.appendRecord(nullptr), 4);
  EXPECT_EQ(readFile(path()), "one;;");
}

TEST_F(RecordFileTest, AppendToAnUnopenablePathIs7) {
  RecordFile file(dir_.path().c_str(), "at", '\n');  // a directory
  EXPECT_EQ(file.appendRecord("x"), 7);
  // The lock was released: another thread can use the object.
  EXPECT_EQ(file.appendRecord("x"), 7);
}

TEST_F(RecordFileTest, ReadRecordsWithoutACache) {
  RecordFile file(path().c_str(), "at", '\n');
  // 60 means there are no records to read, whether nothing was loaded or the file is empty. The
  // buffer then holds "0".
  EXPECT_EQ(file.readRecords(0, out_), 60);
  EXPECT_STREQ(out_, "0");

  // A file that is loaded but empty (loading creates it).
  EXPECT_EQ(file.loadRecords(), 0);
  EXPECT_TRUE(testsupport::fileExists(path()));
  EXPECT_EQ(file.readRecords(0, out_), 60);
  EXPECT_STREQ(out_, "0");
}

TEST_F(RecordFileTest, ReadsFiveRecordsAtATime) {
  std::string content;
  for (int i = 0; i < 7; ++i) content += "r" + std::to_string(i) + "\n";
  writeFile(path(), content + "partial");
  RecordFile file(path().c_str(), "at", '\n');
  ASSERT_EQ(file.loadRecords(), 0);

  // 1 says that more records follow: five of the seven were given. From record 2 the five reach
  // the end exactly (2 + 5 = 7), which gives 0.
  EXPECT_EQ(file.readRecords(0, out_), 1);
  EXPECT_STREQ(out_, "r0\nr1\nr2\nr3\nr4\n");
  EXPECT_EQ(file.readRecords(2, out_), 0);
  EXPECT_STREQ(out_, "r2\nr3\nr4\nr5\nr6\n");
  EXPECT_EQ(file.readRecords(5, out_), 0);
  EXPECT_STREQ(out_, "r5\nr6\n");
  // The characters after the last terminator are no record.
  EXPECT_EQ(file.readRecords(7, out_), 61);
  EXPECT_STREQ(out_, "0");
  // A start equal to the count gives 61; one beyond it, or a negative one, gives 69.
  EXPECT_EQ(file.readRecords(8, out_), 69);
  EXPECT_STREQ(out_, "0");
  EXPECT_EQ(file.readRecords(-1, out_), 69);

  // Appends reach the cache; dropRecords forgets it.
  EXPECT_GT(file.appendRecord("r7"), 0);
  EXPECT_EQ(file.readRecords(7, out_), 0);
  EXPECT_STREQ(out_, "r7\n");
  file.dropRecords();
  EXPECT_EQ(file.readRecords(0, out_), 60);
}

TEST_F(RecordFileTest, LongRecordsAreCutButStayApart) {
  std::string longRecord(300, 'a');
  writeFile(path(), longRecord + "\nshort\n");
  RecordFile file(path().c_str(), "at", '\n');
  ASSERT_EQ(file.loadRecords(), 0);
  EXPECT_EQ(file.readRecords(0, out_), 0);
  // The cut keeps 123 characters and still adds the terminator, so the next record starts on its
  // own line.
  EXPECT_EQ(std::string(out_), std::string(123, 'a') + "\nshort\n");
}

}  // namespace
}  // namespace traxcomm
