// voltwardd against clients that misbehave: an alert client that never
// reads, values and replies too long for TRAX, connections that stay silent
// or stop in the middle of a message. Each test starts the real server and
// speaks to it over raw loopback sockets.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/trax_socket.h"
#include "support/voltwardd.h"

namespace {

using traxcomm::testsupport::TraxSocket;
using traxcomm::testsupport::Voltwardd;

constexpr std::size_t kMaxMessage = 65535;

// The whole reply to `body`, or "<no reply: ...>".
std::string Exchange(TraxSocket& client, const std::string& body, int timeout_ms = 5000) {
  std::string reply;
  if (!client.Exchange(TraxSocket::Frame(body), &reply, timeout_ms)) {
    return "<no reply: \"" + reply.substr(0, 40) + "\">";
  }
  return reply;
}

// The reply body (from the first "|") to `body`, or "<no reply: ...>".
std::string Ask(TraxSocket& client, const std::string& body, int timeout_ms = 5000) {
  std::string reply = Exchange(client, body, timeout_ms);
  return reply[0] == '<' ? reply : reply.substr(reply.find('|'));
}

// `text` with every run of more than 8 equal characters written as
// "<N x c>", so that a failure shows long values readably.
std::string Shorten(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find_first_not_of(text[at], at);
    if (end == std::string::npos) end = text.size();
    if (end - at > 8) {
      out += "<" + std::to_string(end - at) + " x " + text[at] + ">";
    } else {
      out.append(text, at, end - at);
    }
    at = end;
  }
  return out;
}

int CountOf(const std::string& text, const std::string& what) {
  int count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

bool WaitFor(const std::function<bool()>& condition, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Reads the server's log from where the last call stopped, so that a test
// can look for a line in a log of many megabytes without reading it again.
class LogTail {
 public:
  explicit LogTail(const Voltwardd& server) : path_(server.directory() + "/voltwardd.log") {}
  // True when the part of the log not yet read holds `text`.
  bool Holds(const std::string& text) {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      chunk.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    pending_ += chunk;
    offset_ += chunk.size();
    if (pending_.find(text) != std::string::npos) return true;
    // Keep a line's worth, in case `text` is cut by the end of the file.
    if (pending_.size() > 1000) pending_.erase(0, pending_.size() - 1000);
    return false;
  }

 private:
  std::string path_;
  std::size_t offset_ = 0;
  std::string pending_;
};

void StartOrFail(Voltwardd& server) { ASSERT_TRUE(server.Start()) << server.error(); }

// Connects alert clients and waits until the server has registered them all.
void ConnectAlerts(Voltwardd& server, const std::vector<TraxSocket*>& clients) {
  for (TraxSocket* client : clients) ASSERT_TRUE(client->Connect(server.alert_port()));
  ASSERT_TRUE(WaitFor(
      [&] { return CountOf(server.log(), "alert client ") >= static_cast<int>(clients.size()); },
      10000))
      << server.log();
}

// An alert client that never reads fills its connection and then its queue:
// it is dropped and logged, while alerts go on reaching a client that reads
// and control writes are answered as usual.
TEST(VoltwarddHostileTest, AnAlertClientThatNeverReadsIsDroppedAndStallsNoOne) {
  Voltwardd server;
  StartOrFail(server);
  TraxSocket stuck;
  TraxSocket reader;
  ConnectAlerts(server, {&stuck, &reader});

  // Reads alerts on its own thread until destroyed, on every way out of the
  // test.
  struct Reader {
    explicit Reader(TraxSocket* socket)
        : thread([this, socket] {
            std::string alert;
            while (!stop) {
              if (socket->ReadMessage(&alert, 100)) {
                ++received;
                // Only the bypass register raises this alert, and the flood
                // below leaves it alone.
                if (alert.find("|220\t108~") != std::string::npos) saw_marker = true;
              } else if (socket->closed()) {
                break;
              }
            }
          }) {}
    ~Reader() {
      stop = true;
      thread.join();
    }
    std::atomic<bool> stop{false};
    std::atomic<long> received{0};
    std::atomic<bool> saw_marker{false};
    std::thread thread;  // last: starts once the flags exist
  } reading(&reader);

  // Each round is one write of twenty control commands (items of group
  // 9100), every one of which changes the status register and raises some
  // seven alerts: far fewer than a client's queue holds, and the reader is
  // given time to catch up after each round, so that a client that reads
  // keeps up however loaded the machine is. The client that never reads fills what its connection
  // holds (the server keeps that small) and then its queue.
  std::string flood = "|1|anyone|9|1|0|0|9100";
  for (int i = 0; i < 20; ++i) flood += i % 2 == 0 ? "\t9100~reg 210 F7" : "\t9100~reg 210 08";
  flood += "~reg 210 08|";
  LogTail tail(server);
  TraxSocket control;
  ASSERT_TRUE(control.Connect(server.request_port()));
  bool dropped = false;
  for (int round = 0; round < 10000 && !dropped; ++round) {
    // Generous for a loaded machine; a server stalled by the client that
    // does not read takes far longer.
    std::string reply = Ask(control, flood, 15000);
    ASSERT_EQ(reply.rfind("|1|anyone|9|1|0|0|9100", 0), 0u)
        << "round " << round << ": " << reply.substr(0, 80);
    dropped = tail.Holds("dropping it");
    // Caught up: nothing more has arrived for a while (or 2 s have gone).
    long seen = -1;
    for (int waited = 0; waited < 2000 && reading.received != seen; waited += 20) {
      seen = reading.received;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_TRUE(dropped) << "the client that never reads was not dropped";

  // The control port answers at once, and the reader gets the alert of this
  // change after all those of the flood.
  EXPECT_EQ(Ask(control, "|1|anyone|1|2|0|0|9100~reg 101 08|"), "|1|anyone|1|2|0|0|9100~online|");
  EXPECT_TRUE(WaitFor([&] { return reading.saw_marker.load(); }, 60000))
      << reading.received << " alerts read";
  // The dropped client finds its connection closed after what it was sent.
  EXPECT_TRUE(stuck.WaitForClose(30000));
  EXPECT_EQ(CountOf(server.log(), "dropping it"), 1);  // the reader never was
  EXPECT_EQ(server.Stop(), 0) << server.log().substr(0, 2000);
}

// The server keeps no value longer than 1,023 characters and sends no
// message longer than 65,535: two long writes cannot cut the pollers off.
TEST(VoltwarddHostileTest, ValuesAndRepliesStayWithinTheirLimits) {
  Voltwardd server;
  StartOrFail(server);
  TraxSocket writer;
  TraxSocket poller;
  ASSERT_TRUE(writer.Connect(server.request_port()));
  ASSERT_TRUE(poller.Connect(server.request_port()));
  const std::string longest(1023, 'v');
  std::string many_items = "|1|anyone|8|7|0|0|39";
  for (int i = 0; i < 70; ++i) many_items += "\t39~";
  many_items += "~|";

  struct Case {
    const char* what;
    TraxSocket* client;
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"a write of 40,000 characters is refused", &writer,
       "|1|anyone|1|1|0|0|39~" + std::string(40000, 'x') + "|", "|1|anyone|1|1|161|0|39~|"},
      {"so is another to a second polled attribute", &writer,
       "|1|anyone|1|2|0|0|42~" + std::string(40000, 'y') + "|", "|1|anyone|1|2|161|0|42~|"},
      {"a poll of both is answered", &poller, "|1|anyone|0|3|0|0|39~|42~|",
       "|1|anyone|0|3|0|0|39~|42~|"},
      {"1,023 characters are kept", &writer, "|1|anyone|1|4|0|0|39~" + longest + "|",
       "|1|anyone|1|4|0|0|39~" + longest + "|"},
      {"1,024 are refused, the value held stays", &writer, "|1|anyone|1|5|0|0|39~" + longest + "w|",
       "|1|anyone|1|5|161|0|39~" + longest + "|"},
      {"a read whose reply would be too long gets result 163 and no groups", &poller, many_items,
       "|1|anyone|8|7|163|0|"},
      {"the poller goes on", &poller, "|1|anyone|0|8|0|0|6~|39~|",
       "|1|anyone|0|8|0|0|6~100.0|39~" + longest + "|"},
  };
  for (const Case& c : cases) {
    std::string reply = Exchange(*c.client, c.request);
    EXPECT_LE(reply.size(), kMaxMessage) << c.what;
    std::size_t bar = reply.find('|');
    EXPECT_EQ(Shorten(bar == std::string::npos ? reply : reply.substr(bar)), Shorten(c.reply))
        << c.what;
  }
  EXPECT_NE(server.log().find("163"), std::string::npos);
  EXPECT_EQ(server.Stop(), 0);
}

// A message that has begun must end within the message time, and a
// connection that sends no request for the idle time is closed; a client
// that keeps sending is served for as long as it likes.
TEST(VoltwarddHostileTest, SilentAndUnfinishedConnectionsAreClosed) {
  Voltwardd server({"--message-timeout-ms", "300", "--idle-timeout-ms", "1000"});
  StartOrFail(server);
  const std::string request = TraxSocket::Frame("|1|anyone|0|1|0|0|6~|");
  struct Case {
    const char* what;
    std::string bytes;  // sent, then nothing more
  };
  const Case cases[] = {
      {"silent from the start", ""},
      {"half a length prefix", "02"},
      {"half a message", request.substr(0, 12)},
      {"a whole message, then silence", request},
  };
  std::vector<std::unique_ptr<TraxSocket>> clients;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<TraxSocket>());
    ASSERT_TRUE(clients.back()->Connect(server.request_port())) << c.what;
    if (!c.bytes.empty()) {
      ASSERT_TRUE(clients.back()->Send(c.bytes)) << c.what;
    }
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(clients[i]->WaitForClose(10000)) << cases[i].what;
  }
  std::string log = server.log();
  EXPECT_EQ(CountOf(log, "no request for"), 2) << log;
  EXPECT_EQ(CountOf(log, "a message not finished within 300 ms"), 2) << log;

  // Requests every 250 ms, well past the idle time, and one sent in two
  // pieces inside the message time: all answered.
  TraxSocket steady;
  ASSERT_TRUE(steady.Connect(server.request_port()));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(Ask(steady, "|1|anyone|0|1|0|0|6~|"), "|1|anyone|0|1|0|0|6~100.0|") << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(steady.Send(request.substr(0, 10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string reply;
  ASSERT_TRUE(steady.Exchange(request.substr(10), &reply));
  EXPECT_EQ(reply, "029|1|anyone|0|1|0|0|6~100.0|");

  // A client that sends requests and never reads the replies: once its
  // connection holds megabytes of them, a reply cannot go out, and after
  // the message time the connection is closed.
  const std::string value(1023, 'd');
  EXPECT_EQ(Ask(steady, "|1|anyone|1|2|0|0|39~" + value + "|"),
            "|1|anyone|1|2|0|0|39~" + value + "|");
  TraxSocket deaf;
  ASSERT_TRUE(deaf.Connect(server.request_port()));
  std::string requests;
  for (int i = 0; i < 8000; ++i) requests += TraxSocket::Frame("|1|anyone|0|3|0|0|39~|");
  deaf.Send(requests);  // fails once the server has closed the connection
  EXPECT_TRUE(server.WaitForLog("its reply not taken within 300 ms", 20000)) << server.log();
  EXPECT_EQ(server.Stop(), 0);
}

// More silent and unfinished connections than the server has places for
// keep no one out: a newcomer takes the place of one that never sent a
// request, and a client already served is not displaced.
TEST(VoltwarddHostileTest, AFloodOfSilentConnectionsLocksNoOneOut) {
  Voltwardd server({"--max-clients", "32"});
  StartOrFail(server);
  TraxSocket established;
  ASSERT_TRUE(established.Connect(server.request_port()));
  EXPECT_EQ(Ask(established, "|1|anyone|0|1|0|0|6~|"), "|1|anyone|0|1|0|0|6~100.0|");

  std::vector<std::unique_ptr<TraxSocket>> flood;
  for (int i = 0; i < 48; ++i) {
    flood.push_back(std::make_unique<TraxSocket>());
    ASSERT_TRUE(flood.back()->Connect(server.request_port()));
    if (i % 2 == 1) {
      ASSERT_TRUE(flood.back()->Send("050|1|any"));
    }
  }
  // Wait until the server has taken every one of them, or turned it away.
  ASSERT_TRUE(WaitFor(
      [&] {
        std::string log = server.log();
        return CountOf(log, " connected") + CountOf(log, "refusing") >= 49;
      },
      10000))
      << server.log();
  for (int i = 0; i < 3; ++i) {
    TraxSocket newcomer;
    ASSERT_TRUE(newcomer.Connect(server.request_port()));
    EXPECT_EQ(Ask(newcomer, "|1|anyone|0|2|0|0|6~|"), "|1|anyone|0|2|0|0|6~100.0|") << i;
  }
  EXPECT_EQ(Ask(established, "|1|anyone|0|3|0|0|6~|"), "|1|anyone|0|3|0|0|6~100.0|");
  EXPECT_EQ(server.Stop(), 0);
}

// With every place taken by clients that have sent requests, a newcomer
// takes the place of one idle for more than two polling cycles; a client
// that keeps polling keeps its place.
TEST(VoltwarddHostileTest, AFullPortGivesTheLongIdlePlaceToANewcomer) {
  Voltwardd server({"--max-clients", "2"});
  StartOrFail(server);
  TraxSocket idle;
  TraxSocket polling;
  ASSERT_TRUE(idle.Connect(server.request_port()));
  ASSERT_TRUE(polling.Connect(server.request_port()));
  EXPECT_EQ(Ask(idle, "|1|anyone|0|1|0|0|6~|"), "|1|anyone|0|1|0|0|6~100.0|");
  // The displacement mark is a fixed 8 s: poll past it.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(Ask(polling, "|1|anyone|0|2|0|0|6~|"), "|1|anyone|0|2|0|0|6~100.0|");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  TraxSocket newcomer;
  ASSERT_TRUE(newcomer.Connect(server.request_port()));
  EXPECT_EQ(Ask(newcomer, "|1|anyone|0|3|0|0|6~|"), "|1|anyone|0|3|0|0|6~100.0|");
  EXPECT_TRUE(idle.WaitForClose(5000));
  EXPECT_NE(server.log().find("idle for"), std::string::npos) << server.log();
  EXPECT_EQ(Ask(polling, "|1|anyone|0|4|0|0|6~|"), "|1|anyone|0|4|0|0|6~100.0|");
  // Now both places are held by clients just served: one more is refused.
  TraxSocket another;
  ASSERT_TRUE(another.Connect(server.request_port()));
  EXPECT_TRUE(another.WaitForClose(5000));
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
