/*
 * Feeds reply texts to a filled AttributeDictionary and checks three things: the result code, what
 * the reply text became, and which events were put on the list. The table tests go through
 * RunCases, which builds a new dictionary for each case, so no remembered status carries over.
 * StatusTest instead keeps one dictionary for a whole test, because there the outcome of a reply
 * depends on the replies before it. The last two tests sweep the table with odd input and check
 * the claim flags, which outlive a single dictionary.
 */
#include "protocol/value_formats.h"

#include <gtest/gtest.h>
#include <traxcomm/coded_value.h>
#include <traxcomm/event_record.h>
#include <traxcomm/list.h>
#include <traxcomm/transaction.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/attribute_dictionary.h"

namespace traxcomm {
namespace {

constexpr const char* kNull = nullptr;

// One reply through a freshly filled dictionary: the result and what the
// reply became (null stays distinguishable from empty).
struct Case {
  int code;
  const char* reply;
  int result;
  // Expected text after the conversion; kNull means the reply must end up null, not empty.
  const char* value;
};

// Quotes real text and leaves null bare, so the two differ when compared as strings: an empty
// reply shows as a pair of quotes, a null one as (null). It also keeps a null pointer out of the
// std::string constructor.
std::string Show(const char* text) {
  return text == nullptr ? std::string("(null)") : '"' + std::string(text) + '"';
}

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code) + " reply " + Show(c.reply));
    // Status entries remember the last reply, so a dictionary shared between cases would make the
    // results depend on the order of the table.
    AttributeDictionary dictionary;
    dictionary.Fill();
    DeviceReply reply(c.reply);
    List events;
    EXPECT_EQ(dictionary.ConvertDeviceReply(c.code, &reply, &events), c.result);
    EXPECT_EQ(Show(reply.text()), Show(c.value));
    events.clearAndDestroy();
  }
}

// The events of a list as "code:text" entries, in order, extras after a "+".
std::vector<std::string> Describe(const List& events) {
  std::vector<std::string> out;
  for (ListNode* node = events.headNode(); node != nullptr; node = node->next) {
    // The list stores untyped elements, so this cast is right only for lists filled by
    // ConvertDeviceReply or ConvertReply.
    const auto* event = static_cast<const EventRecord*>(node->element);
    // A null event text prints like an empty one, so these lines cannot tell the two apart. An
    // event 220 with text 369 and an extra 108 holding 109 becomes "220:369+108=109".
    std::string line = std::to_string(event->Code()) + ":" + (event->Text() ? event->Text() : "");
    for (ListNode* extra = event->Extras()->headNode(); extra != nullptr; extra = extra->next) {
      const auto* pair = static_cast<const CodedValue*>(extra->element);
      line += "+" + std::to_string(pair->code) + "=" + (pair->text() ? pair->text() : "");
    }
    out.push_back(line);
  }
  return out;
}

// The entry of `code` as a T; the tests ask only for codes the table holds,
// so a missing one ends the test program.
template <typename T = AttributeDef>
T& EntryOf(const AttributeDictionary& dictionary, int code) {
  // The cast gives null both for a missing entry and for one that is not a T, so the failure below
  // covers either case.
  auto* definition = dynamic_cast<T*>(dictionary.Definition(code));
  if (definition == nullptr) {
    ADD_FAILURE() << "no such entry: " << code;
    // ADD_FAILURE only records the failure and carries on; without the abort the return would
    // dereference null.
    std::abort();
  }
  return *definition;
}

using Lines = std::vector<std::string>;

// Entry 2 wants exactly three characters and answers 33 to anything else, leaving the reply as it
// was. Entry 4 takes any length, even empty, yet still refuses null: having no reply is not the
// same as having an empty one.
TEST(ValueFormatsTest, LengthChecks) {
  RunCases({
      {2, "123", 0, "123"},
      {2, "12", 33, "12"},
      {2, "1234", 33, "1234"},
      {2, "", 33, ""},
      {2, kNull, 33, kNull},
      {4, "", 0, ""},  // replyLength 0: any length
      {4, "a much longer reply than any", 0, "a much longer reply than any"},
      {4, kNull, 33, kNull},
      {29, "s", 0, "s"},
      {21, "whatever", 0, "whatever"},  // passed through
      {24, kNull, 0, kNull},
      {2026, "x|y", 0, "x|y"},  // no device command
      {8016, kNull, 0, kNull},
  });
}

// Length alone does not decide here: "10.00" and "100.0" both have five characters, but 13 takes
// only the first and 1002 only the form of the second, while 11 takes either and refuses "10000",
// which has no point. An empty or null reply gives 33 from entry 6 but 68 from 1001.
TEST(ValueFormatsTest, DecimalPoint) {
  RunCases({
      {6, "100.0", 0, "100.0"},
      {6, "1000.", 33, "1000."},
      {6, "100.", 33, "100."},
      {6, "100.00", 33, "100.00"},
      {6, "", 33, ""},
      {6, kNull, 33, kNull},
      {18, "12.34", 33, "12.34"},
      {13, "10.00", 0, "10.00"},
      {13, "100.0", 33, "100.0"},
      {11, "10.00", 0, "10.00"},
      {11, "100.0", 0, "100.0"},
      {11, "10000", 33, "10000"},
      {1001, "25.00", 0, "25.00"},
      {1001, "250.0", 33, "250.0"},
      {1001, "25.0", 33, "25.0"},
      {1001, "", 68, ""},
      {1001, kNull, 68, kNull},
      {1002, "250.0", 0, "250.0"},
      {1002, "25.00", 33, "25.00"},
      {1002, "", 68, ""},
  });
}

// These entries judge the reply without rewriting it, so the expected value equals the input in
// each row. Matching is case-sensitive, with opposite effects: 401 accepts only listed words, so
// "sm" fails with 14, whereas 403 refuses the listed "NA" and lets "na" through. The same "NA"
// gives a different result from entry to entry.
TEST(ValueFormatsTest, ReplyChecks) {
  RunCases({
      {1007, "12", 0, "12"},
      {1007, "123", 33, "123"},
      {1007, "", 68, ""},
      {1007, kNull, 68, kNull},
      {1028, "4ax", 0, "4ax"},
      {1028, "5ax", 33, "5ax"},
      {1028, "4aX", 33, "4aX"},
      {1028, "4a", 33, "4a"},
      {1028, "4axx", 33, "4axx"},
      {1028, "", 68, ""},
      {401, "SM", 0, "SM"},
      {401, "NA", 14, "NA"},
      {401, "sm", 14, "sm"},
      {401, "", 11, ""},
      {401, kNull, 11, kNull},
      {402, "OK", 0, "OK"},
      {402, "NO", 15, "NO"},
      {402, "", 11, ""},
      {403, "NA", 16, "NA"},
      {403, "", 0, ""},
      {403, "na", 0, "na"},
      {404, "NA", 17, "NA"},
      {404, kNull, 0, kNull},
      {405, "NA", 18, "NA"},
      {405, "", 11, ""},
      {405, "OK", 0, "OK"},
      {406, "NA", 11, "NA"},
      {406, "", 0, ""},
      {407, "NA", 11, "NA"},
      {407, "OK", 0, "OK"},
      {408, "NO", 20, "NO"},
      {408, "NA", 21, "NA"},
      {408, "OK", 0, "OK"},
      {408, "", 11, ""},
      {409, "NA", 19, "NA"},
      {409, "", 0, ""},
      {10, "12345678", 26, "12345678"},
      {10, "", 11, ""},
      {20, "x", 0, "x"},
      {20, "", 11, ""},
      {132, "anything", 0, "anything"},
      {132, kNull, 11, kNull},
      {220, "BYP", 0, "BYP"},
      {220, "INV", 0, "INV"},
      {220, "byp", 35, "byp"},
      {220, "BYPASS", 35, "BYPASS"},
      {220, "", 11, ""},
  });
}

// A recognised reply is replaced by the decimal text of its code; an unrecognised one passes
// unchanged, also with result 0, so the result does not tell whether a translation took place.
// Entry 41 refuses an empty or null reply with 11, while entry 3 accepts both.
TEST(ValueFormatsTest, ReplyCodes) {
  RunCases({
      {41, "OK", 0, "313"},
      {41, "BT", 0, "314"},
      {41, "NO", 0, "380"},
      {41, "NG", 0, "315"},
      {41, "ok", 0, "ok"},
      {41, "XX", 0, "XX"},
      {41, "", 11, ""},
      {41, kNull, 11, kNull},
      {3, "O", 0, "353"},
      {3, "S", 0, "354"},
      {3, "T", 0, "355"},
      {3, "L", 0, "356"},
      {3, "H", 0, "357"},
      {3, "R", 0, "358"},
      {3, "B", 0, "717"},
      {3, "OO", 0, "OO"},
      {3, "", 0, ""},
      {3, kNull, 0, kNull},
  });
}

// Hexadecimal text becomes decimal text, reading up to the first character that is not a hex
// digit: "1F" gives 31 and "7G" gives 7. Even a null reply ends up as "0". The upper limit is
// 0xFFFFFFFF.
TEST(ValueFormatsTest, HexValue) {
  RunCases({
      {8, "1F", 0, "31"},
      {8, "ff", 0, "255"},
      {8, "00", 0, "0"},
      {8, "7G", 0, "7"},
      {8, "ZZ", 0, "0"},  // not a number reads as 0
      {8, "", 0, "0"},
      {8, kNull, 0, "0"},
      {8, "FFFFFFFFFFFF", 0, "4294967295"},  // saturates, never wraps
  });
}

// The value is the first run of characters between colons, times 60: "0012:" gives 12 * 60 = 720
// and "99999" gives 5999940. Leading colons are skipped, but in "00:12" the first run is "00",
// hence 0. With no run at all, as in ":::::", the reply is refused. The four-character ">>>>" is a
// special case that reads as 9999.
TEST(ValueFormatsTest, RunTime) {
  RunCases({
      {9, ">>>>", 0, "9999"},
      {9, "0012:", 0, "720"},
      {9, "::012", 0, "720"},
      {9, "00:12", 0, "0"},  // only the first run counts
      {9, "99999", 0, "5999940"},
      {9, "ab:cd", 0, "0"},
      {9, ":::::", 33, ":::::"},
      {9, "<<<<", 33, "<<<<"},
      {9, "123", 33, "123"},
      {9, "123456", 33, "123456"},
      {9, "", 33, ""},
      {9, kNull, 33, kNull},
  });
}

// Empty comma fields are skipped, so the second field of "a,,b" is "b". Entries 161 to 167 first
// cut the reply at the ";": "1;2,3" leaves just "1", which has no second field. What a missing
// field turns into depends on the entry: null for 155, 156 and 161, "0.0" for 162, 163 and 167.
TEST(ValueFormatsTest, FieldSelect) {
  RunCases({
      {155, "120.0,0.0", 0, "120.0"},
      {155, ",,120.0,,0.0", 0, "120.0"},
      {155, ",,,", 0, kNull},
      {155, "", 0, kNull},
      {155, kNull, 0, kNull},
      {156, "120.0,0.0", 0, "0.0"},
      {156, "a,,b", 0, "b"},
      {156, "120.0", 0, kNull},
      {161, "230.0,2.5;", 0, "230.0"},
      {161, ";230.0", 0, kNull},
      {161, "", 0, kNull},
      {162, "230.0,2.5;", 0, "2.5"},
      {162, "230.0;", 0, "0.0"},
      {162, "1;2,3", 0, "0.0"},
      {162, "1,2", 0, "2"},  // no ";": the whole reply
      {162, "", 0, "0.0"},
      {162, kNull, 0, "0.0"},
      {163, "1,2,3;4,5,6", 0, "3"},
      {163, "1,2;", 0, "0.0"},
      {165, "230.0,2.5;", 0, "230.0"},
      {166, "230.0,2.5;", 0, "2.5"},
      {167, "1,2;3", 0, "0.0"},
  });
}

// Single replies against each entry's initial status memory.
TEST(ValueFormatsTest, StatusBitsFromTheInitialMemory) {
  // A set bit gives its number whatever was remembered. A clear bit gives the "cleared" number
  // only if the memory holds that bit; otherwise the reply passes unchanged, as "00" does for 201,
  // whose memory of 16 is 0x10. Where an entry looks at two bits, one has priority: for 202 "18"
  // holds both 0x10 and 0x08 and gives 312, and for 214 "03" gives 361.
  RunCases({
      {201, "40", 0, "307"}, {201, "00", 0, "00"},   // memory 16 lacks 0x40
      {203, "04", 0, "305"}, {203, "00", 0, "306"},  // 203 reports clear whatever came before
      {203, "ZZ", 0, "306"}, {205, "20", 0, "303"}, {205, "00", 0, "304"},  // memory 32 has 0x20
      {206, "80", 0, "318"}, {206, "00", 0, "319"}, {209, "01", 0, "322"}, {209, "00", 0, "351"},
      {202, "10", 0, "311"}, {202, "08", 0, "312"}, {202, "18", 0, "312"},  // 0x08 wins
      {202, "00", 0, "00"},  {202, "", 0, ""},      {214, "02", 0, "361"}, {214, "01", 0, "360"},
      {214, "03", 0, "361"}, {214, "00", 0, "00"},
  });
}

TEST(ValueFormatsTest, CodesWithoutEntryAreRefused) {
  AttributeDictionary dictionary;
  dictionary.Fill();
  for (int code : {-1, 0, 19, 400, 9999, 10000}) {
    std::string value = "kept";
    EXPECT_EQ(dictionary.ConvertDeviceReply(code, "OK", &value, nullptr), 32) << code;
    // With 32 the output string is not assigned at all, unlike a refusal by an existing entry,
    // which leaves the reply text in it.
    EXPECT_EQ(value, "kept");
  }
}

// One dictionary serves all steps of a test, so the order of the Step calls is part of what is
// tested: moving or removing one changes what later ones report.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override { dictionary_.Fill(); }
  void TearDown() override { events_.clearAndDestroy(); }

  // Converts one reply; returns its events and leaves the value in value_.
  Lines Step(int code, const char* reply, int expectedResult) {
    // Drops the previous step's events, so the returned lines belong to this reply alone.
    events_.clearAndDestroy();
    EXPECT_EQ(dictionary_.ConvertDeviceReply(code, reply, &value_, &events_), expectedResult)
        << code << " " << Show(reply);
    return Describe(events_);
  }
  // The status the entry remembers, against which its next reply is compared.
  int State(int code) { return EntryOf<LengthCheckedAttribute>(dictionary_, code).state(); }

  AttributeDictionary dictionary_;
  List events_;
  std::string value_;
};

// The reply is a set of bits: "41" is 0x40 + 0x01 = 65 and raises one event for each. Set bits are
// reported again on each reply, cleared ones only on the change. The 0x08 bit has no cleared
// event, so going from "08" to "00" yields an empty list; the result is still 6, which therefore
// does not promise an event.
TEST_F(StatusTest, StatusQReportsSetBitsEveryTimeAndClearedOnce) {
  EXPECT_EQ(State(210), 8);
  EXPECT_EQ(Step(210, "08", 6), Lines({"202:312"}));
  EXPECT_EQ(State(210), 8);
  EXPECT_EQ(value_, "8");
  EXPECT_EQ(Step(210, "00", 6), Lines({}));
  EXPECT_EQ(value_, "0");
  EXPECT_EQ(Step(210, "41", 6), Lines({"209:322", "201:307"}));
  EXPECT_EQ(value_, "65");
  EXPECT_EQ(Step(210, "41", 6), Lines({"209:322", "201:307"}));
  EXPECT_EQ(Step(210, "00", 6), Lines({"209:351", "201:308"}));
  EXPECT_EQ(Step(210, "00", 6), Lines({}));
}

// The events come in a fixed order that is not the numeric order of the bits, and the comparison
// depends on it. "FF" has eight bits set but raises seven events, since 0x01 suppresses the one
// for 0x10. The following "00" raises six, because 202 has no cleared event.
TEST_F(StatusTest, StatusQBitOrderAndTheOnlineBitMask) {
  EXPECT_EQ(Step(210, "11", 6), Lines({"209:322"}));  // 0x10 only while 0x01 is clear
  EXPECT_EQ(Step(210, "10", 6), Lines({"209:351", "202:311"}));
  EXPECT_EQ(Step(210, "FF", 6),
            Lines({"209:322", "202:312", "201:307", "206:318", "205:303", "203:305", "225:391"}));
  EXPECT_EQ(value_, "255");
  EXPECT_EQ(Step(210, "00", 6),
            Lines({"209:351", "201:308", "206:319", "205:304", "203:306", "225:392"}));
}

TEST_F(StatusTest, StatusQRefusesEmptyRepliesAndMissingLists) {
  EXPECT_EQ(Step(210, "", 11), Lines({}));
  EXPECT_EQ(Step(210, kNull, 11), Lines({}));
  std::string value;
  // The missing list is noticed before the conversion: had the memory been updated first, these
  // changes would be lost to the next caller that does pass a list.
  EXPECT_EQ(dictionary_.ConvertDeviceReply(210, "41", &value, nullptr), 4);
  EXPECT_EQ(value, "41");  // reply and memory untouched
  EXPECT_EQ(State(210), 8);
  // Not a hexadecimal number: read as 0, so the remembered bit reports clear.
  EXPECT_EQ(Step(210, "0X", 6), Lines({}));
  EXPECT_EQ(Step(210, "41", 6), Lines({"209:322", "201:307"}));
  // Read as 0 after "41", so both remembered bits are reported as cleared.
  EXPECT_EQ(Step(210, "zz", 6), Lines({"209:351", "201:308"}));
}

// A cleared bit is reported once: the first "00" gives 319 and empties the memory, so the second
// passes through as "00". Entry 203 is the exception and gives 306 on each clear reply.
TEST_F(StatusTest, SingleBitMemoryRemembersOnlyReportedChanges) {
  Step(206, "00", 0);
  EXPECT_EQ(value_, "319");
  EXPECT_EQ(State(206), 0);
  Step(206, "00", 0);
  EXPECT_EQ(value_, "00");
  Step(201, "40", 0);
  EXPECT_EQ(value_, "307");
  // The new status replaces the initial 16; it is not merged into it.
  EXPECT_EQ(State(201), 0x40);
  Step(201, "00", 0);
  EXPECT_EQ(value_, "308");
  Step(201, "00", 0);
  EXPECT_EQ(value_, "00");
  Step(203, "04", 0);
  EXPECT_EQ(value_, "305");
  Step(203, "00", 0);
  EXPECT_EQ(value_, "306");
  Step(203, "00", 0);
  EXPECT_EQ(value_, "306");
  EXPECT_TRUE(events_.count() == 0);  // single-bit members raise no events
}

// Two bits share event code 220, with 369 for set and 368 for cleared, so only extra 108 tells
// them apart: 109 belongs to 0x08 and 110 to 0x20. On the step from "28" to "20" one is reported
// cleared while the other is reported set again.
TEST_F(StatusTest, TildeStatusTagsItsAlarmsWithExtra108) {
  EXPECT_EQ(Step(101, "08", 6), Lines({"220:369+108=109"}));
  EXPECT_EQ(Step(101, "28", 6), Lines({"220:369+108=109", "220:369+108=110"}));
  EXPECT_EQ(value_, "40");
  EXPECT_EQ(Step(101, "20", 6), Lines({"220:368+108=109", "220:369+108=110"}));
  EXPECT_EQ(Step(101, "00", 6), Lines({"220:368+108=110"}));
  EXPECT_EQ(Step(101, "00", 6), Lines({}));
  EXPECT_EQ(Step(101, "", 11), Lines({}));
  std::string value;
  EXPECT_EQ(dictionary_.ConvertDeviceReply(101, "08", &value, nullptr), 4);
}

// The reply is compared as text, not read as a number, so "ff" counts as different from "FF". No
// change is needed for an event: two failing replies in a row both raise 316.
TEST_F(StatusTest, SelfTestStatusIsExactlyFF) {
  EXPECT_EQ(Step(211, "FF", 6), Lines({"211:317"}));
  EXPECT_EQ(value_, "317");
  EXPECT_EQ(Step(211, "ff", 6), Lines({"211:316"}));
  EXPECT_EQ(Step(211, "00", 6), Lines({"211:316"}));
  EXPECT_EQ(value_, "316");
  EXPECT_EQ(Step(211, "", 11), Lines({}));
  std::string value;
  EXPECT_EQ(dictionary_.ConvertDeviceReply(211, "FF", &value, nullptr), 4);
}

TEST_F(StatusTest, EnvelopeLikeCallerSeesWhetherTheReplyChanged) {
  DeviceReply unchanged("123");
  EXPECT_EQ(dictionary_.ConvertDeviceReply(2, &unchanged, nullptr), 0);
  EXPECT_FALSE(unchanged.changed());
  DeviceReply rewritten("OK");
  EXPECT_EQ(dictionary_.ConvertDeviceReply(41, &rewritten, nullptr), 0);
  EXPECT_TRUE(rewritten.changed());
  EXPECT_STREQ(rewritten.text(), "313");
  // ConvertReply is overloaded for DeviceReply and MessageEnvelope, so a bare nullptr would be
  // ambiguous; the cast picks the overload.
  EXPECT_EQ(EntryOf(dictionary_, 2).ConvertReply(static_cast<DeviceReply*>(nullptr), nullptr), 33);
}

TEST_F(StatusTest, EnvelopeReplyIsRewrittenInPlace) {
  MessageEnvelope envelope(999, 0);
  envelope.SetReplyText("OK");
  EXPECT_EQ(EntryOf(dictionary_, 41).ConvertReply(&envelope, nullptr), 0);
  EXPECT_STREQ(envelope.ReplyText(), "313");
  envelope.SetReplyText(";230.0");
  EXPECT_EQ(EntryOf(dictionary_, 161).ConvertReply(&envelope, nullptr), 0);
  EXPECT_EQ(envelope.ReplyText(), nullptr);  // no first field
  envelope.SetReplyText("41");
  EXPECT_EQ(EntryOf(dictionary_, 210).ConvertReply(&envelope, &events_), 6);
  EXPECT_STREQ(envelope.ReplyText(), "65");
  EXPECT_EQ(Describe(events_), Lines({"209:322", "201:307"}));
  // The envelope still holds the "65" written by the previous conversion, and that is what entry
  // 1001 refuses.
  EXPECT_EQ(EntryOf(dictionary_, 1001).ConvertReply(&envelope, nullptr), 33);
  EXPECT_EQ(EntryOf(dictionary_, 2).ConvertReply(static_cast<MessageEnvelope*>(nullptr), nullptr),
            33);
}

// Hostile replies through every entry: each ends in one of the documented
// results, within bounds (the sanitizer builds catch overruns).
TEST(ValueFormatsTest, EveryEntrySurvivesHostileReplies) {
  // 32 is absent because codes without an entry are skipped below.
  const std::set<int> allowed = {0, 4, 6, 11, 14, 15, 16, 17, 18, 19, 20, 21, 26, 33, 35, 68};
  const std::string longHex(100000, 'F');
  const std::string longText(100000, ',');
  const std::string mixed = std::string("\x01\x7f\xff|~\t;:,.") + std::string(300, ':');
  const char* replies[] = {nullptr,
                           "",
                           " ",
                           "\t",
                           ";",
                           ":",
                           ",",
                           "-1",
                           "0x1F",
                           "NA\n",
                           ".....",
                           longHex.c_str(),
                           longText.c_str(),
                           mixed.c_str()};
  // Shared by the whole sweep on purpose of coverage: status entries meet each reply with whatever
  // memory the earlier ones left.
  AttributeDictionary dictionary;
  dictionary.Fill();
  for (int code = 0; code < AttributeDictionary::kSlotCount; ++code) {
    if (!dictionary.IsKnown(code)) continue;
    for (const char* raw : replies) {
      for (bool withList : {true, false}) {
        List events;
        std::string value;
        int result = dictionary.ConvertDeviceReply(code, raw, &value, withList ? &events : nullptr);
        EXPECT_EQ(allowed.count(result), 1u) << code << " gave " << result;
        if (!withList) {
          // Result 6 means the outcome was delivered through the list, so it must not occur
          // without one.
          EXPECT_NE(result, 6) << code;
        }
        if (result != 6) {
          // Only this direction holds: a 6 may come with an empty list, but events never come with
          // another result.
          EXPECT_EQ(events.count(), 0) << code;
        }
        events.clearAndDestroy();
      }
    }
  }
  // A saturated status reads as every bit set.
  List events;
  std::string value;
  EXPECT_EQ(dictionary.ConvertDeviceReply(210, longHex.c_str(), &value, &events), 6);
  // Entry 210 saturates at 16 bits, unlike entry 8, which goes up to 4294967295. With all bits set
  // nothing can be reported as cleared, so the count is 7 whatever the sweep left in the memory.
  EXPECT_EQ(value, "65535");
  EXPECT_EQ(events.count(), 7);
  events.clearAndDestroy();
}

// The flags are process-wide and never cleared, so every family is checked
// in this one test, whatever ran before it in the process.
TEST(ClaimOnceTest, FirstClaimOfAFamilyGetsItsNumberThenThree) {
  AttributeDictionary dictionary;
  dictionary.Fill();
  auto claim = [&dictionary](int code) { return EntryOf(dictionary, code).ClaimOnce(); };
  struct Family {
    int first;
    // Each list ends with the first code again, to show that the winner itself also gets 3 on its
    // second claim.
    std::vector<int> others;
    int number;
  };
  const Family families[] = {
      {201, {210, 202, 203, 205, 206, 209, 201}, 53},
      {155, {156, 155}, 137},
      {162, {161, 163, 162}, 138},
      {101, {101}, 82},
      {220, {220}, 80},
      {214, {214}, 81},
  };
  for (const Family& family : families) {
    SCOPED_TRACE(family.first);
    EXPECT_EQ(claim(family.first), family.number);
    for (int code : family.others) EXPECT_EQ(claim(code), 3) << code;
  }
  // Threads racing for the ctrl-V family: exactly one of them wins.
  std::atomic<int> winners{0};
  std::atomic<int> losers{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run. i
    // % 3 spreads the eight threads over entries 165, 166 and 167, so the race is between entries
    // of one family as well as on the same entry.
    threads.emplace_back([&, i] {
      int result = claim(165 + i % 3);
      (result == 139 ? winners : losers)++;
    });
  }
  // The counters are final only once all threads have been joined.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(losers.load(), 7);
  // A second dictionary shares the flags.
  AttributeDictionary other;
  other.Fill();
  EXPECT_EQ(EntryOf(other, 210).ClaimOnce(), 3);
  // Entries outside the families have nothing to claim and answer 0 each time, hence the repeated
  // call.
  for (int code : {2, 8, 211, 401, 1007, 2026, 21}) {
    EXPECT_EQ(claim(code), 0) << code;
    EXPECT_EQ(claim(code), 0) << code;
  }
}

}  // namespace
}  // namespace traxcomm
