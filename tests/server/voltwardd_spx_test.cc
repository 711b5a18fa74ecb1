// voltwardd's SPX listener: requests and replies as header and body
// packets, and a table of hostile packets and connections that each end
// only their own connection while the server goes on serving the others.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipx.h"
#include "platform/poller.h"
#include "platform/socket.h"
#include "support/temp_dir.h"
#include "support/trax_socket.h"
#include "support/voltwardd.h"
#include "transport/spx_packet.h"

namespace {

namespace platform = traxcomm::platform;
using traxcomm::testsupport::TraxSocket;
using traxcomm::testsupport::Voltwardd;

// One SPX connection to this machine's socket `number`, spoken to packet by
// packet.
class SpxClient {
 public:
  SpxClient() = default;
  SpxClient(const SpxClient&) = delete;
  SpxClient& operator=(const SpxClient&) = delete;
  ~SpxClient() { Close(); }

  bool Connect(std::uint16_t number) {
    Close();
    platform::SocketAddress to;
    if (platform::localIpxAddress(&to) != 0) return false;
    platform::setIpxSocketNumber(&to, number);
    if (platform::createSocket(platform::kFamilyIpx, platform::kTypeSeqPacket,
                               platform::kProtocolSpx, &socket_) != 0) {
      return false;
    }
    return platform::connectSocket(socket_, to, 16) == 0;
  }
  void Close() {
    if (socket_ != platform::kNoSocket) platform::closeSocket(socket_);
    socket_ = platform::kNoSocket;
  }
  bool Send(const std::string& packet) {
    return platform::sendAll(socket_, packet.data(), packet.size()) == 0;
  }
  // The next packet, "<closed>" or "<none>" when nothing came in time.
  std::string Receive(int timeout_ms = 5000) {
    if (platform::waitReadable(socket_, timeout_ms, nullptr) != platform::WaitResult::kReady) {
      return "<none>";
    }
    std::vector<char> buffer(70000);
    std::size_t got = 0;
    bool too_long = false;
    int rc = platform::receivePacket(socket_, buffer.data(), buffer.size(), &got, &too_long);
    if (rc == platform::kSocketPeerClosed) return "<closed>";
    if (rc != 0) return "<failed>";
    return std::string(buffer.data(), got);
  }
  // Sends a message as its header and body packets and returns the body of
  // the reply (from its first "|"), or what came instead.
  std::string Ask(const std::string& body) {
    const std::string message = TraxSocket::Frame(body);
    char header[traxcomm::kSpxHeaderSize];
    std::size_t at = traxcomm::makeSpxHeader(message.data(), message.size(), header);
    if (!Send(std::string(header, sizeof header)) || !Send(message.substr(at))) return "<send>";
    std::string head = Receive();
    if (traxcomm::spxHeaderPrefix(head.data(), head.size()) == 0) return "<header: " + head + ">";
    return "|" + Receive();
  }

 private:
  platform::SocketId socket_ = platform::kNoSocket;
};

std::string HeaderPacket(const std::string& prefix) {
  std::string packet = prefix;
  packet.resize(traxcomm::kSpxHeaderSize, '\0');
  return packet;
}

class VoltwarddSpx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Voltwardd::BinaryPath().empty()) GTEST_SKIP() << "voltwardd was not built";
    setenv("VOLTWARD_SPX_DIR", spx_.path().c_str(), 1);
    setenv("VOLTWARD_IPX_NETWORK", "0000a1b2", 1);
    if (!platform::isIpxUsable()) GTEST_SKIP() << "no IPX address on this machine";
  }
  void TearDown() override {
    unsetenv("VOLTWARD_SPX_DIR");
    unsetenv("VOLTWARD_IPX_NETWORK");
  }
  // The UDP and IPX binderies are answered only when `answer` says so.
  void StartServer(std::vector<std::string> args, bool answer = false) {
    args.push_back("--no-announce");
    if (answer) {
      args.insert(args.end(), {"--discovery-port", "0"});
    } else {
      args.push_back("--no-discovery-answer");
    }
    server_ = std::make_unique<Voltwardd>(std::move(args));
    ASSERT_TRUE(server_->Start()) << server_->error();
    ASSERT_TRUE(server_->WaitForLog("serving SPX requests", 5000)) << server_->log();
  }

  ::testsupport::TempDir spx_;
  std::unique_ptr<Voltwardd> server_;
};

TEST_F(VoltwarddSpx, AnswersRequestsAndSendsAlertsAsHeaderAndBodyPackets) {
  ASSERT_NO_FATAL_FAILURE(StartServer({"--scenario-start", "control"}));
  SpxClient requests, alerts;
  ASSERT_TRUE(requests.Connect(26547));
  ASSERT_TRUE(alerts.Connect(26548));
  EXPECT_EQ(requests.Ask("|1|anyone|0|1|0|0|6~|"), "|1|anyone|0|1|0|0|6~100.0|");
  ASSERT_TRUE(server_->WaitForLog("SPX alert client", 5000));
  EXPECT_EQ(requests.Ask("|1|anyone|1|2|0|0|9100~fail|"), "|1|anyone|1|2|0|0|9100~onbattery|");
  // The alert comes as a header packet and then its body.
  std::string head = alerts.Receive();
  std::size_t prefix = traxcomm::spxHeaderPrefix(head.data(), head.size());
  ASSERT_GT(prefix, 0u) << head;
  std::string body = alerts.Receive();
  EXPECT_EQ(std::stoul(head.substr(0, prefix - 1)), prefix + body.size());
  EXPECT_NE(body.find("202~311"), std::string::npos) << body;
  // --no-spx: nothing listens there.
  requests.Close();
  alerts.Close();
  server_.reset();
  Voltwardd plain({"--no-spx", "--no-announce", "--no-discovery-answer"});
  ASSERT_TRUE(plain.Start()) << plain.error();
  EXPECT_EQ(plain.log().find("SPX"), std::string::npos) << plain.log();
  EXPECT_FALSE(requests.Connect(26547));
}

TEST_F(VoltwarddSpx, HostilePacketsEndOnlyTheirOwnConnection) {
  ASSERT_NO_FATAL_FAILURE(StartServer({"--message-timeout-ms", "500", "--max-clients", "1100"}));
  struct Case {
    const char* what;
    std::vector<std::string> packets;
  };
  const std::string body = "1|anyone|0|1|0|0|6~|";
  const Case cases[] = {
      {"a header without its body", {HeaderPacket("024|")}},
      {"a body without a header", {body}},
      {"a header whose prefix is no number", {HeaderPacket("abc|")}},
      {"a header of 19 bytes", {std::string("024|").append(15, '\0')}},
      {"a header announcing more than a message may hold", {HeaderPacket("999999|")}},
      {"a header announcing no body", {HeaderPacket("004|")}},
      {"a body longer than announced", {HeaderPacket("024|"), body + "extra"}},
      {"a body shorter than announced", {HeaderPacket("030|"), body}},
      {"a 64 KiB packet", {std::string(65536, '7')}},
      {"a 64 KiB body", {HeaderPacket("65535|"), std::string(65536, 'x')}},
  };
  SpxClient good;
  ASSERT_TRUE(good.Connect(26547));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpxClient bad;
    ASSERT_TRUE(bad.Connect(26547));
    for (const std::string& packet : c.packets) ASSERT_TRUE(bad.Send(packet));
    // The server closes it (within the message time-out for a header
    // that waits for its body) and answers nothing.
    EXPECT_EQ(bad.Receive(5000), "<closed>");
    EXPECT_EQ(good.Ask("|1|anyone|0|1|0|0|207~|"), "|1|anyone|0|1|0|0|207~302|");
  }

  // A thousand connections at once: every one is taken, and the well-behaved
  // client is still served.
  platform::raiseDescriptorLimit();
  std::vector<std::unique_ptr<SpxClient>> crowd;
  for (int i = 0; i < 1000; ++i) {
    auto client = std::make_unique<SpxClient>();
    ASSERT_TRUE(client->Connect(26547)) << i;
    crowd.push_back(std::move(client));
  }
  EXPECT_EQ(good.Ask("|1|anyone|0|1|0|0|207~|"), "|1|anyone|0|1|0|0|207~302|");
  EXPECT_EQ(crowd.back()->Ask("|1|anyone|0|1|0|0|6~|"), "|1|anyone|0|1|0|0|6~100.0|");
  crowd.clear();
  EXPECT_EQ(good.Ask("|1|anyone|0|1|0|0|207~|"), "|1|anyone|0|1|0|0|207~302|");
}

TEST_F(VoltwarddSpx, AServerKilledLeavesItsSocketNumbersToTheNext) {
  ASSERT_NO_FATAL_FAILURE(StartServer({}));
  server_->Kill();
  // Its socket files stay behind; the next server takes the numbers over.
  ASSERT_NO_FATAL_FAILURE(StartServer({}));
  SpxClient client;
  ASSERT_TRUE(client.Connect(26547));
  EXPECT_EQ(client.Ask("|1|anyone|0|1|0|0|207~|"), "|1|anyone|0|1|0|0|207~302|");
}

// The IPX bindery's answerer takes only well-formed queries: everything
// else is dropped, and a query after a flood of them is still answered.
TEST_F(VoltwarddSpx, TheIpxBinderyAnswersQueriesAndDropsEverythingElse) {
  ASSERT_NO_FATAL_FAILURE(StartServer({"--server-name", "spxups"}, true));
  ASSERT_TRUE(server_->WaitForLog("IPX bindery on socket 26549 as spxups", 5000)) << server_->log();
  platform::SocketId socket = platform::kNoSocket;
  ASSERT_EQ(platform::createSocket(platform::kFamilyIpx, platform::kTypeDatagram,
                                   platform::kProtocolIpx, &socket),
            0);
  platform::SocketAddress any;
  any.family = platform::kFamilyIpx;
  ASSERT_EQ(platform::bindSocket(socket, any, 14), 0);
  platform::SocketAddress bindery;
  ASSERT_EQ(platform::localIpxAddress(&bindery), 0);
  platform::setIpxSocketNumber(&bindery, 26549);
  auto send = [&](const std::string& datagram) {
    for (int attempt = 0; attempt < 500; ++attempt) {
      if (platform::sendIpxDatagram(socket, bindery, datagram.data(), datagram.size()) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "cannot send";
  };
  const std::string hostile[] = {
      "",
      "VWDISC|1|Q",
      "VWDISC|2|Q|7",
      "VWDISC|1|Q|99999999999",
      "VWDISC|1|A|7|other|SPX|*",
      "VWDISC|1|Q|7|extra",
      std::string(4000, 'Q'),
      std::string("VWDISC|1|Q|\0", 12),
  };
  for (int round = 0; round < 20; ++round) {
    for (const std::string& datagram : hostile) send(datagram);
  }
  send("VWDISC|1|Q|4242");
  char buffer[1500];
  std::string answer;
  for (int attempt = 0; attempt < 50 && answer.empty(); ++attempt) {
    if (platform::waitReadable(socket, 100, nullptr) != platform::WaitResult::kReady) continue;
    std::size_t size = 0;
    platform::SocketAddress from;
    bool truncated = false;
    if (platform::receiveIpxDatagram(socket, buffer, sizeof buffer, &size, &from, &truncated) ==
        0) {
      answer.assign(buffer, size);
    }
  }
  platform::SocketAddress local;
  ASSERT_EQ(platform::localIpxAddress(&local), 0);
  // Only the query got an answer.
  EXPECT_EQ(answer, "VWDISC|1|A|4242|spxups|SPX|" + platform::ipxAddressText(local));
  std::size_t size = 0;
  platform::SocketAddress from;
  bool truncated = false;
  EXPECT_EQ(platform::receiveIpxDatagram(socket, buffer, sizeof buffer, &size, &from, &truncated),
            platform::kSocketTimedOut);
  platform::closeSocket(socket);
}

}  // namespace
