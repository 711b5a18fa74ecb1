// The named-pipe channel and link against a scripted pipe server: the
// prefix rewrite, the alert registration, replies larger than one read, a
// server that closes instead of answering, a missing pipe and a busy one.

#include "link/pipe_link.h"

#include <gtest/gtest.h>
#include <traxcomm/event_record.h>
#include <traxcomm/transaction.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/error_log.h"
#include "platform/named_pipe.h"
#include "platform/poller.h"
#include "platform/process.h"
#include "support/link_environment.h"
#include "support/temp_dir.h"
#include "transport/pipe_channel.h"

namespace traxcomm {
namespace {

using Clock = std::chrono::steady_clock;

// Drives the pipe channel and link over real platform pipes, with the server played by a thread in
// the test process. PipePeer listens on a request pipe and an alert pipe, records each request and
// lets the test's script choose a reply, a close or silence. The script, the request log and the
// client list are shared between the test and that thread under one mutex. A test starts the peer
// before it connects and changes the script afterwards, because connecting itself needs ordinary
// answers.
long long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A field of a TRAX text ("|"-separated; 0 is the prefix).
std::string field(const std::string& text, int index) {
  // Each round steps past one separator, so field 4 of "024|1|anyone|0|5|0|0|6~|" is "5". A text
  // with too few separators gives an empty string.
  std::size_t at = 0;
  for (int i = 0; i < index; ++i) {
    at = text.find('|', at);
    if (at == std::string::npos) return "";
    ++at;
  }
  // In the last field find returns npos; npos - at is still larger than what remains, so substr
  // takes the rest.
  return text.substr(at, text.find('|', at) - at);
}

// A reply to `request` with the given groups ("207~302|6~50.0|"), its
// prefix of the codec's form.
std::string replyTo(const std::string& request, const std::string& groups) {
  // Fields 3 and 4 are the request's type and serial, echoed so that the reply belongs to the
  // request it answers.
  std::string body = "|1|anyone|" + field(request, 3) + "|" + field(request, 4) + "|0|0|" + groups;
  // The prefix counts itself: at least three digits.
  std::size_t digits = 3;
  while (std::to_string(body.size() + digits).size() > digits) ++digits;
  // A body of 30 characters gives 33, padded to "033". With 997 characters the total of 1000 needs
  // a fourth digit, which itself counts, so the prefix is "1001".
  std::string prefix = std::to_string(body.size() + digits);
  while (prefix.size() < digits) prefix = "0" + prefix;
  return prefix + body;
}

// A pipe server of one thread: answers each request pipe message through
// the script, and sends alerts to its alert pipe clients.
class PipePeer {
 public:
  // kSilent sends nothing and keeps the connection open, so the client goes on waiting; kClose
  // ends it.
  enum class Act { kReply, kClose, kSilent };
  struct Answer {
    Act act = Act::kReply;
    std::string text;
  };
  using Script = std::function<Answer(const std::string& request)>;

  PipePeer() {
    // The chain stops at the first failure and ok() reports it. Each listener is watched under the
    // address of its own member, which lets Run tell the two apart from clients.
    ok_ = platform::listenPipe("\\\\.\\PIPE\\SERVRCON", 8, &request_) == 0 &&
          platform::listenPipe("\\\\.\\PIPE\\ALERTS", 8, &alert_) == 0 &&
          poller_.watch(request_, platform::kPollReadable, &request_) == 0 &&
          poller_.watch(alert_, platform::kPollReadable, &alert_) == 0;
    // Started last, when the listeners are in place and the other members that Run uses are
    // initialised.
    thread_ = std::thread([this] { Run(); });
  }
  ~PipePeer() {
    // stop_ is set before the wake so that the loop sees it on waking. After the join no other
    // thread touches clients_, so the sockets are closed without the lock.
    stop_ = true;
    poller_.wake();
    thread_.join();
    for (auto& c : clients_) platform::closeSocket(c->socket);
    platform::closeSocket(request_);
    platform::closeSocket(alert_);
  }
  bool ok() const { return ok_; }
  // The script runs under this same mutex, so a replacement waits until a request being answered
  // is done with the old one.
  void setScript(Script script) {
    std::lock_guard<std::mutex> hold(mutex_);
    script_ = std::move(script);
  }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
  }
  int alertClients() const { return alertClients_.load(); }
  // Goes to the alert clients connected at this moment; one that connects later does not get it,
  // so a test first waits for alertClients().
  void sendAlert(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& c : clients_) {
      std::size_t sent = 0;
      if (c->alert) (void)platform::sendReady(c->socket, text.data(), text.size(), &sent);
    }
  }

 private:
  // Held through unique_ptr because its address is the poll tag: it must not move when clients_
  // grows.
  struct Client {
    platform::SocketId socket;
    bool alert;
  };

  void Run() {
    platform::PollEvent events[16];
    std::vector<char> buffer(1 << 17);
    while (!stop_) {
      int count = 0;
      // A wait that ends without events comes back here after at most 100 ms, and stop_ is looked
      // at again.
      if (poller_.wait(100, events, 16, &count) != 0) continue;
      for (int i = 0; i < count; ++i) {
        if (events[i].tag == &request_ || events[i].tag == &alert_) {
          bool alert = events[i].tag == &alert_;
          platform::SocketId s;
          if (platform::acceptReady(alert ? alert_ : request_, &s) != 0) continue;
          // The client is added, watched and counted under one lock, so a test that sees
          // alertClients() above 0 finds that client in sendAlert too.
          std::lock_guard<std::mutex> hold(mutex_);
          clients_.push_back(std::make_unique<Client>(Client{s, alert}));
          poller_.watch(s, platform::kPollReadable, clients_.back().get());
          if (alert) ++alertClients_;
          continue;
        }
        auto* client = static_cast<Client*>(events[i].tag);
        std::size_t got = 0;
        int r = platform::receivePipeMessage(client->socket, buffer.data(), buffer.size(), &got);
        if (r == platform::kSocketTimedOut) continue;
        // Nothing is expected from an alert client, so a message from one drops it just as a
        // failed receive does.
        if (r != 0 || client->alert) {
          Drop(client);
          continue;
        }
        std::string request(buffer.data(), got);
        Answer answer;
        {
          // The lock covers the log and the script and ends before Drop, which takes the same
          // non-recursive mutex and would deadlock. For the same reason a script must not call
          // setScript() or requests().
          std::lock_guard<std::mutex> hold(mutex_);
          requests_.push_back(request);
          // With no script set, whatever was asked is answered with 207~302, which is enough for a
          // link to connect.
          answer = script_ ? script_(request) : Answer{Act::kReply, replyTo(request, "207~302|")};
        }
        if (answer.act == Act::kClose) {
          Drop(client);
        } else if (answer.act == Act::kReply) {
          std::size_t sent = 0;
          (void)platform::sendReady(client->socket, answer.text.data(), answer.text.size(), &sent);
        }
      }
    }
  }
  // Call without the mutex held. The socket leaves the poller before it is closed, and the erase
  // comes last because it frees the client; the pointer is dead afterwards.
  void Drop(Client* client) {
    std::lock_guard<std::mutex> hold(mutex_);
    poller_.forget(client->socket);
    platform::closeSocket(client->socket);
    if (client->alert) --alertClients_;
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (it->get() == client) {
        clients_.erase(it);
        break;
      }
    }
  }

  bool ok_ = false;
  platform::SocketId request_ = platform::kNoSocket;
  platform::SocketId alert_ = platform::kNoSocket;
  platform::Poller poller_;
  std::atomic<bool> stop_{false};
  std::atomic<int> alertClients_{0};
  mutable std::mutex mutex_;
  Script script_;
  std::vector<std::string> requests_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::thread thread_;
};

class PipeLinkTest : public ::testing::Test {
 protected:
  // Set before the test body runs, so the peer's listeners and the link's opens use the same
  // temporary directory.
  void SetUp() override { setenv("VOLTWARD_PIPE_DIR", pipes_.path().c_str(), 1); }
  void TearDown() override {
    // The link goes first, while the pipe directory setting, the log and the observer it may still
    // use are in place.
    link_.reset();
    unsetenv("VOLTWARD_PIPE_DIR");
  }

  std::string logText() const {
    std::ifstream in(logPath_);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  testsupport::TempDir pipes_;
  testsupport::TempDir install_;
  // Built from install_ and used by log_, so these three members must stay in this order.
  std::string logPath_ = install_.file("voltward.err");
  ErrorLog log_{nullptr, std::make_unique<ErrorLogFile>(logPath_.c_str(), 1000000, 20)};
  traxtest::RecordingObserver seen_;
  LinkPtr<PipeLink> link_;
};

// Four digits lose the first, three stay and two gain a zero. One digit also gains only one zero
// and an empty prefix gains two, so "04" and "00" are two characters wide.
TEST(PipePrefix, IsRewrittenToThreeCharacters) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"1024|1|anyone|0|5|0|0|6~|", "024|1|anyone|0|5|0|0|6~|"},
      {"024|1|anyone|0|5|0|0|6~|", "024|1|anyone|0|5|0|0|6~|"},
      {"24|x", "024|x"},
      {"4|x", "04|x"},
      {"|x", "00|x"},
  };
  for (const auto& c : cases) EXPECT_EQ(PipeLink::RewritePrefix(c.in), c.out) << c.in;
}

TEST_F(PipeLinkTest, TheChannelReadsWholeMessagesOfAtMost8192Bytes) {
  PipePeer peer;
  ASSERT_TRUE(peer.ok());
  const std::string exact(8192, 'e');
  const std::string longer(8192 + 100, 'l');
  int asked = 0;
  // The first request is answered with exactly one full read, and later ones with 8292 bytes,
  // which need two.
  peer.setScript([&](const std::string&) {
    return PipePeer::Answer{PipePeer::Act::kReply, ++asked == 1 ? exact : longer};
  });
  PipeChannel channel("\\\\.\\PIPE\\SERVRCON");
  EXPECT_EQ(channel.close(), 0);  // never opened
  ASSERT_EQ(channel.open(), 0);
  char buffer[PipeChannel::kReadBufferSize];
  std::uint16_t length = 0;
  ASSERT_EQ(channel.write(""), 0);  // an empty text is a message of 0 bytes
  // A marker just past the data: it must be overwritten, which proves that read ends the text
  // itself even when all 8192 bytes are used. The buffer therefore needs at least one byte more.
  buffer[8192] = 'x';
  ASSERT_EQ(channel.read(buffer, &length, 0), 0);
  EXPECT_EQ(length, 8192);
  EXPECT_EQ(buffer[8192], '\0');
  // A message that exactly fills the read is complete; only bytes left over make messageContinues
  // true.
  EXPECT_FALSE(channel.messageContinues());
  // The rest of a longer message comes with the next read.
  ASSERT_EQ(channel.write("again"), 0);
  ASSERT_EQ(channel.read(buffer, &length, 0), 0);
  EXPECT_EQ(length, 8192);
  EXPECT_TRUE(channel.messageContinues());
  // 8292 - 8192 leaves 100 bytes, fetched without another write.
  ASSERT_EQ(channel.read(buffer, &length, 0), 0);
  EXPECT_EQ(length, 100);
  EXPECT_STREQ(buffer, std::string(100, 'l').c_str());
  // The empty write arrived as a message of its own and was not swallowed.
  EXPECT_EQ(peer.requests(), (std::vector<std::string>{"", "again"}));
  EXPECT_EQ(channel.close(), 0);
  EXPECT_EQ(channel.isClosed(), 1);

  // Equal by their names, letter case included.
  PipeChannel same("\\\\.\\PIPE\\SERVRCON");
  PipeChannel other("\\\\.\\pipe\\servrcon");
  EXPECT_TRUE(channel.IsEqual(&same));
  EXPECT_FALSE(channel.IsEqual(&other));
  EXPECT_EQ(channel.ClassId(), 61);
}

TEST_F(PipeLinkTest, AMissingPipeFailsAtOnceWithOneLogLineAndNoAlertThread) {
  link_.reset(new PipeLink(nullptr, nullptr, traxtest::testTimings()));
  PipeChannel channel("\\\\.\\PIPE\\SERVRCON");
  auto t = Clock::now();
  EXPECT_EQ(channel.open(), 7);
  EXPECT_EQ(link_->Connect(), 7);
  // Covers both opens. A missing pipe must not be waited for in the way a busy one is, which takes
  // 5000 ms.
  EXPECT_LT(msSince(t), 1000);
  std::string log = logText();
  std::size_t first = log.find("Unable to open connection with server");
  ASSERT_NE(first, std::string::npos) << log;
  // Searching on from one character past the first hit shows that the two failed opens above left
  // a single line.
  EXPECT_EQ(log.find("Unable to open connection with server", first + 1), std::string::npos);
  EXPECT_EQ(link_->alertPipe()->isClosed(), 1);  // no thread opened it
}

TEST_F(PipeLinkTest, PipePathsNameThisComputerWithADotAndOthersByName) {
  std::string computer;
  // The computer's own name is one of the cases: given explicitly, it must lead to the same dot
  // path as no name.
  ASSERT_TRUE(platform::computerName(&computer));
  const struct {
    const char* server;
    const char* request;
    const char* alert;
  } cases[] = {
      {nullptr, "\\\\.\\PIPE\\SERVRCON", "\\\\.\\PIPE\\ALERTS"},
      {computer.c_str(), "\\\\.\\PIPE\\SERVRCON", "\\\\.\\PIPE\\ALERTS"},
      {"upsroom", "\\\\upsroom\\PIPE\\SERVRCON", "\\\\upsroom\\PIPE\\ALERTS"},
  };
  for (const auto& c : cases) {
    LinkPtr<PipeLink> link(new PipeLink(nullptr, c.server, traxtest::testTimings()));
    ASSERT_EQ(link->CreateChannel(1), 0);
    ASSERT_EQ(link->CreateChannel(2), 0);
    EXPECT_STREQ(link->requestPipe()->name(), c.request);
    EXPECT_STREQ(link->alertPipe()->name(), c.alert);
  }
  // A name that could leave the pipe directory makes no pipe.
  LinkPtr<PipeLink> bad(new PipeLink(nullptr, "../x", traxtest::testTimings()));
  EXPECT_EQ(bad->CreateChannel(1), 4);
  // Connect reports the refused name with 7, the same result as for a pipe that does not exist.
  EXPECT_EQ(bad->Connect(), 7);
}

TEST_F(PipeLinkTest, ConnectRegistersForAlertsAndRequestsCarryThreeCharacterPrefixes) {
  PipePeer peer;
  ASSERT_TRUE(peer.ok());
  link_.reset(new PipeLink(nullptr, nullptr, traxtest::testTimings()));
  link_->Register(202, &seen_);
  ASSERT_EQ(link_->Connect(), 0);
  EXPECT_EQ(link_->state(), LinkCore::kEstablished);
  std::vector<std::string> requests = peer.requests();
  // The registration comes first, and Connect makes at least one more request after it.
  ASSERT_GE(requests.size(), 2u);
  std::string computer;
  platform::computerName(&computer);
  // The registration: type 0, community "anyone", serial 1, three groups.
  const std::string groups = "2006~" + computer + "|2007~GetSetAlert|2008~N/A|";
  std::string expected = "|1|anyone|0|1|0|0|" + groups;
  // Two zeros in front and then the last three characters: a total of 95 gives "0095" and so
  // "095", while 102 gives "00102" and so "102".
  std::string prefix = "00" + std::to_string(expected.size() + 3);
  EXPECT_EQ(requests[0], prefix.substr(prefix.size() - 3) + expected);

  // A request of more than 999 characters: its prefix keeps the last three
  // digits of its length, the text is otherwise unchanged.
  std::string value(1200, 'v');
  peer.setScript([](const std::string& request) {
    return PipePeer::Answer{PipePeer::Act::kReply, replyTo(request, "7001~ok|")};
  });
  EXPECT_EQ(link_->Set(7001, value.c_str()), 0);
  const std::string sent = peer.requests().back();
  EXPECT_EQ(sent.find('|'), 3u);
  // The rewrite drops one digit, so the full length is one more than what was sent. A text of 1240
  // characters goes out as 1239 with the prefix "240"; substr(1) removes the thousands digit.
  EXPECT_EQ(sent.substr(0, 3), std::to_string(sent.size() + 1).substr(1));
  EXPECT_NE(sent.find("7001~" + value + "|"), std::string::npos);

  // Alerts arrive on the alert pipe and become events.
  for (int i = 0; i < 100 && peer.alertClients() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  peer.sendAlert("030|1|anyone|0|0|0|0|202~311|");
  EXPECT_TRUE(seen_.waitFor(202, 1, 5000));
  EXPECT_EQ(seen_.count(202, "311"), 1);
}

TEST_F(PipeLinkTest, AReplyLargerThanOneReadIsTakenWhole) {
  PipePeer peer;
  ASSERT_TRUE(peer.ok());
  link_.reset(new PipeLink(nullptr, nullptr, traxtest::testTimings()));
  ASSERT_EQ(link_->Connect(), 0);
  // With at most 8192 bytes a read, the reply takes three reads, and its prefix has five digits.
  const std::string big(20000, 'b');
  peer.setScript([&big](const std::string& request) {
    return PipePeer::Answer{PipePeer::Act::kReply, replyTo(request, "7001~" + big + "|")};
  });
  // The test owns the transaction and deletes it. GetGroup fills this same object, so the text has
  // to be read before the delete.
  auto* read = new Transaction(0);
  ASSERT_EQ(read->AddGroup(new TransactionGroup(0, 7001, nullptr)), 0);
  EXPECT_EQ(link_->GetGroup(read), 0);
  ASSERT_NE(read->FindGroup(7001), nullptr);
  EXPECT_EQ(std::string(read->FindGroup(7001)->Text()), big);
  delete read;
  // The next exchange is in step.
  peer.setScript(nullptr);
  char state[32];
  // With the script cleared the peer answers 302 again; getting it shows that no rest of the long
  // reply is left in the pipe.
  EXPECT_EQ(link_->GetBounded(207, state, sizeof state), 0);
  EXPECT_STREQ(state, "302");
}

TEST_F(PipeLinkTest, AServerThatClosesInsteadOfAnsweringLosesTheLinkOnce) {
  PipePeer peer;
  ASSERT_TRUE(peer.ok());
  link_.reset(new PipeLink(nullptr, nullptr, traxtest::testTimings()));
  link_->Register(207, &seen_);
  ASSERT_EQ(link_->Connect(), 0);
  // Set only after Connect, whose own requests must still be answered.
  peer.setScript([](const std::string&) { return PipePeer::Answer{PipePeer::Act::kClose, ""}; });
  char value[32];
  // The request that meets the closed pipe returns 11 and raises the loss, 207 with "381". The
  // next one returns 34 and the count stays at 1.
  EXPECT_EQ(link_->GetBounded(6, value, sizeof value), 11);
  EXPECT_EQ(seen_.count(207, "381"), 1);
  EXPECT_EQ(link_->down(), 1);
  EXPECT_EQ(link_->GetBounded(6, value, sizeof value), 34);  // down: nothing sent
  EXPECT_EQ(seen_.count(207, "381"), 1);
}

TEST_F(PipeLinkTest, DestroyingTheLinkDuringAFailingRequestRaisesNoLoss) {
  PipePeer peer;
  ASSERT_TRUE(peer.ok());
  link_.reset(new PipeLink(nullptr, nullptr, traxtest::testTimings()));
  link_->Register(207, &seen_);
  ASSERT_EQ(link_->Connect(), 0);
  // From here on requests are recorded but not answered, so the poll thread stays inside its
  // exchange.
  peer.setScript([](const std::string&) { return PipePeer::Answer{PipePeer::Act::kSilent, ""}; });
  link_->Register(6, &seen_);  // polled: the poll thread's request hangs unanswered
  link_->StartPolling();
  // Up to two seconds for the third request. Once the peer has it, the poll thread is waiting for
  // a reply, which is the state the reset has to break off.
  for (int i = 0; i < 400 && peer.requests().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(peer.requests().size(), 3u);  // registration, 207, the poll
  auto t = Clock::now();
  link_.reset();  // ends the poll thread's wait for its reply
  EXPECT_LT(msSince(t), 1500);
  // seen_ belongs to the fixture and outlives the link, so it can still be asked: ending the wait
  // on purpose must not look like a lost server.
  EXPECT_EQ(seen_.count(207, "381"), 0);
}

TEST_F(PipeLinkTest, EveryInstanceBusyWaits5000MsThenFails) {
  // A listener whose backlog is full and that accepts nothing.
  platform::SocketId listener;
  ASSERT_EQ(platform::listenPipe("\\\\.\\PIPE\\SERVRCON", 0, &listener), 0);
  std::vector<std::unique_ptr<platform::PipeEnd>> waiting;
  platform::PipeOpen r = platform::PipeOpen::kOpened;
  // How many connections fit is up to the platform, so the loop fills until one is not opened,
  // with 64 as a stop. The ends are kept in `waiting` so that their places stay taken.
  while (r == platform::PipeOpen::kOpened && waiting.size() < 64) {
    waiting.push_back(std::make_unique<platform::PipeEnd>());
    r = waiting.back()->connect("\\\\.\\PIPE\\SERVRCON");
  }
  ASSERT_EQ(r, platform::PipeOpen::kBusy);
  PipeChannel channel("\\\\.\\PIPE\\SERVRCON");
  auto t = Clock::now();
  // The result is 7, as for a missing pipe, but only after the whole busy wait has passed.
  EXPECT_EQ(channel.open(), 7);
  EXPECT_GE(msSince(t), PipeChannel::kBusyWaitMs);
  EXPECT_EQ(channel.isClosed(), 1);
  platform::closeSocket(listener);
}

}  // namespace
}  // namespace traxcomm
