// The SPX channel against a scripted peer on the SPX emulation: the header
// and body packets, the two attempts of a request channel, oversized
// packets and the results of every operation.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/ipx.h"
#include "platform/socket.h"
#include "support/temp_dir.h"
#include "transport/socket_channel.h"
#include "transport/spx_packet.h"

namespace traxcomm {
namespace {

using Clock = std::chrono::steady_clock;

long elapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(SpxPacket, TheHeaderHoldsThePrefixAndItsBarThenZeros) {
  char header[kSpxHeaderSize];
  const char text[] = "123|1|anyone|0|5|0|0|6||";
  EXPECT_EQ(makeSpxHeader(text, sizeof text - 1, header), 4u);
  EXPECT_EQ(std::string(header, 4), "123|");
  for (std::size_t i = 4; i < kSpxHeaderSize; ++i) EXPECT_EQ(header[i], '\0');
  EXPECT_EQ(spxHeaderPrefix(header, sizeof header), 4u);

  // A prefix that fills the header exactly.
  const std::string full = std::string(19, '9') + "|rest";
  EXPECT_EQ(makeSpxHeader(full.c_str(), full.size(), header), 20u);
  EXPECT_EQ(std::string(header, 20), full.substr(0, 20));
  EXPECT_EQ(spxHeaderPrefix(header, sizeof header), 20u);
  // No "|": no header.
  EXPECT_EQ(makeSpxHeader("12345", 5, header), 0u);

  // What is no header packet: another size, no bar, bytes after the zeros,
  // an empty prefix, a zero inside the prefix.
  char packet[kSpxHeaderSize + 1] = "12|";
  EXPECT_EQ(spxHeaderPrefix(packet, 19), 0u);
  EXPECT_EQ(spxHeaderPrefix(packet, 21), 0u);
  packet[15] = 'x';
  EXPECT_EQ(spxHeaderPrefix(packet, 20), 0u);
  char noBar[kSpxHeaderSize] = "12345";
  EXPECT_EQ(spxHeaderPrefix(noBar, 20), 0u);
  char empty[kSpxHeaderSize] = "|";
  EXPECT_EQ(spxHeaderPrefix(empty, 20), 0u);
  char zeroInside[kSpxHeaderSize] = {'1', '\0', '2', '|'};
  EXPECT_EQ(spxHeaderPrefix(zeroInside, 20), 0u);
}

// A peer listening on the request and alert socket numbers of this machine
// in a directory of its own.
class SpxChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VOLTWARD_SPX_DIR", dir_.file("spx").c_str(), 1);
    setenv("VOLTWARD_IPX_NETWORK", "0000a1b2", 1);
    platform::SocketAddress local;
    if (platform::localIpxAddress(&local) != 0) GTEST_SKIP() << "no IPX address on this machine";
    address_ = platform::ipxAddressText(local);
    ASSERT_EQ(platform::listenSpx(26547, 4, &requestListener_), 0);
    ASSERT_EQ(platform::listenSpx(26548, 4, &alertListener_), 0);
  }
  void TearDown() override {
    for (platform::SocketId s : {peer_, requestListener_, alertListener_}) {
      if (s != platform::kNoSocket) platform::closeSocket(s);
    }
    unsetenv("VOLTWARD_SPX_DIR");
    unsetenv("VOLTWARD_IPX_NETWORK");
  }

  std::unique_ptr<SpxChannel> connected(int kind) {
    auto channel = std::make_unique<SpxChannel>(kind, address_.c_str());
    EXPECT_EQ(channel->createSocket(), 0);
    EXPECT_EQ(channel->bindLocal(), 0);
    EXPECT_EQ(channel->isClosed(), 0);
    EXPECT_EQ(channel->open(), 0);
    platform::SocketId listener = kind == kSpxRequestKind ? requestListener_ : alertListener_;
    EXPECT_EQ(platform::acceptConnection(listener, 5000, nullptr, &peer_), 0);
    return channel;
  }

  std::string peerPacket() {
    char buffer[256];
    std::size_t got = 0;
    bool tooLong = false;
    if (platform::waitReadable(peer_, 5000, nullptr) != platform::WaitResult::kReady) return "?";
    if (platform::receivePacket(peer_, buffer, sizeof buffer, &got, &tooLong) != 0) return "!";
    return std::string(buffer, got);
  }

  testsupport::TempDir dir_;
  std::string address_;
  platform::SocketId requestListener_ = platform::kNoSocket;
  platform::SocketId alertListener_ = platform::kNoSocket;
  platform::SocketId peer_ = platform::kNoSocket;
};

TEST_F(SpxChannelTest, AMessageGoesAsAHeaderPacketAndABodyPacket) {
  auto channel = connected(kSpxRequestKind);
  EXPECT_EQ(channel->port(), platform::toNetworkOrder16(26547));
  ASSERT_EQ(channel->send("123|1|anyone|0|5|0|0|6||"), 0);
  EXPECT_EQ(peerPacket(), std::string("123|") + std::string(16, '\0'));
  EXPECT_EQ(peerPacket(), "1|anyone|0|5|0|0|6||");
  // No length prefix: nothing goes out.
  EXPECT_EQ(channel->send("no prefix"), 122);
  EXPECT_EQ(channel->send(nullptr), 4);
  ASSERT_EQ(platform::sendAll(peer_, "x", 1), 0);  // the peer is still in step
  char buffer[8];
  std::uint16_t length = sizeof buffer;
  ASSERT_EQ(channel->receive(buffer, &length, -1), 0);
  EXPECT_EQ(std::string(buffer, length), "x");
}

TEST_F(SpxChannelTest, AHeaderPacketArrivesAsItsPrefixAndAnOversizedPacketFillsTheBuffer) {
  auto channel = connected(kSpxRequestKind);
  char header[kSpxHeaderSize];
  const std::string reply = "030|1|anyone|1|5|0|0|6|100.0|";
  makeSpxHeader(reply.c_str(), reply.size(), header);
  ASSERT_EQ(platform::sendAll(peer_, header, sizeof header), 0);
  ASSERT_EQ(platform::sendAll(peer_, reply.c_str() + 4, reply.size() - 4), 0);
  char buffer[64];
  std::uint16_t length = sizeof buffer;
  ASSERT_EQ(channel->receive(buffer, &length, -1), 0);
  EXPECT_EQ(std::string(buffer, length), "030|");
  length = sizeof buffer;
  ASSERT_EQ(channel->receive(buffer, &length, -1), 0);
  EXPECT_EQ(std::string(buffer, length), reply.substr(4));

  // Larger than the buffer: the buffer is full, the length its capacity,
  // the result 0; the rest of that packet is gone, the next one whole.
  const std::string big(100, 'b');
  ASSERT_EQ(platform::sendAll(peer_, big.data(), big.size()), 0);
  ASSERT_EQ(platform::sendAll(peer_, "next", 4), 0);
  length = 10;
  ASSERT_EQ(channel->receive(buffer, &length, -1), 0);
  EXPECT_EQ(length, 10);
  EXPECT_EQ(std::string(buffer, 10), std::string(10, 'b'));
  length = sizeof buffer;
  ASSERT_EQ(channel->receive(buffer, &length, -1), 0);
  EXPECT_EQ(std::string(buffer, length), "next");
}

TEST_F(SpxChannelTest, ARequestChannelWaitsTwoAttemptsAndAnAlertChannelOnlyLooks) {
  auto channel = connected(kSpxRequestKind);
  // A reply that comes in the second attempt is taken.
  std::thread late([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    platform::sendAll(peer_, "late", 4);
  });
  char buffer[16];
  std::uint16_t length = sizeof buffer;
  Clock::time_point start = Clock::now();
  ASSERT_EQ(channel->receive(buffer, &length, -1), 0);
  late.join();
  EXPECT_EQ(std::string(buffer, length), "late");
  EXPECT_GE(elapsedMs(start), 1200);

  // Nothing at all: two attempts of a second, then 0 with length 0.
  length = sizeof buffer;
  start = Clock::now();
  ASSERT_EQ(channel->receive(buffer, &length, -1), 0);
  EXPECT_EQ(length, 0);
  EXPECT_GE(elapsedMs(start), 1900);

  platform::SocketId requestPeer = peer_;
  peer_ = platform::kNoSocket;
  auto alerts = connected(kSpxAlertKind);
  length = sizeof buffer;
  start = Clock::now();
  ASSERT_EQ(alerts->receive(buffer, &length, -1), 0);
  EXPECT_EQ(length, 0);
  EXPECT_LT(elapsedMs(start), 900);
  platform::closeSocket(requestPeer);
}

TEST_F(SpxChannelTest, APeerThatClosesGives131AndASecondCloseGives120) {
  auto channel = connected(kSpxRequestKind);
  platform::closeSocket(peer_);
  peer_ = platform::kNoSocket;
  char buffer[16];
  std::uint16_t length = sizeof buffer;
  EXPECT_EQ(channel->receive(buffer, &length, -1), 131);
  EXPECT_EQ(channel->close(), 0);
  EXPECT_EQ(channel->isClosed(), 1);
  EXPECT_EQ(channel->close(), 120);
  EXPECT_EQ(channel->send("1|x"), 122);
  length = sizeof buffer;
  EXPECT_EQ(channel->receive(buffer, &length, -1), 123);
}

TEST_F(SpxChannelTest, OpenFailsWith128WithoutAListenerOrAnAddress) {
  platform::closeSocket(requestListener_);
  requestListener_ = platform::kNoSocket;
  SpxChannel nobody(kSpxRequestKind, address_.c_str());
  ASSERT_EQ(nobody.createSocket(), 0);
  ASSERT_EQ(nobody.bindLocal(), 0);
  EXPECT_EQ(nobody.open(), 128);

  SpxChannel unparsed(kSpxAlertKind, "not-an-ipx-address");
  EXPECT_EQ(unparsed.remote()->canonical(), nullptr);
  ASSERT_EQ(unparsed.createSocket(), 0);
  ASSERT_EQ(unparsed.bindLocal(), 0);
  EXPECT_EQ(unparsed.open(), 128);

  // Without IPX no SPX socket can be made.
  setenv("VOLTWARD_IPX_NETWORK", "bad", 1);
  SpxChannel noIpx(kSpxRequestKind, address_.c_str());
  EXPECT_EQ(noIpx.createSocket(), 117);
}

}  // namespace
}  // namespace traxcomm
