// The contract of platform/datagram.h, for every backend: only the header's
// interface is used.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/datagram.h"

namespace traxcomm {
namespace platform {
namespace {

// Waits for a datagram on `socket` and takes it.
int receiveWithin(DatagramSocket* socket, int timeoutMs, char* buffer, std::size_t capacity,
                  std::size_t* size, std::string* from, std::uint16_t* fromPort, bool* truncated) {
  DatagramSocket* sockets[] = {socket};
  bool ready = false;
  if (waitDatagrams(sockets, 1, &ready, timeoutMs, nullptr) != WaitResult::kReady || !ready) {
    return kSocketTimedOut;
  }
  return socket->receive(buffer, capacity, size, from, fromPort, truncated);
}

TEST(DatagramContract, ADatagramCrossesWholeWithItsSenderAndNothingWaits) {
  DatagramSocket a;
  DatagramSocket b;
  EXPECT_FALSE(a.isOpen());
  EXPECT_EQ(a.id(), kNoSocket);
  ASSERT_EQ(a.open("127.0.0.1", 0, false), 0);
  ASSERT_EQ(b.open("127.0.0.1", 0, false), 0);
  EXPECT_TRUE(a.isOpen());
  EXPECT_NE(a.id(), kNoSocket);
  EXPECT_NE(a.port(), 0);

  char buffer[kMaxDatagram + 1];
  std::size_t size = 0;
  std::string from;
  std::uint16_t fromPort = 0;
  bool truncated = true;
  // Nothing there: the receive says so at once.
  EXPECT_EQ(b.receive(buffer, sizeof buffer, &size, &from, &fromPort, &truncated), kSocketTimedOut);

  ASSERT_EQ(a.sendTo("127.0.0.1", b.port(), "hello", 5), 0);
  ASSERT_EQ(receiveWithin(&b, 5000, buffer, sizeof buffer, &size, &from, &fromPort, &truncated), 0);
  EXPECT_EQ(std::string(buffer, size), "hello");
  EXPECT_FALSE(truncated);
  EXPECT_EQ(from, "127.0.0.1");
  EXPECT_EQ(fromPort, a.port());

  a.close();
  EXPECT_FALSE(a.isOpen());
  EXPECT_EQ(a.port(), 0);
  EXPECT_NE(a.sendTo("127.0.0.1", b.port(), "x", 1), 0);
}

TEST(DatagramContract, ALargerDatagramIsTruncatedNeverOverrun) {
  DatagramSocket a;
  DatagramSocket b;
  ASSERT_EQ(a.open("127.0.0.1", 0, false), 0);
  ASSERT_EQ(b.open("127.0.0.1", 0, false), 0);
  std::string big(100, 'x');
  ASSERT_EQ(a.sendTo("127.0.0.1", b.port(), big.data(), big.size()), 0);
  char buffer[16 + 4];
  std::memset(buffer, '#', sizeof buffer);
  std::size_t size = 0;
  std::string from;
  std::uint16_t fromPort = 0;
  bool truncated = false;
  ASSERT_EQ(receiveWithin(&b, 5000, buffer, 16, &size, &from, &fromPort, &truncated), 0);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(size, 16U);
  EXPECT_EQ(std::string(buffer + 16, 4), "####");
  // Its rest is lost: nothing more is there.
  EXPECT_EQ(b.receive(buffer, 16, &size, &from, &fromPort, &truncated), kSocketTimedOut);
}

TEST(DatagramContract, BadAddressesAndSizesAreRefused) {
  DatagramSocket a;
  EXPECT_EQ(a.open("not an address", 0, false), kSocketBindFailed);
  EXPECT_FALSE(a.isOpen());
  ASSERT_EQ(a.open(nullptr, 0, false), 0);
  EXPECT_EQ(a.sendTo("localhost", 9, "x", 1), kNameUnknown);
  EXPECT_EQ(a.sendTo(nullptr, 9, "x", 1), kNameUnknown);
  std::string tooBig(kMaxDatagram + 1, 'x');
  EXPECT_EQ(a.sendTo("127.0.0.1", 9, tooBig.data(), tooBig.size()), kNameUnknown);
}

TEST(DatagramContract, AWaitEndsByTimeOrByItsInterrupter) {
  DatagramSocket a;
  ASSERT_EQ(a.open("127.0.0.1", 0, false), 0);
  DatagramSocket* sockets[] = {&a};
  bool ready = true;
  EXPECT_EQ(waitDatagrams(sockets, 1, &ready, 20, nullptr), WaitResult::kTimedOut);
  Interrupter interrupter;
  ASSERT_TRUE(interrupter.valid());
  std::thread raiser([&interrupter] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    interrupter.raise();
  });
  EXPECT_EQ(waitDatagrams(sockets, 1, &ready, -1, &interrupter), WaitResult::kInterrupted);
  raiser.join();
  // Too many sockets for one wait fail at once.
  DatagramSocket* many[kMaxWaitSockets + 1] = {};
  for (DatagramSocket*& s : many) s = &a;
  bool readies[kMaxWaitSockets + 1] = {};
  EXPECT_EQ(waitDatagrams(many, kMaxWaitSockets + 1, readies, 0, nullptr), WaitResult::kFailed);
}

TEST(DatagramContract, LoopbackIsRecognisedAndAlwaysBroadcastTo) {
  EXPECT_TRUE(isLoopbackIpv4("127.0.0.1"));
  EXPECT_TRUE(isLoopbackIpv4("127.255.255.255"));
  EXPECT_FALSE(isLoopbackIpv4("10.0.0.1"));
  EXPECT_FALSE(isLoopbackIpv4("128.0.0.1"));
  EXPECT_FALSE(isLoopbackIpv4("localhost"));
  EXPECT_FALSE(isLoopbackIpv4(nullptr));
  std::vector<std::string> loopback = broadcastAddresses(true);
  ASSERT_EQ(loopback.size(), 1U);
  EXPECT_TRUE(isLoopbackIpv4(loopback[0].c_str()));
  std::vector<std::string> all = broadcastAddresses(false);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0], loopback[0]);
}

// The discovery listener's promise: a socket bound to a broadcast address
// hears what is broadcast there and never takes a datagram sent to one host,
// though it was bound to the port last (a client's listener must not take
// the queries meant for a server of its machine).
TEST(DatagramContract, ASocketBoundToABroadcastAddressTakesNoUnicast) {
  std::uint16_t port = 0;
  {
    DatagramSocket probe;
    ASSERT_EQ(probe.open("127.0.0.1", 0, false), 0);
    port = probe.port();
  }
  DatagramSocket host;
  DatagramSocket broadcast;
  DatagramSocket sender;
  ASSERT_EQ(host.open(nullptr, port, true), 0);
  ASSERT_EQ(broadcast.open("127.255.255.255", port, true), 0);
  ASSERT_EQ(sender.open("127.0.0.1", 0, false), 0);
  char buffer[kMaxDatagram + 1];
  std::size_t size = 0;
  std::string from;
  std::uint16_t fromPort = 0;
  bool truncated = false;

  ASSERT_EQ(sender.sendTo("127.0.0.1", port, "one host", 8), 0);
  ASSERT_EQ(receiveWithin(&host, 5000, buffer, sizeof buffer, &size, &from, &fromPort, &truncated),
            0);
  EXPECT_EQ(std::string(buffer, size), "one host");
  EXPECT_EQ(broadcast.receive(buffer, sizeof buffer, &size, &from, &fromPort, &truncated),
            kSocketTimedOut);

  ASSERT_EQ(sender.sendTo("127.255.255.255", port, "everyone", 8), 0);
  ASSERT_EQ(
      receiveWithin(&broadcast, 5000, buffer, sizeof buffer, &size, &from, &fromPort, &truncated),
      0);
  EXPECT_EQ(std::string(buffer, size), "everyone");
  EXPECT_EQ(from, "127.0.0.1");
}

// Whatever the system binds for it, a socket asked for a broadcast address
// reports only what is broadcast there: a datagram sent to one host on its
// port, though it arrived first, is never taken as an announcement.
TEST(DatagramContract, ASocketBoundToABroadcastAddressReportsOnlyItsBroadcasts) {
  DatagramSocket broadcast;
  DatagramSocket sender;
  ASSERT_EQ(broadcast.open("127.255.255.255", 0, true), 0);
  ASSERT_EQ(sender.open("127.0.0.1", 0, false), 0);
  const std::uint16_t port = broadcast.port();
  ASSERT_NE(port, 0);
  ASSERT_EQ(sender.sendTo("127.0.0.1", port, "one host", 8), 0);
  ASSERT_EQ(sender.sendTo("127.255.255.255", port, "everyone", 8), 0);
  char buffer[kMaxDatagram + 1];
  std::size_t size = 0;
  std::string from;
  std::uint16_t fromPort = 0;
  bool truncated = false;
  int r = kSocketTimedOut;
  // A wait may end for the datagram that is not reported.
  for (int i = 0; i < 2 && r == kSocketTimedOut; ++i) {
    r = receiveWithin(&broadcast, 5000, buffer, sizeof buffer, &size, &from, &fromPort, &truncated);
  }
  ASSERT_EQ(r, 0);
  EXPECT_EQ(std::string(buffer, size), "everyone");
  EXPECT_EQ(fromPort, sender.port());
  EXPECT_EQ(broadcast.receive(buffer, sizeof buffer, &size, &from, &fromPort, &truncated),
            kSocketTimedOut);

  // Its broadcasts are cut as any datagram is, never overrun.
  std::string big(100, 'x');
  ASSERT_EQ(sender.sendTo("127.255.255.255", port, big.data(), big.size()), 0);
  std::memset(buffer, '#', 20);
  ASSERT_EQ(receiveWithin(&broadcast, 5000, buffer, 16, &size, &from, &fromPort, &truncated), 0);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(size, 16U);
  EXPECT_EQ(std::string(buffer + 16, 4), "####");
}

}  // namespace
}  // namespace platform
}  // namespace traxcomm
