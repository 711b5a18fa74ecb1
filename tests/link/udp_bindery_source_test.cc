// The UDP bindery source against datagrams a test sends itself over
// loopback: answers to its queries, announcements, expiry, and hostile
// traffic. The list it feeds raises 7025 to 7027 to an observer.

#include "link/udp_bindery_source.h"

#include <gtest/gtest.h>
#include <traxcomm/event_record.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/entry_handles.h"
#include "link/server_list.h"
#include "platform/datagram.h"
#include "transport/address_list.h"
#include "transport/server_entry.h"

namespace traxcomm {
namespace {

using std::chrono::milliseconds;

struct Seen {
  int code;
  std::string name, address, protocol;
};

// Takes the list's events on the listener thread.
class ListObserver final : public AttributeObject {
 public:
  int Update(EventRecord* event) override {
    auto text = [&](int code) {
      const CodedValue* pair = event->Extra(code);
      return std::string(pair != nullptr && pair->text() != nullptr ? pair->text() : "");
    };
    std::lock_guard<std::mutex> hold(mutex_);
    seen_.push_back({event->Code(), text(ServerList::kExtraName), text(ServerList::kExtraAddress),
                     text(ServerList::kExtraProtocol)});
    changed_.notify_all();
    return 0;
  }
  // Waits until `count` events of `code` for `name` have come.
  bool WaitFor(int code, const std::string& name, size_t count = 1, int ms = 5000) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, milliseconds(ms),
                             [&] { return CountLocked(code, name) >= count; });
  }
  size_t Count(int code, const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    return CountLocked(code, name);
  }
  std::vector<Seen> Of(const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<Seen> out;
    for (const Seen& s : seen_) {
      if (s.name == name) out.push_back(s);
    }
    return out;
  }

 private:
  size_t CountLocked(int code, const std::string& name) const {
    size_t n = 0;
    for (const Seen& s : seen_) n += s.code == code && s.name == name;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

std::uint16_t freeUdpPort() {
  platform::DatagramSocket probe;
  EXPECT_EQ(probe.open("127.0.0.1", 0, false), 0);
  return probe.port();
}

class UdpBinderyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freeUdpPort();
    // On loopback's own address, where the source's queries go: that the
    // source's listening sockets never take them from a server's socket on
    // the wildcard address is the datagram contract's.
    ASSERT_EQ(server_.open("127.0.0.1", port_, true), 0);
    ASSERT_EQ(sender_.open("127.0.0.1", 0, false), 0);
    for (int code : {7025, 7026, 7027}) list_.Register(code, &observer_);
  }
  void TearDown() override { list_.SetSource(ServerList::kSourceC, nullptr); }

  // Starts the source: queries to 127.0.0.1 only, every `intervalMs`.
  UdpBinderySource* StartSource(int intervalMs = 60000) {
    UdpBinderySettings settings;
    settings.enabled = true;
    settings.port = port_;
    settings.broadcast = false;
    settings.servers = {"127.0.0.1"};
    settings.queryIntervalMs = intervalMs;
    settings.answerWaitMs = 0;
    auto made = std::make_unique<UdpBinderySource>(settings, &list_);
    UdpBinderySource* source = made.get();
    EXPECT_EQ(source->Start(), 0);
    list_.SetSource(ServerList::kSourceC, std::move(made));  // owned by the list
    return source;
  }
  // Waits for the source's next query at the fake server: its serial, and
  // where it came from.
  bool NextQuery(std::uint32_t* serial, std::string* from, std::uint16_t* fromPort) {
    platform::DatagramSocket* sockets[] = {&server_};
    for (int attempt = 0; attempt < 50; ++attempt) {
      bool ready = false;
      if (platform::waitDatagrams(sockets, 1, &ready, 100, nullptr) != platform::WaitResult::kReady)
        continue;
      char buffer[1500];
      std::size_t size = 0;
      bool truncated = false;
      if (server_.receive(buffer, sizeof buffer, &size, from, fromPort, &truncated) != 0) continue;
      DiscoveryMessage m;
      if (decodeDiscovery(buffer, size, &m) == DiscoveryFault::kNone &&
          m.type == DiscoveryType::kQuery) {
        *serial = m.serial;
        return true;
      }
    }
    return false;
  }
  // Answers the source's next query with `rest` (name and transports):
  // the port answered to, or 0 when no query came.
  std::uint16_t AnswerNextQuery(const std::string& rest) {
    std::uint32_t serial = 0;
    std::string from;
    std::uint16_t fromPort = 0;
    if (!NextQuery(&serial, &from, &fromPort)) return 0;
    std::string answer = "VWDISC|1|A|" + std::to_string(serial) + "|" + rest;
    server_.sendTo("127.0.0.1", fromPort, answer.data(), answer.size());
    return fromPort;
  }
  // Sends `text` as the servers' broadcast on loopback.
  void Broadcast(const std::string& text) {
    sender_.sendTo("127.255.255.255", port_, text.data(), text.size());
  }
  std::vector<std::string> Listed() {
    std::vector<std::string> out;
    AddressList* list = list_.CurrentList();
    if (list == nullptr) return out;
    ListIterator it(list);
    for (BaseObject* e = list->first(); e != nullptr; e = it.next()) {
      auto* entry = static_cast<ServerEntry*>(e);
      out.push_back(std::string(entry->name()) + "/" + entry->protocol() + "/" + entry->address() +
                    "/" + entry->access());
    }
    return out;
  }

  std::uint16_t port_ = 0;
  platform::DatagramSocket server_;  // a server's socket on the discovery port
  platform::DatagramSocket sender_;
  ListObserver observer_;
  ServerList list_{nullptr};
};

TEST_F(UdpBinderyTest, AnAnswerListsTheServerAtTheAddressItCameFrom) {
  UdpBinderySource* source = StartSource();
  std::uint32_t serial = 0;
  std::string from;
  std::uint16_t fromPort = 0;
  ASSERT_TRUE(NextQuery(&serial, &from, &fromPort));
  EXPECT_EQ(fromPort, source->answerPort());
  // An answer to no query of the source is dropped; the right one is taken.
  std::string stray = "VWDISC|1|A|" + std::to_string(serial + 100) + "|stray|TCP|*:1:2";
  server_.sendTo("127.0.0.1", fromPort, stray.data(), stray.size());
  std::string answer = "VWDISC|1|A|" + std::to_string(serial) + "|ups1|TCP|*:6667:6668";
  server_.sendTo("127.0.0.1", fromPort, answer.data(), answer.size());
  ASSERT_TRUE(observer_.WaitFor(7025, "ups1"));
  EXPECT_EQ(observer_.Of("ups1")[0].address, "127.0.0.1:6667:6668");
  std::vector<std::string> listed = Listed();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].substr(0, listed[0].rfind('/')), "ups1/TCP/127.0.0.1:6667:6668");
  EXPECT_EQ(source->counters().dropped[UdpBinderySource::kUnsolicited], 1u);
  EXPECT_EQ(observer_.Count(7025, "stray"), 0u);
  // Answering again changes nothing and raises nothing.
  server_.sendTo("127.0.0.1", fromPort, answer.data(), answer.size());
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(observer_.Count(7025, "ups1"), 1u);
  EXPECT_EQ(EntryHandles::Count(), 0u);  // every delivery released its handle
}

TEST_F(UdpBinderyTest, AStoppedSourceStartedAgainQueriesAndListensAgain) {
  UdpBinderySource* source = StartSource();
  ASSERT_EQ(AnswerNextQuery("ups0|TCP|*:6667:6668"), source->answerPort());
  ASSERT_TRUE(observer_.WaitFor(7025, "ups0"));
  const std::size_t heardOn = source->listening().size();
  source->Stop();
  ASSERT_EQ(source->Start(), 0);
  // The listener runs again: it queries from its new port and takes the answer.
  EXPECT_EQ(AnswerNextQuery("ups1|TCP|*:6669:6670"), source->answerPort());
  EXPECT_TRUE(observer_.WaitFor(7025, "ups1"));
  EXPECT_EQ(source->listening().size(), heardOn);
}

TEST_F(UdpBinderyTest, StartChangeAndStopAnnouncementsReachTheCallbacks) {
  StartSource();
  Broadcast("VWDISC|1|S|1|ups2|TCP|10.0.0.2:6667:6668");
  ASSERT_TRUE(observer_.WaitFor(7025, "ups2"));
  Broadcast("VWDISC|1|C|2|ups2|TCP|10.0.0.3:6667:6668");
  ASSERT_TRUE(observer_.WaitFor(7027, "ups2"));
  EXPECT_EQ(observer_.Of("ups2")[1].address, "10.0.0.3:6667:6668");
  EXPECT_EQ(Listed().size(), 1u);
  // The source lets go of the name before the withdrawal reaches the list,
  // so the list removes it and tells.
  Broadcast("VWDISC|1|X|3|ups2|TCP|10.0.0.3:6667:6668");
  ASSERT_TRUE(observer_.WaitFor(7026, "ups2"));
  EXPECT_TRUE(Listed().empty());
}

TEST_F(UdpBinderyTest, ATcpAndALocalTransportOfOneNameGiveOneLocalEntryAndOne7025) {
  StartSource();
  Broadcast("VWDISC|1|S|1|ups3|TCP|10.0.0.4:6667:6668|LOCAL|voltward");
  ASSERT_TRUE(observer_.WaitFor(7025, "ups3"));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(observer_.Count(7025, "ups3"), 1u);
  EXPECT_EQ(observer_.Of("ups3")[0].protocol, "TCP");
  std::vector<std::string> listed = Listed();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].substr(0, listed[0].rfind('/')), "ups3/LOCAL/voltward");
}

TEST_F(UdpBinderyTest, AServerThatFallsSilentIsWithdrawnAfterTheExpiry) {
  // Queries every 100 ms: an entry not heard for 300 ms goes.
  StartSource(100);
  Broadcast("VWDISC|1|S|1|ups4|TCP|10.0.0.5:6667:6668");
  ASSERT_TRUE(observer_.WaitFor(7025, "ups4"));
  ASSERT_TRUE(observer_.WaitFor(7026, "ups4", 1, 5000));
  EXPECT_TRUE(Listed().empty());
}

// Whether a socket bound to 127.0.0.2 sends from there: Wine binds it to
// the wildcard address (getsockname still says 127.0.0.2), so its datagrams
// come from 127.0.0.1. Found by sending one to a socket of the test's own.
bool loopbackSendsFromTheAddressBound() {
  platform::DatagramSocket from;
  platform::DatagramSocket to;
  if (from.open("127.0.0.2", 0, false) != 0 || to.open("127.0.0.1", 0, false) != 0) return false;
  const char probe[] = "probe";
  if (from.sendTo("127.0.0.1", to.port(), probe, sizeof probe) != 0) return false;
  platform::DatagramSocket* sockets[] = {&to};
  bool ready = false;
  if (platform::waitDatagrams(sockets, 1, &ready, 5000, nullptr) != platform::WaitResult::kReady)
    return false;
  char buffer[16];
  std::size_t size = 0;
  std::string sender;
  std::uint16_t senderPort = 0;
  bool truncated = false;
  return to.receive(buffer, sizeof buffer, &size, &sender, &senderPort, &truncated) == 0 &&
         sender == "127.0.0.2";
}

TEST_F(UdpBinderyTest, HostileDatagramsAreCountedAndDroppedAndTheListenerStaysBounded) {
  UdpBinderySource* source = StartSource();
  const std::vector<std::string> hostile = {
      "",
      std::string(1472, 'x'),
      "VWDISC|1|S|1|ups|TCP",                 // truncated
      "VWDISC|9|S|1|ups|TCP|1.2.3.4:1:2",     // wrong version
      "VWDISC|1|S|1|u|p|TCP|1.2.3.4:1:2",     // separator in a field
      "VWDISC|1|S|1|ups|TCP|not-an-address",  // decodes, but no TCP address
      "VWDISC|1|S|1|ups|TCP|*:0:2",
  };
  for (const std::string& d : hostile) Broadcast(d);
  // An oversized datagram, bigger than any the format allows.
  std::string huge(4000, 'V');
  ASSERT_EQ(sender_.sendTo("127.255.255.255", port_, huge.data(), huge.size()), 4);  // refused
  // 10,000 datagrams as fast as they go: valid starts of distinct names,
  // then random bytes.
  std::mt19937 random(13);
  for (int i = 0; i < 10000; ++i) {
    std::string d;
    if (i < 5000) {
      d = "VWDISC|1|S|1|flood" + std::to_string(i) + "|TCP|10.1.0.1:1:2";
    } else {
      d.resize(1 + random() % 1472);
      for (char& c : d) c = static_cast<char>(random());
    }
    Broadcast(d);
  }
  // Alive: a second later (past the flood's rate window) a valid
  // announcement of another sender still gets through.
  std::this_thread::sleep_for(milliseconds(1100));
  const bool distinctSender = loopbackSendsFromTheAddressBound();
  if (distinctSender) {
    platform::DatagramSocket other;
    ASSERT_EQ(other.open("127.0.0.2", 0, false), 0);
    std::string survivor = "VWDISC|1|S|1|survivor|TCP|10.0.0.9:6667:6668";
    other.sendTo("127.255.255.255", port_, survivor.data(), survivor.size());
    ASSERT_TRUE(observer_.WaitFor(7025, "survivor"));
  } else {
    // Without a second sender, the flood's own still changes a server it
    // holds (a change takes no new entry).
    std::vector<std::string> listed = Listed();
    ASSERT_FALSE(listed.empty());
    const std::string held = listed[0].substr(0, listed[0].find('/'));
    Broadcast("VWDISC|1|C|2|" + held + "|TCP|10.0.0.9:6667:6668");
    ASSERT_TRUE(observer_.WaitFor(7027, held));
  }
  UdpBinderySource::Counters c = source->counters();
  EXPECT_GT(c.dropped[UdpBinderySource::kMalformed], 0u);
  EXPECT_GE(c.dropped[UdpBinderySource::kUnusable], 2u);
  EXPECT_GT(c.faults[static_cast<int>(DiscoveryFault::kVersion)], 0u);
  EXPECT_GT(c.dropped[UdpBinderySource::kFull] + c.dropped[UdpBinderySource::kFlood], 0u);
  // The flood's sender holds its share of entries, no more.
  const std::size_t survivors = distinctSender ? 1 : 0;
  EXPECT_EQ(source->entryCount(), UdpBinderySettings::kMaxPerSender + survivors);
  EXPECT_EQ(Listed().size(), UdpBinderySettings::kMaxPerSender + survivors);
  if (!distinctSender)
    GTEST_SKIP() << "a socket bound to 127.0.0.2 sends from 127.0.0.1 here (Wine binds it to "
                    "0.0.0.0): the survivor of another sender was not sent";
}

}  // namespace
}  // namespace traxcomm
