// The contract of platform/file_system.h and of the file seams of
// platform/testing.h, for every backend: only their interfaces are used.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/file_system.h"
#include "platform/testing.h"
#include "support/temp_dir.h"

namespace traxcomm {
namespace platform {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

class FileSystemTest : public ::testing::Test {
 protected:
  // Armed faults and the disk space limit live outside the fixture object, so without this a fault
  // left over from one test would strike the file calls of the next.
  void TearDown() override { clearFileFaults(); }

  // Collects the stream one character at a time through getChar, so the translation is tested
  // where it happens. The character stays in an int until it has been compared with kEnd and is
  // narrowed to char afterwards.
  std::string readAll(const std::string& path, Translation translation) {
    FileStreamPtr in = openStream(path.c_str(), "r", translation);
    EXPECT_NE(in, nullptr);
    // The function returns a value, so ASSERT_NE cannot be used here. The expectation records the
    // failure and this line keeps the null stream from being used.
    if (in == nullptr) return "";
    std::string text;
    int c;
    while ((c = in->getChar()) != FileStream::kEnd) text.push_back(static_cast<char>(c));
    EXPECT_TRUE(in->close());
    return text;
  }

  TempDir dir_;
};

TEST_F(FileSystemTest, TextModeReadsCrLfAsLf) {
  struct Case {
    std::string raw;
    std::string text;
  };
  // The x's fill offsets 0 to 4094, the CR lands on 4095 and its LF on 4096. The reader must
  // therefore hold the CR back until it has seen the first byte of the next block.
  std::string big(4095, 'x');  // puts a CR as the last byte of a 4096-byte read
  // In "\r\r\n" the second CR is dropped with its LF and the first one stays. The last row passes
  // explicit lengths, 10 raw and 9 translated, because a std::string built from the bare literal
  // would end at the embedded NUL.
  const Case cases[] = {
      {"a\r\nb\r\n\r\nc", "a\nb\n\nc"},
      {"lone\rcr\r", "lone\rcr\r"},  // a CR not followed by LF stays
      {"\r\r\n", "\r\n"},
      {big + "\r\nend\r\n", big + "\nend\n"},
      {std::string("nul\0byte\r\n", 10), std::string("nul\0byte\n", 9)},
  };
  for (const Case& c : cases) {
    std::string path = dir_.file("crlf");
    writeFile(path, c.raw);
    EXPECT_EQ(readAll(path, Translation::kText), c.text);
    // The binary pass over the same file shows that the CRs are dropped while reading and that the
    // file itself keeps them.
    EXPECT_EQ(readAll(path, Translation::kBinary), c.raw);
  }
}

TEST_F(FileSystemTest, TextModePositionsAreFileOffsets) {
  std::string path = dir_.file("lines");
  writeFile(path, "ab\r\ncd\r\nef\n");
  FileStreamPtr in = openStream(path.c_str(), "r", Translation::kText);
  ASSERT_NE(in, nullptr);
  char line[16];
  ASSERT_TRUE(in->readLine(line, sizeof line));
  EXPECT_STREQ(line, "ab\n");
  // Three characters were delivered but four bytes consumed: "ab", CR and LF take offsets 0 to 3,
  // so the next line starts at 4. A count of delivered characters would give 3 and a later seek
  // would land on the LF.
  EXPECT_EQ(in->tell(), 4);
  // Offset 8 is the start of "ef", after two lines of four raw bytes each. Going forward and then
  // back to 4 shows that a seek discards whatever was read ahead.
  ASSERT_TRUE(in->seek(8, SeekFrom::kStart));
  ASSERT_TRUE(in->readLine(line, sizeof line));
  EXPECT_STREQ(line, "ef\n");
  ASSERT_TRUE(in->seek(4, SeekFrom::kStart));
  ASSERT_TRUE(in->readLine(line, sizeof line));
  EXPECT_STREQ(line, "cd\n");
  EXPECT_EQ(in->tell(), 8);
  EXPECT_TRUE(in->close());
}

TEST_F(FileSystemTest, ReadWriteTextStreamWritesAtTheRightPlace) {
  std::string path = dir_.file("rw");
  writeFile(path, "one\r\ntwo\r\n");
  FileStreamPtr s = openStream(path.c_str(), "r+", Translation::kText);
  ASSERT_NE(s, nullptr);
  char line[16];
  ASSERT_TRUE(s->readLine(line, sizeof line));
  // As with a stdio update stream, a seek has to stand between reading and writing. Moving by zero
  // keeps the logical position, 5 after "one" CR LF, whereas the underlying file may already have
  // been read further ahead. "TWO" then replaces bytes 5 to 7 and leaves the CR LF after them
  // alone.
  ASSERT_TRUE(s->seek(0, SeekFrom::kCurrent));
  EXPECT_TRUE(s->writeText("TWO"));
  EXPECT_TRUE(s->close());
  EXPECT_EQ(readFile(path), "one\r\nTWO\r\n");

  FileStreamPtr a = openStream(path.c_str(), "a+", Translation::kText);
  ASSERT_NE(a, nullptr);
  // Append mode puts the text at the end of the file. The LF is written as it is, without a CR, so
  // translation here works on reading and not on writing; the final comparison shows the mixed
  // line ends.
  EXPECT_TRUE(a->writeText("three\n"));
  // The seek both switches the stream from writing to reading and moves it back to the first line.
  ASSERT_TRUE(a->seek(0, SeekFrom::kStart));
  ASSERT_TRUE(a->readLine(line, sizeof line));
  EXPECT_STREQ(line, "one\n");
  EXPECT_TRUE(a->close());
  EXPECT_EQ(readFile(path), "one\r\nTWO\r\nthree\n");
}

TEST_F(FileSystemTest, OpenRefusesBadModesAndMissingFiles) {
  EXPECT_EQ(openStream(dir_.file("missing").c_str(), "r", Translation::kText), nullptr);
  for (const char* mode : {"", "x", "rq", "z+"}) {
    EXPECT_EQ(openStream(dir_.file("m").c_str(), mode, Translation::kText), nullptr) << mode;
  }
  EXPECT_EQ(openStream(nullptr, "r", Translation::kText), nullptr);
}

TEST_F(FileSystemTest, ProtectionsCarryOverButNeverLetEveryoneWrite) {
  std::string created = dir_.file("new");
  FileStreamPtr out = openStream(created.c_str(), "w", Translation::kText);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(out->close());
  EXPECT_FALSE(everyoneMayChange(created.c_str()));

  // A replacement takes over the protection of the file it replaces.
  std::string original = dir_.file("original");
  std::string replacement = dir_.file("replacement");
  writeFile(original, "");
  writeFile(replacement, "");
  // The protection is set explicitly so that the comparison does not depend on what writeFile
  // happened to leave on the two files.
  ASSERT_TRUE(setFileProtection(original.c_str(), FileProtection::ownerOnly()));
  FileStatus before;
  ASSERT_TRUE(queryFile(original.c_str(), &before));
  ASSERT_TRUE(setFileProtection(replacement.c_str(), before.protection));
  FileStatus after;
  ASSERT_TRUE(queryFile(replacement.c_str(), &after));
  EXPECT_EQ(after.protection, before.protection);

  // ... except that everyone may never change it.
  ASSERT_TRUE(letEveryoneChange(original.c_str()));
  // This is asserted before the copy. Otherwise the refusal below could pass simply because the
  // original had never been open to everyone.
  ASSERT_TRUE(everyoneMayChange(original.c_str()));
  ASSERT_TRUE(queryFile(original.c_str(), &before));
  // The call succeeds even though it does not apply everything it was given: the right of everyone
  // to write is dropped silently. A caller cannot tell from the result that the two protections
  // now differ.
  ASSERT_TRUE(setFileProtection(replacement.c_str(), before.protection));
  EXPECT_FALSE(everyoneMayChange(replacement.c_str()));

  for (FileProtection kind :
       {FileProtection::ownerOnly(), FileProtection::ownerWritesEveryoneReads()}) {
    ASSERT_TRUE(setFileProtection(replacement.c_str(), kind));
    ASSERT_TRUE(queryFile(replacement.c_str(), &after));
    EXPECT_EQ(after.protection, kind);
  }
  // The loop above would prove little if the two kinds compared equal, since a setter that ignored
  // its argument could then pass.
  EXPECT_NE(FileProtection::ownerOnly(), FileProtection::ownerWritesEveryoneReads());
  EXPECT_FALSE(setFileProtection(dir_.file("missing").c_str(), FileProtection::ownerOnly()));
}

TEST_F(FileSystemTest, TempFilesAreUniquePrivateAndInTheDirectory) {
  std::set<std::string> names;
  for (int i = 0; i < 5; ++i) {
    std::string path;
    FileStreamPtr f = createTempFile(dir_.path().c_str(), ".INI.", &path);
    ASSERT_NE(f, nullptr);
    // Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
    // test. It shows that the name begins with the given stem and lies directly in the directory.
    EXPECT_EQ(path.rfind(dir_.path() + "/.INI.", 0), 0u) << path;
    FileStatus status;
    ASSERT_TRUE(queryFile(path.c_str(), &status));
    // The protection is checked while the file is still empty, so the file is private from the
    // moment it is handed out, before data goes into it.
    EXPECT_EQ(status.protection, FileProtection::ownerOnly());
    EXPECT_TRUE(f->writeText("data"));
    EXPECT_TRUE(f->sync());
    EXPECT_TRUE(f->close());
    EXPECT_EQ(readFile(path), "data");
    names.insert(path);
  }
  // A set drops duplicates, so five entries mean five different names.
  EXPECT_EQ(names.size(), 5u);
  std::string path = "unchanged";
  EXPECT_EQ(createTempFile(dir_.file("no-such-dir").c_str(), "t", &path), nullptr);
  // A failed creation clears the name as well, so the caller holds no path to a file that was not
  // made.
  EXPECT_TRUE(path.empty());
}

TEST_F(FileSystemTest, RenameReplacesRemoveDeletes) {
  writeFile(dir_.file("a"), "new");
  writeFile(dir_.file("b"), "old");
  EXPECT_TRUE(renameFile(dir_.file("a").c_str(), dir_.file("b").c_str()));
  EXPECT_EQ(readFile(dir_.file("b")), "new");
  EXPECT_FALSE(testsupport::fileExists(dir_.file("a")));
  // "a" has just been moved away, so this rename has no source and must report that rather than
  // succeed quietly.
  EXPECT_FALSE(renameFile(dir_.file("a").c_str(), dir_.file("c").c_str()));
  EXPECT_TRUE(removeFile(dir_.file("b").c_str()));
  EXPECT_FALSE(removeFile(dir_.file("b").c_str()));
  EXPECT_TRUE(syncDirectory(dir_.path().c_str()));
}

TEST_F(FileSystemTest, StatusQueries) {
  writeFile(dir_.file("five"), "12345");
  writeFile(dir_.file("empty"), "");
  EXPECT_EQ(fileSize(dir_.file("five").c_str()), 5);
  EXPECT_EQ(fileSize(dir_.file("empty").c_str()), 0);
  // A missing file gives -1 and an empty one 0, so callers have to test for a negative size before
  // treating zero as "nothing in it".
  EXPECT_EQ(fileSize(dir_.file("missing").c_str()), -1);
  EXPECT_EQ(fileSize(nullptr), -1);
  EXPECT_TRUE(directoryExists(dir_.path().c_str()));
  EXPECT_FALSE(directoryExists(dir_.file("five").c_str()));
  EXPECT_FALSE(directoryExists(dir_.file("missing").c_str()));
}

TEST_F(FileSystemTest, PathsSplitAtEitherSeparator) {
  struct Case {
    const char* path;
    std::string::size_type last;
    const char* directory;
  };
  // The later separator counts, whichever kind it is: in "a/b\c" the slash is at 1 and the
  // backslash at 3, so the answer is 3. For "/c.ini" the cut at 0 would leave nothing, so the
  // directory is "/" instead, and a name without a separator belongs to ".".
  const Case cases[] = {
      {"/a/b/c.ini", 4, "/a/b"},    {"a\\b\\c.ini", 3, "a\\b"}, {"a/b\\c", 3, "a/b"},
      {"a\\b/c", 3, "a\\b"},        {"/c.ini", 0, "/"},         {"c.ini", std::string::npos, "."},
      {"", std::string::npos, "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lastSeparator(c.path), c.last) << c.path;
    EXPECT_EQ(directoryOf(c.path), c.directory) << c.path;
  }
  EXPECT_EQ(lastSeparator(nullptr), std::string::npos);
  EXPECT_EQ(std::string(kPathSeparatorText), "/");
}

// The seam makes exactly the chosen call fail, as the system would.
TEST_F(FileSystemTest, InjectedFaultsHitTheChosenCall) {
  std::string path = dir_.file("f");
  // The number counts calls of that kind from the moment of arming, so this lets the first write
  // through and fails the second.
  failFileCall(FileCall::kWrite, 2, FileFault::kDiskFull);
  FileStreamPtr out = openStream(path.c_str(), "w", Translation::kBinary);
  ASSERT_NE(out, nullptr);
  out->writeText("first");
  // Text is buffered, so each piece is flushed by itself to make it one write call. Without the
  // flushes the three pieces could go out together and the second write would never come.
  EXPECT_TRUE(out->flush());
  out->writeText("second");
  EXPECT_FALSE(out->flush());
  EXPECT_TRUE(out->failed());
  // Clearing the error lets the stream be used again but does not retry the lost text: "second" is
  // missing from the final content, "firstthird".
  out->clearError();
  out->writeText("third");
  EXPECT_TRUE(out->flush());
  // The failed write is counted along with the two that worked.
  EXPECT_EQ(fileCallCount(FileCall::kWrite), 3);

  failFileCall(FileCall::kSync, 1, FileFault::kIoError);
  EXPECT_FALSE(out->sync());
  // A fault strikes once. The sync directly after the failed one goes through without anything
  // being cleared.
  EXPECT_TRUE(out->sync());
  EXPECT_TRUE(out->close());
  EXPECT_EQ(readFile(path), "firstthird");

  failFileCall(FileCall::kRename, 1, FileFault::kNoAccess);
  EXPECT_FALSE(renameFile(path.c_str(), dir_.file("g").c_str()));
  failFileCall(FileCall::kRemove, 1, FileFault::kNoAccess);
  EXPECT_FALSE(removeFile(path.c_str()));
  failFileCall(FileCall::kSetMode, 1, FileFault::kNoAccess);
  EXPECT_FALSE(setFileProtection(path.c_str(), FileProtection::ownerOnly()));
  failFileCall(FileCall::kOpen, 1, FileFault::kNoAccess);
  EXPECT_EQ(openStream(path.c_str(), "r", Translation::kText), nullptr);
  std::string temp;
  // Creating a temporary file passes through the same kind of open call as openStream, so the same
  // fault reaches it. The earlier open fault was already used up, so it has to be armed again.
  failFileCall(FileCall::kOpen, 1, FileFault::kDiskFull);
  EXPECT_EQ(createTempFile(dir_.path().c_str(), "t", &temp), nullptr);
  // The entry left is "f". The failed rename made no "g", and the failed creation left no
  // temporary file behind.
  EXPECT_EQ(testsupport::entryCount(dir_.path()), 1);
  EXPECT_TRUE(renameFile(path.c_str(), dir_.file("g").c_str()));
}

TEST_F(FileSystemTest, FullDiskKeepsWhatFitsAndFailsTheRest) {
  std::string path = dir_.file("full");
  // The limit is in bytes: of the ten written below, "0123" reaches the file and the rest fails.
  setDiskSpace(4);
  FileStreamPtr out = openStream(path.c_str(), "w", Translation::kText);
  ASSERT_NE(out, nullptr);
  out->writeText("0123456789");
  EXPECT_FALSE(out->flush());
  EXPECT_TRUE(out->failed());
  // The close reports the failure too, even after flush has already done so, which serves a caller
  // that checks nothing but the close.
  EXPECT_FALSE(out->close());
  EXPECT_EQ(readFile(path), "0123");
  clearFileFaults();
  // Opening with "w" empties the file, so the four bytes from the failed attempt do not end up in
  // front of the new text.
  out = openStream(path.c_str(), "w", Translation::kText);
  ASSERT_NE(out, nullptr);
  out->writeText("0123456789");
  EXPECT_TRUE(out->close());
  EXPECT_EQ(readFile(path), "0123456789");
}

}  // namespace
}  // namespace platform
}  // namespace traxcomm
