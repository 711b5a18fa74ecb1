// The contract of platform/socket.h, for every backend: only the header's
// interface is used.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "platform/testing.h"

namespace traxcomm {
namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

long elapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A connected pair over loopback: a listener on a free port, a client
// connected to it and the accepted server side.
class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(listenIpv4("127.0.0.1", 0, 4, &listener_, &port_), 0);
    ASSERT_NE(port_, 0);
    ASSERT_EQ(createSocket(kFamilyInet, kTypeStream, kProtocolDefault, &client_), 0);
    SocketAddress address;
    ASSERT_TRUE(makeIpv4Address("127.0.0.1", port_, &address));
    ASSERT_EQ(connectSocket(client_, address, 16), 0);
    ASSERT_EQ(acceptConnection(listener_, 5000, nullptr, &server_), 0);
  }
  void TearDown() override {
    clearSocketFaults();
    for (SocketId s : {client_, server_, listener_}) {
      if (s != kNoSocket) closeSocket(s);
    }
  }
  void closeServer() {
    closeSocket(server_);
    server_ = kNoSocket;
  }

  SocketId listener_ = kNoSocket;
  SocketId client_ = kNoSocket;
  SocketId server_ = kNoSocket;
  std::uint16_t port_ = 0;
};

TEST_F(Loopback, BytesCrossBothWaysAndEverySideSendsWithoutDelay) {
  // Open sockets are told apart by their handles and their log numbers.
  EXPECT_NE(client_, server_);
  EXPECT_NE(client_.number(), server_.number());
  EXPECT_NE(client_, kNoSocket);
  EXPECT_EQ(SocketId(), kNoSocket);
  EXPECT_TRUE(noDelaySet(client_));
  EXPECT_TRUE(noDelaySet(server_));
  ASSERT_EQ(sendAll(client_, "12|1|abc|", 9), 0);
  ASSERT_EQ(waitReadable(server_, 5000, nullptr), WaitResult::kReady);
  char buffer[32] = {};
  std::size_t n = 0;
  ASSERT_EQ(receiveSome(server_, buffer, sizeof buffer, &n), 0);
  EXPECT_EQ(std::string(buffer, n), "12|1|abc|");

  ASSERT_EQ(sendAll(server_, "reply", 5), 0);
  ASSERT_EQ(waitReadable(client_, 5000, nullptr), WaitResult::kReady);
  ASSERT_EQ(receiveSome(client_, buffer, 3, &n), 0);
  EXPECT_EQ(std::string(buffer, n), "rep");  // the rest stays for the next read
  ASSERT_EQ(receiveSome(client_, buffer, sizeof buffer, &n), 0);
  EXPECT_EQ(std::string(buffer, n), "ly");
}

TEST_F(Loopback, ALargeMessageArrivesWhole) {
  std::string big(200000, 'x');
  std::thread reader([this, &big] {
    std::string got;
    char buffer[4096];
    while (got.size() < big.size()) {
      if (waitReadable(server_, 5000, nullptr) != WaitResult::kReady) break;
      std::size_t n = 0;
      if (receiveSome(server_, buffer, sizeof buffer, &n) != 0) break;
      got.append(buffer, n);
    }
    EXPECT_EQ(got.size(), big.size());
  });
  EXPECT_EQ(sendAll(client_, big.data(), big.size()), 0);
  reader.join();
}

TEST_F(Loopback, ThePeerClosingIsReportedAsClosedAndSendingToItFailsWithoutASignal) {
  closeServer();
  ASSERT_EQ(waitReadable(client_, 5000, nullptr), WaitResult::kReady);
  char buffer[8];
  std::size_t n = 7;
  EXPECT_EQ(receiveSome(client_, buffer, sizeof buffer, &n), kSocketPeerClosed);
  EXPECT_EQ(n, 0u);
  // The first write may still be taken; once the peer's reset is in, the
  // write fails with a result code (and the process is not killed).
  int r = 0;
  for (int i = 0; i < 50 && r == 0; ++i) {
    r = sendAll(client_, "x", 1);
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(r, kSocketSendFailed);
}

TEST_F(Loopback, AReadWithoutWaitTakesWhatIsThereOrSaysNothingYet) {
  char buffer[8];
  std::size_t n = 7;
  EXPECT_EQ(receiveReady(client_, buffer, sizeof buffer, &n), kSocketTimedOut);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(sendAll(server_, "abc", 3), 0);
  ASSERT_EQ(waitReadable(client_, 5000, nullptr), WaitResult::kReady);
  ASSERT_EQ(receiveReady(client_, buffer, sizeof buffer, &n), 0);
  EXPECT_EQ(std::string(buffer, n), "abc");
  closeServer();
  ASSERT_EQ(waitReadable(client_, 5000, nullptr), WaitResult::kReady);
  EXPECT_EQ(receiveReady(client_, buffer, sizeof buffer, &n), kSocketPeerClosed);
}

TEST_F(Loopback, WaitsTimeOutWhenNothingArrives) {
  EXPECT_EQ(waitReadable(client_, 0, nullptr), WaitResult::kTimedOut);
  auto start = Clock::now();
  EXPECT_EQ(waitReadable(client_, 200, nullptr), WaitResult::kTimedOut);
  EXPECT_GE(elapsedMs(start), 190);
  SocketId none;
  EXPECT_EQ(acceptConnection(listener_, 50, nullptr, &none), kSocketTimedOut);
  EXPECT_EQ(none, kNoSocket);
}

// A wait that starts just before the clock's millisecond tick still lasts
// its whole time: the tick falling between reading the end and reading
// what is left must not take a millisecond off. The starts sweep the last
// microseconds before a tick so that one of them meets it.
TEST_F(Loopback, AShortWaitNeverEndsBeforeItsTime) {
  using std::chrono::nanoseconds;
  for (int round = 0; round < 150; ++round) {
    const long long startAt = 997000 + round * 20;  // nanoseconds into a millisecond
    // A clock coarser than the step may never show that reading: after a
    // few milliseconds the round starts wherever it is.
    const Clock::time_point spinUntil = Clock::now() + std::chrono::milliseconds(3);
    Clock::time_point start;
    do {
      start = Clock::now();
    } while (std::chrono::duration_cast<nanoseconds>(start.time_since_epoch()).count() % 1000000 <
                 startAt &&
             start < spinUntil);
    EXPECT_EQ(waitReadable(client_, 2, nullptr), WaitResult::kTimedOut);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2)) << "round " << round;
  }
}

TEST_F(Loopback, AnotherThreadEndsAWaitWithTheInterrupterOrAShutdown) {
  Interrupter stop;
  ASSERT_TRUE(stop.valid());
  EXPECT_FALSE(stop.raised());
  std::thread raiser([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.raise();
  });
  EXPECT_EQ(waitReadable(client_, -1, &stop), WaitResult::kInterrupted);
  raiser.join();
  EXPECT_TRUE(stop.raised());
  SocketId none;
  EXPECT_EQ(acceptConnection(listener_, -1, &stop, &none), kSocketAcceptFailed);
  stop.clear();
  EXPECT_FALSE(stop.raised());

  std::thread closer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    shutdownSocket(client_);
  });
  char buffer[8];
  std::size_t n = 0;
  // Blocks in recv() until the shutdown; a shut-down socket reads as closed.
  EXPECT_EQ(receiveSome(client_, buffer, sizeof buffer, &n), kSocketPeerClosed);
  closer.join();
}

TEST_F(Loopback, InjectedFaultsGiveTheirResultCodesOnce) {
  failNextSocketCalls(SocketFault::kSend, 1);
  EXPECT_EQ(sendAll(client_, "a", 1), kSocketSendFailed);
  EXPECT_EQ(sendAll(client_, "a", 1), 0);
  failNextSocketCalls(SocketFault::kWait, 1);
  EXPECT_EQ(waitReadable(server_, 1000, nullptr), WaitResult::kFailed);
  EXPECT_EQ(waitReadable(server_, 1000, nullptr), WaitResult::kReady);
  failNextSocketCalls(SocketFault::kReceive, 1);
  char c;
  std::size_t n;
  EXPECT_EQ(receiveSome(server_, &c, 1, &n), kSocketReceiveFailed);
  EXPECT_EQ(receiveSome(server_, &c, 1, &n), 0);
  EXPECT_EQ(c, 'a');
}

TEST(Sockets, StartUpIsCounted) {
  ASSERT_EQ(socketStartCount(), 0);
  EXPECT_EQ(startSockets(), 0);
  EXPECT_EQ(startSockets(), 0);
  EXPECT_EQ(socketStartCount(), 2);
  stopSockets();
  stopSockets();
  stopSockets();  // an extra stop does not go below zero
  EXPECT_EQ(socketStartCount(), 0);
  failNextSocketCalls(SocketFault::kStartup, 1);
  EXPECT_EQ(startSockets(), kSocketStartupFailed);
  EXPECT_EQ(socketStartCount(), 0);
}

TEST(Sockets, CreationBindAndConnectFailuresGiveTheirCodes) {
  SocketId s;
  failNextSocketCalls(SocketFault::kCreate, 1);
  EXPECT_EQ(createSocket(kFamilyInet, kTypeStream, kProtocolDefault, &s), kSocketCreateFailed);
  EXPECT_EQ(s, kNoSocket);
  EXPECT_EQ(closeSocket(kNoSocket), kSocketNotHeld);
  EXPECT_EQ(shutdownSocket(kNoSocket), kSocketNotHeld);

  // A port in use cannot be bound twice.
  SocketId listener;
  std::uint16_t port;
  ASSERT_EQ(listenIpv4("127.0.0.1", 0, 1, &listener, &port), 0);
  ASSERT_EQ(createSocket(kFamilyInet, kTypeStream, kProtocolDefault, &s), 0);
  SocketAddress taken;
  ASSERT_TRUE(makeIpv4Address("127.0.0.1", port, &taken));
  EXPECT_EQ(bindSocket(s, taken, 16), kSocketBindFailed);
  closeSocket(listener);

  // Nobody listens there any more.
  EXPECT_EQ(connectSocket(s, taken, 16), kSocketConnectFailed);
  closeSocket(s);

  // A socket that would connect to its own address (what a connect to a
  // local port where nobody listens can meet) is no connection.
  ASSERT_EQ(createSocket(kFamilyInet, kTypeStream, kProtocolDefault, &s), 0);
  SocketAddress own;
  ASSERT_TRUE(makeIpv4Address("127.0.0.1", 0, &own));
  ASSERT_EQ(bindSocket(s, own, 16), 0);
  ASSERT_EQ(boundAddress(s, &own), 0);
  EXPECT_EQ(connectSocket(s, own, 16), kSocketConnectFailed);
  closeSocket(s);
}

TEST(Sockets, AnyAddressAndBoundPortReadBack) {
  SocketId s;
  ASSERT_EQ(createSocket(kFamilyInet, kTypeStream, kProtocolDefault, &s), 0);
  SocketAddress any;
  ASSERT_TRUE(makeIpv4Address(nullptr, 0, &any));
  EXPECT_EQ(any.family, kFamilyInet);
  EXPECT_EQ(ipv4Port(any), 0);
  for (int i = 2; i < 14; ++i) EXPECT_EQ(any.data[i], 0) << i;
  ASSERT_EQ(bindSocket(s, any, 16), 0);
  SocketAddress bound;
  ASSERT_EQ(boundAddress(s, &bound), 0);
  EXPECT_NE(ipv4Port(bound), 0);  // an ephemeral port
  closeSocket(s);

  SocketAddress unchanged;
  EXPECT_FALSE(makeIpv4Address("300.1.1.1", 1, &unchanged));
  EXPECT_FALSE(makeIpv4Address("localhost", 1, &unchanged));
  EXPECT_EQ(unchanged.family, 0);
  EXPECT_EQ(fromNetworkOrder16(toNetworkOrder16(6667)), 6667);
  SocketAddress a;
  ASSERT_TRUE(makeIpv4Address("10.1.2.3", 6667, &a));
  EXPECT_EQ(a.data[0], 0x1a);  // 6667 = 0x1a0b, network byte order
  EXPECT_EQ(a.data[1], 0x0b);
  EXPECT_EQ(a.data[2], 10);
  EXPECT_EQ(a.data[5], 3);
}

TEST(Sockets, NamesAndServicesGoThroughTheNameService) {
  std::string text;
  EXPECT_EQ(resolveIpv4("127.0.0.1", &text), 0);
  EXPECT_EQ(text, "127.0.0.1");
  EXPECT_EQ(resolveIpv4("localhost", &text), 0);
  EXPECT_EQ(text, "127.0.0.1");
  EXPECT_EQ(resolveIpv4(nullptr, &text), kNameUnknown);
  EXPECT_EQ(resolveIpv4("", &text), kNameUnknown);
  // The reserved domain is refused locally, in any case and fully qualified.
  for (const char* reserved : {"no-such-host.invalid", "A.B.INVALID.", "invalid"}) {
    EXPECT_EQ(resolveIpv4(reserved, &text), kNameUnknown) << reserved;
  }

  EXPECT_EQ(hostNameOfIpv4("127.0.0.1", &text), 0);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(hostNameOfIpv4("not.an.address", &text), kNameUnknown);
  EXPECT_EQ(hostNameOfIpv4(nullptr, &text), kNameUnknown);

  EXPECT_TRUE(isIpv4Text("192.168.0.1"));
  EXPECT_FALSE(isIpv4Text("192.168.0"));
  EXPECT_FALSE(isIpv4Text(nullptr));

  EXPECT_EQ(localHostName(&text), 0);
  EXPECT_FALSE(text.empty());

  std::uint16_t port = 0;
  EXPECT_FALSE(servicePort("VoltWardNoSuchService", "tcp", &port));
  EXPECT_FALSE(servicePort(nullptr, "tcp", &port));
}

TEST(Sockets, ProtocolProbeFindsTcpAndUdp) {
  int bits = availableSocketProtocols();
  EXPECT_EQ(bits & kProtocolBitTcp, kProtocolBitTcp);
  EXPECT_EQ(bits & kProtocolBitUdp, kProtocolBitUdp);
  // Asked for some, the probe answers for those alone.
  EXPECT_EQ(availableSocketProtocols(kProtocolBitTcp), kProtocolBitTcp);
  EXPECT_EQ(availableSocketProtocols(kProtocolBitUdp | kProtocolBitSpx),
            bits & (kProtocolBitUdp | kProtocolBitSpx));
  EXPECT_EQ(availableSocketProtocols(0), 0);
}

}  // namespace
}  // namespace platform
}  // namespace traxcomm
