/*
 * Checks a codec that turns transactions into length-prefixed text and turns replies and alerts
 * back into transactions. The encoding tests build a transaction, encode it and compare the text
 * held by its envelope. The decoding tests either pour a reply into an existing request or build a
 * new transaction from an alert. Lines the codec reports go through a plain callback into one
 * process-wide list, which must be emptied before a case that expects exactly one line. Later
 * tests hold the shortcut paths, such as restamping a serial or reading a single value, to the
 * same answers as the full ones.
 */
#include "protocol/trax_codec.h"

#include <gtest/gtest.h>
#include <traxcomm/transaction.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log/error_log.h"
#include "support/temp_dir.h"

namespace traxcomm {
namespace {

// One line the codec reported.
struct Reported {
  std::string message;
  std::string tag;
  // The number the codec passes with its report. The malformed-input tests pin exact values, so
  // this number tells which parsing stage gave up; changing it in the codec means changing the
  // tables here.
  int line;
  int flag;
};

// The reporter is a bare function pointer and carries no fixture pointer, so its lines are
// collected in this function-local static. It outlives every fixture object, which is why it has
// to be cleared explicitly.
std::vector<Reported>& reported() {
  static std::vector<Reported> lines;
  return lines;
}

int recordError(const char* message, const char* tag, int line, int flag) {
  // Message and tag are copied into strings here, so a check made after the call does not depend
  // on how long the codec's own character buffers live.
  reported().push_back({message, tag, line, flag});
  return 0;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own codec,
// the default community "anyone" and an empty list of reported lines. Changes one test makes to
// the default community do not reach the next.
class TraxCodecTest : public ::testing::Test {
 protected:
  TraxCodecTest() : codec_(new TraxCodec()) {
    reported().clear();
    codec_->SetDefaultCommunity("anyone");  // whatever VOLTWARD_COMMUNITY says
    codec_->SetErrorReporter(&recordError);
  }

  // The request text after encoding `t` (which must succeed).
  std::string Encoded(Transaction* t) {
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns a string. After a failed encode the helper therefore carries on, and
    // the fallback below keeps a null pointer from being turned into a std::string.
    EXPECT_EQ(codec_->Encode(t), 0);
    MessageEnvelope* envelope = t->Envelope();
    return envelope != nullptr && envelope->RequestText() != nullptr ? envelope->RequestText()
                                                                     : "<none>";
  }

  // Decodes `reply` into `request`.
  int Reply(Transaction* request, const std::string& reply) {
    // The envelope lives only for this call, while the decoded values land in the request, so
    // callers inspect the request afterwards. The codec finds its target through the current
    // transaction, which must be set before decoding; setting it on each call keeps a decode from
    // depending on the request of an earlier one.
    MessageEnvelope envelope(MessageEnvelope::kProtocolMessageCode, request->Type());
    envelope.SetReplyText(reply.c_str());
    codec_->SetCurrentTransaction(request);
    return codec_->DecodeReply(&envelope);
  }

  std::unique_ptr<Transaction> Message(const std::string& text) {
    // DecodeMessage may give null for an unusable alert, so callers check the pointer before they
    // use it. Wrapping it here makes the test its owner.
    return std::unique_ptr<Transaction>(codec_->DecodeMessage(text.c_str()));
  }

  void ExpectReported(const char* message, int line) {
    // The size check stops this helper before it indexes an empty list. It also makes a second
    // report an error, so loops over several cases must clear the list first. A fatal failure here
    // leaves only the helper; the calling test continues.
    ASSERT_EQ(reported().size(), 1u);
    EXPECT_EQ(reported()[0].message, message);
    EXPECT_EQ(reported()[0].tag, "trax");
    EXPECT_EQ(reported()[0].line, line);
    EXPECT_EQ(reported()[0].flag, 0);
  }

  std::unique_ptr<TraxCodec> codec_;
};

// Builds a read transaction whose groups have ids and no text, the form a request takes before its
// reply arrives. A group without text is still written with its tilde, so id 6 becomes "6~|". The
// caller owns the returned object.
Transaction* readOf(int serial, std::initializer_list<int> ids) {
  auto* t = new Transaction(kReadMessage);
  t->SetSerial(serial);
  for (int id : ids) t->AddGroup(new TransactionGroup(kReadMessage, id, nullptr));
  return t;
}

// Encoding

TEST_F(TraxCodecTest, EncodesTheWorkedExamplesByteForByte) {
  // The prefix counts the whole message: 4 characters for "024|", 2 for the version, 7 for
  // "anyone|", 2 each for type, serial, result and aux, and 3 for "6~|", which makes 24.
  std::unique_ptr<Transaction> read(readOf(5, {6}));
  EXPECT_EQ(Encoded(read.get()), "024|1|anyone|0|5|0|0|6~|");

  std::unique_ptr<Transaction> empty(readOf(0, {}));
  EXPECT_EQ(Encoded(empty.get()), "021|1|anyone|0|0|0|0|");

  Transaction items(kReadItemsMessage);
  items.SetSerial(7);
  // The group starts as a plain read and gains items before it is added. In the text each item
  // follows a tab as code, tilde and value, and the group's own text comes last after one more
  // tilde. These 24 characters on top of the 21 of an empty message give 045.
  auto* g = new TransactionGroup(kReadMessage, 166, "x");
  g->AddItem(155, "120.0");
  g->AddItem(156, "0.0");
  ASSERT_EQ(items.AddGroup(g), 0);
  EXPECT_EQ(Encoded(&items), "045|1|anyone|8|7|0|0|166\t155~120.0\t156~0.0~x|");
}

TEST_F(TraxCodecTest, EncodesEachTypesHeaderFields) {
  // The type decides which header fields are written. In these cases types 1, 2 and 9 carry
  // serial, result and aux; type 3 carries the word ServerName and the serial; types 4 and 7 carry
  // no numbers, although all three were set on the transaction.
  struct Case {
    int type;
    const char* community;
    const char* expected;
  } cases[] = {
      {1, "anyone", "027|1|anyone|1|5|-3|9|6~on|"},
      {2, "anyone", "027|1|anyone|2|5|-3|9|6~on|"},
      {3, "anyone", "033|1|anyone|3|ServerName|5|6~on|"},
      {4, "anyone", "020|1|anyone|4|6~on|"},
      {7, "anyone", "020|1|anyone|7|6~on|"},
      {9, "anyone", "027|1|anyone|9|5|-3|9|6~on|"},
      {1, nullptr, "027|1|anyone|1|5|-3|9|6~on|"},  // no community: the default
      {1, "", "021|1||1|5|-3|9|6~on|"},             // an empty one stays empty
      {1, "private", "028|1|private|1|5|-3|9|6~on|"},
  };
  for (const Case& c : cases) {
    Transaction t(c.type);
    // Serial, result and aux get three different values, one of them negative, so a swapped or
    // dropped field shows up in the compared text.
    t.SetSerial(5);
    t.SetResult(-3);
    t.SetAux(9);
    if (c.community != nullptr) t.SetCommunity(c.community);
    // A type 9 transaction also accepts plain write groups, and this group has no items, so it is
    // made as a write. For the other types the group type equals the transaction type.
    int groupType = c.type == 9 ? kWriteMessage : c.type;
    ASSERT_EQ(t.AddGroup(new TransactionGroup(groupType, 6, "on")), 0);
    EXPECT_EQ(Encoded(&t), c.expected) << "type " << c.type;
  }
}

TEST_F(TraxCodecTest, DefaultCommunityIsASetting) {
  codec_->SetDefaultCommunity("site-7");
  std::unique_ptr<Transaction> t(readOf(5, {6}));
  EXPECT_EQ(Encoded(t.get()), "024|1|site-7|0|5|0|0|6~|");
  // Null does not clear the setting; it puts back "anyone".
  codec_->SetDefaultCommunity(nullptr);
  EXPECT_STREQ(codec_->DefaultCommunity(), "anyone");
}

// The length prefix counts itself and never has fewer than three digits.
TEST_F(TraxCodecTest, LengthPrefixAroundItsSteps) {
  // The total is the rest of the message plus the digits of the prefix, and adding a digit can
  // itself raise the total. With 996 characters, three digits give 999. With 997, three digits
  // would give 1000, which needs a fourth, so the result is 1001 and a total of 1000 never occurs.
  // The same jump turns 9996 into 10001.
  struct Case {
    size_t before;  // characters before the prefix
    const char* prefix;
    size_t total;
  } cases[] = {
      {21, "024", 24},     {96, "099", 99},     {97, "100", 100},     {996, "999", 999},
      {997, "1001", 1001}, {998, "1002", 1002}, {9995, "9999", 9999}, {9996, "10001", 10001},
  };
  // "|1|anyone|0|5|0|0|" and "6~" + text + "|" are 21 characters and the text.
  for (const Case& c : cases) {
    std::string text(c.before - 21, 'v');
    std::unique_ptr<Transaction> t(readOf(5, {}));
    t->AddGroup(new TransactionGroup(kReadMessage, 6, text.c_str()));
    std::string message = Encoded(t.get());
    EXPECT_EQ(message.size(), c.total) << c.before;
    EXPECT_EQ(message.substr(0, message.find('|')), c.prefix) << c.before;
    // Everything from the first separator on is compared as well, so a correct count cannot hide a
    // damaged or shortened text.
    EXPECT_EQ(message.substr(message.find('|')), "|1|anyone|0|5|0|0|6~" + text + "|");
  }
}

TEST_F(TraxCodecTest, EncodingAgainReplacesTheTextOfTheSameEnvelope) {
  std::unique_ptr<Transaction> t(readOf(5, {6}));
  Encoded(t.get());
  MessageEnvelope* envelope = t->Envelope();
  ASSERT_NE(envelope, nullptr);
  EXPECT_EQ(envelope->Code(), 999);
  EXPECT_EQ(envelope->Type(), 0);
  t->SetSerial(6);
  EXPECT_EQ(Encoded(t.get()), "024|1|anyone|0|6|0|0|6~|");
  // Encoding again must reuse the envelope already attached. The pointer stays the same and the
  // attachment count stays 1, so repeated encoding does not pile up envelopes on the transaction.
  EXPECT_EQ(t->Envelope(), envelope);
  EXPECT_EQ(t->Attachments()->count(), 1);
}

TEST_F(TraxCodecTest, EncodedGroupsNeverExceedTheLengthBound) {
  Transaction t(kWriteItemsMessage);
  // The smallest int is written as a subtraction because 2147483648 itself does not fit in an int.
  // With the sign it is the widest id a group can have, which makes this a demanding case for the
  // length bound.
  auto* g = new TransactionGroup(kWriteMessage, -2147483647 - 1, nullptr);
  g->AddItem(-1, nullptr);
  g->AddItem(2147483647, "");
  ASSERT_EQ(t.AddGroup(g), 0);
  ASSERT_EQ(t.AddGroup(new TransactionGroup(kWriteMessage, 0, "")), 0);
  std::string message = Encoded(&t);
  // The serial was never set, so the expected header asks the transaction for the value it holds
  // instead of assuming one.
  std::string header = "|1|anyone|9|" + std::to_string(t.Serial()) + "|0|0|";
  // The bound covers only the groups part, so the prefix and the header are subtracted first. A
  // null item text and an empty one are written alike, as a code followed by a bare tilde.
  size_t groups = message.size() - message.find('|') - header.size();
  EXPECT_EQ(message.substr(message.size() - groups), "-2147483648\t-1~\t2147483647~~|0~|");
  EXPECT_LE(groups, t.EncodedLengthBound());
}

// A separator inside a text would change what the message says: the text is
// refused and nothing is encoded.
TEST_F(TraxCodecTest, RefusesTextsThatWouldChangeTheMessage) {
  // Bar, tilde and tab are the three characters the format uses for structure, and each is tried
  // in a group text, an item text and the community. The last case has no separator at all: 32
  // characters is one more than the longest community accepted, as the 31-character test shows.
  struct Case {
    const char* what;
    const char* community;
    const char* groupText;
    const char* itemText;
  } cases[] = {
      {"bar in a value", nullptr, "1|7~0", nullptr},
      {"tilde in a value", nullptr, "a~b", nullptr},
      {"tab in a value", nullptr, "a\tb", nullptr},
      {"bar in an item", nullptr, "x", "0|9~1"},
      {"tilde in an item", nullptr, "x", "a~"},
      {"tab in an item", nullptr, "x", "\t"},
      {"bar in the community", "a|0", "x", nullptr},
      {"tilde in the community", "a~", "x", nullptr},
      {"tab in the community", "\t", "x", nullptr},
      {"community of 32 characters", "abcdefghijklmnopqrstuvwxyz012345", "x", nullptr},
  };
  for (const Case& c : cases) {
    Transaction t(kWriteItemsMessage);
    if (c.community != nullptr) t.SetCommunity(c.community);
    auto* g = new TransactionGroup(kWriteMessage, 6, c.groupText);
    if (c.itemText != nullptr) g->AddItem(155, c.itemText);
    ASSERT_EQ(t.AddGroup(g), 0);
    // The refusal must come before anything is attached, so a transaction that was never encoded
    // still has no envelope. ValidateAndEncode gives the same 147, since group 6 has a dictionary
    // entry and only the text is at fault.
    EXPECT_EQ(codec_->Encode(&t), 147) << c.what;
    EXPECT_EQ(t.Envelope(), nullptr) << c.what;
    EXPECT_EQ(codec_->ValidateAndEncode(&t), 147) << c.what;
  }
  // A previous text stays as it was.
  std::unique_ptr<Transaction> t(readOf(5, {6}));
  Encoded(t.get());
  t->FindGroup(6)->SetGroupText("1|7~0");
  EXPECT_EQ(codec_->Encode(t.get()), 147);
  EXPECT_STREQ(t->Envelope()->RequestText(), "024|1|anyone|0|5|0|0|6~|");
  // So does a configured default community that no message can carry.
  codec_->SetDefaultCommunity("a|b");
  std::unique_ptr<Transaction> u(readOf(5, {6}));
  EXPECT_EQ(codec_->Encode(u.get()), 147);
  // A refused encode is told by its return code alone. Unlike malformed input to the decoders, it
  // produces no report.
  EXPECT_TRUE(reported().empty());
}

TEST_F(TraxCodecTest, CommunityOf31CharactersIsSentWhole) {
  std::unique_ptr<Transaction> t(readOf(5, {6}));
  t->SetCommunity("abcdefghijklmnopqrstuvwxyz01234");
  EXPECT_EQ(Encoded(t.get()), "049|1|abcdefghijklmnopqrstuvwxyz01234|0|5|0|0|6~|");
}

TEST_F(TraxCodecTest, ValidateAndEncodeRefusesCodesWithoutDictionaryEntry) {
  std::unique_ptr<Transaction> known(readOf(5, {401, 402}));
  EXPECT_EQ(codec_->ValidateAndEncode(known.get()), 0);
  EXPECT_STREQ(known->Envelope()->RequestText(), "031|1|anyone|0|5|0|0|401~|402~|");

  // The second group is unknown: 32, and the earlier text stays.
  std::unique_ptr<Transaction> t(readOf(5, {401}));
  // This first encode puts a text in the envelope, so the failed one after the unknown group is
  // added has something it could wrongly overwrite.
  ASSERT_EQ(codec_->ValidateAndEncode(t.get()), 0);
  t->AddGroup(new TransactionGroup(kReadMessage, 400, nullptr));
  EXPECT_EQ(codec_->ValidateAndEncode(t.get()), 32);
  EXPECT_STREQ(t->Envelope()->RequestText(), "026|1|anyone|0|5|0|0|401~|");
  // Ids below, at the edges of and beyond the four-digit range all give 32. Plain Encode makes no
  // such check: other tests encode ids such as -2147483648 with it successfully.
  for (int id : {-1, 10000, 0, 9999}) {
    std::unique_ptr<Transaction> u(readOf(5, {id}));
    EXPECT_EQ(codec_->ValidateAndEncode(u.get()), 32) << id;
    EXPECT_EQ(u->Envelope(), nullptr);
  }
  EXPECT_TRUE(codec_->IsKnown(2026));
  EXPECT_TRUE(codec_->IsPolled(2));
  EXPECT_FALSE(codec_->IsPolled(401));
}

// Decoding replies

TEST_F(TraxCodecTest, DecodesTheWorkedReply) {
  std::unique_ptr<Transaction> request(readOf(5, {6}));
  // The request starts with a community that differs from the reply's, so the check below proves
  // that decoding replaces it.
  request->SetCommunity("mine");
  ASSERT_EQ(Reply(request.get(), "029|1|anyone|0|5|0|0|6~100.0|"), 0);
  EXPECT_STREQ(request->FindGroup(6)->Text(), "100.0");
  EXPECT_STREQ(request->Community(), "anyone");
  EXPECT_EQ(request->Serial(), 5);
  EXPECT_EQ(request->Result(), 0);
  EXPECT_TRUE(reported().empty());
}

TEST_F(TraxCodecTest, ReplyTakesTheServersNumbersAndKeepsTheRequestType) {
  std::unique_ptr<Transaction> request(readOf(5, {6, 9}));
  // The reply claims type 8 while the request is a read, gives a meaningless prefix and version,
  // and lists the groups in the opposite order. Groups are matched by id, so neither their order
  // nor the type in the reply matters to where the texts end up.
  ASSERT_EQ(Reply(request.get(), "0|anything|c|8|77|6|-4|9~run|6~|"), 0);
  EXPECT_EQ(request->Type(), kReadMessage);
  EXPECT_EQ(request->Serial(), 77);
  EXPECT_EQ(request->Result(), 6);
  EXPECT_EQ(request->Aux(), -4);
  EXPECT_STREQ(request->FindGroup(9)->Text(), "run");
  EXPECT_STREQ(request->FindGroup(6)->Text(), "");
}

TEST_F(TraxCodecTest, ReplyUpdatesOnlyTheRequestsGroupsAndItems) {
  Transaction request(kReadItemsMessage);
  // The test keeps raw pointers to both groups and looks at them after decoding. The reply
  // therefore has to change these very objects, not put new groups in their place.
  auto* known = new TransactionGroup(kReadItemsMessage, 166, nullptr);
  known->AddItem(155, "old");
  ASSERT_EQ(request.AddGroup(known), 0);
  auto* plain = new TransactionGroup(kReadMessage, 6, nullptr);
  ASSERT_EQ(request.AddGroup(plain), 0);

  // Groups 7 and 8 are not in the request and are skipped whole, items included, without an error.
  // Group 166 has item 155 replaced and item 156 appended, so it ends with two items and not
  // three.
  ASSERT_EQ(Reply(&request,
                  "000|1|anyone|8|1|0|0|"
                  "7~ignored|"
                  "8\t1~a~ignored too|"
                  "166\t155~120.0\t156~0.0~x|"
                  "6\t3~item~value|"),
            0);
  EXPECT_EQ(request.GroupCount(), 2);
  ASSERT_EQ(known->ItemCount(), 2);
  EXPECT_STREQ(known->FindItem(155)->text(), "120.0");  // replaced
  EXPECT_STREQ(known->FindItem(156)->text(), "0.0");    // appended
  EXPECT_STREQ(known->Text(), "x");
  // A read group that gains an item becomes a read-with-items group.
  EXPECT_EQ(plain->Type(), kReadItemsMessage);
  EXPECT_STREQ(plain->FindItem(3)->text(), "item");
  EXPECT_STREQ(plain->Text(), "value");
}

TEST_F(TraxCodecTest, ReplyWriteGroupThatGainsAnItemBecomesType9) {
  Transaction request(kWriteItemsMessage);
  auto* g = new TransactionGroup(kWriteMessage, 6, "on");
  ASSERT_EQ(request.AddGroup(g), 0);
  ASSERT_EQ(Reply(&request, "000|1|anyone|9|1|0|0|6\t2~b~ok|"), 0);
  EXPECT_EQ(g->Type(), kWriteItemsMessage);
}

TEST_F(TraxCodecTest, ReplyVersionIsNotChecked) {
  for (const char* version : {"1", "01", "1.0", "x"}) {
    std::unique_ptr<Transaction> request(readOf(5, {6}));
    std::string reply = std::string("000|") + version + "|anyone|0|5|0|0|6~1|";
    EXPECT_EQ(Reply(request.get(), reply), 0) << version;
    EXPECT_STREQ(request->FindGroup(6)->Text(), "1");
  }
}

TEST_F(TraxCodecTest, ReplyOfTypeThreeTakesNoNumbers) {
  std::unique_ptr<Transaction> request(readOf(5, {6}));
  // For type 3 the 42 is consumed but not stored, and the request keeps serial 5. ReadReplyHeader
  // does hand out that number, so a caller that matches replies by serial must read it there.
  ASSERT_EQ(Reply(request.get(), "000|1|anyone|3|ServerName|42|6~up|"), 0);
  EXPECT_EQ(request->Serial(), 5);
  EXPECT_STREQ(request->FindGroup(6)->Text(), "up");
}

// Each malformed reply: its result, its log line and what it leaves behind.
TEST_F(TraxCodecTest, MalformedReplies) {
  // The reported number names the stage that failed: 398 for prefix, version, community or type,
  // 418 for the three numbers, 434 for the word and number of type 3. The community is stored once
  // the first stage has passed, so it is replaced in the later two stages even though the reply as
  // a whole is refused.
  struct Case {
    const char* what;
    std::string reply;
    int line;
    bool communityReplaced;
  } cases[] = {
      {"empty text", "", 398, false},
      {"no separator", "029", 398, false},
      {"no prefix", "|1|anyone|0|5|0|0|6~x|", 398, false},
      {"prefix not a number", "02x|1|anyone|0|5|0|0|6~x|", 398, false},
      {"prefix wider than a length", "00000000029|1|c|0|5|0|0|", 398, false},
      {"no version", "029||anyone|0|5|0|0|", 398, false},
      {"empty community", "029|1||0|5|0|0|6~x|", 398, false},
      {"no type", "029|1|anyone|", 398, false},
      {"type not ended", "029|1|anyone|0", 398, false},
      {"community past its buffer", "999|1|" + std::string(496, 'c') + "|0|5|0|0|", 398, false},
      {"type past its buffer", "999|1|c|" + std::string(64, '0') + "|5|0|0|", 398, false},
      {"type 3 without number", "029|1|c|3|ServerName|", 434, true},
      {"type 3 empty number", "029|1|c|3|ServerName||6~x|", 434, true},
      {"type 3 without word", "029|1|c|3|", 434, true},
      {"two numbers", "029|1|c|0|5|0|", 418, true},
      {"empty number", "029|1|c|0|5||0|6~x|", 418, true},
      {"numbers not ended", "029|1|c|0|5|0|0", 418, true},
      {"number past its buffer", "999|1|c|0|5|0|" + std::string(64, '1') + "|", 418, true},
      {"types 4 to 7 read three numbers too", "029|1|c|4|6~x|", 418, true},
  };
  for (const Case& c : cases) {
    reported().clear();
    std::unique_ptr<Transaction> request(readOf(5, {6}));
    request->SetCommunity("mine");
    EXPECT_EQ(Reply(request.get(), c.reply), 5) << c.what;
    ExpectReported("Internal Error: Bad Message", c.line);
    EXPECT_STREQ(request->Community(), c.communityReplaced ? "c" : "mine") << c.what;
    // Serial and group text must be untouched after any failure. The numbers are thus not stored
    // one by one as they are read: "5|0|" with the third number missing changes nothing.
    EXPECT_EQ(request->Serial(), 5) << c.what;
    EXPECT_EQ(request->FindGroup(6)->Text(), nullptr) << c.what;
  }
}

TEST_F(TraxCodecTest, ReplyFieldsThatFillTheirBuffersExactlyAreRead) {
  std::unique_ptr<Transaction> request(readOf(5, {6}));
  // These are the longest fields that still fit: 495 characters of community and 63 of a number.
  // One character more of either is malformed, as the table of malformed replies shows with 496
  // and 64.
  std::string community(495, 'c');
  std::string serial = std::string(62, '0') + "7";
  ASSERT_EQ(Reply(request.get(), "0|1|" + community + "|0|" + serial + "|0|0|6~v|"), 0);
  EXPECT_EQ(request->Community(), community);
  EXPECT_EQ(request->Serial(), 7);
}

// The length prefix only has to read as a number: white space before it and
// a sign are allowed, anything else in it is not; its value is not checked.
TEST_F(TraxCodecTest, LengthPrefixForms) {
  // The same prefix goes through all three readers, DecodeReply, ReadReplyHeader and
  // DecodeMessage, and they must agree on whether it is a number. If one became stricter, a reply
  // could pass the header check and then fail to decode.
  struct Case {
    const char* prefix;
    bool read;
  } cases[] = {
      {"029", true},   {"0", true},    {"0000000029", true}, {" 29", true}, {"\t29", true},
      {"+29", true},   {"-29", true},  {"9999999999", true}, {" +7", true}, {"29 ", false},
      {"2 9", false},  {"+", false},   {"-", false},         {" ", false},  {"+-2", false},
      {"0x1f", false}, {"29a", false}, {"- 2", false},       {"\n", false}, {"1.5", false},
  };
  for (const Case& c : cases) {
    reported().clear();
    std::string tail = "|1|anyone|0|5|0|0|6~x|";
    std::unique_ptr<Transaction> request(readOf(9, {6}));
    EXPECT_EQ(Reply(request.get(), c.prefix + tail), c.read ? 0 : 5) << '"' << c.prefix << '"';
    trax::ReplyHeader header;
    // The joined string is a temporary that lives until the end of this statement, so nothing that
    // points into the text may be used after it. Only the result code is looked at.
    EXPECT_EQ(codec_->ReadReplyHeader((c.prefix + tail).c_str(), &header), c.read ? 0 : 5)
        << '"' << c.prefix << '"';
    std::unique_ptr<Transaction> alert = codec_->DecodeMessage((c.prefix + tail).c_str());
    EXPECT_EQ(alert != nullptr, c.read) << '"' << c.prefix << '"';
  }
}

// The serial, result and aux fields are read as plain text to integer:
// white space, a sign, the leading digits; no digits give 0, and a number
// beyond 32 bits stops at the nearest limit.
TEST_F(TraxCodecTest, HeaderNumberForms) {
  // Reading stops at the first character that cannot continue the number: "7 8" gives 7, "0x10"
  // gives 0 because it stops at the x, and "+-7" gives 0 because no digit follows the first sign.
  // Unlike the prefix, a field without digits is not an error here.
  struct Case {
    const char* text;
    int value;
  } cases[] = {
      {"7", 7},
      {"007", 7},
      {" 7", 7},
      {"\t7", 7},
      {"+7", 7},
      {"-7", -7},
      {"7x", 7},
      {"7 8", 7},
      {"x", 0},
      {"-", 0},
      {"+-7", 0},
      {" ", 0},
      {"0x10", 0},
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},
      {"99999999999999999999", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"-2147483649", -2147483647 - 1},
      {"000000000000000000000000000000000000000000000000000000000000042", 42},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Transaction> request(readOf(9, {6}));
    // One text fills serial, result and aux at once, so the three fields are shown to follow the
    // same rules. The group behind them proves that an odd number does not upset the position of
    // what follows.
    std::string reply =
        std::string("000|1|anyone|0|") + c.text + "|" + c.text + "|" + c.text + "|6~x|";
    ASSERT_EQ(Reply(request.get(), reply), 0) << '"' << c.text << '"';
    EXPECT_EQ(request->Serial(), c.value) << '"' << c.text << '"';
    EXPECT_EQ(request->Result(), c.value) << '"' << c.text << '"';
    EXPECT_EQ(request->Aux(), c.value) << '"' << c.text << '"';
    trax::ReplyHeader header;
    ASSERT_EQ(codec_->ReadReplyHeader(reply.c_str(), &header), 0) << '"' << c.text << '"';
    EXPECT_EQ(header.serial, c.value) << '"' << c.text << '"';
    std::unique_ptr<Transaction> alert = Message(reply);
    ASSERT_NE(alert, nullptr) << '"' << c.text << '"';
    EXPECT_EQ(alert->Serial(), c.value) << '"' << c.text << '"';
    EXPECT_EQ(alert->GroupCount(), 1) << '"' << c.text << '"';
  }
  // The type field is read the same way: " 3" and "+3" are a server-name
  // message, "3x" too.
  for (const char* type : {"3", " 3", "+3", "03", "3x"}) {
    std::unique_ptr<Transaction> request(readOf(5, {6}));
    // The serial check tells the two layouts apart. If such a type were not recognised as 3,
    // ServerName would be read as the serial and give 0, and the request would no longer hold 5.
    std::string reply = std::string("000|1|anyone|") + type + "|ServerName|42|6~up|";
    ASSERT_EQ(Reply(request.get(), reply), 0) << type;
    EXPECT_EQ(request->Serial(), 5) << type;
    EXPECT_STREQ(request->FindGroup(6)->Text(), "up") << type;
  }
}

TEST_F(TraxCodecTest, ReplyWithoutTextOrRequestIsMalformed) {
  MessageEnvelope empty(999, 0);
  std::unique_ptr<Transaction> request(readOf(5, {6}));
  codec_->SetCurrentTransaction(request.get());
  // An envelope without a reply text, no envelope at all and no current transaction all give the
  // same result, 5, so a caller cannot tell these cases from a malformed reply by the code.
  EXPECT_EQ(codec_->DecodeReply(&empty), 5);
  EXPECT_EQ(codec_->DecodeReply(nullptr), 5);
  codec_->SetCurrentTransaction(nullptr);
  MessageEnvelope reply(999, 0);
  reply.SetReplyText("029|1|anyone|0|5|0|0|6~100.0|");
  EXPECT_EQ(codec_->DecodeReply(&reply), 5);
}

// Decoding alerts

TEST_F(TraxCodecTest, DecodesAnAlert) {
  std::string text = "000|1|site|0|12|99|98|7008~ups1|207~302|";
  std::unique_ptr<Transaction> m = Message(text);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Type(), kReadMessage);
  EXPECT_EQ(m->Serial(), 12);
  EXPECT_EQ(m->Result(), 0);  // only the first number is taken
  EXPECT_EQ(m->Aux(), 0);
  EXPECT_STREQ(m->Community(), "site");
  ASSERT_NE(m->Envelope(), nullptr);
  // The decoded transaction carries an envelope with the complete alert text as its request text,
  // including the two numbers that were skipped.
  EXPECT_EQ(m->Envelope()->RequestText(), text);
  ASSERT_EQ(m->GroupCount(), 2);
  EXPECT_EQ(m->FirstGroup()->Id(), 7008);
  EXPECT_STREQ(m->FirstGroup()->Text(), "ups1");
  // NextGroup continues from the position FirstGroup set. Calling FirstGroup again, as the two
  // lines above do, only starts over, so the second group is reached here.
  EXPECT_EQ(m->NextGroup()->Id(), 207);
  EXPECT_TRUE(reported().empty());
}

TEST_F(TraxCodecTest, AlertGroupsWithItemsFitOnlyItemTransactions) {
  // Type 0: the group with items turns into type 8, which type 0 refuses.
  std::unique_ptr<Transaction> plain = Message("000|1|a|0|1|0|0|6~x|166\t155~1~y|9~z|");
  ASSERT_NE(plain, nullptr);
  ASSERT_EQ(plain->GroupCount(), 2);
  EXPECT_NE(plain->FindGroup(6), nullptr);
  EXPECT_EQ(plain->FindGroup(166), nullptr);
  EXPECT_NE(plain->FindGroup(9), nullptr);

  std::unique_ptr<Transaction> items = Message("000|1|a|8|1|0|0|6~x|166\t155~1\t156~~y|");
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->GroupCount(), 2);
  EXPECT_EQ(items->FindGroup(6)->Type(), kReadMessage);
  TransactionGroup* g = items->FindGroup(166);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Type(), kReadItemsMessage);
  ASSERT_EQ(g->ItemCount(), 2);
  EXPECT_STREQ(g->FindItem(155)->text(), "1");
  // An empty item text comes back as null, whereas an empty group text comes back as an empty
  // string. Code that compares texts after decoding has to allow for both.
  EXPECT_EQ(g->FindItem(156)->text(), nullptr);
  EXPECT_STREQ(g->Text(), "y");

  std::unique_ptr<Transaction> writes = Message("000|1|a|9|1|0|0|6\t1~a~b|");
  ASSERT_EQ(writes->GroupCount(), 1);
  EXPECT_EQ(writes->FirstGroup()->Type(), kWriteItemsMessage);
}

TEST_F(TraxCodecTest, AlertSegmentWithoutGroupEndsTheGroups) {
  // A segment without an id and tilde is taken as the end of the groups, not as one to step over.
  // Group 7 is therefore lost in both alerts, without an error that the caller would see here.
  std::unique_ptr<Transaction> m = Message("000|1|a|0|1|0|0|6~x||7~y|");
  ASSERT_EQ(m->GroupCount(), 1);
  std::unique_ptr<Transaction> n = Message("000|1|a|0|1|0|0|6~x|only text|7~y|");
  ASSERT_EQ(n->GroupCount(), 1);
  // A repeated id keeps the first group; the second is dropped.
  std::unique_ptr<Transaction> r = Message("000|1|a|0|1|0|0|6~x|6~y|7~z|");
  ASSERT_EQ(r->GroupCount(), 2);
  EXPECT_STREQ(r->FindGroup(6)->Text(), "x");
  // Text after the last separator is a group as well.
  std::unique_ptr<Transaction> tail = Message("000|1|a|0|1|0|0|6~x");
  ASSERT_EQ(tail->GroupCount(), 1);
  EXPECT_STREQ(tail->FindGroup(6)->Text(), "x");
}

TEST_F(TraxCodecTest, AlertVersionMustBeExactlyOne) {
  // Alerts are strict where replies are not: the version is compared as text, so "01" and "1 "
  // fail although both read as the number 1. The refused version is quoted in the reported line.
  for (const char* version : {"01", "1.0", "2", "1 "}) {
    reported().clear();
    std::string text = std::string("000|") + version + "|a|0|1|0|0|6~x|";
    EXPECT_EQ(Message(text), nullptr) << version;
    ExpectReported(
        (std::string("Bad TRAX Version Number -- Is ") + version + " Should Be 1").c_str(), 696);
  }
  // What the server sent is logged without its control characters.
  reported().clear();
  // The line feed and the carriage return each become a question mark, so text from the server
  // cannot split one report over several log lines.
  EXPECT_EQ(Message("000|\n01/01/99 00:00:00 forged\r|a|0|1|0|0|"), nullptr);
  ExpectReported("Bad TRAX Version Number -- Is ?01/01/99 00:00:00 forged? Should Be 1", 696);
}

// Each alert whose header is unusable: null or a transaction without groups,
// and the log line.
TEST_F(TraxCodecTest, MalformedAlerts) {
  // A transaction is still made when the header up to the type is readable but a later number is
  // missing or empty. When a number overruns its buffer the answer is null instead. In the last
  // case 12 is stored as the serial, "6~x" is used up as a skipped field, and no second one
  // follows, so no group is left.
  struct Case {
    const char* what;
    std::string text;
    int line;
    bool made;  // a transaction without groups rather than null
    int serial;
  } cases[] = {
      {"empty text", "", 687, false, 0},
      {"no separator", "000", 687, false, 0},
      {"no prefix", "|1|a|0|1|0|0|6~x|", 687, false, 0},
      {"prefix not a number", "a|1|a|0|1|0|0|6~x|", 687, false, 0},
      {"no version", "000||a|0|1|0|0|6~x|", 687, false, 0},
      {"empty community", "000|1||0|1|0|0|6~x|", 687, false, 0},
      {"no type", "000|1|a|", 687, false, 0},
      {"version past its buffer", "000|" + std::string(128, '1') + "|a|0|1|0|0|", 687, false, 0},
      {"community past its buffer", "000|1|" + std::string(512, 'a') + "|0|1|0|0|", 687, false, 0},
      {"type 3 without number", "000|1|a|3|ServerName|", 734, true, -1},
      {"type 3 without word", "000|1|a|3|", 734, true, -1},
      {"no serial", "000|1|a|0|", 719, true, -1},
      {"empty serial", "000|1|a|0||0|0|6~x|", 719, true, -1},
      // A number too long for its buffer is malformed, not a message without
      // groups that would be taken at its word.
      {"serial past its buffer", "000|1|a|0|" + std::string(64, '1') + "|0|0|6~x|", 719, false, 0},
      {"type 3 number past its buffer", "000|1|a|3|ServerName|" + std::string(64, '1') + "|6~x|",
       734, false, 0},
      {"serial without the skipped fields", "000|1|a|0|12|6~x|", 719, true, 12},
  };
  for (const Case& c : cases) {
    reported().clear();
    // The starting value of -1 shows that the out parameter is written. It is 5 even when a
    // transaction comes back, so a pointer that is not null does not mean the alert was decoded;
    // callers that care must look at the result.
    int result = -1;
    std::unique_ptr<Transaction> m(codec_->DecodeMessage(c.text.c_str(), &result));
    ExpectReported("Internal Error: Bad Transaction Group", c.line);
    EXPECT_EQ(result, 5) << c.what;
    if (!c.made) {
      EXPECT_EQ(m, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(m, nullptr) << c.what;
    EXPECT_EQ(m->GroupCount(), 0) << c.what;
    EXPECT_STREQ(m->Community(), "a") << c.what;
    ASSERT_NE(m->Envelope(), nullptr);
    EXPECT_EQ(m->Envelope()->RequestText(), c.text) << c.what;
    // A serial of -1 in the table means the case says nothing about it, so the check is left out.
    if (c.serial >= 0) {
      EXPECT_EQ(m->Serial(), c.serial) << c.what;
    }
  }
  EXPECT_EQ(codec_->DecodeMessage(nullptr), nullptr);
}

TEST_F(TraxCodecTest, AlertOfTypeThreeKeepsItsGroups) {
  std::unique_ptr<Transaction> m = Message("000|1|a|3|ServerName|42|7045~ups2|");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Type(), kServerNameMessage);
  ASSERT_EQ(m->GroupCount(), 1);
  // The groups take the transaction's own type here. Only groups with items turn into type 8 or 9.
  EXPECT_EQ(m->FirstGroup()->Type(), kServerNameMessage);
  EXPECT_STREQ(m->FirstGroup()->Text(), "ups2");
}

// Round trips

TEST_F(TraxCodecTest, EveryTypeRoundTripsThroughEncodeAndDecodeMessage) {
  // Types 4 to 7 are left out because their text has no number fields while the decoder expects
  // some, so they do not survive the trip. The next test shows this for type 5.
  for (int type : {0, 1, 2, 3, 8, 9}) {
    Transaction t(type);
    t.SetSerial(31);
    t.SetCommunity("site");
    // Groups without items inside a type 8 or 9 transaction are of the plain types 0 and 1, and
    // the decoder gives them back as such. Using 8 or 9 here would make the type comparison below
    // fail.
    int plainType = type == 8 ? 0 : type == 9 ? 1 : type;
    ASSERT_EQ(t.AddGroup(new TransactionGroup(plainType, 6, "100.0")), 0);
    ASSERT_EQ(t.AddGroup(new TransactionGroup(plainType, 7, nullptr)), 0);
    if (type == 8 || type == 9) {
      auto* g = new TransactionGroup(type, 166, "x");
      g->AddItem(155, "120.0");
      g->AddItem(156, nullptr);
      ASSERT_EQ(t.AddGroup(g), 0);
    }
    std::unique_ptr<Transaction> back = Message(Encoded(&t));
    ASSERT_NE(back, nullptr) << type;
    EXPECT_EQ(back->Type(), type);
    EXPECT_STREQ(back->Community(), "site");
    if (type != 3) {
      EXPECT_EQ(back->Serial(), 31) << type;
    }
    ASSERT_EQ(back->GroupCount(), t.GroupCount()) << type;
    TransactionGroup* b = back->FirstGroup();
    // Both transactions are walked in step, each with its own cursor, so the order of the groups
    // is compared along with their contents. The equal counts checked above keep the second cursor
    // from ending early.
    for (TransactionGroup* g = t.FirstGroup(); g != nullptr;
         g = t.NextGroup(), b = back->NextGroup()) {
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->Id(), g->Id());
      EXPECT_EQ(b->Type(), g->Type());
      EXPECT_STREQ(b->Text(), g->Text() != nullptr ? g->Text() : "");  // no text comes back empty
      ASSERT_EQ(b->ItemCount(), g->ItemCount());
      for (CodedValue* item = g->FirstItem(); item != nullptr; item = g->NextItem()) {
        ASSERT_NE(b->FindItem(item->code), nullptr);
        // Both texts may be null for item 156. EXPECT_STREQ accepts two null pointers as equal and
        // tells null from an empty string, so a missing item text must come back as missing.
        EXPECT_STREQ(b->FindItem(item->code)->text(), item->text());
      }
    }
    EXPECT_TRUE(reported().empty()) << type;
  }
}

TEST_F(TraxCodecTest, TypesFourToSevenCarryNoNumbersSoAlertsOfThemLoseTheirGroups) {
  Transaction t(5);
  ASSERT_EQ(t.AddGroup(new TransactionGroup(5, 6, "x")), 0);
  std::string text = Encoded(&t);
  EXPECT_EQ(text, "019|1|anyone|5|6~x|");
  // The decoder still reads a number field: "6~x" is taken as the serial.
  std::unique_ptr<Transaction> back = Message(text);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->GroupCount(), 0);
  ExpectReported("Internal Error: Bad Transaction Group", 719);
}

TEST_F(TraxCodecTest, EncodedReplyRoundTripsIntoTheRequest) {
  Transaction reply(kReadItemsMessage);
  reply.SetSerial(40);
  reply.SetResult(6);
  auto* g = new TransactionGroup(kReadItemsMessage, 166, "x");
  g->AddItem(155, "120.0");
  ASSERT_EQ(reply.AddGroup(g), 0);
  ASSERT_EQ(reply.AddGroup(new TransactionGroup(kReadMessage, 6, "100.0")), 0);
  std::string text = Encoded(&reply);

  // The request lists its groups in the opposite order and starts both as plain reads without
  // items. The round trip only works if groups are matched by id and group 166 can gain its item
  // while decoding.
  Transaction request(kReadItemsMessage);
  ASSERT_EQ(request.AddGroup(new TransactionGroup(kReadMessage, 6, nullptr)), 0);
  ASSERT_EQ(request.AddGroup(new TransactionGroup(kReadMessage, 166, nullptr)), 0);
  ASSERT_EQ(Reply(&request, text), 0);
  EXPECT_EQ(request.Serial(), 40);
  EXPECT_EQ(request.Result(), 6);
  EXPECT_STREQ(request.FindGroup(6)->Text(), "100.0");
  EXPECT_STREQ(request.FindGroup(166)->Text(), "x");
  EXPECT_STREQ(request.FindGroup(166)->FindItem(155)->text(), "120.0");
}

TEST_F(TraxCodecTest, DefaultCommunityComesFromTheEnvironment) {
  ASSERT_EQ(setenv("VOLTWARD_COMMUNITY", "site-9", 1), 0);
  TraxCodec configured;
  // The variable is removed before the second codec is built but after the first. The first still
  // encodes "site-9" afterwards, which shows that the value is taken in the constructor and kept.
  unsetenv("VOLTWARD_COMMUNITY");
  TraxCodec plain;
  std::unique_ptr<Transaction> t(readOf(5, {6}));
  ASSERT_EQ(configured.Encode(t.get()), 0);
  EXPECT_STREQ(t->Envelope()->RequestText(), "024|1|site-9|0|5|0|0|6~|");
  // The same transaction is encoded by both codecs. The default must not be stored in the
  // transaction as its own community, or this second text would still say "site-9".
  ASSERT_EQ(plain.Encode(t.get()), 0);
  EXPECT_STREQ(t->Envelope()->RequestText(), "024|1|anyone|0|5|0|0|6~|");
}

// Inputs of the shapes the fuzz targets explore: each answer is the one the
// failure rules give, within the decoders' buffers.
TEST_F(TraxCodecTest, HostileInputsGetTheirRuleAnswer) {
  std::string manyGroups = "000|1|a|0|1|0|0|";
  // Ids 0 to 4999 are all different, so none is dropped as a repeat and the alert must hold
  // exactly 5000 groups. For the reply decoder all but id 6 are unknown and skipped.
  for (int i = 0; i < 5000; ++i) manyGroups += std::to_string(i) + "~v|";
  struct Case {
    const char* what;
    std::string text;
    int replyResult;
    int alertGroups;  // -1: null
  } cases[] = {
      {"negative prefix", "-1|1|a|0|1|0|0|6~x|", 0, 1},
      {"prefix of ten digits", "9999999999|1|a|0|1|0|0|6~x|", 0, 1},
      {"blank prefix", " |1|a|0|1|0|0|6~x|", 5, -1},
      {"separators only", "||||||||", 5, -1},
      // An id without digits is 0; the empty segment after it ends the groups.
      {"separators in groups", "0|1|a|0|1|0|0|~~~~||\t\t\t|", 0, 1},
      {"tabs before any id", "0|1|a|8|1|0|0|\t\t~x|", 0, 1},
      {"item text without code", "0|1|a|8|1|0|0|6\t~a\tb~c|", 0, 1},
      {"huge numbers",
       "0|1|a|0|99999999999999999999|-99999999999999999999|0|"
       "99999999999999999999~x|",
       0, 1},
      {"long group text", "0|1|a|0|1|0|0|6~" + std::string(100000, 'v') + "|", 0, 1},
      {"many groups", manyGroups, 0, 5000},
      {"bytes above 127", "0|1|\xff\xfe|0|1|0|0|6~\x80|", 0, 1},
  };
  for (const Case& c : cases) {
    // Each text goes through both decoders, since they may differ in what they leave behind but
    // must both end with a defined answer. Where the reply gives 5 in this table, the alert gives
    // null.
    std::unique_ptr<Transaction> request(readOf(5, {6}));
    EXPECT_EQ(Reply(request.get(), c.text), c.replyResult) << c.what;
    std::unique_ptr<Transaction> m = Message(c.text);
    if (c.alertGroups < 0) {
      EXPECT_EQ(m, nullptr) << c.what;
    } else {
      ASSERT_NE(m, nullptr) << c.what;
      EXPECT_EQ(m->GroupCount(), c.alertGroups) << c.what;
    }
  }
  std::unique_ptr<Transaction> m =
      Message("0|1|a|0|99999999999999999999|0|0|-99999999999999999999~x|");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Serial(), 2147483647);
  EXPECT_EQ(m->FirstGroup()->Id(), -2147483647 - 1);
}

TEST_F(TraxCodecTest, AMessageLongerThanALengthPrefixCanSayIsNotEncoded) {
  // A read of one group whose text makes the message exactly 65,535
  // characters long, then one character more.
  Transaction t(kWriteMessage);
  t.SetSerial(5);
  auto* group = new TransactionGroup(kWriteMessage, 20, "");
  ASSERT_EQ(t.AddGroup(group), 0);
  const std::string header = "|1|anyone|1|5|0|0|20~|";
  // The header here is 22 characters, counting "20~" and the closing bar, so the text may be 65535
  // - 5 - 22 = 65508 characters long. The count must include the prefix itself, or the limit would
  // be off by five.
  const std::size_t fits = 65535 - 5 - header.size();  // a five-digit prefix
  group->SetGroupText(std::string(fits, 'v').c_str());
  std::string text = Encoded(&t);
  EXPECT_EQ(text.size(), 65535u);
  EXPECT_EQ(text.compare(0, 6, "65535|"), 0);

  // One more character would need a total of 65536. That has its own result code, apart from the
  // 147 for forbidden characters, and the check comes before the envelope's text is touched.
  group->SetGroupText(std::string(fits + 1, 'v').c_str());
  EXPECT_EQ(codec_->Encode(&t), trax::kMessageTooLong);
  EXPECT_TRUE(t.Envelope()->RequestText() == text);  // the earlier text stays
}

TEST_F(TraxCodecTest, ReplyHeaderGivesSerialAndGroupsWithoutDecoding) {
  // Group ids are listed in the order of the reply, without item codes: "11\t155~2~x" adds 11 but
  // not 155. A type 4 reply has its three numbers passed over and reports no serial, so hasSerial
  // must be checked before serial is used.
  struct Case {
    const char* what;
    std::string reply;
    int result;
    bool hasSerial;
    int serial;
    std::vector<int> ids;
  } cases[] = {
      {"read", "000|1|a|0|42|6|0|6~1|11\t155~2~x|", 0, true, 42, {6, 11}},
      {"no groups", "000|1|a|0|0|5|0|", 0, true, 0, {}},
      {"server name", "000|1|a|3|ServerName|9|6~1|", 0, true, 9, {6}},
      {"type 4 has no serial", "000|1|a|4|0|0|0|6~1|", 0, false, 0, {6}},
      {"serial past its buffer",
       "000|1|a|0|" + std::string(64, '7') + "|0|0|6~1|",
       5,
       false,
       0,
       {}},
      {"no type fields", "000|1|a|0|", 5, false, 0, {}},
      {"no prefix", "|1|a|0|1|0|0|", 5, false, 0, {}},
  };
  for (const Case& c : cases) {
    trax::ReplyHeader header;
    EXPECT_EQ(codec_->ReadReplyHeader(c.reply.c_str(), &header), c.result) << c.what;
    // After a failure only the result code is defined for this test; the fields of the header are
    // not looked at.
    if (c.result != 0) continue;
    EXPECT_EQ(header.hasSerial, c.hasSerial) << c.what;
    if (c.hasSerial) {
      EXPECT_EQ(header.serial, c.serial) << c.what;
    }
    EXPECT_EQ(header.groupIds, c.ids) << c.what;
  }
  // ReadReplyHeader stays silent even for the malformed cases, unlike DecodeReply, which reports a
  // line for each. A caller that uses both thus gets one report for a bad reply, not two.
  EXPECT_TRUE(reported().empty());
}

// The real error log receives the codec's lines.
// A link's reused read: each new request text is written over the last one
// when it fits, and a longer one replaces it whole.
TEST_F(TraxCodecTest, EncodingAgainWritesLongerAndShorterTextsWhole) {
  std::unique_ptr<Transaction> t(readOf(5, {6}));
  EXPECT_EQ(Encoded(t.get()), "024|1|anyone|0|5|0|0|6~|");
  t->SetSerial(123456);
  EXPECT_EQ(Encoded(t.get()), "029|1|anyone|0|123456|0|0|6~|");
  t->SetSerial(7);
  EXPECT_EQ(Encoded(t.get()), "024|1|anyone|0|7|0|0|6~|");
  t->FindGroup(6)->SetGroupText(std::string(300, 'v').c_str());
  // The 300 added characters raise 024 to 324. The step back to an empty text then checks that
  // nothing of the long text is left behind the shorter one.
  EXPECT_EQ(Encoded(t.get()), "324|1|anyone|0|7|0|0|6~" + std::string(300, 'v') + "|");
  t->FindGroup(6)->SetGroupText("");
  EXPECT_EQ(Encoded(t.get()), "024|1|anyone|0|7|0|0|6~|");
  EXPECT_EQ(t->Attachments()->count(), 1);
}

// A kept read stamped with a new serial: EncodeNewSerial gives the text a
// whole Encode gives, whatever the serial's width and however the community
// changed in between.
TEST_F(TraxCodecTest, EncodingANewSerialGivesTheWholeEncodingsText) {
  struct Step {
    int serial;
    const char* community;  // the codec's default from this step on; null keeps it
  };
  // The steps cross the widths where restamping is hardest. From 9 to 10 the serial grows by a
  // digit, so the prefix must change from 024 to 025 too. Others change the community between two
  // serials, go from positive to negative, or set a default no message can carry and then recover
  // from it.
  const Step steps[] = {{5, nullptr},       {6, nullptr},   {9, nullptr},      {10, nullptr},
                        {99999, nullptr},   {100000, "ab"}, {100001, nullptr}, {100002, "cd"},
                        {100003, "anyone"}, {-1, nullptr},  {-12, nullptr},    {-13, nullptr},
                        {7, "a|b"},         {8, "anyone"},  {9, nullptr}};
  std::unique_ptr<Transaction> kept(readOf(1, {6}));
  // The kept transaction needs an encoded text before the loop, so that the first step already has
  // something to restamp.
  ASSERT_EQ(codec_->Encode(kept.get()), 0);
  for (const Step& step : steps) {
    if (step.community != nullptr) codec_->SetDefaultCommunity(step.community);
    kept->SetSerial(step.serial);
    std::unique_ptr<Transaction> fresh(readOf(step.serial, {6}));
    int whole = codec_->Encode(fresh.get());
    ASSERT_EQ(codec_->EncodeNewSerial(kept.get()), whole) << step.serial;
    // With the default "a|b" both ways must refuse with the same code. The fresh transaction then
    // has no envelope, so comparing texts would go through a null pointer.
    if (whole != 0) continue;
    EXPECT_STREQ(kept->Envelope()->RequestText(), fresh->Envelope()->RequestText()) << step.serial;
  }
  // A write and a transaction with its own community take the whole way too.
  std::unique_ptr<Transaction> own(readOf(3, {6}));
  own->SetCommunity("mine");
  // EncodeNewSerial also works on a transaction that was never encoded. After the change to
  // "other" the text must show the new community, so restamping the serial alone would not be
  // enough.
  ASSERT_EQ(codec_->EncodeNewSerial(own.get()), 0);
  EXPECT_STREQ(own->Envelope()->RequestText(), "022|1|mine|0|3|0|0|6~|");
  own->SetSerial(4);
  own->SetCommunity("other");
  ASSERT_EQ(codec_->EncodeNewSerial(own.get()), 0);
  EXPECT_STREQ(own->Envelope()->RequestText(), "023|1|other|0|4|0|0|6~|");
}

// DecodeReadReply must say what DecodeReply leaves in a request that holds
// the one group: the same result code, log line, result and text; and so
// must the header a link reads to match the reply (one header kept across
// the cases, as a link keeps it).
TEST_F(TraxCodecTest, ReadReplyDecodesAsTheReplyIntoAOneGroupRequest) {
  trax::ReplyHeader header;
  // The cases cover a missing group, a repeated one, items in front of the group text, no closing
  // bar, type 3 and failures of each header stage. For the repeated id 6 the test does not say
  // which text wins, only that both ways choose the same one.
  const std::string cases[] = {
      "033|1|anyone|0|10000|0|0|6~100.0|",
      "029|1|c|0|5|7|0|6~|",
      "029|1|c|0|5|120|0|6~95.0|",
      "029|1|c|0|5|0|0|8~x|",
      "029|1|c|0|5|0|0|8~x|6~first|6~second|",
      "029|1|c|0|5|0|0|6\t155~120.0\t156~0.0~grouptext|",
      "029|1|c|0|5|0|0|",
      "029|1|c|0|5|0|0|6~unended",
      "029|1|c|3|ServerName|5|6~named|",
      "029|2|c|0|5|0|0|6~any version|",
      "029|1|c|0|5|0|0|6~" + std::string(600, 'w') + "|",
      "",
      "|1|anyone|0|5|0|0|6~x|",
      "029|1|c|0|5|0|",
      "029|1|c|3|",
      "029|1|c|4|6~x|",
      "999|1|c|0|5|0|" + std::string(64, '1') + "|",
  };
  for (const std::string& reply : cases) {
    reported().clear();
    std::unique_ptr<Transaction> request(readOf(5, {6}));
    // The group gets an empty text first, because a reply without group 6 leaves it as it is. A
    // null text would otherwise reach the string comparison below, which needs a valid pointer.
    request->FindGroup(6)->SetGroupText("");
    int full = Reply(request.get(), reply);
    // The lines are copied before the list is cleared, since reported() returns a reference to the
    // one shared list and the second decode fills it again.
    std::vector<Reported> fullLines = reported();
    reported().clear();
    int result = -1;
    const char* value = nullptr;
    std::size_t length = 0;
    int read = codec_->DecodeReadReply(reply.c_str(), 6, &result, &value, &length);
    EXPECT_EQ(read, full) << reply;
    ASSERT_EQ(reported().size(), fullLines.size()) << reply;
    for (std::size_t i = 0; i < fullLines.size(); ++i) {
      EXPECT_EQ(reported()[i].line, fullLines[i].line) << reply;
      EXPECT_EQ(reported()[i].message, fullLines[i].message) << reply;
    }
    if (full != 0) continue;
    EXPECT_EQ(result, request->Result()) << reply;
    // The value is given as a pointer and a length, because in the reply it is followed by a bar
    // and not by a terminating zero. It may also be null when there is nothing to show, which
    // counts as an empty text here.
    EXPECT_EQ(std::string(value != nullptr ? value : "", length), request->FindGroup(6)->Text())
        << reply;
    ASSERT_EQ(codec_->ReadReplyHeader(reply.c_str(), &header), 0) << reply;
    EXPECT_EQ(header.result, request->Result()) << reply;
    // The starting value of 99 shows that GroupValue writes the length even when the reply lacks
    // the group.
    std::size_t headerLength = 99;
    const char* headerValue = trax::GroupValue(header, reply.c_str(), 6, &headerLength);
    // This compares addresses, not characters: both functions must point at the same place inside
    // the reply. The pointers are therefore only good for as long as the reply text lives.
    EXPECT_EQ(headerValue, value) << reply;
    EXPECT_EQ(headerLength, length) << reply;
  }
  int result = -1;
  const char* value = "x";
  std::size_t length = 1;
  reported().clear();
  EXPECT_EQ(codec_->DecodeReadReply(nullptr, 6, &result, &value, &length), 5);
  ExpectReported("Internal Error: Bad Message", 398);
}

// Uses no fixture, so the recording callback is not installed and the codec keeps the reporter it
// was built with. The codec is never handed the log either; the report has to find its way to the
// ErrorLog that exists at the time.
TEST(TraxCodecLogTest, MalformedReplyIsWrittenToTheErrorLog) {
  ::testsupport::TempDir dir;
  std::string path = dir.file("voltward.err");
  {
    // The log belongs to this inner block, so it is destroyed before the file is read and whatever
    // it does on closing has been done. The temporary directory is declared outside and outlives
    // both the log and the input stream.
    ErrorLog log(nullptr, std::make_unique<ErrorLogFile>(path.c_str(), 100000, 20));
    std::unique_ptr<TraxCodec> codec(new TraxCodec());
    std::unique_ptr<Transaction> request(readOf(5, {6}));
    MessageEnvelope envelope(999, 0);
    // The text has no separator, so it fails in the first decoding stage and gives the message
    // searched for below. The search looks for part of the file's content, which leaves the layout
    // of a log entry free to change.
    envelope.SetReplyText("garbage");
    codec->SetCurrentTransaction(request.get());
    EXPECT_EQ(codec->DecodeReply(&envelope), 5);
  }
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_NE(content.str().find("Internal Error: Bad Message"), std::string::npos) << content.str();
}

}  // namespace
}  // namespace traxcomm
