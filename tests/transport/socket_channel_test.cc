/*
 * Runs TCP channels against a scripted peer on loopback and checks what each call returns, how
 * long it waits and which port it uses. A channel goes through createSocket(), bindLocal() and
 * open() before it can send or receive, and its ports come from a temporary configuration written
 * by the fixture. The receive tests set apart three cases: a time-out given by the caller, -1 on a
 * request channel, which waits about ten seconds, and -1 on an alert channel, which only looks.
 * The last tests cover port lookup without the fixture and the counting of network starts. Many
 * checks depend on real time, so their limits leave slack for a slow machine.
 */
#include "transport/socket_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "config/config_manager.h"
#include "core/nt_sync.h"
#include "platform/ipx.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/testing.h"
#include "transport/networking.h"

namespace traxcomm {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds, so a lower limit that holds for the result also holds for the
// real time. The steady clock keeps changes of the system time out of the measurement.
long elapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The configuration the channels read their ports from: a VOLTWARD.INI in
// a directory of its own, holding the [NetWork] lines given.
class TempConfig {
 public:
  // The process id and the serial number give each instance its own directory, so test programs
  // running side by side do not overwrite each other's file.
  explicit TempConfig(const std::string& netWorkLines) {
    static int serial = 0;
    dir_ =
        fs::temp_directory_path() / ("traxcomm-sockets-" + std::to_string(platform::processId()) +
                                     "-" + std::to_string(++serial));
    fs::create_directories(dir_);
    // The stream is a temporary that ends with this statement, so the file is flushed and closed
    // before the manager opens it.
    std::ofstream(dir_ / "VOLTWARD.INI") << "[NetWork]\n" << netWorkLines;
    manager_ = std::make_unique<ConfigManager>((dir_ / "VOLTWARD.INI").string().c_str());
  }
  ~TempConfig() {
    manager_.reset();
    // With an error code remove_all() reports a failure there and does not throw a filesystem
    // error out of the destructor.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

 private:
  fs::path dir_;
  std::unique_ptr<ConfigManager> manager_;
};

// A scripted peer: listens on loopback for the request and the alert port,
// accepts on demand and then sends, reads or closes as the test says.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which is known only once the socket listens. The
    // configuration must therefore be written after both listeners exist.
    ASSERT_EQ(platform::listenIpv4("127.0.0.1", 0, 4, &requestListener_, &requestPort_), 0);
    ASSERT_EQ(platform::listenIpv4("127.0.0.1", 0, 4, &alertListener_, &alertPort_), 0);
    config_ = std::make_unique<TempConfig>(
        "NETTCPSOCKETADDRESSPOLL=" + std::to_string(requestPort_) +
        "\nNETTCPSOCKETADDRESSALERT=" + std::to_string(alertPort_) + "\n");
  }
  void TearDown() override {
    // A fault that a failed test left unused would otherwise strike the next test's socket calls.
    platform::clearSocketFaults();
    for (platform::SocketId s : {peer_, requestListener_, alertListener_}) {
      // A test that closes one of these sockets itself must set the member to kNoSocket, or it
      // would be closed twice here.
      if (s != platform::kNoSocket) platform::closeSocket(s);
    }
    config_.reset();
  }

  // A channel of `kind` to localhost, made, bound and connected, and the
  // peer's end of its connection accepted.
  std::unique_ptr<TcpChannel> connected(int kind) {
    // Uses EXPECT because gtest's fatal ASSERT needs a function returning void; after a failure
    // the channel is still returned. open() can finish before the accept because the listener
    // queues the connection, so one thread plays both ends. There is one peer_, so a second call
    // in a test would lose the first connection's socket.
    auto channel = std::make_unique<TcpChannel>(kind, "localhost");
    EXPECT_EQ(channel->isClosed(), 1);
    EXPECT_EQ(channel->createSocket(), 0);
    EXPECT_EQ(channel->bindLocal(), 0);
    EXPECT_EQ(channel->isClosed(), 0);
    EXPECT_EQ(channel->open(), 0);
    platform::SocketId listener = kind == kTcpRequestKind ? requestListener_ : alertListener_;
    EXPECT_EQ(platform::acceptConnection(listener, 5000, nullptr, &peer_), 0);
    return channel;
  }

  void peerSends(const std::string& bytes) {
    ASSERT_EQ(platform::sendAll(peer_, bytes.data(), bytes.size()), 0);
  }

  // TCP may deliver the bytes in pieces, so this reads on until it has n. For 300 bytes it asks
  // for at most 256 first and then for what remains, never past n. A time-out or an error ends the
  // loop early and the caller gets a shorter text.
  std::string peerReads(std::size_t n) {
    std::string got;
    char buffer[256];
    while (got.size() < n &&
           platform::waitReadable(peer_, 5000, nullptr) == platform::WaitResult::kReady) {
      std::size_t r = 0;
      if (platform::receiveSome(peer_, buffer, std::min(sizeof buffer, n - got.size()), &r) != 0) {
        break;
      }
      got.append(buffer, r);
    }
    return got;
  }

  std::unique_ptr<TempConfig> config_;
  platform::SocketId requestListener_ = platform::kNoSocket;
  platform::SocketId alertListener_ = platform::kNoSocket;
  platform::SocketId peer_ = platform::kNoSocket;
  std::uint16_t requestPort_ = 0;
  std::uint16_t alertPort_ = 0;
};

TEST_F(ChannelTest, SendsTheTextWithoutItsNulAndReceivesWhatArrived) {
  auto channel = connected(kTcpRequestKind);
  EXPECT_EQ(channel->reserved(), 0);
  EXPECT_EQ(channel->send("021|1|anyone|0|1|0|0|"), 0);
  EXPECT_EQ(peerReads(21), "021|1|anyone|0|1|0|0|");
  EXPECT_EQ(channel->send(""), 0);  // nothing goes out for an empty text

  peerSends("025|1|anyone|0|1|0|0|7~x|");
  char buffer[64] = {};
  // The message is 25 bytes long: this call takes 10, and the other 15 stay in the socket for the
  // next one.
  std::uint16_t length = 10;  // capacity in, bytes received out
  ASSERT_EQ(channel->receive(buffer, &length, -1), 0);
  EXPECT_EQ(length, 10);
  EXPECT_EQ(std::string(buffer, length), "025|1|anyo");
  // The call before overwrote the capacity with the count received, so it has to be set again.
  length = sizeof buffer;
  ASSERT_EQ(channel->receive(buffer, &length, 4000), 0);
  EXPECT_EQ(std::string(buffer, length), "ne|0|1|0|0|7~x|");
}

TEST_F(ChannelTest, ThePeerClosingGives131) {
  auto channel = connected(kTcpAlertKind);
  platform::closeSocket(peer_);
  peer_ = platform::kNoSocket;
  char buffer[16];
  std::uint16_t length = sizeof buffer;
  // The alert channel only looks, so give the close a moment to arrive.
  int r = 0;
  // Tries for about a second, 100 times 10 ms. A result of 0 here only means that nothing has
  // arrived yet.
  for (int i = 0; i < 100 && r == 0; ++i) {
    // An empty receive leaves 0 in length, and a capacity of 0 reads nothing, so without this line
    // the close would go unnoticed.
    length = sizeof buffer;
    r = channel->receive(buffer, &length, -1);
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(r, kChannelPeerClosed);
  EXPECT_EQ(length, 0);
}

TEST_F(ChannelTest, AnAlertChannelDoesNotWait) {
  auto channel = connected(kTcpAlertKind);
  char buffer[16];
  std::uint16_t length = sizeof buffer;
  auto start = Clock::now();
  // Finding nothing is a success with length 0, not an error.
  EXPECT_EQ(channel->receive(buffer, &length, -1), 0);
  EXPECT_EQ(length, 0);
  EXPECT_LT(elapsedMs(start), 1000);
}

TEST_F(ChannelTest, AnAlertChannelWaitsForTheRestOfAMessageWithinTheCallersTime) {
  auto channel = connected(kTcpAlertKind);
  std::thread late([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    peerSends("rest of it");
  });
  char buffer[32] = {};
  std::uint16_t length = sizeof buffer;
  // The time-out overrides the alert channel's habit of only looking: the bytes come after 300 ms,
  // well within the 4000 allowed.
  EXPECT_EQ(channel->receive(buffer, &length, 4000), 0);
  late.join();
  EXPECT_EQ(std::string(buffer, length), "rest of it");
}

TEST_F(ChannelTest, TheRestOfAReplyIsAwaitedForTheCallersTimeNotTenSeconds) {
  auto channel = connected(kTcpRequestKind);
  char buffer[16];
  std::uint16_t length = sizeof buffer;
  auto start = Clock::now();
  EXPECT_EQ(channel->receive(buffer, &length, 1500), 0);
  EXPECT_EQ(length, 0);
  long waited = elapsedMs(start);
  EXPECT_GE(waited, 1400);
  // Far above the 1500 ms asked for, yet below the ten seconds that a request channel waits with
  // -1.
  EXPECT_LT(waited, 9000);
}

// A receive with a time-out first waits a short while in the kernel, whose
// timer is coarse; the whole wait still ends on the caller's time, never
// before it, and what arrives after the first short wait is taken.
TEST_F(ChannelTest, AReceiveWithATimeOutEndsOnItsTime) {
  auto channel = connected(kTcpRequestKind);
  for (int timeoutMs : {30, 99, 100, 160, 1100}) {
    char buffer[16];
    std::uint16_t length = sizeof buffer;
    auto start = Clock::now();
    EXPECT_EQ(channel->receive(buffer, &length, timeoutMs), 0) << timeoutMs;
    long waited = elapsedMs(start);
    EXPECT_EQ(length, 0) << timeoutMs;
    // No slack below: since elapsedMs() rounds down, even a wait of 99.9 ms for a time-out of 100
    // would fail.
    EXPECT_GE(waited, timeoutMs) << timeoutMs;
    EXPECT_LT(waited, timeoutMs + 1000) << timeoutMs;
  }
  std::thread late([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    peerSends("late reply");
  });
  char buffer[16] = {};
  std::uint16_t length = sizeof buffer;
  EXPECT_EQ(channel->receive(buffer, &length, 2000), 0);
  late.join();
  EXPECT_EQ(std::string(buffer, length), "late reply");
}

TEST_F(ChannelTest, ARequestChannelWithNoReplyWaitsTenSecondsThenReturnsNothing) {
  auto channel = connected(kTcpRequestKind);
  char buffer[16];
  std::uint16_t length = sizeof buffer;
  auto start = Clock::now();
  EXPECT_EQ(channel->receive(buffer, &length, -1), 0);
  EXPECT_EQ(length, 0);
  // The 100 ms of slack allow for coarse timers.
  EXPECT_GE(elapsedMs(start), 9900);
}

TEST_F(ChannelTest, TheStopSignalEndsARequestWaitWithinOneAttempt) {
  auto channel = connected(kTcpRequestKind);
  NtEvent stop;
  channel->setStopSignal(&stop);
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.set();
  });
  char buffer[16];
  std::uint16_t length = sizeof buffer;
  auto start = Clock::now();
  // A wait ended by the signal looks like one that ran out: 0 with length 0. The caller has to
  // look at the event to tell them apart.
  EXPECT_EQ(channel->receive(buffer, &length, -1), 0);
  stopper.join();
  EXPECT_EQ(length, 0);
  EXPECT_LT(elapsedMs(start), 5000);  // far below the ten attempts

  // Data that is waiting counts as not arrived while the signal is set.
  peerSends("late");
  // Gives the bytes time to arrive, so that the empty result below comes from the signal and not
  // from a slow delivery.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  length = sizeof buffer;
  EXPECT_EQ(channel->receive(buffer, &length, -1), 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(channel->waitReadable(), kChannelReceiveFailed);

  // The event stays set until this call. The four bytes were held back, not dropped, and are read
  // in full below.
  stop.reset();
  EXPECT_EQ(channel->waitReadable(), 0);
  length = sizeof buffer;
  EXPECT_EQ(channel->receive(buffer, &length, -1), 0);
  EXPECT_EQ(std::string(buffer, length), "late");
  // The event was declared after the channel and is destroyed before it, so the channel must let
  // go of the pointer first.
  channel->setStopSignal(nullptr);
}

TEST_F(ChannelTest, WaitReadableGivesUpAfterFourSeconds) {
  auto channel = connected(kTcpAlertKind);
  auto start = Clock::now();
  // Unlike receive(), which returns 0 when its time runs out, this reports the time-out as a
  // failure.
  EXPECT_EQ(channel->waitReadable(), kChannelReceiveFailed);
  EXPECT_GE(elapsedMs(start), 3900);
}

TEST_F(ChannelTest, CloseReleasesTheSocketOnce) {
  auto channel = connected(kTcpRequestKind);
  EXPECT_EQ(channel->close(), 0);
  EXPECT_EQ(channel->isClosed(), 1);
  EXPECT_EQ(channel->close(), kChannelNoSocket);
  EXPECT_EQ(channel->send("x"), kChannelSendFailed);
  char buffer[4];
  std::uint16_t length = sizeof buffer;
  EXPECT_EQ(channel->receive(buffer, &length, -1), kChannelReceiveFailed);
  // The length is cleared on failure too, so a caller that ignores the code does not take the old
  // capacity for received bytes.
  EXPECT_EQ(length, 0);
  EXPECT_EQ(channel->open(), kChannelOpenFailed);
  EXPECT_EQ(channel->waitReadable(), kChannelReceiveFailed);
  // The peer sees the connection end.
  char c;
  std::size_t n;
  // The end of a connection makes a socket readable; only the read that follows tells it from
  // data.
  ASSERT_EQ(platform::waitReadable(peer_, 5000, nullptr), platform::WaitResult::kReady);
  EXPECT_EQ(platform::receiveSome(peer_, &c, 1, &n), platform::kSocketPeerClosed);
}

TEST_F(ChannelTest, BadArgumentsGetCodesNotCrashes) {
  auto channel = connected(kTcpRequestKind);
  EXPECT_EQ(channel->send(nullptr), 4);
  char buffer[4];
  EXPECT_EQ(channel->receive(buffer, nullptr, -1), kChannelReceiveFailed);
  std::uint16_t length = 4;
  EXPECT_EQ(channel->receive(nullptr, &length, -1), kChannelReceiveFailed);
  EXPECT_EQ(length, 0);
  // A capacity of 0 reads nothing and is not mistaken for a closed peer.
  peerSends("x");
  length = 0;
  EXPECT_EQ(channel->receive(buffer, &length, -1), 0);
  EXPECT_EQ(length, 0);
}

TEST_F(ChannelTest, FailuresOfEachStepGiveTheirCodes) {
  // Nobody listens on the request port any more.
  platform::closeSocket(requestListener_);
  requestListener_ = platform::kNoSocket;
  TcpChannel refused(kTcpRequestKind, "127.0.0.1");
  ASSERT_EQ(refused.createSocket(), 0);
  ASSERT_EQ(refused.bindLocal(), 0);
  EXPECT_EQ(refused.open(), kChannelOpenFailed);

  // The ending "invalid" is reserved and never resolves. The constructor only records the failure
  // in remote(); the socket can still be created, and open() is the step that fails.
  TcpChannel unknown(kTcpAlertKind, "no-such-host.invalid");
  EXPECT_EQ(unknown.remote()->status, 4);
  EXPECT_EQ(unknown.remote()->canonical(), nullptr);
  ASSERT_EQ(unknown.createSocket(), 0);
  EXPECT_EQ(unknown.open(), kChannelOpenFailed);

  TcpChannel noSocket(kTcpAlertKind, "localhost");
  // The count of 1 spends the fault on the next creation alone, so the channels made further down
  // are not affected.
  platform::failNextSocketCalls(platform::SocketFault::kCreate, 1);
  EXPECT_EQ(noSocket.createSocket(), kChannelSocketFailed);
  EXPECT_EQ(noSocket.socketId(), platform::kNoSocket);
  EXPECT_EQ(noSocket.open(), kChannelOpenFailed);

  // Binding to the alert listener's own address fails and closes the socket.
  TcpChannel clash(kTcpAlertKind, "localhost");
  ASSERT_EQ(clash.createSocket(), 0);
  platform::SocketAddress taken;
  ASSERT_TRUE(platform::makeIpv4Address("127.0.0.1", alertPort_, &taken));
  EXPECT_EQ(clash.bindTo(taken), kChannelBindFailed);
  EXPECT_EQ(clash.isClosed(), 1);
  // The failed bind has already closed the socket, so there is nothing left to close.
  EXPECT_EQ(clash.close(), kChannelNoSocket);

  auto channel = connected(kTcpAlertKind);
  // Faults are set only after connected() has returned, so that its own socket calls cannot use
  // them up.
  platform::failNextSocketCalls(platform::SocketFault::kSend, 1);
  EXPECT_EQ(channel->send("x"), kChannelSendFailed);
  platform::failNextSocketCalls(platform::SocketFault::kWait, 1);
  char buffer[4];
  std::uint16_t length = sizeof buffer;
  EXPECT_EQ(channel->receive(buffer, &length, -1), kChannelReceiveFailed);
}

TEST_F(ChannelTest, TheLocalAddressIsAnyAddressWithPortZero) {
  TcpChannel channel(kTcpRequestKind, "localhost");
  EXPECT_EQ(channel.local().family, platform::kFamilyInet);
  platform::SocketAddress any;
  ASSERT_TRUE(platform::makeIpv4Address(nullptr, 0, &any));
  // Compares the whole data array, so bytes that an IPv4 address does not use must match as well.
  EXPECT_EQ(std::memcmp(channel.local().data, any.data, sizeof any.data), 0);
  EXPECT_EQ(channel.kind(), kTcpRequestKind);
  EXPECT_STREQ(channel.remote()->canonical(), "127.0.0.1");
}

TEST_F(ChannelTest, PortsComeFromTheConfigurationInNetworkByteOrder) {
  // lookupPort() returns the value ready for a socket address. On a little-endian machine port
  // 6667, 0x1A0B, comes back as 0x0B1A, which is 2842, so it must be converted before it is
  // compared or printed.
  EXPECT_EQ(SocketChannel::lookupPort(kTcpRequestKind), platform::toNetworkOrder16(requestPort_));
  EXPECT_EQ(SocketChannel::lookupPort(kTcpAlertKind), platform::toNetworkOrder16(alertPort_));
  TcpChannel channel(kTcpRequestKind, "localhost");
  EXPECT_EQ(channel.port(), platform::toNetworkOrder16(requestPort_));
  // Items the file does not give keep their built-in defaults.
  EXPECT_EQ(SocketChannel::lookupPort(kUdpKind), platform::toNetworkOrder16(6666));
  EXPECT_EQ(SocketChannel::lookupPort(kSpxRequestKind), platform::toNetworkOrder16(26547));
  EXPECT_EQ(SocketChannel::lookupPort(kIpxKind), platform::toNetworkOrder16(26549));
  // A kind outside the known range gives 0, the same answer as a configured value that is no port.
  EXPECT_EQ(SocketChannel::lookupPort(-1), 0);
  EXPECT_EQ(SocketChannel::lookupPort(6), 0);
}

TEST(LookupPort, WithoutConfigurationTheDefaultPortsApply) {
  // A configuration still alive from another test would supply its own ports and hide the
  // defaults.
  ASSERT_EQ(configManager(), nullptr);
  EXPECT_EQ(SocketChannel::lookupPort(kTcpRequestKind), platform::toNetworkOrder16(6667));
  EXPECT_EQ(SocketChannel::lookupPort(kTcpAlertKind), platform::toNetworkOrder16(6668));
  EXPECT_EQ(SocketChannel::lookupPort(kSpxAlertKind), platform::toNetworkOrder16(26548));
}

TEST(LookupPort, AConfiguredValueThatIsNoPortGivesNoPortAndOpenFails) {
  struct Case {
    const char* value;
    // Values out of range give 0 and do not wrap: 70000 cut to 16 bits would be 4464, and -1 would
    // be 65535. Leading blanks are skipped and reading stops at the first character that is no
    // digit, so "6700x" counts as 6700.
    std::uint16_t port;
  } cases[] = {{"70000", 0}, {"-1", 0}, {"abc", 0}, {"0", 0}, {"6700x", 6700}, {" 6701", 6701}};
  for (const Case& c : cases) {
    TempConfig config(std::string("NETTCPSOCKETADDRESSPOLL=") + c.value + "\n");
    EXPECT_EQ(SocketChannel::lookupPort(kTcpRequestKind), platform::toNetworkOrder16(c.port))
        << c.value;
  }
  // The value does not fall back to the default port: lookup gives 0, and the error shows only
  // when the channel is opened.
  TempConfig config("NETTCPSOCKETADDRESSPOLL=99999\n");
  TcpChannel channel(kTcpRequestKind, "127.0.0.1");
  ASSERT_EQ(channel.createSocket(), 0);
  EXPECT_EQ(channel.open(), kChannelOpenFailed);
}

TEST(Networking, StartUpProbeAndProtocols) {
  // Counts are compared with this starting value, so the test does not depend on what ran earlier
  // in the process.
  int before = platform::socketStartCount();
  EXPECT_EQ(startNetworking(), 0);
  EXPECT_EQ(platform::socketStartCount(), before + 1);
  EXPECT_EQ(probeNetworking(), 0);
  EXPECT_EQ(platform::socketStartCount(), before + 1);  // the probe balances itself
  int protocols = availableProtocols();
  const int spx = platform::isIpxUsable() ? kIpxInstalled | kSpxInstalled : 0;
  EXPECT_EQ(protocols, kTcpInstalled | kUdpInstalled | spx);
  // The argument is a mask that limits the answer to the protocols asked for.
  EXPECT_EQ(availableProtocols(kTcpInstalled), kTcpInstalled);
  EXPECT_EQ(availableProtocols(kSpxInstalled), spx & kSpxInstalled);
  // Without an IPX address the SPX emulation is not offered.
  setenv("VOLTWARD_IPX_NETWORK", "none", 1);
  EXPECT_EQ(availableProtocols(), kTcpInstalled | kUdpInstalled);
  unsetenv("VOLTWARD_IPX_NETWORK");
  EXPECT_EQ(platform::socketStartCount(), before + 1);
  stopNetworking();
  EXPECT_EQ(platform::socketStartCount(), before);

  // A failed start must not be counted, or a later stop would be missing. Each call makes its own
  // start and so needs its own fault; availableProtocols() answers 0 when it cannot start.
  platform::failNextSocketCalls(platform::SocketFault::kStartup, 1);
  EXPECT_EQ(startNetworking(), 133);
  platform::failNextSocketCalls(platform::SocketFault::kStartup, 1);
  EXPECT_EQ(availableProtocols(), 0);
  EXPECT_EQ(platform::socketStartCount(), before);
}

}  // namespace
}  // namespace traxcomm
