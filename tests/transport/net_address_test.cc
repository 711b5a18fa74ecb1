/*
 * Checks how host, IPX and pipe addresses turn a text into a canonical form, and how the free host
 * name lookups behave. An address resolves its text on construction and leaves a status, the text
 * as given and the canonical text, which is null when nothing was resolved. Comparison works on
 * the canonical texts, so differently written addresses can be equal. Some tests depend on state
 * outside the objects: the system's name lookup, environment variables, and a configuration that
 * the pipe addresses are not handed directly.
 */
#include "transport/net_address.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "config/config_manager.h"
#include "platform/ipx.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace traxcomm {
namespace {

TEST(HostAddress, ResolvesNamesAndDottedTextsToTheirFirstIpv4Address) {
  HostAddress byName("localhost");
  EXPECT_EQ(byName.status, 0);
  EXPECT_STREQ(byName.given(), "localhost");
  EXPECT_STREQ(byName.canonical(), "127.0.0.1");
  HostAddress byNumber("127.0.0.1");
  EXPECT_STREQ(byNumber.canonical(), "127.0.0.1");
  EXPECT_TRUE(byName.sameAs(&byNumber));
  EXPECT_EQ(byName.compare(&byNumber), 0);

  // The top-level name "invalid" is reserved and never registered, so this lookup has to fail.
  HostAddress unknown("no-such-host.invalid");
  EXPECT_EQ(unknown.status, 4);
  EXPECT_STREQ(unknown.given(), "no-such-host.invalid");
  EXPECT_EQ(unknown.canonical(), nullptr);
  HostAddress none(nullptr);
  EXPECT_EQ(none.status, 4);

  // A failed resolve keeps the address it had.
  EXPECT_EQ(byName.resolve("no-such-host.invalid"), 4);
  // After a failed resolve the two texts no longer belong together: given() is the new name,
  // canonical() still the old address. Only the returned 4 tells the caller.
  EXPECT_STREQ(byName.canonical(), "127.0.0.1");
  EXPECT_STREQ(byName.given(), "no-such-host.invalid");
}

TEST(NetAddress, SameAsAndCompareFollowTheCanonicalTexts) {
  IpxAddress low("00000001:000000000001");
  // The canonical texts first differ at the seventh character, 0 against f, which decides the
  // order.
  IpxAddress high("000000ff:000000000001");  // 0xff sorts above every digit
  IpxAddress lowAgain("00000001:000000000001");
  IpxAddress broken("nonsense");
  IpxAddress brokenToo("");
  EXPECT_TRUE(low.sameAs(&lowAgain));
  EXPECT_FALSE(low.sameAs(&high));
  EXPECT_EQ(low.compare(&high), -1);
  EXPECT_EQ(high.compare(&low), 1);
  EXPECT_EQ(low.compare(&lowAgain), 0);
  // Unresolved addresses name nothing: never the same, ordered first.
  EXPECT_FALSE(broken.sameAs(&brokenToo));
  EXPECT_FALSE(low.sameAs(nullptr));
  EXPECT_EQ(broken.compare(&low), -1);
  EXPECT_EQ(low.compare(&broken), 1);
  // Two unresolved addresses compare as 0 although sameAs denies that they are the same, so a 0
  // from compare does not prove a match.
  EXPECT_EQ(broken.compare(&brokenToo), 0);

  HostAddress host("127.0.0.1");
  HostAddress other("127.0.0.2");
  EXPECT_EQ(host.compare(&other), -1);
}

TEST(IpxAddress, ParsesNetworkAndNodeNumbersAndWritesThemInLowerCase) {
  IpxAddress address("0000a1b2:00c0ffee0102");
  ASSERT_EQ(address.status, 0);
  const std::uint8_t network[] = {0x00, 0x00, 0xa1, 0xb2};
  const std::uint8_t node[] = {0x00, 0xc0, 0xff, 0xee, 0x01, 0x02};
  // The numbers are held as raw bytes in the order written, so they can be compared without regard
  // to the machine's byte order.
  EXPECT_EQ(std::memcmp(address.networkNumber(), network, 4), 0);
  EXPECT_EQ(std::memcmp(address.nodeNumber(), node, 6), 0);
  EXPECT_EQ(address.sockAddr().family, platform::kFamilyIpx);
  EXPECT_EQ(address.socketNumber(), 0);
  EXPECT_STREQ(address.canonical(), "0000a1b2:00c0ffee0102");

  // given() keeps the capitals while canonical() lowers them, which lets the two spellings match.
  IpxAddress upper("0000A1B2:00C0FFEE0102");
  EXPECT_STREQ(upper.given(), "0000A1B2:00C0FFEE0102");
  EXPECT_STREQ(upper.canonical(), "0000a1b2:00c0ffee0102");
  EXPECT_TRUE(upper.sameAs(&address));

  // The socket number is passed in network order and lies behind the 4 network and 6 node bytes,
  // at offsets 10 and 11, high byte first.
  address.setSocketNumber(platform::toNetworkOrder16(26547));
  EXPECT_EQ(address.socketNumber(), platform::toNetworkOrder16(26547));
  EXPECT_EQ(address.sockAddr().data[10], 0x67);  // 26547 = 0x67b3
  EXPECT_EQ(address.sockAddr().data[11], 0xb3);
  // The formatted text leaves the socket number out, so it is unchanged by the call above.
  EXPECT_EQ(IpxAddress::format(address.sockAddr()), "0000a1b2:00c0ffee0102");
}

TEST(IpxAddress, MalformedTextsLeaveNoAddress) {
  // The last entry has the right length of 21 characters but ends in a blank, so a length check
  // alone would let it through.
  const char* bad[] = {nullptr,
                       "",
                       "a1b2:00c0ffee0102",        // network number too short
                       "0000a1b2:00c0ffee01",      // node number too short
                       "0000a1b2:00c0ffee010203",  // too long
                       "0000a1b2-00c0ffee0102",    // no colon
                       "0000a1g2:00c0ffee0102",    // not hexadecimal
                       "0000a1b2:00c0ffee010 "};
  for (const char* text : bad) {
    IpxAddress address(text);
    EXPECT_EQ(address.status, 4) << (text ? text : "(null)");
    EXPECT_EQ(address.canonical(), nullptr);
    // No half-parsed address may remain, such as the valid network number in front of a node
    // number that is too short.
    for (std::uint8_t byte : address.sockAddr().data) EXPECT_EQ(byte, 0);
  }
}

TEST(IpxAddress, ResolveFindsThisMachinesAddressOr117WithoutIpx) {
  testsupport::TempDir dir;
  // These variables hold for the whole process, so they are removed at the end of the test.
  setenv("VOLTWARD_SPX_DIR", dir.file("spx").c_str(), 1);
  setenv("VOLTWARD_IPX_NETWORK", "0000a1b2", 1);
  platform::SocketAddress local;
  // Where the machine yields no IPX address, this part is passed over and only the failing case
  // below is checked.
  if (platform::localIpxAddress(&local) == 0) {
    IpxAddress address("00000001:000000000001");
    EXPECT_EQ(address.resolve("local"), 0);
    EXPECT_STREQ(address.given(), "local");
    ASSERT_NE(address.canonical(), nullptr);
    EXPECT_EQ(address.canonical(), platform::ipxAddressText(local));
    // Ten bytes cover the network and node numbers; the socket number after them is not compared.
    EXPECT_EQ(std::memcmp(address.sockAddr().data, local.data, 10), 0);
  }
  // No IPX: no datagram socket can be made.
  setenv("VOLTWARD_IPX_NETWORK", "not-hex!", 1);
  IpxAddress address("0000a1b2:00c0ffee0102");
  EXPECT_EQ(address.resolve("local"), 117);
  EXPECT_STREQ(address.given(), "local");
  unsetenv("VOLTWARD_SPX_DIR");
  unsetenv("VOLTWARD_IPX_NETWORK");
}

class PipeAddressTest : public ::testing::Test {
 protected:
  // The computer's name is known only at run time. If it cannot be had, the fatal assertion keeps
  // the test body from running.
  void SetUp() override { ASSERT_TRUE(platform::computerName(&computer_)); }
  std::string computer_;
};

TEST_F(PipeAddressTest, ThisComputerUsesTheDotAndOthersTheirName) {
  struct Case {
    const char* server;
    std::string path;
  } cases[] = {{nullptr, "\\\\.\\PIPE\\SERVRCON"},
               {"", "\\\\.\\PIPE\\SERVRCON"},
               {computer_.c_str(), "\\\\.\\PIPE\\SERVRCON"},
               {"upsbox", "\\\\upsbox\\PIPE\\SERVRCON"},
               {"UPSBOX.example", "\\\\UPSBOX.example\\PIPE\\SERVRCON"}};
  for (const Case& c : cases) {
    PipeAddress address(c.server);
    EXPECT_EQ(address.status, 0);
    // This has to stop the test, since comparing a null pointer with a std::string is undefined.
    ASSERT_NE(address.canonical(), nullptr);
    EXPECT_EQ(address.canonical(), c.path);
  }
  std::string alerts;
  EXPECT_EQ(PipeAddress::pathFor("upsbox", PipeAddress::kAlertPipeItem, &alerts), 0);
  EXPECT_EQ(alerts, "\\\\upsbox\\PIPE\\ALERTS");
}

TEST_F(PipeAddressTest, ANameThatCouldLeaveThePipeDirectoryIsRefused) {
  const char* unsafe[] = {
      "..", "../etc", "a/b", "a\\b", "c:", "host\nname", "a-name-far-too-long-for-any-pipe-path-x"};
  for (const char* name : unsafe) {
    PipeAddress address(name);
    EXPECT_EQ(address.status, 4) << name;
    EXPECT_EQ(address.canonical(), nullptr) << name;
    EXPECT_STREQ(address.given(), name);
  }
  EXPECT_TRUE(PipeAddress::isSafeServerName("..."));  // three dots stay in the directory
  std::string path;
  // The server name is good, as shown above, so the 4 comes from the item number.
  EXPECT_EQ(PipeAddress::pathFor("upsbox", 45, &path), 4);
}

TEST_F(PipeAddressTest, TheConfiguredPipeNameIsUsed) {
  ::testsupport::TempDir dir;
  // The stream is a temporary that closes at the end of this statement, so the text is written out
  // before ConfigManager opens the file.
  std::ofstream(dir.file("VOLTWARD.INI")) << "[LanManager]\nCLIENTADDRESS=\\PIPE\\OTHER\n";
  {
    ConfigManager config(dir.file("VOLTWARD.INI").c_str());
    // The configuration is not passed in; the address finds the pipe name through state shared
    // within the process.
    PipeAddress address("upsbox");
    EXPECT_STREQ(address.canonical(), "\\\\upsbox\\PIPE\\OTHER");
    std::string alerts;
    EXPECT_EQ(PipeAddress::pathFor("upsbox", PipeAddress::kAlertPipeItem, &alerts), 0);
    // CLIENTADDRESS changes the request pipe only; the alert pipe keeps its name.
    EXPECT_EQ(alerts, "\\\\upsbox\\PIPE\\ALERTS");
  }
}

TEST(HostNames, DottedAddressesAreFourDecimalPartsUpTo255) {
  // Empty parts are skipped, so "1..2.3.4" still counts as four. Leading zeros are allowed, and a
  // part too big for 32 bits is refused like 256.
  struct Case {
    const char* text;
    bool dotted;
  } cases[] = {{"127.0.0.1", true},
               {"255.255.255.255", true},
               {"1..2.3.4", true},
               {".1.2.3.4.", true},
               {"1.2.3", false},
               {"1.2.3.4.5", false},
               {"1.2.3.256", false},
               {"1.2.3.x", false},
               {"1234", false},
               {"", false},
               {nullptr, false},
               {"01.002.3.4", true},
               {"99999999999.1.1.1", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(isDottedAddress(c.text), c.dotted) << (c.text ? c.text : "(null)");
  }
}

TEST(HostNames, LookupsReturnTheTextOrEmpty) {
  EXPECT_EQ(dottedAddressOf("localhost"), "127.0.0.1");
  // The name found for this address differs between machines, so the test asks only that there is
  // one.
  EXPECT_FALSE(hostNameOf("127.0.0.1").empty());
  EXPECT_EQ(dottedAddressOf("no-such-host.invalid"), "");
  EXPECT_EQ(dottedAddressOf(nullptr), "");
  EXPECT_EQ(hostNameOf("no.such.address"), "");
  EXPECT_EQ(hostNameOf(nullptr), "");
}

}  // namespace
}  // namespace traxcomm
