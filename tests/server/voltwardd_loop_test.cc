// voltwardd serves every connection from one event loop: many clients at
// once without a thread each, and no client that stalls (half a message, a
// reply it does not take, a delayed reply) holds up the others.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/trax_socket.h"
#include "support/voltwardd.h"

namespace {

using traxcomm::testsupport::TraxSocket;
using traxcomm::testsupport::Voltwardd;
using Clock = std::chrono::steady_clock;

// The reply body (from the first "|") to `body`, or "<no reply: ...>".
std::string Ask(TraxSocket& client, const std::string& body, int timeout_ms = 5000) {
  std::string reply;
  if (!client.Exchange(TraxSocket::Frame(body), &reply, timeout_ms)) {
    return "<no reply: \"" + reply.substr(0, 40) + "\">";
  }
  return reply.substr(reply.find('|'));
}

int CountOf(const std::string& text, const std::string& what) {
  int count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// The threads of process `pid`, or -1.
int ThreadsOf(int pid) {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
}

long MsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Three hundred connections open at once, each with a request sent before
// any reply is read, are all answered, and the server's threads are the
// same before, during and after: the loop and the main thread (discovery's
// answering thread, which serves no connection, is turned off).
TEST(VoltwarddLoopTest, ThreeHundredClientsAtOnceAreServedByOneThread) {
  constexpr int kClients = 300;
  Voltwardd server({"--max-clients", "400", "--no-discovery-answer"});
  ASSERT_TRUE(server.Start()) << server.error();
  const int threads = ThreadsOf(server.pid());
  ASSERT_GT(threads, 0);
  // Main and the loop; a sanitizer may run one of its own.
  EXPECT_LE(threads, 3);

  std::vector<std::unique_ptr<TraxSocket>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TraxSocket>());
    ASSERT_TRUE(clients.back()->Connect(server.request_port())) << i;
  }
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(
        clients[i]->Send(TraxSocket::Frame("|1|anyone|0|" + std::to_string(i) + "|0|0|6~|")));
  }
  EXPECT_EQ(ThreadsOf(server.pid()), threads);
  for (int i = 0; i < kClients; ++i) {
    std::string reply;
    ASSERT_TRUE(clients[i]->ReadMessage(&reply, 10000)) << i << ": " << reply;
    EXPECT_EQ(reply.substr(reply.find('|')), "|1|anyone|0|" + std::to_string(i) + "|0|0|6~100.0|");
  }
  EXPECT_EQ(ThreadsOf(server.pid()), threads);
  EXPECT_EQ(CountOf(server.log(), " connected"), kClients);

  clients.clear();
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (CountOf(server.log(), "closed the connection") < kClients && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(CountOf(server.log(), "closed the connection"), kClients);
  EXPECT_EQ(ThreadsOf(server.pid()), threads);
  EXPECT_EQ(server.Stop(), 0);
}

// Half a message keeps only its own connection waiting: another client is
// answered again and again meanwhile, and the half message is given its
// whole message time (4,000 ms by default) before its connection is closed.
TEST(VoltwarddLoopTest, AHalfSentMessageTimesOutWhileOthersAreServed) {
  Voltwardd server;
  ASSERT_TRUE(server.Start()) << server.error();
  TraxSocket half;
  TraxSocket steady;
  ASSERT_TRUE(half.Connect(server.request_port()));
  ASSERT_TRUE(steady.Connect(server.request_port()));
  const std::string request = TraxSocket::Frame("|1|anyone|0|1|0|0|6~|");
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(half.Send(request.substr(0, request.size() / 2)));

  for (int i = 0; i < 10; ++i) {
    std::string serial = std::to_string(i + 2);
    EXPECT_EQ(Ask(steady, "|1|anyone|0|" + serial + "|0|0|6~|"),
              "|1|anyone|0|" + serial + "|0|0|6~100.0|");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // All that came while the half message was still waiting for its rest.
  EXPECT_FALSE(half.WaitForClose(0));
  EXPECT_EQ(server.log().find("not finished"), std::string::npos) << server.log();

  EXPECT_TRUE(half.WaitForClose(15000));
  EXPECT_GE(MsSince(sent), 4000);
  EXPECT_EQ(CountOf(server.log(), "a message not finished within 4000 ms"), 1) << server.log();
  EXPECT_EQ(Ask(steady, "|1|anyone|0|20|0|0|6~|"), "|1|anyone|0|20|0|0|6~100.0|");
  EXPECT_EQ(server.Stop(), 0);
}

// A client that sends requests and never reads the replies fills its
// connection at once (megabytes of replies); the loop keeps the reply that
// did not go and reads nothing more from it, and meanwhile answers a poller
// and sends alerts, until the message time closes the stuck connection.
TEST(VoltwarddLoopTest, AClientThatDoesNotTakeItsRepliesStallsNoOne) {
  Voltwardd server;
  ASSERT_TRUE(server.Start()) << server.error();
  TraxSocket poller;
  TraxSocket alerts;
  ASSERT_TRUE(poller.Connect(server.request_port()));
  ASSERT_TRUE(alerts.Connect(server.alert_port()));
  ASSERT_TRUE(server.WaitForLog("alert client", 10000));
  const std::string value(1023, 'd');
  ASSERT_EQ(Ask(poller, "|1|anyone|1|1|0|0|39~" + value + "|"),
            "|1|anyone|1|1|0|0|39~" + value + "|");

  // Twenty thousand replies of a kilobyte each: far more than the kernel
  // holds for a client that does not read, so the server is stuck on them
  // within moments. Sending may block once the server stops reading, so it
  // runs on its own thread until the server closes the connection.
  TraxSocket deaf;
  ASSERT_TRUE(deaf.Connect(server.request_port()));
  std::string requests;
  for (int i = 0; i < 20000; ++i) requests += TraxSocket::Frame("|1|anyone|0|3|0|0|39~|");
  std::thread sender([&] {
    deaf.Send(requests);  // may fail once the server has closed the connection
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  for (int i = 0; i < 5; ++i) {
    std::string serial = std::to_string(i + 10);
    EXPECT_EQ(Ask(poller, "|1|anyone|0|" + serial + "|0|0|6~|"),
              "|1|anyone|0|" + serial + "|0|0|6~100.0|");
  }
  EXPECT_EQ(Ask(poller, "|1|anyone|1|20|0|0|9100~reg 101 08|"), "|1|anyone|1|20|0|0|9100~online|");
  std::string alert;
  EXPECT_TRUE(alerts.ReadMessage(&alert));
  EXPECT_EQ(alert, "037|1|anyone|8|1|0|0|220\t108~109~369|");
  // All while the stuck reply was still held (the server closes the
  // connection only after holding it for the whole message time).
  EXPECT_EQ(server.log().find("not taken"), std::string::npos) << server.log();

  EXPECT_TRUE(server.WaitForLog("its reply not taken within 4000 ms", 20000)) << server.log();
  sender.join();
  EXPECT_EQ(Ask(poller, "|1|anyone|0|30|0|0|6~|"), "|1|anyone|0|30|0|0|6~100.0|");
  EXPECT_EQ(server.Stop(), 0);
}

// Descriptors of process `pid` in use, or -1.
int DescriptorsOf(int pid) {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
}

// Out of descriptors, the server stops accepting (logged once), goes on
// serving the clients it has, and takes the connections that waited in the
// backlog once clients leave.
TEST(VoltwarddLoopTest, OutOfDescriptorsTheServerServesWhomItHasAndWaits) {
  Voltwardd server({"--max-clients", "100"});
  ASSERT_TRUE(server.Start()) << server.error();
  {
    // One request first: a sanitizer's first checks of the handler's types
    // open descriptors of their own, which must not find the limit.
    TraxSocket first;
    ASSERT_TRUE(first.Connect(server.request_port()));
    ASSERT_EQ(Ask(first, "|1|anyone|0|1|0|0|6~|"), "|1|anyone|0|1|0|0|6~100.0|");
  }
  ASSERT_TRUE(server.WaitForLog("closed the connection", 10000));
  const int in_use = DescriptorsOf(server.pid());
  ASSERT_GT(in_use, 0);
  constexpr int kRoom = 12;
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(in_use) + kRoom;
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  constexpr int kClients = 2 * kRoom;
  std::vector<std::unique_ptr<TraxSocket>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TraxSocket>());
    ASSERT_TRUE(clients.back()->Connect(server.request_port())) << i;  // the backlog takes it
    ASSERT_TRUE(clients.back()->Send(TraxSocket::Frame("|1|anyone|0|1|0|0|6~|")));
  }
  ASSERT_TRUE(server.WaitForLog("request port: accept failed (119)", 10000)) << server.log();
  // Those accepted are answered; the others wait.
  std::vector<bool> answered(kClients, false);
  int count = 0;
  for (int i = 0; i < kClients; ++i) {
    std::string reply;
    answered[i] = clients[i]->ReadMessage(&reply, i < kRoom / 2 ? 5000 : 200);
    if (answered[i]) {
      EXPECT_EQ(reply, "029|1|anyone|0|1|0|0|6~100.0|");
      ++count;
    }
  }
  // The limit bounds descriptor numbers, not their count: descriptors the
  // server (or a sanitizer) closed after they were counted leave gaps that
  // it may fill, so how many more it takes is not fixed. That it took not
  // all of them, and said so once, shows the limit.
  EXPECT_GE(count, kRoom / 2) << server.log();
  EXPECT_LT(count, kClients);
  EXPECT_EQ(CountOf(server.log(), "accept failed"), 1) << server.log();

  for (int i = 0; i < kClients; ++i) {
    if (answered[i]) clients[i]->Close();
  }
  for (int i = 0; i < kClients; ++i) {
    if (answered[i]) continue;
    std::string reply;
    EXPECT_TRUE(clients[i]->ReadMessage(&reply, 10000)) << i << ": " << reply;
    EXPECT_EQ(reply, "029|1|anyone|0|1|0|0|6~100.0|") << i;
  }
  EXPECT_TRUE(server.WaitForLog("request port: accepting again", 0));
  EXPECT_EQ(server.Stop(), 0);
}

// Delayed replies wait side by side on the loop's clock: four clients
// asking at once are all answered about one delay later, not four.
TEST(VoltwarddLoopTest, DelayedRepliesWaitSideBySide) {
  Voltwardd server({"--delay-ms", "1000"});
  ASSERT_TRUE(server.Start()) << server.error();
  std::vector<std::unique_ptr<TraxSocket>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<TraxSocket>());
    ASSERT_TRUE(clients.back()->Connect(server.request_port()));
  }
  const Clock::time_point start = Clock::now();
  for (auto& client : clients)
    ASSERT_TRUE(client->Send(TraxSocket::Frame("|1|anyone|0|1|0|0|6~|")));
  for (auto& client : clients) {
    std::string reply;
    ASSERT_TRUE(client->ReadMessage(&reply, 10000));
    EXPECT_EQ(reply, "029|1|anyone|0|1|0|0|6~100.0|");
  }
  const long elapsed = MsSince(start);
  EXPECT_GE(elapsed, 1000);
  EXPECT_LT(elapsed, 3000);  // one after the other would take 4,000
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
