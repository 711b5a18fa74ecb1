// The IPX and SPX emulation's contract: this machine's IPX address, SPX
// listeners and connections that keep packet boundaries, and IPX datagrams
// with broadcast.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../support/temp_dir.h"
#include "contract_support.h"
#include "platform/environment.h"
#include "platform/ipx.h"
#include "platform/socket.h"

namespace traxcomm {
namespace platform {
namespace {

// Gives each test its own SPX directory and a fixed network number, together with helpers for the
// two kinds of socket. The helpers return a value and so use EXPECT: after a failure they still
// return, and the test goes on with whatever id it got. Callers close the sockets they are given.
class IpxContract : public ::testing::Test {
 protected:
  void SetUp() override {
    contract::setVariable("VOLTWARD_SPX_DIR", dir_.file("spx").c_str());
    contract::setVariable("VOLTWARD_IPX_NETWORK", "0000a1b2");
    // The variables must be set before this question is asked, because a malformed network number
    // alone makes IPX unusable. GoogleTest runs TearDown after a skip in SetUp as well, so the
    // variables are removed either way.
    if (!isIpxUsable()) GTEST_SKIP() << "no interface but loopback has a hardware address";
  }
  void TearDown() override {
    contract::unsetVariable("VOLTWARD_SPX_DIR");
    contract::unsetVariable("VOLTWARD_IPX_NETWORK");
  }

  SocketId connectTo(std::uint16_t number) {
    SocketId s;
    EXPECT_EQ(createSocket(kFamilyIpx, kTypeSeqPacket, kProtocolSpx, &s), kSocketOk);
    SocketAddress any;
    any.family = kFamilyIpx;
    // The length 14 covers the two-byte family and twelve address bytes: four of network, six of
    // node and two of socket number. Nothing but the family is filled in here, so the client asks
    // for no particular number.
    EXPECT_EQ(bindSocket(s, any, 14), kSocketOk);
    SocketAddress to;
    // The target is this machine's own address. It comes without a socket number, which therefore
    // has to be added before connecting.
    EXPECT_EQ(localIpxAddress(&to), kSocketOk);
    setIpxSocketNumber(&to, number);
    EXPECT_EQ(connectSocket(s, to, 16), kSocketOk);
    return s;
  }

  SocketId datagramSocket(std::uint16_t number) {
    SocketId s;
    EXPECT_EQ(createSocket(kFamilyIpx, kTypeDatagram, kProtocolIpx, &s), kSocketOk);
    SocketAddress local;
    local.family = kFamilyIpx;
    // Zero asks for a free number from the dynamic range, which the test can read back with
    // boundAddress; other values are bound as given.
    setIpxSocketNumber(&local, number);
    EXPECT_EQ(bindSocket(s, local, 14), kSocketOk);
    return s;
  }

  testsupport::TempDir dir_;
};

TEST_F(IpxContract, TheAddressIsTheConfiguredNetworkAndANodeNumber) {
  SocketAddress local;
  ASSERT_EQ(localIpxAddress(&local), kSocketOk);
  EXPECT_EQ(local.family, kFamilyIpx);
  // The configured text "0000a1b2" is stored as bytes in reading order, most significant first, on
  // machines of either byte order.
  const std::uint8_t network[] = {0x00, 0x00, 0xa1, 0xb2};
  EXPECT_EQ(std::memcmp(local.data, network, 4), 0);
  bool nodeSet = false;
  // Bytes 4 to 9 are the node. Its value depends on the machine, so the test asks just that they
  // are not all zero.
  for (int i = 4; i < 10; ++i) nodeSet = nodeSet || local.data[i] != 0;
  EXPECT_TRUE(nodeSet);
  EXPECT_EQ(ipxSocketNumber(local), 0);
  int bits = availableSocketProtocols();
  EXPECT_EQ(bits & (kProtocolBitIpx | kProtocolBitSpx), kProtocolBitIpx | kProtocolBitSpx);

  // The text form reads back.
  SocketAddress parsed;
  ASSERT_TRUE(parseIpxAddressText(ipxAddressText(local).c_str(), &parsed));
  // Ten bytes are compared, network and node, because the text form carries no socket number.
  EXPECT_EQ(std::memcmp(parsed.data, local.data, 10), 0);
  // The three refusals differ from a good address in one thing each: a dash for the colon, eleven
  // node digits instead of twelve, and a "g" among the network digits.
  EXPECT_FALSE(parseIpxAddressText("0000a1b2-00c0ffee0102", &parsed));
  EXPECT_FALSE(parseIpxAddressText("0000a1b2:00c0ffee010", &parsed));
  EXPECT_FALSE(parseIpxAddressText("0000a1bg:00c0ffee0102", &parsed));
}

TEST_F(IpxContract, ANetworkNumberThatIsNotEightHexDigitsLeavesIpxUnusable) {
  // The rows are not hexadecimal at all, seven digits, nine digits, and eight characters ending in
  // a "z". The variable is changed after SetUp has already used a good value, so the setting must
  // be read anew on each query and not remembered.
  for (const char* network : {"xyz", "0000a1b", "0000a1b2c", "0000a1bz"}) {
    SCOPED_TRACE(network);
    contract::setVariable("VOLTWARD_IPX_NETWORK", network);
    EXPECT_FALSE(isIpxUsable());
    SocketAddress local;
    EXPECT_EQ(localIpxAddress(&local), kSocketCreateFailed);
    EXPECT_EQ(availableSocketProtocols() & (kProtocolBitIpx | kProtocolBitSpx), 0);
    SocketId s;
    EXPECT_EQ(createSocket(kFamilyIpx, kTypeSeqPacket, kProtocolSpx, &s), kSocketCreateFailed);
    // A failed creation sets the id to kNoSocket, so no leftover value can be taken for an open
    // socket.
    EXPECT_EQ(s, kNoSocket);
    EXPECT_EQ(listenSpx(26547, 4, &s), kSocketCreateFailed);
  }
}

TEST_F(IpxContract, PacketsKeepTheirBoundariesAndAnOversizedOneReportsTooLong) {
  SocketId listener;
  ASSERT_EQ(listenSpx(26547, 4, &listener), kSocketOk);
  SocketId client = connectTo(26547);
  SocketId served;
  ASSERT_EQ(acceptConnection(listener, 5000, nullptr, &served), kSocketOk);

  // Both packets are sent before anything is received. A byte stream could now fill the 16-byte
  // buffer with all 12 bytes at once, so getting exactly "123|" shows that the boundary was kept.
  ASSERT_EQ(sendAll(client, "123|", 4), kSocketOk);
  ASSERT_EQ(sendAll(client, "abcdefgh", 8), kSocketOk);
  char buffer[16];
  std::size_t got = 0;
  bool tooLong = true;
  ASSERT_EQ(waitReadable(served, 5000, nullptr), WaitResult::kReady);
  ASSERT_EQ(receivePacket(served, buffer, sizeof buffer, &got, &tooLong), kSocketOk);
  EXPECT_EQ(std::string(buffer, got), "123|");
  EXPECT_FALSE(tooLong);
  // A packet larger than the buffer fills it; its rest is gone.
  ASSERT_EQ(receivePacket(served, buffer, 5, &got, &tooLong), kSocketOk);
  EXPECT_EQ(std::string(buffer, got), "abcde");
  EXPECT_TRUE(tooLong);
  // The "fgh" cut off by the five-byte buffer would turn up here if it had been kept. With no
  // packet waiting the call gives up with a timeout.
  EXPECT_EQ(receivePacket(served, buffer, sizeof buffer, &got, &tooLong), kSocketTimedOut);

  EXPECT_EQ(closeSocket(client), kSocketOk);
  // The closing of the peer also makes the socket readable, so kReady does not promise data. It is
  // the receive that tells the two apart.
  ASSERT_EQ(waitReadable(served, 5000, nullptr), WaitResult::kReady);
  EXPECT_EQ(receivePacket(served, buffer, sizeof buffer, &got, &tooLong), kSocketPeerClosed);
  EXPECT_EQ(closeSocket(served), kSocketOk);

  // Closing the listener frees its number; nobody listening refuses.
  EXPECT_EQ(closeSocket(listener), kSocketOk);
  SocketId refused;
  ASSERT_EQ(createSocket(kFamilyIpx, kTypeSeqPacket, kProtocolSpx, &refused), kSocketOk);
  SocketAddress to;
  ASSERT_EQ(localIpxAddress(&to), kSocketOk);
  setIpxSocketNumber(&to, 26547);
  EXPECT_EQ(connectSocket(refused, to, 16), kSocketConnectFailed);
  EXPECT_EQ(closeSocket(refused), kSocketOk);
  ASSERT_EQ(listenSpx(26547, 4, &listener), kSocketOk);
  // One socket number, one holder. (Finding out that the holder lives may
  // leave it a connection that is closed at once.)
  SocketId second;
  EXPECT_EQ(listenSpx(26547, 4, &second), kSocketBindFailed);
  EXPECT_EQ(closeSocket(listener), kSocketOk);
}

TEST_F(IpxContract, AnotherNodesAddressCannotBeBound) {
  SocketId s;
  ASSERT_EQ(createSocket(kFamilyIpx, kTypeDatagram, kProtocolIpx, &s), kSocketOk);
  SocketAddress other;
  ASSERT_TRUE(parseIpxAddressText("0000a1b2:0000000000ff", &other));
  // The address has the configured network and a valid socket number, so the foreign node is what
  // the bind has to refuse.
  setIpxSocketNumber(&other, 26549);
  EXPECT_EQ(bindSocket(s, other, 14), kSocketBindFailed);
  EXPECT_EQ(closeSocket(s), kSocketOk);
}

TEST_F(IpxContract, DatagramsCarryTheirSenderAndABroadcastReachesEveryHolder) {
  SocketId a = datagramSocket(0);
  SocketId b = datagramSocket(0);
  SocketAddress aAddress;
  SocketAddress bAddress;
  ASSERT_EQ(boundAddress(a, &aAddress), kSocketOk);
  ASSERT_EQ(boundAddress(b, &bAddress), kSocketOk);
  for (const SocketAddress* address : {&aAddress, &bAddress}) {
    EXPECT_GE(ipxSocketNumber(*address), kFirstDynamicIpxSocket);
    EXPECT_LE(ipxSocketNumber(*address), kLastDynamicIpxSocket);
  }
  EXPECT_NE(ipxSocketNumber(aAddress), ipxSocketNumber(bAddress));

  ASSERT_EQ(sendIpxDatagram(a, bAddress, "hello", 5), kSocketOk);
  char buffer[8];
  std::size_t size = 0;
  SocketAddress from;
  bool truncated = true;
  ASSERT_EQ(waitReadable(b, 5000, nullptr), WaitResult::kReady);
  ASSERT_EQ(receiveIpxDatagram(b, buffer, sizeof buffer, &size, &from, &truncated), kSocketOk);
  EXPECT_EQ(std::string(buffer, size), "hello");
  EXPECT_FALSE(truncated);
  // Twelve bytes take in the socket number as well as network and node, so the receiver can send
  // its answer straight to `from`.
  EXPECT_EQ(std::memcmp(from.data, aAddress.data, 12), 0);

  // A datagram larger than the buffer: its start, reported truncated.
  ASSERT_EQ(sendIpxDatagram(a, bAddress, "0123456789", 10), kSocketOk);
  ASSERT_EQ(waitReadable(b, 5000, nullptr), WaitResult::kReady);
  ASSERT_EQ(receiveIpxDatagram(b, buffer, 4, &size, &from, &truncated), kSocketOk);
  EXPECT_EQ(std::string(buffer, size), "0123");
  EXPECT_TRUE(truncated);

  // Broadcast to socket number 26549: its holder hears it, the sender's
  // other sockets do not.
  SocketId bindery = datagramSocket(26549);
  SocketAddress all;
  ASSERT_TRUE(parseIpxAddressText("0000a1b2:ffffffffffff", &all));
  // The parsed text supplies the network and the all-ones broadcast node. The socket number is set
  // separately and decides which holders hear the packet.
  setIpxSocketNumber(&all, 26549);
  ASSERT_EQ(sendIpxDatagram(a, all, "Q", 1), kSocketOk);
  ASSERT_EQ(waitReadable(bindery, 5000, nullptr), WaitResult::kReady);
  ASSERT_EQ(receiveIpxDatagram(bindery, buffer, sizeof buffer, &size, &from, &truncated),
            kSocketOk);
  EXPECT_EQ(std::string(buffer, size), "Q");
  // The bindery socket has already received the packet by now, so the silence here is not a matter
  // of timing. It also shows that the rest of the truncated datagram was not left in the queue.
  EXPECT_EQ(receiveIpxDatagram(b, buffer, sizeof buffer, &size, &from, &truncated),
            kSocketTimedOut);

  // Nobody holds the number: the send fails.
  SocketAddress nobody = bAddress;
  EXPECT_EQ(closeSocket(b), kSocketOk);
  // The address was valid until its holder closed. The sender learns of this from the send itself,
  // so a failed send can mean a missing receiver and not a fault of its own socket.
  EXPECT_EQ(sendIpxDatagram(a, nobody, "x", 1), kSocketSendFailed);
  EXPECT_EQ(closeSocket(a), kSocketOk);
  EXPECT_EQ(closeSocket(bindery), kSocketOk);
}

}  // namespace
}  // namespace platform
}  // namespace traxcomm
