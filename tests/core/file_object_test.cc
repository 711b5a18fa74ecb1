/*
 * Tests the file object's locking, stream handling and whole-file operations on real files. open()
 * takes the object's lock even when it returns null, so each open in these tests is paired with a
 * close() or closeStream() that gives it back; the lock is re-entrant and counts the opens.
 * truncate, removeFile and moveTo close or replace the stream on the way, and the tests still call
 * close() after them if they had opened the file. Injected faults drive the branches that a
 * healthy disk would not reach.
 */
#include "core/file_object.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>

#include "core/nt_sync.h"
#include "platform/file_system.h"
#include "platform/testing.h"
#include "support/temp_dir.h"

namespace traxcomm {
namespace {

using testsupport::fileExists;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Gives the tests the lock that open() takes.
class ProbedFile final : public FileObject {
 public:
  using FileObject::FileObject;
  // Whether another thread could take the lock right now.
  bool lockFreeElsewhere() {
    // The lock is re-entrant, so trying it on the calling thread would succeed even while held.
    // std::launch::async forces a separate thread, and get() waits for its answer.
    return std::async(std::launch::async,
                      [this] {
                        if (lock()->tryLock() != 0) return false;
                        lock()->unlock();
                        return true;
                      })
        .get();
  }
};

class FileObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Files in dir_ lie outside the installation unless a test says so.
    setenv("VOLTWARD", "/no/such/installation", 1);
  }
  void TearDown() override {
    platform::clearFileFaults();
    unsetenv("VOLTWARD");
  }

  std::string readStream(platform::FileStream* in) {
    std::string text;
    // An int rather than a char, so that the end marker stays distinct from the bytes of the file.
    int c;
    while ((c = in->getChar()) != platform::FileStream::kEnd) text.push_back(static_cast<char>(c));
    return text;
  }

  static platform::FileProtection protectionOf(const std::string& path) {
    platform::FileStatus status;
    EXPECT_TRUE(platform::queryFile(path.c_str(), &status)) << path;
    return status.protection;
  }

  TempDir dir_;
};

TEST_F(FileObjectTest, ClassAndEquality) {
  FileObject a("/x/a.ini");
  FileObject same("/x/a.ini", "rt");
  FileObject other("/x/A.ini");
  BaseObject plain;
  EXPECT_EQ(a.ClassId(), 40);
  // Equality goes by the path alone, letter case included; the mode plays no part.
  EXPECT_EQ(a.IsEqual(&same), 1);
  EXPECT_EQ(a.IsEqual(&other), 0);
  EXPECT_EQ(a.IsEqual(&plain), 0);
  EXPECT_EQ(a.IsEqual(nullptr), 0);
  EXPECT_STREQ(same.mode(), "rt");
  EXPECT_STREQ(a.mode(), "");
  // The stored mode keeps three characters, enough for "a+t"; the fourth is dropped.
  FileObject longMode("/x", "a+tb");
  EXPECT_STREQ(longMode.mode(), "a+t");
}

TEST_F(FileObjectTest, LockIsHeldFromOpenToCloseWhateverOpenReturned) {
  std::string path = dir_.file("f.txt");
  writeFile(path, "x");
  ProbedFile file(path.c_str());
  ASSERT_NE(file.open("r"), nullptr);
  EXPECT_FALSE(file.lockFreeElsewhere());
  EXPECT_EQ(file.close(), 0);
  EXPECT_TRUE(file.lockFreeElsewhere());

  // A known-missing file: open fails at once, the lock is still taken.
  file.status = 45;
  EXPECT_EQ(file.open("r"), nullptr);
  EXPECT_FALSE(file.lockFreeElsewhere());
  EXPECT_EQ(file.close(), 0);
  EXPECT_TRUE(file.lockFreeElsewhere());

  // closeStream(null) with no stream releases like close.
  ProbedFile missing(dir_.file("none").c_str());
  EXPECT_EQ(missing.open("r"), nullptr);
  EXPECT_EQ(missing.closeStream(nullptr), 0);
  EXPECT_TRUE(missing.lockFreeElsewhere());
  // close() without open(): the caller does not hold the lock.
  EXPECT_EQ(missing.close(), 58);
}

TEST_F(FileObjectTest, CloseStreamIgnoresAForeignStreamAndLockIsReentrant) {
  std::string path = dir_.file("f.txt");
  writeFile(path, "x");
  ProbedFile file(path.c_str());
  FileObject other(path.c_str());
  platform::FileStream* foreign = other.open("r");
  ASSERT_NE(foreign, nullptr);
  ASSERT_NE(file.open("r"), nullptr);
  platform::FileStream* inner = file.open("r");  // same thread: re-entrant, one stream
  ASSERT_NE(inner, nullptr);
  // The foreign stream belongs to another object: the call reports success but closes nothing and
  // gives back no lock. That leaves two opens to undo, one by closeStream(inner) and one by
  // close().
  EXPECT_EQ(file.closeStream(foreign), 0);
  EXPECT_EQ(file.stream(), inner);
  EXPECT_EQ(file.closeStream(inner), 0);
  EXPECT_EQ(file.stream(), nullptr);
  EXPECT_FALSE(file.lockFreeElsewhere());  // opened twice, closed once
  EXPECT_EQ(file.close(), 0);
  EXPECT_TRUE(file.lockFreeElsewhere());
  other.close();
}

TEST_F(FileObjectTest, TextModeReadsWindowsLineEnds) {
  std::string path = dir_.file("win.ini");
  writeFile(path, "[Ups]\r\nPortName=COM2\r\n");
  for (const char* mode : {"rt", "r", "a+t", "r+"}) {
    FileObject file(path.c_str());
    platform::FileStream* in = file.open(mode);
    ASSERT_NE(in, nullptr) << mode;
    // An append stream need not start reading at the beginning, so the position is set explicitly.
    ASSERT_TRUE(in->seek(0, platform::SeekFrom::kStart));
    EXPECT_EQ(readStream(in), "[Ups]\nPortName=COM2\n") << mode;
    file.close();
  }
  FileObject file(path.c_str());
  platform::FileStream* in = file.open("rb");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(readStream(in), "[Ups]\r\nPortName=COM2\r\n");
  file.close();
  EXPECT_EQ(readFile(path), "[Ups]\r\nPortName=COM2\r\n");
}

TEST_F(FileObjectTest, SetPathChecksTheDirectoryPart) {
  std::string sub = dir_.file("sub");
  std::filesystem::create_directory(sub);
  FileObject file("/start/x.ini");
  struct Case {
    std::string path;
    int result;
  };
  const Case cases[] = {
      {"/x.ini", 0},                 // the root keeps its separator
      {sub + "/x.ini", 0},           // two directories, no trailing "/"
      {dir_.path() + "\\x.ini", 0},  // a backslash separates too
      {sub + "/missing/x.ini", 35},  // the directory does not exist
      {"x.ini", 35},                 // no directory part
      {"C:\\no-such-drive-here\\x.ini", 35},
  };
  for (const Case& c : cases) {
    // A copy taken before the call, since a refused path must leave the old one in place.
    std::string before = file.path();
    EXPECT_EQ(file.setPath(c.path.c_str()), c.result) << c.path;
    EXPECT_EQ(file.path(), c.result == 0 ? c.path : before) << c.path;
  }
  EXPECT_EQ(file.setPath(nullptr), 35);
  EXPECT_FALSE(fileExists(sub + "/x.ini"));
}

TEST_F(FileObjectTest, SizeOfMissingEmptyAndWrittenFiles) {
  FileObject missing(dir_.file("none").c_str());
  // -1 tells a missing file apart from an empty one with size 0. Sizes count bytes on disk, so the
  // last file gives 5 although text mode would deliver its CR LF as one character.
  EXPECT_EQ(missing.size(), -1);
  writeFile(dir_.file("empty"), "");
  EXPECT_EQ(FileObject(dir_.file("empty").c_str()).size(), 0);
  writeFile(dir_.file("five"), "a\r\nb\n");
  EXPECT_EQ(FileObject(dir_.file("five").c_str()).size(), 5);
}

TEST_F(FileObjectTest, CopyIntoWritesHeaderAndTheWholeFileOrTheTailAfterALine) {
  std::string path = dir_.file("log.txt");
  writeFile(path, "line one\nline two\nline three\n");
  FileObject file(path.c_str());
  ASSERT_NE(file.open("rt"), nullptr);
  std::string whole = dir_.file("whole");
  EXPECT_EQ(file.copyInto(whole.c_str(), 0, "Header\n====\n"), 0);
  EXPECT_EQ(readFile(whole), "Header\n====\nline one\nline two\nline three\n");

  std::string tail = dir_.file("tail");
  // A nonzero offset skips to the end of the line it falls in. "line one" with its line end takes
  // bytes 0 to 8, so offset 3 starts the copy at byte 9.
  EXPECT_EQ(file.copyInto(tail.c_str(), 3, nullptr), 0);  // inside "line one"
  EXPECT_EQ(readFile(tail), "line two\nline three\n");
  // Offset 9 already is the first byte of a line, yet that line is skipped as well and the copy
  // starts at byte 18.
  EXPECT_EQ(file.copyInto(tail.c_str(), 9, nullptr), 0);  // at the start of "line two"
  EXPECT_EQ(readFile(tail), "line three\n");

  // 7 stands for a target that cannot be written, 11 further down for a source that is not open.
  EXPECT_EQ(file.copyInto(dir_.file("no/such/dir").c_str(), 0, nullptr), 7);
  file.close();
  EXPECT_EQ(file.copyInto(tail.c_str(), 0, nullptr), 11);
}

TEST_F(FileObjectTest, CopyIntoSecuresOnlyFilesUnderTheInstallation) {
  std::string install = dir_.file("Install");
  std::filesystem::create_directory(install);
  // The test is made without regard to letter case.
  setenv("VOLTWARD", dir_.file("INSTALL").c_str(), 1);
  std::string source = dir_.file("source");
  writeFile(source, "content\n");
  FileObject file(source.c_str());
  ASSERT_NE(file.open("r"), nullptr);

  std::string kept = install + "/kept.err";
  std::string open = install + "/open.err";
  std::string outside = dir_.file("outside.err");
  writeFile(kept, "old");
  ASSERT_TRUE(platform::setFileProtection(kept.c_str(), platform::FileProtection::ownerOnly()));
  writeFile(open, "old");
  ASSERT_TRUE(platform::letEveryoneChange(open.c_str()));
  writeFile(outside, "old");
  ASSERT_TRUE(platform::letEveryoneChange(outside.c_str()));

  // A new file gets the standard protection, an existing stricter one is kept, and one that
  // everyone may change is tightened.
  EXPECT_EQ(file.copyInto((install + "/new.err").c_str(), 0, nullptr), 0);
  EXPECT_EQ(protectionOf(install + "/new.err"),
            platform::FileProtection::ownerWritesEveryoneReads());
  EXPECT_EQ(file.copyInto(kept.c_str(), 0, nullptr), 0);
  EXPECT_EQ(protectionOf(kept), platform::FileProtection::ownerOnly());
  EXPECT_EQ(file.copyInto(open.c_str(), 0, nullptr), 0);
  EXPECT_FALSE(platform::everyoneMayChange(open.c_str()));
  EXPECT_EQ(file.copyInto(outside.c_str(), 0, nullptr), 0);
  EXPECT_TRUE(platform::everyoneMayChange(outside.c_str()));  // no protection applied outside
  EXPECT_EQ(readFile(outside), "content\n");

  platform::failFileCall(platform::FileCall::kSetMode, 1, platform::FileFault::kNoAccess);
  // 116 is kept apart from 7, which means that the copy itself failed.
  EXPECT_EQ(file.copyInto(kept.c_str(), 0, nullptr), 116);
  EXPECT_EQ(readFile(kept), "content\n");  // the copy itself is complete
  file.close();
}

TEST_F(FileObjectTest, CopyIntoReportsACopyCutShortByAFullDisk) {
  std::string source = dir_.file("source");
  writeFile(source, std::string(2000, 'x') + "\n");
  FileObject file(source.c_str());
  ASSERT_NE(file.open("r"), nullptr);
  // Set after the source is written, so that the limit hits only the copy: 2001 bytes do not fit
  // into 100.
  platform::setDiskSpace(100);
  EXPECT_EQ(file.copyInto(dir_.file("copy").c_str(), 0, nullptr), 7);
  file.close();
}

TEST_F(FileObjectTest, TruncateEmptiesAndReopensInTheStoredMode) {
  std::string path = dir_.file("t.log");
  writeFile(path, "old content\n");
  FileObject file(path.c_str());
  platform::FileStream* s = file.open("a+t");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(file.truncate(), 0);
  EXPECT_EQ(readFile(path), "");
  // truncate opens a new stream in the mode given to open(), so the test fetches it again instead
  // of using s. The write works only because that mode, "a+t", allows it.
  ASSERT_NE(file.stream(), nullptr);
  EXPECT_TRUE(file.stream()->writeText("new\n"));
  file.close();
  EXPECT_EQ(readFile(path), "new\n");

  FileObject closed(path.c_str());
  // Without an open stream the file is emptied all the same, and the object stays closed.
  EXPECT_EQ(closed.truncate(), 0);
  EXPECT_EQ(closed.stream(), nullptr);
  EXPECT_EQ(readFile(path), "");
}

TEST_F(FileObjectTest, RemoveFile) {
  std::string path = dir_.file("r.txt");
  writeFile(path, "x");
  FileObject file(path.c_str());
  ASSERT_NE(file.open("r"), nullptr);
  EXPECT_EQ(file.removeFile(), 0);
  // The stream is closed along with the removal, but the lock from open() is still given back by
  // close() at the end.
  EXPECT_EQ(file.stream(), nullptr);
  EXPECT_FALSE(fileExists(path));
  EXPECT_EQ(file.removeFile(), 37);
  file.close();
}

TEST_F(FileObjectTest, MoveToRenamesOrCopiesWhenRenamingFails) {
  std::string path = dir_.file("a.txt");
  writeFile(path, "one\ntwo\n");
  FileObject file(path.c_str());
  ASSERT_NE(file.open("r"), nullptr);
  std::string b = dir_.file("b.txt");
  EXPECT_EQ(file.moveTo(b.c_str()), 0);
  // The object follows the file: the old stream is closed and the path becomes the new one.
  EXPECT_EQ(file.stream(), nullptr);
  EXPECT_EQ(file.path(), b);
  EXPECT_EQ(readFile(b), "one\ntwo\n");
  EXPECT_FALSE(fileExists(path));
  file.close();

  // As across file systems: the rename fails, the copy goes through.
  platform::failFileCall(platform::FileCall::kRename, 1, platform::FileFault::kIoError);
  std::string c = dir_.file("c.txt");
  // The old file is removed after the copy, so the result looks like that of a rename.
  EXPECT_EQ(file.moveTo(c.c_str()), 0);
  EXPECT_EQ(file.path(), c);
  EXPECT_EQ(readFile(c), "one\ntwo\n");
  EXPECT_FALSE(fileExists(b));

  // Neither rename nor copy: 38, everything as it was.
  platform::failFileCall(platform::FileCall::kRename, 1, platform::FileFault::kIoError);
  EXPECT_EQ(file.moveTo(dir_.file("no/such/d.txt").c_str()), 38);
  EXPECT_EQ(file.path(), c);
  EXPECT_EQ(readFile(c), "one\ntwo\n");
  EXPECT_EQ(file.moveTo(nullptr), 38);
}

TEST_F(FileObjectTest, MoveToKeepsTheOldFileWhenTheCopyFails) {
  std::string path = dir_.file("a.txt");
  std::string content = std::string(3000, 'y') + "\n";
  writeFile(path, content);
  FileObject file(path.c_str());
  std::string b = dir_.file("b.txt");
  // The failed rename forces a copy, and 3001 bytes do not fit into the 1000 allowed.
  platform::failFileCall(platform::FileCall::kRename, 1, platform::FileFault::kIoError);
  platform::setDiskSpace(1000);
  EXPECT_EQ(file.moveTo(b.c_str()), 38);
  EXPECT_EQ(file.path(), path);
  EXPECT_EQ(readFile(path), content);
  // The partly written target is deleted, so only the complete old file remains.
  EXPECT_FALSE(fileExists(b));
}

}  // namespace
}  // namespace traxcomm
