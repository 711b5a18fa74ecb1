// voltwardd itself, started as its own process and spoken to in TRAX over
// loopback.

#include "support/voltwardd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "support/trax_socket.h"

namespace {

using traxcomm::testsupport::TraxSocket;
using traxcomm::testsupport::Voltwardd;

// The reply body (from the first "|") to `body`, or "<no reply: ...>".
std::string Ask(TraxSocket& client, const std::string& body, int timeout_ms = 5000) {
  // Exchange fills reply even when it returns false, so a failed comparison prints whatever text
  // the reply holds at that point.
  std::string reply;
  if (!client.Exchange(TraxSocket::Frame(body), &reply, timeout_ms)) {
    return "<no reply: \"" + reply + "\">";
  }
  // Cuts off the length prefix, so tests compare bodies only: "029|1|anyone|..." becomes
  // "|1|anyone|...". RequestsInPiecesAndSeveralInOneWrite checks the prefix itself.
  return reply.substr(reply.find('|'));
}

// The body of the next alert, or "<none>".
std::string NextAlert(TraxSocket& alerts, int timeout_ms = 5000) {
  std::string alert;
  if (!alerts.ReadMessage(&alert, timeout_ms)) return "<none>";
  return alert.substr(alert.find('|'));
}

// The group part of an alert body: "202~311" of "|1|anyone|0|1|0|0|202~311|".
std::string AlertGroup(const std::string& body) {
  std::size_t at = 0;
  for (int bars = 0; bars < 6 && at != std::string::npos; ++bars) at = body.find('|', at + 1);
  if (at == std::string::npos || body.size() < at + 2) return body;
  return body.substr(at + 1, body.size() - at - 2);
}

// Counts matches at every position, overlapping ones too, because the search goes on one character
// after the last match rather than behind it.
int CountOf(const std::string& text, const std::string& what) {
  int count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// Gives each test its own server process, started with the options that test needs. StartServer
// has to come first, since ConnectAlerts and the test bodies use the ports and the log of server_.
class VoltwarddTest : public ::testing::Test {
 protected:
  void StartServer(std::vector<std::string> args = {}) {
    server_ = std::make_unique<Voltwardd>(std::move(args));
    ASSERT_TRUE(server_->Start()) << server_->error();
  }
  // Connects all the given clients, then polls the log. The count is taken over the whole log text
  // and must equal the number of clients passed, so a test hands over all its alert clients in one
  // call.
  void ConnectAlerts(std::vector<TraxSocket*> clients) {
    for (TraxSocket* client : clients) ASSERT_TRUE(client->Connect(server_->alert_port()));
    // Connected means registered for alerts: wait until the server says so.
    std::string line = "alert client";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The trailing space is part of the text searched for. The loop ends early once enough matches
    // are there, and the check after it turns a time-out into a failure.
    while (CountOf(server_->log(), "alert client ") < static_cast<int>(clients.size()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(CountOf(server_->log(), "alert client "), static_cast<int>(clients.size()));
  }
  void TearDown() override {
    // A test may have stopped the server itself, as NeverAnswersButStopsCleanly does, or may have
    // failed before starting one. There is nothing to stop then.
    if (server_ != nullptr && server_->running()) {
      // A clean stop: exit status 0 (under ASan, no leak either).
      EXPECT_EQ(server_->Stop(), 0) << server_->log();
    }
  }

  // Null until StartServer. GoogleTest builds a new fixture object for each test, so no server is
  // carried over to the next.
  std::unique_ptr<Voltwardd> server_;
};

TEST_F(VoltwarddTest, AnswersReadsWritesAndItemTransactions) {
  StartServer();
  TraxSocket client;
  ASSERT_TRUE(client.Connect(server_->request_port()));
  // A read sends "6~" with an empty value. The reply repeats the other fields, including the
  // serial number 5, and fills the value in.
  EXPECT_EQ(Ask(client, "|1|anyone|0|5|0|0|6~|"), "|1|anyone|0|5|0|0|6~100.0|");
  EXPECT_EQ(Ask(client, "|1|anyone|0|6|0|0|207~|"), "|1|anyone|0|6|0|0|207~302|");
  EXPECT_EQ(Ask(client, "|1|anyone|1|7|0|0|25~135|"), "|1|anyone|1|7|0|0|25~135|");
  // Inside an item transaction tabs separate the parts and each "~" opens a value slot: "155~" has
  // one to fill and "156~~" two, which come back as 118.0 and 0.0.
  EXPECT_EQ(Ask(client, "|1|anyone|8|8|0|0|166\t155~\t156~~|"),
            "|1|anyone|8|8|0|0|166\t155~118.0\t156~118.0~0.0|");
  EXPECT_EQ(Ask(client, "|1|anyone|9|9|0|0|26\t29~L~106|"), "|1|anyone|9|9|0|0|26\t29~L~106|");
  // What one client wrote, another reads.
  TraxSocket other;
  ASSERT_TRUE(other.Connect(server_->request_port()));
  // Variable 25 was written directly. 26 and 29 come from the item message "26\t29~L~106", which
  // left 106 in 26 and L in 29.
  EXPECT_EQ(Ask(other, "|1|anyone|0|10|0|0|25~|26~|29~|"),
            "|1|anyone|0|10|0|0|25~135|26~106|29~L|");
}

TEST_F(VoltwarddTest, RequestsInPiecesAndSeveralInOneWrite) {
  StartServer();
  TraxSocket client;
  ASSERT_TRUE(client.Connect(server_->request_port()));
  std::string first = TraxSocket::Frame("|1|anyone|0|1|0|0|6~|");
  // The first write carries only two characters, so the server must keep them until the rest
  // arrives.
  ASSERT_TRUE(client.Send(first.substr(0, 2)));
  // TCP keeps no write boundaries. The pause makes it likely that the server reads the two pieces
  // separately.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // One write with the rest of the first request and the whole second one: both must be answered,
  // in order.
  ASSERT_TRUE(client.Send(first.substr(2) + TraxSocket::Frame("|1|anyone|0|2|0|0|207~|")));
  std::string reply;
  ASSERT_TRUE(client.ReadMessage(&reply));
  // The prefix counts its own three digits: 3 + 26 characters of body = 29.
  EXPECT_EQ(reply, "029|1|anyone|0|1|0|0|6~100.0|");
  ASSERT_TRUE(client.ReadMessage(&reply));
  EXPECT_EQ(reply, "029|1|anyone|0|2|0|0|207~302|");
}

TEST_F(VoltwarddTest, ServesSeveralClientsAtOnce) {
  StartServer();
  constexpr int kClients = 6;
  constexpr int kRequests = 40;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    // The client number is captured by value because the loop goes on changing c. The rest is
    // captured by reference, which holds because all threads are joined before the test returns.
    threads.emplace_back([&, c] {
      TraxSocket client;
      // A client that cannot connect adds nothing to the count, so the total check below fails by
      // its 40 requests.
      if (!client.Connect(server_->request_port())) return;
      for (int i = 0; i < kRequests; ++i) {
        // Serial numbers are unique across the clients, since 40 requests stay below the step of
        // 1000: client 2 sends 2000 to 2039. A reply that went to the wrong client would not
        // match.
        std::string serial = std::to_string(c * 1000 + i);
        if (Ask(client, "|1|anyone|0|" + serial + "|0|0|6~|207~|") ==
            "|1|anyone|0|" + serial + "|0|0|6~100.0|207~302|") {
          ++good;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kClients * kRequests);
}

TEST_F(VoltwarddTest, AlertsReachEveryAlertClient) {
  StartServer();
  TraxSocket first;
  TraxSocket second;
  ConnectAlerts({&first, &second});
  TraxSocket control;
  ASSERT_TRUE(control.Connect(server_->request_port()));
  // The reply to a control write holds the resulting state, not the word that was written.
  EXPECT_EQ(Ask(control, "|1|anyone|1|1|0|0|9100~fail|"), "|1|anyone|1|1|0|0|9100~onbattery|");
  for (TraxSocket* alerts : {&first, &second}) {
    // Both clients get the same alerts with the same serial numbers. The numbering runs on through
    // the whole test, over both message types: 1 and 2 here, 3 for the type 8 message, 4 and 5
    // after the return.
    EXPECT_EQ(NextAlert(*alerts), "|1|anyone|0|1|0|0|202~311|");
    EXPECT_EQ(NextAlert(*alerts), "|1|anyone|0|2|0|0|211~317|");
  }
  // The readings follow the device.
  EXPECT_EQ(Ask(control, "|1|anyone|0|2|0|0|14~|9100~|"),
            "|1|anyone|0|2|0|0|14~000.0|9100~onbattery|");
  // An alert with extra pairs comes as a type 8 message with items.
  EXPECT_EQ(Ask(control, "|1|anyone|1|3|0|0|9100~reg 101 08|"),
            "|1|anyone|1|3|0|0|9100~onbattery|");
  EXPECT_EQ(NextAlert(first), "|1|anyone|8|3|0|0|220\t108~109~369|");
  // An alert client that leaves does not disturb the others.
  second.Close();
  // Waits until the server has noticed the close, so that the alerts that follow are sent with one
  // client known to be gone.
  EXPECT_TRUE(server_->WaitForLog("gone", 5000));
  EXPECT_EQ(Ask(control, "|1|anyone|1|4|0|0|9100~return|"), "|1|anyone|1|4|0|0|9100~online|");
  EXPECT_EQ(NextAlert(first), "|1|anyone|0|4|0|0|202~312|");
  EXPECT_EQ(NextAlert(first), "|1|anyone|0|5|0|0|211~316|");
}

TEST_F(VoltwarddTest, TheTimetableRunsOnControl) {
  StartServer({"--scenario", "fail@100,low@300,return@500", "--scenario-start", "control"});
  TraxSocket alerts;
  ConnectAlerts({&alerts});
  TraxSocket control;
  ASSERT_TRUE(control.Connect(server_->request_port()));
  // This wait runs its full 700 ms when the server behaves. The five seconds of the other reads
  // are only an upper limit.
  EXPECT_EQ(NextAlert(alerts, 700), "<none>");  // waits for "run"
  // Still online in the reply: "run" starts the timetable, and its first step lies ahead.
  EXPECT_EQ(Ask(control, "|1|anyone|1|1|0|0|9100~run|"), "|1|anyone|1|1|0|0|9100~online|");
  std::vector<std::string> groups;
  for (int i = 0; i < 7; ++i) groups.push_back(AlertGroup(NextAlert(alerts)));
  // The first two groups are those that "fail" gives in AlertsReachEveryAlertClient. After the
  // "low" step, "return" brings 201~308 in addition to the 202~312 and 211~316 seen there.
  EXPECT_EQ(groups, (std::vector<std::string>{"202~311", "211~317", "202~311", "201~307", "202~312",
                                              "201~308", "211~316"}));
  EXPECT_EQ(Ask(control, "|1|anyone|0|2|0|0|9100~|"), "|1|anyone|0|2|0|0|9100~online|");
}

TEST_F(VoltwarddTest, TheTimetableRunsFromStartUp) {
  StartServer({"--scenario", "fail@1s"});
  TraxSocket control;
  ASSERT_TRUE(control.Connect(server_->request_port()));
  std::string state;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // No "run" is sent here, so the change must come by itself. The loop asks at least once and
  // keeps the last reply, so the check after it shows the state reached whether the loop broke off
  // or ran out of time.
  do {
    state = Ask(control, "|1|anyone|0|1|0|0|9100~|");
    if (state.find("onbattery") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(state, "|1|anyone|0|1|0|0|9100~onbattery|");
}

TEST_F(VoltwarddTest, ABadControlCommandIsRefused) {
  StartServer();
  TraxSocket control;
  ASSERT_TRUE(control.Connect(server_->request_port()));
  // The refusal is the 161 in the result field, and the value is the unchanged state instead of
  // the rejected word.
  EXPECT_EQ(Ask(control, "|1|anyone|1|1|0|0|9100~explode|"), "|1|anyone|1|1|161|0|9100~online|");
  // "run" is a known command, but this server was started without a timetable.
  EXPECT_EQ(Ask(control, "|1|anyone|1|2|0|0|9100~run|"), "|1|anyone|1|2|161|0|9100~online|");
}

TEST_F(VoltwarddTest, LinkStateAndCommunityOptions) {
  StartServer({"--link-state", "301", "--community", "ops"});
  TraxSocket client;
  ASSERT_TRUE(client.Connect(server_->request_port()));
  EXPECT_EQ(Ask(client, "|1|ops|0|1|0|0|207~|"), "|1|ops|0|1|0|0|207~301|");
  // With the community set to "ops", a request for "anyone" gets result 46 and its value stays
  // empty.
  EXPECT_EQ(Ask(client, "|1|anyone|0|2|0|0|207~|"), "|1|anyone|0|2|46|0|207~|");
}

TEST_F(VoltwarddTest, DelayedReplies) {
  StartServer({"--delay-ms", "300"});
  TraxSocket client;
  ASSERT_TRUE(client.Connect(server_->request_port()));
  // Taken after connecting, so that only the exchange is timed. There is no upper bound, since a
  // loaded machine may take longer.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask(client, "|1|anyone|0|1|0|0|6~|"), "|1|anyone|0|1|0|0|6~100.0|");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(VoltwarddTest, MalformedRepliesWithABrokenHeader) {
  StartServer({"--malformed"});
  TraxSocket client;
  ASSERT_TRUE(client.Connect(server_->request_port()));
  std::string reply;
  // Exchange succeeds because the prefix fits what is sent: 3 + 10 characters = 13. What is broken
  // is the header, which stops after the community.
  ASSERT_TRUE(client.Exchange(TraxSocket::Frame("|1|anyone|0|1|0|0|6~|"), &reply));
  EXPECT_EQ(reply, "013|1|anyone|");
}

TEST_F(VoltwarddTest, MalformedRepliesWithoutAPrefix) {
  StartServer({"--malformed=garbage"});
  TraxSocket client;
  ASSERT_TRUE(client.Connect(server_->request_port()));
  // Exchange would look for a length prefix that this reply lacks, so the test sends and then
  // takes whatever arrives within 500 ms.
  ASSERT_TRUE(client.Send(TraxSocket::Frame("|1|anyone|0|1|0|0|6~|")));
  EXPECT_EQ(client.ReadAvailable(500), "NOT A TRAX REPLY");
}

TEST_F(VoltwarddTest, ClosesAfterNReplies) {
  StartServer({"--close-after", "2"});
  for (int round = 0; round < 2; ++round) {  // every connection gets its N
    TraxSocket client;
    ASSERT_TRUE(client.Connect(server_->request_port()));
    EXPECT_EQ(Ask(client, "|1|anyone|0|1|0|0|6~|"), "|1|anyone|0|1|0|0|6~100.0|");
    // The second answer shows that the connection outlives the first. Only after it must the close
    // follow.
    EXPECT_EQ(Ask(client, "|1|anyone|0|2|0|0|6~|"), "|1|anyone|0|2|0|0|6~100.0|");
    EXPECT_TRUE(client.WaitForClose(5000));
  }
}

TEST_F(VoltwarddTest, CloseAfterZeroClosesAtOnce) {
  StartServer({"--close-after", "0"});
  TraxSocket client;
  ASSERT_TRUE(client.Connect(server_->request_port()));
  // Nothing is sent: the close must come without any request.
  EXPECT_TRUE(client.WaitForClose(5000));
}

TEST_F(VoltwarddTest, NeverAnswersButStopsCleanly) {
  StartServer({"--no-reply"});
  TraxSocket client;
  ASSERT_TRUE(client.Connect(server_->request_port()));
  std::string reply;
  // The exchange has to fail by its time-out. The two checks below tell this from a closed
  // connection and from a partial reply.
  EXPECT_FALSE(client.Exchange(TraxSocket::Frame("|1|anyone|0|1|0|0|6~|"), &reply, 500));
  EXPECT_FALSE(client.closed());
  EXPECT_EQ(reply, "");
  // Stopping with a client waiting still ends the server cleanly.
  EXPECT_EQ(server_->Stop(SIGINT), 0) << server_->log();
  EXPECT_TRUE(client.WaitForClose(5000));
}

TEST_F(VoltwarddTest, HostileInputEndsOnlyThatConnection) {
  StartServer();
  TraxSocket good;
  ASSERT_TRUE(good.Connect(server_->request_port()));
  // In turn: text with no number in front, a length far too large, 70000 characters without a bar,
  // and a length smaller than its own prefix, which counts itself.
  const std::vector<std::string> hostile = {
      "GET / HTTP/1.0\r\n\r\n",
      "99999999|",
      std::string(70000, 'A'),
      "0|",
  };
  for (const std::string& bytes : hostile) {
    TraxSocket bad;
    ASSERT_TRUE(bad.Connect(server_->request_port()));
    // The result is not checked, because the server may close before it has taken all the bytes.
    // The wait for the close is what counts.
    bad.Send(bytes);
    EXPECT_TRUE(bad.WaitForClose(5000)) << bytes.substr(0, 20);
  }
  // A framed message that does not decode gets result 5 and the connection
  // goes on.
  EXPECT_EQ(Ask(good, "|7|anyone|0|1|0|0|6~|"), "|1|anyone|0|0|5|0|");
  // The reply before this one carried serial number 0, not the request's 1. A proper request on
  // the same connection gets its own number back again.
  EXPECT_EQ(Ask(good, "|1|anyone|0|2|0|0|6~|"), "|1|anyone|0|2|0|0|6~100.0|");
}

TEST_F(VoltwarddTest, ConnectionsBeyondTheLimitAreClosed) {
  StartServer({"--max-clients", "1"});
  TraxSocket first;
  ASSERT_TRUE(first.Connect(server_->request_port()));
  // An answered request proves that the server has taken the first client in, so the second is
  // surely the one beyond the limit.
  EXPECT_EQ(Ask(first, "|1|anyone|0|1|0|0|6~|"), "|1|anyone|0|1|0|0|6~100.0|");
  TraxSocket second;
  // Connecting still succeeds. The limit shows only in the close that follows.
  ASSERT_TRUE(second.Connect(server_->request_port()));
  EXPECT_TRUE(second.WaitForClose(5000));
  // Once the server has seen the first go, a new client is served. (It
  // notices a moment after the close: until then, a newcomer is refused.)
  first.Close();
  std::string reply;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A refused try makes Ask return "<no reply: ...>", which leads to another round. The socket is
  // local to the loop body, so each try uses a new connection and drops the last.
  do {
    TraxSocket third;
    ASSERT_TRUE(third.Connect(server_->request_port()));
    reply = Ask(third, "|1|anyone|0|2|0|0|6~|");
  } while (reply != "|1|anyone|0|2|0|0|6~100.0|" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(reply, "|1|anyone|0|2|0|0|6~100.0|");
}

// A port that was free a moment ago.
std::uint16_t FreePort() {
  traxcomm::platform::SocketId socket = traxcomm::platform::kNoSocket;
  std::uint16_t port = 0;
  // Port 0 lets the system choose, and the chosen number comes back through port. A return of 0
  // means that no port could be had.
  if (traxcomm::platform::listenIpv4("127.0.0.1", 0, 1, &socket, &port) != 0) return 0;
  traxcomm::platform::closeSocket(socket);
  return port;
}

TEST(VoltwarddConfigTest, PortsComeFromTheConfigurationUnlessGiven) {
  std::uint16_t request = FreePort();
  std::uint16_t alert = FreePort();
  ASSERT_NE(request, 0);
  ASSERT_NE(alert, 0);
  Voltwardd::Options options;
  // Both ports are to come from the ini text, which the checks on the two port numbers confirm.
  options.free_ports = false;
  options.ini = "[NetWork]\nNETTCPSOCKETADDRESSPOLL=" + std::to_string(request) +
                "\nNETTCPSOCKETADDRESSALERT=" + std::to_string(alert) + "\n";
  {
    // The block ends this server before the next one starts, because both use the same configured
    // alert port.
    Voltwardd server(options);
    ASSERT_TRUE(server.Start()) << server.error();
    EXPECT_EQ(server.request_port(), request);
    EXPECT_EQ(server.alert_port(), alert);
    TraxSocket client;
    ASSERT_TRUE(client.Connect(request));
    EXPECT_EQ(Ask(client, "|1|anyone|0|1|0|0|207~|"), "|1|anyone|0|1|0|0|207~302|");
    EXPECT_EQ(server.Stop(), 0);
  }
  // The option overrides only the request port. The alert port still comes from the configuration.
  options.args = {"--request-port", "0"};
  Voltwardd server(options);
  ASSERT_TRUE(server.Start()) << server.error();
  // Port 0 asks for any free port, so the test can only say that it is not the configured one.
  EXPECT_NE(server.request_port(), request);
  EXPECT_EQ(server.alert_port(), alert);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(VoltwarddConfigTest, BadOptionsAndBadConfigurationEndTheServer) {
  // An unknown option, and a timetable whose step has an unknown name: Start must fail for both.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--frobnicate"}, {"--scenario", "boom@1"}}) {
    Voltwardd server(args);
    EXPECT_FALSE(server.Start());
  }
  Voltwardd::Options options;
  options.free_ports = false;
  // A port that is not a number. The log must then contain 216.
  options.ini = "[NetWork]\nNETTCPSOCKETADDRESSPOLL=http\n";
  Voltwardd server(options);
  EXPECT_FALSE(server.Start());
  EXPECT_NE(server.log().find("216"), std::string::npos) << server.log();
}

}  // namespace
