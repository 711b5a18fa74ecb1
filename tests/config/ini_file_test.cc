/*
 * Runs the INI reader and writer on real files in a temporary directory and checks both the result
 * code and the exact bytes left on disk. A test usually calls make() to write the text and build
 * an IniFile on it, changes something, then compares file() with the expected text; get() reads
 * through the same object, so make() has to come first. In a rewrite the touched header becomes "[
 * name ]", a written pair becomes " key = value", and comments inside the touched section go. The
 * last tests use entries, sections and pairs in memory, without a file.
 */
#include "config/ini_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "platform/testing.h"
#include "support/temp_dir.h"

namespace traxcomm {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.file("VOLTWARD.INI"); }
  void TearDown() override { platform::clearFileFaults(); }

  // Writes `content` as the configuration file and makes the IniFile on it.
  IniFile& make(const std::string& content) {
    // The file has to exist before the IniFile is built: one built on a missing file keeps
    // answering 46 even after the file appears.
    writeFile(path_, content);
    // A second make() in one test destroys the earlier IniFile, so a reference returned before is
    // dead and the test must go through ini_ again.
    ini_.reset(new IniFile(path_.c_str()));
    return *ini_;
  }
  std::string file() const { return readFile(path_); }
  std::string get(const char* section, const char* key, int expected = 0) {
    char out[kIniValueSize] = "untouched";
    EXPECT_EQ(ini_->getValue(section, key, out), expected) << section << "/" << key;
    return out;
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<IniFile> ini_;
};

TEST_F(IniFileTest, NamesIgnoreCaseAndWritesUseTheWrittenFormats) {
  IniFile& ini = make("[Ups]\nPortName=COM2\n");
  EXPECT_EQ(ini.ClassId(), 1);
  EXPECT_EQ(get("ups", "portname"), "COM2");
  EXPECT_EQ(get("UPS", "PORTNAME"), "COM2");
  EXPECT_EQ(ini.setValue("ups", "portname", "COM3"), 0);
  EXPECT_EQ(file(), "[ ups ]\n portname = COM3\n");
  EXPECT_EQ(get("Ups", "PortName"), "COM3");
}

TEST_F(IniFileTest, LineForms) {
  make(
      "top=before any header\n"
      "[ Spaced Name  ]\n"
      "  ;hidden=1\n"
      "; also=hidden\n"
      "bare\n"
      "empty =\n"
      "trailing = blanks   \n"
      "  indented\t=\tvalue with = sign\n"
      "[Open\n"
      "k=in open\n"
      "[]\n"
      "after=brackets\n");
  // 49 means that the section exists but has no such key, here because a leading semicolon hides
  // the line even after blanks. 48 below means that the section itself was not found.
  EXPECT_EQ(get("spaced name", "hidden", 49), "untouched");
  EXPECT_EQ(get("spaced name", "also", 49), "untouched");
  EXPECT_EQ(get("spaced name", "bare"), "");
  EXPECT_EQ(get("spaced name", "empty"), "");
  // Blanks after the value are part of it, while those around the key and before the value are
  // dropped. Only the first "=" splits the line, so "value with = sign" comes back whole.
  EXPECT_EQ(get("spaced name", "trailing"), "blanks   ");
  EXPECT_EQ(get("spaced name", "indented"), "value with = sign");
  EXPECT_EQ(get("open", "k"), "in open");
  // "[]" is no header: the lines after it still belong to "Open".
  EXPECT_EQ(get("open", "after"), "brackets");
  EXPECT_EQ(get("nowhere", "k", 48), "untouched");
  EXPECT_EQ(get(nullptr, "k", 48), "untouched");
  EXPECT_EQ(get("open", nullptr, 49), "untouched");
}

TEST_F(IniFileTest, MissingFileReadsAsNoFileEvenOnceCreated) {
  // Built by hand instead of through make(), which would create the file first. Status 45 records
  // that the file was missing, and the calls below go by that record, not by the disk.
  IniFile ini(path_.c_str());
  EXPECT_EQ(ini.status, 45);
  char out[kIniValueSize] = "untouched";
  EXPECT_EQ(ini.getValue("s", "k", out), 46);
  writeFile(path_, "[s]\nk=v\n");
  EXPECT_EQ(ini.getValue("s", "k", out), 46);
  EXPECT_STREQ(out, "untouched");
  EXPECT_EQ(ini.readAll()->count(), 0);
  List* pairs = nullptr;
  EXPECT_EQ(ini.readSection("s", &pairs), 46);
  ASSERT_NE(pairs, nullptr);
  EXPECT_EQ(pairs->count(), 0);
  delete pairs;
  EXPECT_EQ(ini.setValue("s", "k", "w"), 46);
  EXPECT_EQ(readFile(path_), "[s]\nk=v\n");
}

TEST_F(IniFileTest, SetValueReplacesInPlaceOrAddsAtTheSectionEnd) {
  IniFile& ini = make(
      "; file comment\n"
      "[A]\n"
      "; about a\n"
      "one=1\n"
      "\n"
      "two=2\n"
      "[B]\n"
      "b=x\n");
  EXPECT_EQ(ini.setValue("a", "one", "uno"), 0);
  // Replacing a key leaves everything from the next header on as it was, so "[B]" keeps its
  // compact form. The comment inside A goes, but the one above the first header and the blank line
  // stay.
  EXPECT_EQ(file(),
            "; file comment\n"
            "[ a ]\n"
            " one = uno\n"
            "\n"
            "two=2\n"
            "[B]\n"
            "b=x\n");
  // A missing key goes after the section's lines, before the next header,
  // and that section's comments are dropped.
  make("[A]\n; note\none=1\n\n[B]\nb=x\n");
  EXPECT_EQ(ini_->setValue("A", "new", "n"), 0);
  // Here the new pair is placed when the next header is reached, and that header is written out
  // anew as "[ B ]"; its pairs are copied unchanged.
  EXPECT_EQ(file(), "[ A ]\none=1\n\n new = n\n[ B ]\nb=x\n");
  // A missing section goes at the end of the file.
  EXPECT_EQ(ini_->setValue("C", "c", "3"), 0);
  EXPECT_EQ(file(), "[ A ]\none=1\n\n new = n\n[ B ]\nb=x\n[ C ]\n c = 3\n");
}

TEST_F(IniFileTest, AppendingAfterALastLineWithoutLineEndStartsANewLine) {
  make("[A]\na=1");
  EXPECT_EQ(ini_->setValue("B", "b", "2"), 0);
  // The last line "a=1" has no line end, so one is added first; otherwise the new header would run
  // on as "a=1[ B ]".
  EXPECT_EQ(file(), "[A]\na=1\n[ B ]\n b = 2\n");
  EXPECT_EQ(get("a", "a"), "1");
  make("[A]\na=1");
  EXPECT_EQ(ini_->setValue("A", "z", "9"), 0);
  EXPECT_EQ(file(), "[ A ]\na=1\n z = 9\n");
}

TEST_F(IniFileTest, DuplicateSectionsAndKeysUseTheFirst) {
  IniFile& ini = make("[S]\nk=first\nk=second\n[s]\nk=third\nother=o\n");
  EXPECT_EQ(get("s", "k"), "first");
  // The second [s] is not searched: "other" exists only there, so it is reported as a missing key,
  // and removeKey below agrees.
  EXPECT_EQ(get("s", "other", 49), "untouched");
  EXPECT_EQ(ini.setValue("S", "k", "new"), 0);
  EXPECT_EQ(file(), "[ S ]\n k = new\nk=second\n[s]\nk=third\nother=o\n");
  EXPECT_EQ(ini.removeKey("s", "other"), 49);
}

TEST_F(IniFileTest, AddValuePutsThePairFirst) {
  IniFile& ini = make("[S]\nk=old\n[T]\nt=1\n");
  EXPECT_EQ(ini.addValue("s", "k", "new"), 0);
  EXPECT_EQ(file(), "[ s ]\n k = new\nk=old\n[T]\nt=1\n");
  EXPECT_EQ(get("S", "K"), "new");
  EXPECT_EQ(ini.addValue("U", "u", "2"), 0);
  EXPECT_EQ(file(), "[ s ]\n k = new\nk=old\n[T]\nt=1\n[ U ]\n u = 2\n");
}

TEST_F(IniFileTest, RemoveAndRename) {
  const std::string original = "x=0\n[A]\n;c\na=1\n[B]\nb=2\n[C]\nc=3\n";
  IniFile& ini = make(original);
  // A lookup that fails must not rewrite the file, as even an unchanged section would get a new
  // header layout and lose its comment.
  EXPECT_EQ(ini.removeKey("b", "missing"), 49);
  EXPECT_EQ(file(), original);  // byte for byte
  EXPECT_EQ(ini.removeKey("missing", "b"), 48);
  EXPECT_EQ(ini.removeSection("missing"), 48);
  EXPECT_EQ(ini.renameSection("missing", "N"), 48);
  EXPECT_EQ(file(), original);
  EXPECT_EQ(testsupport::entryCount(dir_.path()), 1);  // no temporary file left

  EXPECT_EQ(ini.removeKey("a", "A"), 0);
  EXPECT_EQ(file(), "x=0\n[ a ]\n[B]\nb=2\n[C]\nc=3\n");
  EXPECT_EQ(ini.removeSection("b"), 0);
  // After a removed section the next header is written anew, so "[C]" becomes "[ C ]" although C
  // was not named.
  EXPECT_EQ(file(), "x=0\n[ a ]\n[ C ]\nc=3\n");
  EXPECT_EQ(ini.renameSection("c", "Renamed"), 0);
  EXPECT_EQ(file(), "x=0\n[ a ]\n[ Renamed ]\nc=3\n");
  EXPECT_EQ(ini.removeSection("renamed"), 0);
  EXPECT_EQ(file(), "x=0\n[ a ]\n");
}

TEST_F(IniFileTest, ReadAllAndReadSection) {
  IniFile& ini = make("lost=1\n[A]\na1=1\n;c=no\na2\n[B]\n[A]\na3=3\n");
  OwnedList<List> all = ini.readAll();
  // The two [A] sections stay separate entries, unlike in readSection, which takes the first.
  // "lost=1" stands before any header and belongs to none of the three.
  ASSERT_EQ(all->count(), 3);
  std::vector<std::string> names;
  ListIterator it(all.get());
  for (BaseObject* e = it.current(); e != nullptr; e = it.next()) {
    names.push_back(static_cast<IniSection*>(e)->name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "A"}));
  auto* first = static_cast<IniSection*>(all->first());
  EXPECT_EQ(first->entries()->count(), 2);
  char out[kIniValueSize];
  EXPECT_EQ(first->entryValue("A2", out), 4);  // empty value, no default
  EXPECT_EQ(first->entryValue("a1", out), 0);
  EXPECT_STREQ(out, "1");
  EXPECT_EQ(first->entryValue("lost", out), 43);
  all.reset();

  List* pairs = nullptr;
  EXPECT_EQ(ini.readSection("a", &pairs), 0);
  ASSERT_EQ(pairs->count(), 2);
  IniPair expected("a1", "1");
  EXPECT_EQ(pairs->first()->IsEqual(&expected), 1);
  // The caller owns the pairs as well as the list, so they are destroyed first; deleting the list
  // alone is enough only when it is empty.
  pairs->clearAndDestroy();
  delete pairs;
  EXPECT_EQ(ini.readSection("zz", &pairs), 48);
  ASSERT_NE(pairs, nullptr);
  EXPECT_EQ(pairs->count(), 0);
  delete pairs;
}

TEST_F(IniFileTest, WriteSectionAndAddPairsTakeEveryPairInOrder) {
  IniFile& ini = make("[S]\na=old\n");
  List pairs;
  IniPair a("a", "1");
  IniPair b("b", "2");
  pairs.append(&a);
  pairs.append(&b);
  EXPECT_EQ(ini.writeSection("S", &pairs), 0);
  EXPECT_EQ(file(), "[ S ]\n a = 1\n b = 2\n");
  EXPECT_EQ(ini.addPairs("T", &pairs), 0);
  // addPairs puts each pair directly under the header in turn, which reverses the list: "a" goes
  // in first, then "b" lands above it. writeSection replaces or appends, so its order is kept.
  EXPECT_EQ(file(), "[ S ]\n a = 1\n b = 2\n[ T ]\n b = 2\n a = 1\n");
  EXPECT_EQ(ini.writeSection("S", nullptr), 0);
}

TEST_F(IniFileTest, WriteSectionAndAddPairsReportAPairThatWasNotWritten) {
  IniFile& ini = make("[S]\na=old\n");
  List pairs;
  IniPair a("a", "1");
  IniPair bad("b", "two\nlines");
  IniPair c("c", "3");
  pairs.append(&a);
  pairs.append(&bad);
  pairs.append(&c);
  // The refused pair fails the call; the others are still written.
  EXPECT_EQ(ini.writeSection("S", &pairs), 46);
  EXPECT_EQ(get("S", "a"), "1");
  EXPECT_EQ(get("S", "c"), "3");
  EXPECT_EQ(ini.addPairs("T", &pairs), 46);
  EXPECT_EQ(get("T", "c"), "3");
  // A disk that fails every write fails the call, and the file stays.
  const std::string before = file();
  platform::setDiskSpace(0);
  EXPECT_EQ(ini.writeSection("S", &pairs), 46);
  platform::clearFileFaults();
  EXPECT_EQ(file(), before);
}

TEST_F(IniFileTest, WindowsLineEndsReadLikeUnixOnes) {
  IniFile& ini = make("[Ups]\r\nPortName=COM2\r\nSpeed = 9600  \r\n");
  EXPECT_EQ(get("ups", "portname"), "COM2");
  EXPECT_EQ(get("ups", "speed"), "9600  ");
  EXPECT_EQ(ini.setValue("ups", "speed", "2400"), 0);
  // The rewrite ends the lines with a plain line feed, including the PortName line that was only
  // copied.
  EXPECT_EQ(file(), "[ ups ]\nPortName=COM2\n speed = 2400\n");
}

TEST_F(IniFileTest, BinaryBytesAndLongLinesSurviveARewrite) {
  std::string longValue(400, 'v');
  std::string longComment = "; " + std::string(300, 'c') + " hidden=1 " + std::string(10, 'c');
  // The middle of a long line lands in a piece of its own when read in
  // pieces; it must never count as a line.
  std::string trap = std::string(254, 'p') + "trap=1";
  // The explicit length 9 is needed because the text contains a zero byte, at which the
  // constructor would otherwise stop.
  std::string binary("bin\0\xff\x01=\xfe\n", 9);
  std::string original = "[S]\n" + longComment + "\n" + binary + "long=" + longValue + "\n" + trap +
                         "\n" + "k=v\n[T]\nt=1\n";
  IniFile& ini = make(original);
  EXPECT_EQ(get("s", "hidden", 49), "untouched");
  EXPECT_EQ(get("s", "trap", 49), "untouched");
  // "long=" takes 5 characters and 249 more fit, so the first piece is 254 characters long. The
  // trap line has 254 p's for this reason: its second piece would begin exactly with "trap=1".
  EXPECT_EQ(get("s", "long"), std::string(249, 'v'));  // what the first piece holds
  EXPECT_EQ(ini.setValue("t", "t", "2"), 0);
  EXPECT_EQ(file(), "[S]\n" + longComment + "\n" + binary + "long=" + longValue + "\n" + trap +
                        "\n" + "k=v\n[ t ]\n t = 2\n");
  // Replacing the long line drops all of it, not only its first piece.
  EXPECT_EQ(ini.setValue("s", "long", "short"), 0);
  EXPECT_EQ(file(), "[ s ]\n" + binary + " long = short\n" + trap + "\nk=v\n[ t ]\n t = 2\n");
}

TEST_F(IniFileTest, TextsWithLineEndsAreRefused) {
  const std::string original = "[S]\nk=v\n";
  IniFile& ini = make(original);
  EXPECT_EQ(ini.setValue("S", "k", "v\n[Injected]\nx=1"), 46);
  EXPECT_EQ(ini.setValue("S\n", "k", "v"), 46);
  EXPECT_EQ(ini.addValue("S", "k\r", "v"), 46);
  EXPECT_EQ(ini.renameSection("S", "N\nM"), 46);
  // An empty section name and a null key are refused with the same 46 as a line end, whereas a
  // null value further down is written as an empty one.
  EXPECT_EQ(ini.setValue("", "k", "v"), 46);
  EXPECT_EQ(ini.setValue("S", nullptr, "v"), 46);
  EXPECT_EQ(file(), original);
  EXPECT_EQ(ini.setValue("S", "k", nullptr), 0);
  EXPECT_EQ(file(), "[ S ]\n k = \n");
  EXPECT_EQ(get("s", "k"), "");
}

// Every step of a replacement can fail; the file must then stay exactly as
// it was, and no temporary copy may be left behind.
TEST_F(IniFileTest, AFailedRewriteLeavesTheFileUntouched) {
  struct Case {
    const char* name;
    platform::FileCall call;  // kCount: none, only the disk limit
    int nth;
    long long diskSpace;  // negative: no limit
  };
  // Opening number 2 is the temporary copy, after the INI file itself. The limit of 5000 bytes
  // falls inside the copy, as the text built below has 18934 bytes.
  const Case cases[] = {
      {"first write", platform::FileCall::kWrite, 1, -1},
      {"later write", platform::FileCall::kWrite, 3, -1},
      {"disk full at once", platform::FileCall::kCount, 0, 0},
      {"disk full midway", platform::FileCall::kCount, 0, 5000},
      {"fsync", platform::FileCall::kSync, 1, -1},
      {"rename", platform::FileCall::kRename, 1, -1},
      {"mode", platform::FileCall::kSetMode, 1, -1},
      {"temporary file", platform::FileCall::kOpen, 2, -1},
  };
  // Large enough to take several writes to copy.
  std::string filler;
  for (int i = 0; i < 1000; ++i) filler += "; comment line " + std::to_string(i) + "\n";
  const std::string original = filler + "[Ups]\r\nPortName=COM2\nSpeed=9600\n[Other]\no=1\n";
  for (const Case& c : cases) {
    IniFile& ini = make(original);
    platform::clearFileFaults();
    // Faults are armed only after make(), so that writing the test file and building the IniFile
    // use up neither the nth call nor the disk space.
    if (c.call != platform::FileCall::kCount) {
      platform::failFileCall(c.call, c.nth, platform::FileFault::kIoError);
    }
    platform::setDiskSpace(c.diskSpace);
    EXPECT_EQ(ini.setValue("ups", "portname", "COM3"), 46) << c.name;
    platform::clearFileFaults();
    EXPECT_TRUE(file() == original) << c.name;
    EXPECT_EQ(testsupport::entryCount(dir_.path()), 1) << c.name;
    // Once the fault is gone the same change goes through.
    EXPECT_EQ(ini.setValue("ups", "portname", "COM3"), 0) << c.name;
    EXPECT_EQ(get("ups", "portname"), "COM3");
  }
}

TEST_F(IniFileTest, AFailedRewriteKeepsEveryByte) {
  // A completed rewrite would turn the first line's CR LF into LF, so the carriage return shows
  // whether any rewritten text reached the file.
  const std::string original = "; keep me\r\n[Ups]\nPortName=COM2\n\xff\n";
  IniFile& ini = make(original);
  platform::failFileCall(platform::FileCall::kRename, 1, platform::FileFault::kIoError);
  EXPECT_EQ(ini.addValue("ups", "k", "v"), 46);
  platform::failFileCall(platform::FileCall::kSync, 1, platform::FileFault::kIoError);
  EXPECT_EQ(ini.renameSection("ups", "n"), 46);
  platform::setDiskSpace(5);
  EXPECT_EQ(ini.removeKey("ups", "portname"), 46);
  EXPECT_EQ(file(), original);
  EXPECT_EQ(testsupport::entryCount(dir_.path()), 1);
}

TEST_F(IniFileTest, AReadOnlyDirectoryFailsTheRewriteWithoutHarm) {
  const std::string original = "[S]\nk=v\n";
  IniFile& ini = make(original);
  // Without write permission on the directory no temporary file can be created. The INI file
  // itself stays writable, so the 46 below also shows that setValue does not fall back to
  // overwriting it in place.
  testsupport::setMode(dir_.path(), 0555);
  {
    std::ofstream probe(dir_.file("probe"));
    // Some users, such as root, may write regardless of the mode. The mode is restored before the
    // skip because GTEST_SKIP leaves the test at once.
    if (probe.is_open()) {
      testsupport::setMode(dir_.path(), 0755);
      GTEST_SKIP() << "permissions are not enforced for this user";
    }
  }
  EXPECT_EQ(ini.setValue("S", "k", "w"), 46);
  EXPECT_EQ(get("s", "k"), "v");
  testsupport::setMode(dir_.path(), 0755);
  EXPECT_EQ(file(), original);
}

TEST_F(IniFileTest, TheReplacementKeepsTheFilesMode) {
  make("[S]\nk=v\n");
  ASSERT_TRUE(platform::setFileProtection(path_.c_str(), platform::FileProtection::ownerOnly()));
  // The rewrite puts a new file in place of the old one, so the mode has to be carried over
  // explicitly.
  EXPECT_EQ(ini_->setValue("S", "k", "w"), 0);
  platform::FileStatus status;
  ASSERT_TRUE(platform::queryFile(path_.c_str(), &status));
  EXPECT_EQ(status.protection, platform::FileProtection::ownerOnly());
  ASSERT_TRUE(platform::letEveryoneChange(path_.c_str()));
  EXPECT_EQ(ini_->setValue("S", "k", "x"), 0);
  EXPECT_FALSE(platform::everyoneMayChange(path_.c_str()));  // never world-writable
  ASSERT_TRUE(platform::queryFile(path_.c_str(), &status));
  EXPECT_NE(status.protection, platform::FileProtection::ownerOnly());  // everyone reads still
}

// The file object's lock makes each rewrite whole: no change is lost when
// two threads change one IniFile at once.
TEST_F(IniFileTest, ConcurrentChangesAreAllKept) {
  IniFile& ini = make("[S]\n");
  auto writer = [&ini](const char* prefix) {
    for (int i = 0; i < 20; ++i) {
      std::string key = prefix + std::to_string(i);
      EXPECT_EQ(ini.setValue("S", key.c_str(), key.c_str()), 0);
    }
  };
  std::thread a(writer, "a");
  std::thread b(writer, "b");
  a.join();
  b.join();
  for (const char* prefix : {"a", "b"}) {
    for (int i = 0; i < 20; ++i) {
      std::string key = prefix + std::to_string(i);
      EXPECT_EQ(get("s", key.c_str()), key);
    }
  }
}

TEST(IniEntryTest, ValueDefaultAndNothing) {
  char out[kIniValueSize] = "untouched";
  IniEntry entry("Key", "", nullptr);
  // An empty value counts as none: 4 without a default, 44 when the default is used, and 0 for a
  // value of its own. Only the last two fill the buffer.
  EXPECT_EQ(entry.value(out), 4);
  EXPECT_STREQ(out, "untouched");
  entry.setDefault("dflt");
  EXPECT_EQ(entry.value(out), 44);
  EXPECT_STREQ(out, "dflt");
  entry.setValue("val");
  EXPECT_EQ(entry.value(out), 0);
  EXPECT_STREQ(out, "val");
  entry.setDefault(nullptr);
  EXPECT_EQ(entry.defaultValue(), nullptr);
  entry.setValue(std::string(400, 'x').c_str());
  EXPECT_EQ(entry.value(out), 0);
  EXPECT_EQ(std::string(out), std::string(kIniValueSize - 1, 'x'));
}

TEST(IniSectionTest, SetEntryUpdatesTheFirstMatchOrAppends) {
  IniSection section("S");
  section.addEntry("a", "1");
  // addEntry does not look for an existing key, so "a" and "A" are both stored; setEntry below
  // works on the first match.
  section.addEntry("A", "2");
  // A null value or default leaves that part of the entry alone: the default "d" set here survives
  // the next call, which passes null for it.
  section.setEntry("A", nullptr, "d");
  section.setEntry("a", "one", nullptr);
  char out[kIniValueSize];
  EXPECT_EQ(section.entryValue("a", out), 0);
  EXPECT_STREQ(out, "one");
  EXPECT_STREQ(section.findEntry("a")->defaultValue(), "d");
  section.setEntry("new", nullptr, "nd");
  EXPECT_EQ(section.entries()->count(), 3);
  EXPECT_EQ(section.entryValue("NEW", out), 44);
  EXPECT_STREQ(out, "nd");
  EXPECT_EQ(section.entryValue("none", out), 43);
}

TEST(IniPairTest, EqualityComparesKeyAndValueExactly) {
  IniPair a("k", "v");
  IniPair same("k", "v");
  IniPair upper("K", "v");
  IniPair nulls(nullptr, nullptr);
  IniPair nulls2(nullptr, nullptr);
  BaseObject other;
  EXPECT_EQ(a.ClassId(), 97);
  EXPECT_EQ(a.IsEqual(&same), 1);
  EXPECT_EQ(a.IsEqual(&upper), 0);
  EXPECT_EQ(a.IsEqual(&nulls), 0);
  EXPECT_EQ(nulls.IsEqual(&nulls2), 1);
  EXPECT_EQ(a.IsEqual(&other), 0);
  a.setValue("w");
  EXPECT_STREQ(a.value(), "w");
}

}  // namespace
}  // namespace traxcomm
