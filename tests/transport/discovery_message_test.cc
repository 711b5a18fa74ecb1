// The datagrams of the UDP bindery: what they encode to, and a table of
// hostile datagrams that must be refused without harm.

#include "transport/discovery_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace traxcomm {
namespace {

// Builds a message that encodes as it stands, so a test can change one field and know that this
// field caused the refusal. It already holds a TCP and a LOCAL transport.
DiscoveryMessage announcement(DiscoveryType type, const std::string& name) {
  DiscoveryMessage m;
  m.type = type;
  m.serial = 7;
  m.name = name;
  m.transports = {{"TCP", "*:6667:6668"}, {"LOCAL", "voltward"}};
  return m;
}

TEST(DiscoveryMessageTest, EveryTypeRoundTrips) {
  DiscoveryMessage query;
  // 4294967295 is 2^32 - 1, the highest serial: the decoder refuses 4294967296 with kSerial.
  query.serial = 4294967295u;
  // The type was left at its default, which encodes as Q. A query ends after its serial, with no
  // name and no transports.
  EXPECT_EQ(encodeDiscovery(query), "VWDISC|1|Q|4294967295");
  for (DiscoveryType type : {DiscoveryType::kAnswer, DiscoveryType::kStart, DiscoveryType::kStop,
                             DiscoveryType::kChange}) {
    // The name takes in a hyphen, an underscore, a digit and a dot, which a server name may hold
    // beside letters.
    DiscoveryMessage m = announcement(type, "ups-room_1.a");
    std::string text = encodeDiscovery(m);
    ASSERT_FALSE(text.empty());
    // A new object for each type, so that no field can pass by being left over from the round
    // before.
    DiscoveryMessage back;
    ASSERT_EQ(decodeDiscovery(text.data(), text.size(), &back), DiscoveryFault::kNone) << text;
    EXPECT_EQ(back.type, type);
    EXPECT_EQ(back.serial, 7u);
    EXPECT_EQ(back.name, "ups-room_1.a");
    EXPECT_EQ(back.transports, m.transports);
  }
  // The exact text is pinned too, because a round trip alone would still pass if encoder and
  // decoder changed the format together.
  EXPECT_EQ(encodeDiscovery(announcement(DiscoveryType::kStart, "ups")),
            "VWDISC|1|S|7|ups|TCP|*:6667:6668|LOCAL|voltward");
  // The largest message there can be still fits one datagram.
  DiscoveryMessage largest = announcement(DiscoveryType::kAnswer, std::string(63, 'n'));
  // Counted out: 21 characters up to the serial, 64 for the separator and name, 134 for LOCAL with
  // its address and 132 for each of the other three, 615 in all.
  largest.serial = 4294967295u;
  largest.transports.clear();
  for (const char* p : {"LOCAL", "NMP", "TCP", "SPX"}) {
    largest.transports.push_back({p, std::string(127, 'a')});
  }
  EXPECT_LE(encodeDiscovery(largest).size(), kDiscoveryMaxDatagram);
  // A refused message encodes to an empty string, whose size of 0 would pass the limit check
  // above.
  EXPECT_FALSE(encodeDiscovery(largest).empty());
}

TEST(DiscoveryMessageTest, MessagesOutOfTheirLimitsAreNotEncoded) {
  // An empty result is the refusal. Names run from 1 to 63 characters: 63 passes in the test
  // above, 64 fails here.
  EXPECT_EQ(encodeDiscovery(announcement(DiscoveryType::kStart, "")), "");
  EXPECT_EQ(encodeDiscovery(announcement(DiscoveryType::kStart, std::string(64, 'n'))), "");
  // The bar separates fields, so inside a name it would push every later field one place on.
  EXPECT_EQ(encodeDiscovery(announcement(DiscoveryType::kStart, "a|b")), "");
  DiscoveryMessage m = announcement(DiscoveryType::kStart, "ups");
  m.transports.push_back({"TCP", "10.0.0.1:1:2"});  // the same protocol twice
  EXPECT_EQ(encodeDiscovery(m), "");
  // From here each assignment replaces the whole list, so the duplicate TCP is gone and the new
  // list alone decides.
  m.transports = {};
  EXPECT_EQ(encodeDiscovery(m), "");
  m.transports = {{"IPX", "x"}};
  EXPECT_EQ(encodeDiscovery(m), "");
  m.transports = {{"TCP", "host name"}};
  EXPECT_EQ(encodeDiscovery(m), "");
}

TEST(DiscoveryMessageTest, HostileDatagramsAreRefusedWithTheirReason) {
  // The address is over its own limit as well, yet kSize is expected: the size is judged before
  // the contents.
  std::string oversized = "VWDISC|1|A|1|n|TCP|" + std::string(1500, 'a');
  std::string fieldFlood = "VWDISC|1|A|1|n";
  // This makes 14 + 200 * 6 = 1214 bytes, below the 1473 refused for size, so the field count is
  // what fails. It is also reported ahead of the repeated TCP.
  for (int i = 0; i < 200; ++i) fieldFlood += "|TCP|a";
  // Each row expects one particular fault, so the order of the decoder's checks matters where a
  // datagram breaks several rules. The row with a NUL in its name gives its length, 22, because a
  // string built from the bare literal would end at the NUL.
  struct Case {
    std::string datagram;
    DiscoveryFault fault;
  } cases[] = {
      {"", DiscoveryFault::kSize},
      {oversized, DiscoveryFault::kSize},
      {std::string(1473, 'V'), DiscoveryFault::kSize},
      {"VWDISC", DiscoveryFault::kMagic},
      {"VWDISX|1|Q|1", DiscoveryFault::kMagic},
      {"vwdisc|1|Q|1", DiscoveryFault::kMagic},
      {"000|1|a|3|ServerName|42|", DiscoveryFault::kMagic},  // a TRAX message
      {"VWDISC|2|Q|1", DiscoveryFault::kVersion},
      {"VWDISC||Q|1", DiscoveryFault::kVersion},
      {"VWDISC|1|q|1", DiscoveryFault::kType},
      {"VWDISC|1|QQ|1", DiscoveryFault::kType},
      {"VWDISC|1|Q|", DiscoveryFault::kSerial},
      {"VWDISC|1|Q|-1", DiscoveryFault::kSerial},
      {"VWDISC|1|Q|4294967296", DiscoveryFault::kSerial},
      {"VWDISC|1|Q|12345678901", DiscoveryFault::kSerial},
      {"VWDISC|1|Q| 1", DiscoveryFault::kSerial},
      {"VWDISC|1|Q", DiscoveryFault::kFields},            // truncated
      {"VWDISC|1|Q|1|", DiscoveryFault::kFields},         // a query with more
      {"VWDISC|1|A|1|ups", DiscoveryFault::kFields},      // no transport
      {"VWDISC|1|A|1|ups|TCP", DiscoveryFault::kFields},  // no address
      {"VWDISC|1|A|1|ups|TCP|a|SPX", DiscoveryFault::kFields},
      {fieldFlood, DiscoveryFault::kFields},
      {"VWDISC|1|A|1||TCP|a", DiscoveryFault::kName},
      {"VWDISC|1|A|1|two words|TCP|a", DiscoveryFault::kName},
      {"VWDISC|1|A|1|ups~1|TCP|a", DiscoveryFault::kName},
      {std::string("VWDISC|1|A|1|u\0p|TCP|a", 22), DiscoveryFault::kName},
      {"VWDISC|1|A|1|" + std::string(64, 'n') + "|TCP|a", DiscoveryFault::kName},
      {"VWDISC|1|A|1|ups|IPX|a", DiscoveryFault::kTransport},
      {"VWDISC|1|A|1|ups|tcp|a", DiscoveryFault::kTransport},
      {"VWDISC|1|A|1|ups|TCP|", DiscoveryFault::kTransport},
      {"VWDISC|1|A|1|ups|TCP|a\tb", DiscoveryFault::kTransport},
      {"VWDISC|1|A|1|ups|TCP|a\nb", DiscoveryFault::kTransport},
      {"VWDISC|1|A|1|ups|TCP|a|TCP|b", DiscoveryFault::kTransport},
      {"VWDISC|1|A|1|ups|TCP|" + std::string(128, 'a'), DiscoveryFault::kFields},
  };
  for (const Case& c : cases) {
    DiscoveryMessage m;
    EXPECT_EQ(decodeDiscovery(c.datagram.data(), c.datagram.size(), &m), c.fault)
        << "\"" << c.datagram.substr(0, 60) << "\"";
  }
  DiscoveryMessage m;
  // A null pointer is refused even when the size claims 5 bytes.
  EXPECT_EQ(decodeDiscovery(nullptr, 5, &m), DiscoveryFault::kSize);
  // Only `size` bytes are read: what follows them does not count.
  const char text[] = "VWDISC|1|Q|12xyz";
  // The first 13 bytes are "VWDISC|1|Q|12", so the serial must come out as 12 and the letters
  // after it must not spoil it.
  ASSERT_EQ(decodeDiscovery(text, 13, &m), DiscoveryFault::kNone);
  EXPECT_EQ(m.serial, 12u);
}

}  // namespace
}  // namespace traxcomm
