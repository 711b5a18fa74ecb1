/*
 * Checks the attribute table from outside: which codes exist, which are polled, what each column
 * holds and which class converts each row. Most tests use a fixture that fills a new dictionary,
 * and they compare it with lists written out here, looking up definitions by code and casting them
 * to the expected class. Status memories are part of the dictionary and change when a device reply
 * is converted, so Fill must put the start values back. The remaining tests cover single
 * definitions and a dictionary that was not filled.
 */
#include "protocol/attribute_dictionary.h"

#include <gtest/gtest.h>
#include <traxcomm/coded_value.h>

#include <climits>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "protocol/value_formats.h"

namespace traxcomm {
namespace {

// The status memory of `code`, -1 when it has none.
int StateOf(const AttributeDictionary& dictionary, int code) {
  // A dynamic_cast of a null pointer is null, so an unknown code and a row without a command both
  // end as -1.
  const auto* definition = dynamic_cast<const LengthCheckedAttribute*>(dictionary.Definition(code));
  return definition != nullptr ? definition->state() : -1;
}

class AttributeDictionaryTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a status memory changed in one test does not
  // show in the next.
  void SetUp() override { dictionary_.Fill(); }

  AttributeDictionary dictionary_;
};

// Written out apart from the table so that a slip in either shows.
const std::set<int> kKnownCodes = {
    2,    3,    4,    5,    6,    8,    9,    10,   11,   12,   13,   14,   15,  16,   17,   18,
    20,   21,   22,   23,   24,   25,   26,   27,   28,   29,   30,   31,   32,  33,   34,   35,
    39,   41,   42,   43,   63,   82,   83,   84,   85,   86,   87,   88,   89,  90,   101,  132,
    134,  136,  155,  156,  161,  162,  163,  165,  166,  167,  201,  202,  203, 205,  206,  209,
    210,  211,  214,  220,  401,  402,  403,  404,  405,  406,  407,  408,  409, 1001, 1002, 1007,
    1028, 2026, 5007, 7001, 7003, 8008, 8009, 8010, 8011, 8012, 8013, 8014, 8016};

// Each polled code must also be in kKnownCodes; the loop over all slots would fail for one that is
// not.
const std::set<int> kPolledCodes = {2,   6,   8,   9,   11,  12,   13,   14,   15,  16,  17,  18,
                                    24,  25,  26,  27,  30,  39,   41,   42,   43,  63,  101, 134,
                                    155, 156, 161, 162, 163, 165,  166,  167,  201, 202, 203, 205,
                                    206, 209, 210, 211, 214, 1001, 1002, 1007, 2026};

TEST_F(AttributeDictionaryTest, HoldsExactlyTheKnownCodes) {
  // Checks the list before the dictionary: a code typed twice collapses in the set and leaves
  // fewer than 93.
  ASSERT_EQ(kKnownCodes.size(), 93u);
  EXPECT_EQ(dictionary_.EntryCount(), AttributeDictionary::kEntryCount);
  int withCommand = 0;
  // Walking all slots, not just the listed codes, also finds a row that the table has and the list
  // lacks.
  for (int code = 0; code < AttributeDictionary::kSlotCount; ++code) {
    SCOPED_TRACE(code);
    const AttributeDef* definition = dictionary_.Definition(code);
    EXPECT_EQ(definition != nullptr, kKnownCodes.count(code) == 1);
    EXPECT_EQ(dictionary_.IsKnown(code), definition != nullptr);
    EXPECT_EQ(dictionary_.IsPolled(code), kPolledCodes.count(code) == 1);
    if (definition == nullptr) continue;
    EXPECT_EQ(definition->code(), code);
    EXPECT_EQ(definition->ClassId(), 68);
    std::size_t length = std::strlen(definition->command());
    EXPECT_LE(length, 3u);
    bool hasCommand = length > 0;
    // Entries without a command are exactly the NoCommandAttributes.
    EXPECT_EQ(dynamic_cast<const NoCommandAttribute*>(definition) == nullptr, hasCommand);
    EXPECT_EQ(dynamic_cast<const LengthCheckedAttribute*>(definition) != nullptr, hasCommand);
    if (hasCommand) ++withCommand;
  }
  // With 93 rows in all, this leaves 25 without a command.
  EXPECT_EQ(withCommand, 68);
}

TEST_F(AttributeDictionaryTest, CodesOutsideTheTableAreUnknown) {
  // Gaps between rows, negative codes, codes past the table and both limits of int. The lookup has
  // to turn each away without reading outside its slots.
  for (int code : {0, 1, 19, 36, 400, 410, 9999, -1, -9999, INT_MIN, 10000, 10002, INT_MAX}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(dictionary_.Definition(code), nullptr);
    EXPECT_FALSE(dictionary_.IsKnown(code));
    EXPECT_FALSE(dictionary_.IsPolled(code));
  }
  // Counter-check with real rows, so a dictionary that refused everything would not pass.
  for (int code : {2, 401, 2026, 8016}) EXPECT_TRUE(dictionary_.IsKnown(code)) << code;
  for (int code : {2, 24, 39, 2026}) EXPECT_TRUE(dictionary_.IsPolled(code)) << code;
  for (int code : {4, 21, 401, 7001}) EXPECT_FALSE(dictionary_.IsPolled(code)) << code;
}

// A few rows checked in every column, the control-character commands among them.
TEST_F(AttributeDictionaryTest, RowsCarryEveryColumn) {
  // The members stand in the order of the initializers below, which are positional: swapping two
  // of the int members would compare the wrong columns without a compile error.
  struct Row {
    int code;
    const char* command;
    int number1;
    int number2;
    int polled;
    int state;
    int replyLength;
  };
  // Codes 202 and 206 share the command "Q" and differ only in their state, 8 and 128, so the
  // command alone does not identify a row.
  const Row rows[] = {
      {2, "<", 90, 0, 1, 0, 3},     {10, "y", 150, 0, 0, 0, 8},     {20, "-", 75, 5, 0, 0, 0},
      {24, "x", 375, 4, 1, 0, 8},   {132, "+", 75, 10, 0, 0, 0},    {155, "\x04", 300, 0, 1, 0, 2},
      {163, "\t", 300, 0, 1, 0, 2}, {167, "\x16", 300, 0, 1, 0, 2}, {202, "Q", 75, 0, 1, 8, 2},
      {206, "Q", 75, 0, 1, 128, 2}, {211, "9", 90, 0, 1, 0, 0},     {214, "'", 75, 0, 1, 0, 2},
      {404, "UUS", 75, 0, 0, 0, 2}, {408, "D", 75, 7, 0, 0, 2},     {1028, "v", 90, 0, 0, 0, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    // The state and reply length are read through LengthCheckedAttribute, which rows without a
    // command are not; those have the shorter table further down.
    const auto* definition =
        dynamic_cast<const LengthCheckedAttribute*>(dictionary_.Definition(row.code));
    ASSERT_NE(definition, nullptr);
    EXPECT_STREQ(definition->command(), row.command);
    EXPECT_EQ(definition->number1(), row.number1);
    EXPECT_EQ(definition->number2(), row.number2);
    EXPECT_EQ(definition->code(), row.code);
    EXPECT_EQ(definition->polled(), row.polled);
    EXPECT_EQ(definition->state(), row.state);
    EXPECT_EQ(definition->replyLength(), row.replyLength);
  }
  struct NoCommandRow {
    int code;
    int number1;
    int polled;
  };
  for (const NoCommandRow& row : {NoCommandRow{39, 375, 1}, NoCommandRow{2026, 75, 1},
                                  NoCommandRow{7003, 375, 0}, NoCommandRow{8016, 75, 0}}) {
    SCOPED_TRACE(row.code);
    const auto* definition =
        dynamic_cast<const NoCommandAttribute*>(dictionary_.Definition(row.code));
    ASSERT_NE(definition, nullptr);
    // A missing command reads as an empty text, not as null, so callers may pass it to strlen.
    EXPECT_STREQ(definition->command(), "");
    EXPECT_EQ(definition->number1(), row.number1);
    EXPECT_EQ(definition->number2(), 0);
    EXPECT_EQ(definition->polled(), row.polled);
  }
}

// The cast also succeeds for classes derived from T, so this shows that a row is at least a T. An
// unknown code gives null and fails too.
template <typename T>
void ExpectClass(const AttributeDictionary& dictionary, std::initializer_list<int> codes) {
  for (int code : codes) {
    EXPECT_NE(dynamic_cast<const T*>(dictionary.Definition(code)), nullptr) << code;
  }
}

TEST_F(AttributeDictionaryTest, EachRowHasItsConversionClass) {
  ExpectClass<DecimalPointAttribute>(dictionary_, {6, 11, 12, 13, 14, 15, 16, 17, 18, 1001, 1002});
  ExpectClass<ReplyCheckAttribute>(
      dictionary_, {10, 20, 132, 220, 401, 402, 403, 404, 405, 406, 407, 408, 409, 1007, 1028});
  ExpectClass<ReplyCodeAttribute>(dictionary_, {3, 41});
  ExpectClass<HexValueAttribute>(dictionary_, {8});
  ExpectClass<RunTimeAttribute>(dictionary_, {9});
  ExpectClass<PassThroughAttribute>(dictionary_, {21, 24});
  ExpectClass<FieldSelectAttribute>(dictionary_, {155, 156, 161, 162, 163, 165, 166, 167});
  ExpectClass<StatusBitAttribute>(dictionary_, {201, 202, 203, 205, 206, 209, 214});
  ExpectClass<StatusEventsAttribute>(dictionary_, {101, 210, 211});
  // The plain length check has no subclass behind it.
  for (int code : {2, 4, 5, 22, 23, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 134, 136}) {
    const AttributeDef* definition = dictionary_.Definition(code);
    ASSERT_NE(definition, nullptr) << code;
    // typeid compares the exact class, where a dynamic_cast would also accept the subclasses
    // tested above. It needs the null check before it, since typeid of a dereferenced null pointer
    // throws.
    EXPECT_EQ(std::type_index(typeid(*definition)), std::type_index(typeid(LengthCheckedAttribute)))
        << code;
  }
}

TEST_F(AttributeDictionaryTest, ClearDeletesEveryEntryOnceAndFillRebuilds) {
  // Mutate a status memory, then show that refilling restores it.
  (void)dictionary_.ConvertDeviceReply(206, "00", nullptr, nullptr);  // only its memory counts
  // The row starts with 128 and the reply "00" leaves 0, so the 128 expected further down can only
  // come from the second Fill.
  EXPECT_EQ(StateOf(dictionary_, 206), 0);
  // Filling a dictionary that is already full replaces the rows: the count stays 93 and does not
  // double.
  dictionary_.Fill();
  EXPECT_EQ(dictionary_.EntryCount(), 93);
  EXPECT_EQ(StateOf(dictionary_, 206), 128);
  // Clear returns how many entries it deleted, so a second call on the empty dictionary gives 0.
  EXPECT_EQ(dictionary_.Clear(), 93);
  EXPECT_EQ(dictionary_.EntryCount(), 0);
  EXPECT_FALSE(dictionary_.IsKnown(2));
  EXPECT_EQ(dictionary_.Clear(), 0);
}

TEST(AttributeDefTest, EqualityIsTheCode) {
  // The first two differ in class, command and numbers but share code 82; the third is like the
  // first except for its code.
  NoCommandAttribute a(82, 75, 0);
  LengthCheckedAttribute b(82, "x", 90, 1, 0, 3);
  NoCommandAttribute c(83, 75, 0);
  // Carries 82 as well but is no attribute definition, so the number alone must not make it equal.
  CodedValue sameNumber(82, "82");
  EXPECT_TRUE(a.IsEqual(&b));
  EXPECT_TRUE(b.IsEqual(&a));
  EXPECT_FALSE(a.IsEqual(&c));
  EXPECT_FALSE(a.IsEqual(&sameNumber));
  EXPECT_FALSE(a.IsEqual(nullptr));
}

TEST(AttributeDefTest, CommandIsCopied) {
  char command[] = "UUS";
  LengthCheckedAttribute definition(404, command, 75, 0, 0, 2);
  // Changes the caller's array after construction; a definition that kept the pointer would now
  // read "XUS".
  command[0] = 'X';
  EXPECT_STREQ(definition.command(), "UUS");
  LengthCheckedAttribute none(4, nullptr, 90, 0, 0, 0);
  EXPECT_STREQ(none.command(), "");
}

TEST(AttributeDictionaryEmptyTest, LooksUpNothingBeforeFill) {
  // Built without the fixture, whose SetUp would have filled it.
  AttributeDictionary dictionary;
  EXPECT_EQ(dictionary.EntryCount(), 0);
  EXPECT_FALSE(dictionary.IsKnown(2));
  std::string value = "kept";
  // Without a row the conversion returns 32 and leaves the caller's text as it was; the same reply
  // is also accepted with a null last argument.
  EXPECT_EQ(dictionary.ConvertDeviceReply(2, "123", &value, nullptr), 32);
  EXPECT_EQ(value, "kept");
}

}  // namespace
}  // namespace traxcomm
