#include "protocol/message_framer.h"

#include <gtest/gtest.h>

#include <string>

namespace traxcomm {
namespace {

using R = MessageFramer::Result;

TEST(LengthPrefixTest, ReadsTheLengthOrSaysWhatIsWrong) {
  struct Case {
    const char* bytes;
    std::size_t size;  // of bytes read; the rest is not there yet
    LengthPrefix result;
    std::size_t total;
  };
  const Case cases[] = {
      {"024|1|anyone|", 13, LengthPrefix::kRead, 24},
      {"004|", 4, LengthPrefix::kRead, 4},
      {"65535|", 6, LengthPrefix::kRead, 65535},
      {"024|", 3, LengthPrefix::kIncomplete, 0},  // the "|" has not come
      {"", 0, LengthPrefix::kIncomplete, 0},
      {"123456789", 9, LengthPrefix::kIncomplete, 0},
      {"1234567890", 10, LengthPrefix::kMalformed, 0},
      {"123456789|", 10, LengthPrefix::kMalformed, 0},  // longer than any message
      {"65536|", 6, LengthPrefix::kMalformed, 0},
      {"003|", 4, LengthPrefix::kMalformed, 0},
      {"|024|", 5, LengthPrefix::kMalformed, 0},
      {"0x2|", 4, LengthPrefix::kMalformed, 0},
      {"02", 2, LengthPrefix::kIncomplete, 0},
      {"02 ", 3, LengthPrefix::kMalformed, 0},
  };
  for (const Case& c : cases) {
    std::size_t total = 0;
    EXPECT_EQ(readLengthPrefix(c.bytes, c.size, trax::kMaxMessageLength, &total), c.result)
        << c.bytes;
    EXPECT_EQ(total, c.total) << c.bytes;
  }
}

TEST(MessageFramerTest, CutsMessagesThatArriveInPiecesOrTogether) {
  MessageFramer framer;
  std::string message;
  const std::string first = "024|1|anyone|0|5|0|0|6~|";
  const std::string second = "026|1|anyone|0|6|0|0|207~|";
  // One character at a time.
  for (std::size_t i = 0; i + 1 < first.size(); ++i) {
    framer.Append(&first[i], 1);
    ASSERT_EQ(framer.Next(&message), R::kNeedMore) << i;
  }
  framer.Append(&first.back(), 1);
  ASSERT_EQ(framer.Next(&message), R::kMessage);
  EXPECT_EQ(message, first);
  // Two messages and the start of a third in one chunk.
  std::string chunk = first + second + "02";
  framer.Append(chunk.data(), chunk.size());
  ASSERT_EQ(framer.Next(&message), R::kMessage);
  EXPECT_EQ(message, first);
  ASSERT_EQ(framer.Next(&message), R::kMessage);
  EXPECT_EQ(message, second);
  EXPECT_EQ(framer.Next(&message), R::kNeedMore);
  EXPECT_EQ(framer.buffered(), 2u);
}

TEST(MessageFramerTest, LongPrefixesAndTheLimit) {
  std::string body(996, 'x');
  body[0] = '|';
  MessageFramer framer;
  std::string text = "1000" + body;  // 1,000 characters in all
  framer.Append(text.data(), text.size());
  std::string message;
  ASSERT_EQ(framer.Next(&message), R::kMessage);
  EXPECT_EQ(message.size(), 1000u);

  MessageFramer small(999);
  small.Append(text.data(), text.size());
  EXPECT_EQ(small.Next(&message), R::kMalformed);
}

TEST(MessageFramerTest, StreamsThatCannotBeFramedAreMalformedForGood) {
  const char* bad[] = {
      "|1|anyone|0|5|0|0|6~|",    // no prefix
      "02a|1|anyone|",            // not a number
      "0123456789|",              // no "|" within 10 characters
      "GET / HTTP/1.0\r\n",       // something else entirely
      "003|",                     // a length shorter than the prefix itself
      "99999|1|anyone|0|1|0|0|",  // longer than any TRAX message
      "000000000|",
  };
  for (const char* text : bad) {
    MessageFramer framer;
    framer.Append(text, std::string(text).size());
    std::string message;
    EXPECT_EQ(framer.Next(&message), R::kMalformed) << text;
    std::string more = "024|1|anyone|0|5|0|0|6~|";
    framer.Append(more.data(), more.size());
    EXPECT_EQ(framer.Next(&message), R::kMalformed) << text;
  }
  // A short prefix still waiting for its "|" is fine.
  MessageFramer framer;
  framer.Append("024", 3);
  std::string message;
  EXPECT_EQ(framer.Next(&message), R::kNeedMore);
}

}  // namespace
}  // namespace traxcomm
