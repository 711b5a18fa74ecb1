/*
 * Checks the built-in table of configuration items and the manager that lays an INI file over it.
 * The table tests read kConfigTable directly; the manager tests first write an INI file into a
 * temporary directory, because a ConfigManager loads it on construction. Values come back in the
 * caller's buffer, and the result of getValue and getValueByCode tells their origin: 0 for a value
 * that was set, 44 for a default, 42 for an unknown code, 43 for an unknown name. To see what
 * reached the file, tests build a second manager on the same path, as the first answers from
 * memory.
 */
#include "config/config_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config_items.h"
#include "core/text.h"
#include "support/temp_dir.h"

namespace traxcomm {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

TEST(ConfigTableTest, HasAllRowsInTableOrder) {
  EXPECT_EQ(configTableSize(), 261);
  // Index 261 is one past the last counted row: the end marker, with code -1 and no texts. Loops
  // that walk the table by pointer rely on it to stop.
  EXPECT_EQ(kConfigTable[261].code, -1);
  EXPECT_EQ(kConfigTable[261].section, nullptr);

  const ConfigRow& first = kConfigTable[0];
  EXPECT_EQ(first.code, 1);
  EXPECT_STREQ(first.section, "Ups");
  EXPECT_STREQ(first.key, "SignallingType");
  EXPECT_STREQ(first.defaultValue, "Smart");

  const ConfigRow& last = kConfigTable[260];
  EXPECT_EQ(last.code, 481);
  EXPECT_STREQ(last.section, "UPSModel");
  EXPECT_STREQ(last.key, "Q");

  // Every row has texts; only item 51 occurs twice.
  std::set<int> codes;
  int repeated = 0;
  for (int i = 0; i < configTableSize(); ++i) {
    ASSERT_NE(kConfigTable[i].section, nullptr);
    ASSERT_NE(kConfigTable[i].key, nullptr);
    ASSERT_NE(kConfigTable[i].defaultValue, nullptr);
    // insert reports false in second when the code is already in the set. One repeat among 261
    // rows leaves the 260 distinct codes checked below.
    if (!codes.insert(kConfigTable[i].code).second) {
      EXPECT_EQ(kConfigTable[i].code, 51);
      ++repeated;
    }
  }
  EXPECT_EQ(repeated, 1);
  EXPECT_EQ(codes.size(), 260u);
}

// The two rows differ only in their default, "F" and then "Fahrenheit", so their order decides
// what a lookup gives. Swapping them would change the result of findConfigRow.
TEST(ConfigTableTest, ItemFiftyOneTwiceFirstWins) {
  int seen = 0;
  for (int i = 0; i < configTableSize(); ++i) {
    const ConfigRow& row = kConfigTable[i];
    if (row.code != 51) continue;
    EXPECT_STREQ(row.section, "UserInterface");
    EXPECT_STREQ(row.key, "TemperatureUnits");
    EXPECT_STREQ(row.defaultValue, seen == 0 ? "F" : "Fahrenheit");
    ++seen;
  }
  EXPECT_EQ(seen, 2);
  EXPECT_STREQ(findConfigRow(51)->defaultValue, "F");
  // The lookup by name ignores case in both section and key, and like the one by code it stops at
  // the first match.
  EXPECT_STREQ(findConfigRow("userinterface", "TEMPERATUREUNITS")->defaultValue, "F");
}

TEST(ConfigTableTest, UpsModelRows) {
  int models = 0;
  for (int i = 0; i < configTableSize(); ++i) {
    if (std::strcmp(kConfigTable[i].section, "UPSModel") == 0) ++models;
  }
  // Codes 448 and 450 to 457 (characters 0, 2 to 9) and 465 to 481 (A to Q).
  EXPECT_EQ(models, 26);
  // A digit's code is 448 plus the digit, so 449 would be "1", which has no row; 455 is "7".
  // Letters count from 465 for "A", which makes 468 "D".
  EXPECT_EQ(findConfigRow(449), nullptr);
  const ConfigRow* zero = findConfigRow(448);
  ASSERT_NE(zero, nullptr);
  EXPECT_STREQ(zero->key, "0");
  const ConfigRow* seven = findConfigRow(455);
  ASSERT_NE(seven, nullptr);
  EXPECT_STREQ(seven->section, "UPSModel");
  EXPECT_STREQ(seven->key, "7");
  const ConfigRow* d = findConfigRow(468);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->key, "D");
  EXPECT_GT(std::strlen(d->defaultValue), 0u);
}

// The comparison is exact, so the spelling of each row counts: item 216 is in "NetWork" but item
// 402 in "Network". Lookups by name ignore that difference, while ConfigItem::IsEqual does not.
TEST(ConfigTableTest, SampleRowsExactly) {
  struct Case {
    int code;
    const char* section;
    const char* key;
    const char* defaultValue;
  } cases[] = {
      {45, "LanManager", "LOCALBINDERYADDRESS", "c:\\VOLTWARD\\BINDERY.DAT"},
      {43, "LanManager", "CLIENTADDRESS", "\\PIPE\\SERVRCON"},
      {216, "NetWork", "NETTCPSOCKETADDRESSPOLL", "6667"},
      {402, "Network", "UseTCP", "Yes"},
      {107, "ErrorLogging", "ErrorLogName", "voltward.err"},
      {182, "Messaging", "NotifyUsers", ""},
      {196, "Email", "FilePath", "SYS:MHS\\MAIL\\SND"},
      {10001, "Transports", "0", "NamedPipes"},
      {404, "Help", "File", "help\\intro.html"},
  };
  for (const Case& c : cases) {
    const ConfigRow* row = findConfigRow(c.code);
    ASSERT_NE(row, nullptr) << c.code;
    EXPECT_STREQ(row->section, c.section) << c.code;
    EXPECT_STREQ(row->key, c.key) << c.code;
    EXPECT_STREQ(row->defaultValue, c.defaultValue) << c.code;
  }
}

// The default takes no part in equality: same differs from a only there and is equal. otherCase
// has the same default, but its section is in lower case, which is enough to make it unequal.
TEST(ConfigItemTest, CopiesARowAndComparesCodeSectionAndKey) {
  ConfigItem a(*findConfigRow(107));
  ConfigItem same(107, "ErrorLogging", "ErrorLogName", "other default");
  ConfigItem otherCase(107, "errorlogging", "ErrorLogName", "voltward.err");
  EXPECT_EQ(a.ClassId(), 45);
  EXPECT_STREQ(a.defaultValue(), "voltward.err");
  EXPECT_EQ(a.IsEqual(&same), 1);
  EXPECT_EQ(a.IsEqual(&otherCase), 0);
  BaseObject plain;
  // An object of another class must give 0 as well, so IsEqual cannot take for granted that it is
  // handed a ConfigItem.
  EXPECT_EQ(a.IsEqual(&plain), 0);
}

class ConfigManagerTest : public ::testing::Test {
 protected:
  std::string iniPath() const { return dir_.file("VOLTWARD.INI"); }
  // The file has to be complete before the constructor runs, since that is when it is loaded.
  // Later changes to the file do not reach the manager returned here.
  std::unique_ptr<ConfigManager> make(const std::string& content) {
    writeFile(iniPath(), content);
    return std::make_unique<ConfigManager>(iniPath().c_str());
  }

  TempDir dir_;
  // The value methods take no length, so a buffer passed to them must have room for
  // kConfigValueSize bytes.
  char out_[kConfigValueSize] = {};
};

TEST_F(ConfigManagerTest, RegistersItselfWhileAlive) {
  EXPECT_EQ(configManager(), nullptr);
  {
    auto config = make("");
    EXPECT_EQ(configManager(), config.get());
    EXPECT_TRUE(config->loaded());
  }
  // Leaving the block destroys the manager, which must also clear the global pointer, or later
  // callers would use a dead object.
  EXPECT_EQ(configManager(), nullptr);
}

// A missing file is recorded in status but leaves a manager that works: known items still give
// their defaults with 44. An unknown name gives 43 and puts the text "NoDefault" into the buffer.
TEST_F(ConfigManagerTest, MissingFileGivesStatus45AndDefaults) {
  ConfigManager config(dir_.file("absent.ini").c_str());
  EXPECT_EQ(config.status, 45);
  EXPECT_EQ(config.getValueByCode(107, out_), 44);
  EXPECT_STREQ(out_, "voltward.err");
  EXPECT_EQ(config.getValue("ErrorLogging", "ErrorLogMaxSize", out_), 44);
  EXPECT_STREQ(out_, "50000");
  EXPECT_EQ(config.getValue("NoSuchSection", "Key", out_), 43);
  EXPECT_STREQ(out_, "NoDefault");
}

TEST_F(ConfigManagerTest, FileValuesWinOverDefaults) {
  auto config = make(
      "[ErrorLogging]\n"
      "ErrorLogName=/var/log/traxcomm.err\n"
      "ErrorLogMaxSize =   \n"
      "[ ups ]\n"
      " PortName = COM2   \t\n"
      "[Extra]\n"
      "Own = mine\n");
  // The text above has blanks around names, values and a section name on purpose; none of them
  // counts as a loading error.
  EXPECT_EQ(config->status, 0);
  struct Case {
    int code;
    int result;
    const char* value;
  } cases[] = {
      {107, 0, "/var/log/traxcomm.err"},  // from the file
      {108, 44, "50000"},                 // empty in the file: the default
      {109, 44, "30"},                    // not in the file
      {2, 0, "COM2"},                     // other case, trailing blanks dropped
      {3, 44, "Serial"},
      {99999, 42, "NoDefault"},  // not in the table
  };
  for (const Case& c : cases) {
    EXPECT_EQ(config->getValueByCode(c.code, out_), c.result) << c.code;
    EXPECT_STREQ(out_, c.value) << c.code;
  }
  // getValue keeps the text as the file has it; a key of no row is still read.
  EXPECT_EQ(config->getValue("UPS", "portname", out_), 0);
  // The file's line is " PortName = COM2   \t". getValue drops the blanks before the value but
  // keeps those after it, whereas getValueByCode(2) above returned plain "COM2".
  EXPECT_STREQ(out_, "COM2   \t");
  EXPECT_EQ(config->getValue("extra", "OWN", out_), 0);
  EXPECT_STREQ(out_, "mine");
  // Section [Extra] exists through the file alone. A key missing from it has no table row to
  // supply a default, hence 43 rather than 44.
  EXPECT_EQ(config->getValue("extra", "missing", out_), 43);
  EXPECT_STREQ(out_, "NoDefault");
}

// Loading fills every row of the table into memory: a value of the file
// stays, an empty or missing one gets the last default given for its section
// and key, in whatever case the file writes the section.
TEST_F(ConfigManagerTest, LoadingGivesEveryRowItsDefault) {
  auto config = make("[UPS]\nPortName=COM2\nProtocol=\n");
  int rows = 0;
  // Walks to the end marker and looks ahead from each row for a later one with the same section
  // and key. For the first row of item 51 the search ends at the second, so "Fahrenheit" is
  // expected for both.
  for (const ConfigRow* row = kConfigTable; row->code != -1; ++row, ++rows) {
    const ConfigRow* last = row;
    for (const ConfigRow* later = row + 1; later->code != -1; ++later) {
      if (equalIgnoringCase(later->section, row->section) &&
          equalIgnoringCase(later->key, row->key))
        last = later;
    }
    // Only PortName, item 2, has a value in the file. "Protocol=" is empty and so counts as not
    // given, which yields 44 and the default.
    bool fromFile = row->code == 2;
    EXPECT_EQ(config->entryValue(row->section, row->key, out_), fromFile ? 0 : 44) << row->code;
    EXPECT_STREQ(out_, fromFile ? "COM2" : last->defaultValue) << row->code;
  }
  // Keeps the test from passing on a table whose end marker comes too early, where the loop would
  // check little or nothing.
  EXPECT_GT(rows, 200);
}

// The two ways of asking disagree for this item: by code the first row's default "F" comes back,
// by name the default loaded last, "Fahrenheit". Code that shows the unit must expect both
// spellings.
TEST_F(ConfigManagerTest, ItemFiftyOneByCodeAndByName) {
  auto config = make("[UserInterface]\nSoundEffects=ON\n");
  EXPECT_EQ(config->getValueByCode(51, out_), 44);
  EXPECT_STREQ(out_, "F");
  EXPECT_EQ(config->getValue("UserInterface", "TemperatureUnits", out_), 44);
  EXPECT_STREQ(out_, "Fahrenheit");
}

TEST_F(ConfigManagerTest, EntriesAndDefaultsInMemory) {
  auto config = make("[Ups]\nPortName=COM4\n");
  EXPECT_EQ(config->entryValue("ups", "PORTNAME", out_), 0);
  EXPECT_STREQ(out_, "COM4");
  // 43 means that there is no such entry; an entry that exists but has neither value nor default
  // gives 4 instead, as checked next.
  EXPECT_EQ(config->entryValue("Ups", "Nothing", out_), 43);

  // An entry with neither value nor default.
  EXPECT_EQ(config->setEntry("Mine", "Bare", nullptr, nullptr), 0);
  std::strcpy(out_, "untouched");
  // On 4 entryValue leaves the buffer alone, which the "untouched" text proves. getValue returns
  // the same code but writes "NoDefault", so only its callers find a defined text there.
  EXPECT_EQ(config->entryValue("MINE", "bare", out_), 4);
  EXPECT_STREQ(out_, "untouched");
  EXPECT_EQ(config->getValue("Mine", "Bare", out_), 4);
  EXPECT_STREQ(out_, "NoDefault");

  EXPECT_EQ(config->getDefault("ups", "protocol", out_), 44);
  EXPECT_STREQ(out_, "Cordtalk");
  std::strcpy(out_, "untouched");
  // Here 0 means that no default was found, with the buffer unchanged; a hit gives 44. The result
  // must not be read as in getValue, where 0 stands for a value.
  EXPECT_EQ(config->getDefault("Ups", "NotAnItem", out_), 0);
  EXPECT_STREQ(out_, "untouched");

  // The item returned belongs to the caller, so the unique_ptr deletes it; an unknown item gives
  // null.
  std::unique_ptr<ConfigItem> item(config->findItemByName("errorlogging", "errorlogname"));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->code(), 107);
  EXPECT_STREQ(item->section(), "ErrorLogging");
  EXPECT_EQ(config->findItemByCode(449), nullptr);
  EXPECT_EQ(config->cachedSection("Ups"), nullptr);
}

// A set value has to show at once in this manager and also reach the file. The second manager,
// reread, checks the latter, since it knows only what it loads from there.
TEST_F(ConfigManagerTest, SetValueChangesMemoryAndFile) {
  auto config = make("[Ups]\nPortName=COM4\n");
  EXPECT_EQ(config->setValueByCode(2, "COM7"), 0);
  EXPECT_EQ(config->getValueByCode(2, out_), 0);
  EXPECT_STREQ(out_, "COM7");
  // Without a table row there is no section and key to store under, so an unknown code is refused
  // with 42. setValue is given both names and creates [New] itself.
  EXPECT_EQ(config->setValueByCode(99999, "x"), 42);
  EXPECT_EQ(config->setValue("New", "Key", "v"), 0);
  EXPECT_EQ(config->getValue("new", "key", out_), 0);
  EXPECT_STREQ(out_, "v");

  ConfigManager reread(iniPath().c_str());
  EXPECT_EQ(reread.getValueByCode(2, out_), 0);
  EXPECT_STREQ(out_, "COM7");
  EXPECT_EQ(reread.getValue("New", "Key", out_), 0);
  EXPECT_STREQ(out_, "v");
}

// Removing, renaming and adding pairs work on the file alone. The first manager still answers with
// "COM4" and finds [Old], and only one built afterwards sees the result.
TEST_F(ConfigManagerTest, FileOnlyChangesShowInALaterManager) {
  auto config = make("[Ups]\nPortName=COM4\nPortType=USB\n[Old]\nA=1\n");
  EXPECT_EQ(config->removeKeyByCode(2), 0);
  EXPECT_EQ(config->removeKeyByCode(99999), 42);
  EXPECT_EQ(config->removeKey("Ups", "Missing"), 49);
  EXPECT_EQ(config->renameSection("Old", "Renamed"), 0);
  // Memory keeps what was loaded.
  EXPECT_EQ(config->getValueByCode(2, out_), 0);
  EXPECT_STREQ(out_, "COM4");
  EXPECT_EQ(config->getValue("Old", "A", out_), 0);

  // readSection always reads the file.
  List* pairs = nullptr;
  EXPECT_EQ(config->readSection("Renamed", &pairs), 0);
  ASSERT_NE(pairs, nullptr);
  EXPECT_EQ(pairs->count(), 1);
  // The caller owns the list and its pairs. The pairs go first, because they can be reached only
  // through the list.
  pairs->clearAndDestroy();
  delete pairs;

  EXPECT_EQ(config->removeSection("Renamed"), 0);
  // A null list is accepted with 0 and changes nothing: PortType is still "USB" when the file is
  // loaded again below.
  EXPECT_EQ(config->writeSection("Ups", nullptr), 0);
  EXPECT_EQ(config->addPairs("Ups", nullptr), 0);

  List added;
  added.append(new IniPair("PortName", "COM9"));
  EXPECT_EQ(config->addPairs("Ups", &added), 0);
  // addPairs does not take over the pairs, so they are destroyed here, after the call that reads
  // them.
  added.clearAndDestroy();

  ConfigManager later(iniPath().c_str());
  EXPECT_EQ(later.getValueByCode(2, out_), 0);
  // PortName was removed at the start and added back with "COM9", so this value can only come from
  // addPairs. PortType next to it shows that adding pairs keeps the section's other keys.
  EXPECT_STREQ(out_, "COM9");
  EXPECT_EQ(later.getValue("Renamed", "A", out_), 43);
  EXPECT_EQ(later.getValueByCode(3, out_), 0);
  EXPECT_STREQ(out_, "USB");
  EXPECT_NE(readFile(iniPath()).find("PortType"), std::string::npos);
}

TEST_F(ConfigManagerTest, LongValuesAreCutToTheBuffer) {
  auto config = make("");
  std::string longValue(1000, 'x');
  config->setEntry("Ups", "PortName", longValue.c_str(), nullptr);
  char guarded[kConfigValueSize + 8];
  // The eight extra bytes are filled with a mark that no value contains. A write past the limit
  // would replace the first of them, at index kConfigValueSize.
  std::memset(guarded, '#', sizeof guarded);
  EXPECT_EQ(config->getValueByCode(2, guarded), 0);
  // The 1000 characters are cut to kConfigValueSize - 1, which leaves the last byte for the NUL;
  // the result is still 0, so a caller is not told of the cut.
  EXPECT_EQ(std::strlen(guarded), static_cast<std::size_t>(kConfigValueSize - 1));
  EXPECT_EQ(guarded[kConfigValueSize], '#');
}

TEST_F(ConfigManagerTest, ReadsWhileAnotherThreadSets) {
  auto config = make("[Ups]\nPortName=COM4\n");
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&config] {
      // Each reader has its own buffer: sharing out_ would be a data race in the test itself.
      char out[kConfigValueSize];
      for (int i = 0; i < 2000; ++i) {
        int result = config->getValueByCode(2, out);
        EXPECT_EQ(result, 0);
        // The number changes under the readers, so only the fixed part is compared. The entry
        // holds "COM4" before the threads start and is only replaced after that, so a result other
        // than 0 would mean a half-made change was seen.
        EXPECT_EQ(std::strncmp(out, "COM", 3), 0) << out;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    std::string value = "COM" + std::to_string(i);
    config->setEntry("Ups", "PortName", value.c_str(), nullptr);
  }
  // The readers hold a reference to config, so they must end before it goes out of scope. The last
  // of the 200 values, "COM199", must then remain.
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(config->getValueByCode(2, out_), 0);
  EXPECT_STREQ(out_, "COM199");
}

}  // namespace
}  // namespace traxcomm
