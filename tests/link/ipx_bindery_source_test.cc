// The IPX bindery source against a fake server's IPX datagram socket on
// socket number 26549: answers to its queries, expiry, and a table of
// hostile datagrams. The list it feeds raises 7025 to 7027 to an observer.

#include "link/ipx_bindery_source.h"

#include <gtest/gtest.h>
#include <traxcomm/event_record.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/ipx.h"
#include "support/temp_dir.h"
#include "transport/address_list.h"
#include "transport/server_entry.h"

namespace traxcomm {
namespace {

// Plays the server's side of the discovery exchange and checks what the source under test makes of
// it. StartSource hands a running source to the server list, NextQuery takes the serial and return
// address from a query, and SendTo sends answers to that address. A query has to be read first,
// because an answer needs both values. Results come back as events kept by ListObserver, as
// entries flattened by Listed, and as the source's own counters. The observer's mutex guards its
// events, since a test may wait while Update records from another thread.
class ListObserver final : public AttributeObject {
 public:
  int Update(EventRecord* event) override {
    // An event may lack the name extra or carry it without text; both are stored as an empty name,
    // so no string is built from null.
    const CodedValue* name = event->Extra(ServerList::kExtraName);
    std::lock_guard<std::mutex> hold(mutex_);
    seen_.emplace_back(event->Code(), name != nullptr && name->text() ? name->text() : "");
    changed_.notify_all();
    return 0;
  }
  bool WaitFor(int code, const std::string& name, int ms = 5000) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The predicate scans the events recorded so far, so one that came before the call satisfies
    // it at once. Nothing is removed from seen_, so a second wait for the same code and name is
    // met by the old event.
    return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] {
      for (const auto& s : seen_) {
        if (s.first == code && s.second == name) return true;
      }
      return false;
    });
  }
  std::size_t Count(int code) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::size_t n = 0;
    for (const auto& s : seen_) n += s.first == code;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int, std::string>> seen_;
};

class IpxBinderyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is set before the first platform call, so the address lookup and the sockets
    // below see these values.
    setenv("VOLTWARD_SPX_DIR", dir_.file("spx").c_str(), 1);
    setenv("VOLTWARD_IPX_NETWORK", "0000a1b2", 1);
    // This computer's own access test opens its VOLTWARD.INI.
    testsupport::writeFile(dir_.file("VOLTWARD.INI"), "");
    setenv("VOLTWARD", dir_.path().c_str(), 1);
    // A skip here leaves SetUp and the test body is not run, but TearDown still is; server_ is
    // then still kNoSocket and is not closed.
    if (platform::localIpxAddress(&local_) != 0) GTEST_SKIP() << "no IPX address on this machine";
    ASSERT_EQ(platform::createSocket(platform::kFamilyIpx, platform::kTypeDatagram,
                                     platform::kProtocolIpx, &server_),
              0);
    platform::SocketAddress bindery;
    bindery.family = platform::kFamilyIpx;
    platform::setIpxSocketNumber(&bindery, 26549);
    ASSERT_EQ(platform::bindSocket(server_, bindery, 14), 0);
    // Registered before a test starts a source, so the first listing cannot slip past the
    // observer.
    for (int code : {7025, 7026, 7027}) list_.Register(code, &observer_);
  }
  void TearDown() override {
    // The source leaves the list while the fake server's socket and the environment it was started
    // under still exist.
    list_.SetSource(ServerList::kSourceD, nullptr);
    if (server_ != platform::kNoSocket) platform::closeSocket(server_);
    unsetenv("VOLTWARD_SPX_DIR");
    unsetenv("VOLTWARD_IPX_NETWORK");
  }

  // The list owns the source; the returned pointer is for reading only while the source stays in
  // the list, which is until TearDown.
  IpxBinderySource* StartSource(int intervalMs) {
    IpxBinderySettings settings;
    settings.enabled = true;
    settings.queryIntervalMs = intervalMs;
    settings.answerWaitMs = 0;
    auto made = std::make_unique<IpxBinderySource>(settings, &list_);
    IpxBinderySource* source = made.get();
    EXPECT_EQ(source->Start(), 0);
    list_.SetSource(ServerList::kSourceD, std::move(made));
    return source;
  }
  // The serial of the source's next query, broadcast to the fake server.
  bool NextQuery(std::uint32_t* serial, platform::SocketAddress* from) {
    // Fifty rounds of 100 ms give a query about five seconds to arrive. A datagram that is not a
    // query uses up a round, and `from` may hold its sender, so both outputs count only when the
    // result is true.
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (platform::waitReadable(server_, 100, nullptr) != platform::WaitResult::kReady) continue;
      char buffer[1500];
      std::size_t size = 0;
      bool truncated = false;
      if (platform::receiveIpxDatagram(server_, buffer, sizeof buffer, &size, from, &truncated) !=
          0) {
        continue;
      }
      DiscoveryMessage m;
      if (decodeDiscovery(buffer, size, &m) == DiscoveryFault::kNone &&
          m.type == DiscoveryType::kQuery) {
        *serial = m.serial;
        return true;
      }
    }
    return false;
  }
  // A datagram socket's queue holds a few datagrams: a sender that finds it
  // full tries again a little later.
  void SendTo(const platform::SocketAddress& to, const std::string& text) {
    // With 2 ms between tries this gives up after about a second. The failure is recorded but does
    // not end the test.
    for (int attempt = 0; attempt < 500; ++attempt) {
      if (platform::sendIpxDatagram(server_, to, text.data(), text.size()) == 0) return;
      platform::sleepMilliseconds(2);
    }
    ADD_FAILURE() << "cannot send " << text;
  }
  std::vector<std::string> Listed() {
    std::vector<std::string> out;
    AddressList* list = list_.CurrentList();
    // No list at all reads the same as an empty one, so callers need not tell them apart.
    if (list == nullptr) return out;
    ListIterator it(list);
    for (BaseObject* e = list->first(); e != nullptr; e = it.next()) {
      auto* entry = static_cast<ServerEntry*>(e);
      out.push_back(std::string(entry->name()) + "/" + entry->protocol() + "/" + entry->address() +
                    "/" + entry->access());
    }
    return out;
  }

  testsupport::TempDir dir_;
  platform::SocketAddress local_;
  platform::SocketId server_ = platform::kNoSocket;
  ListObserver observer_;
  // Declared last and so destroyed first, while the observer registered with it is still alive.
  ServerList list_{nullptr};
};

TEST_F(IpxBinderyTest, AnAnswerListsTheServerAsSpxAndSilenceDropsIt) {
  // Three intervals of 200 ms with an answer wait of 0 make 600 ms, well inside the 5000 ms
  // allowed below for event 7026.
  IpxBinderySource* source = StartSource(200);
  std::uint32_t serial = 0;
  platform::SocketAddress from;
  ASSERT_TRUE(NextQuery(&serial, &from));
  EXPECT_EQ(platform::ipxSocketNumber(from), platform::ipxSocketNumber(source->address()));
  const std::string here = platform::ipxAddressText(local_);
  // The address "*" stands for the sender's own: the entry is expected to show this node's address
  // in its place.
  SendTo(from, "VWDISC|1|A|" + std::to_string(serial) + "|ups1|SPX|*");
  ASSERT_TRUE(observer_.WaitFor(7025, "ups1"));
  std::vector<std::string> listed = Listed();
  ASSERT_EQ(listed.size(), 1u);
  // From this node: this computer's access test, which grants.
  EXPECT_EQ(listed[0], "ups1/SPX/" + here + "/Granted");
  // No more answers: after three query intervals and the wait it goes.
  ASSERT_TRUE(observer_.WaitFor(7026, "ups1", 5000));
  EXPECT_TRUE(Listed().empty());
}

TEST_F(IpxBinderyTest, HostileDatagramsAreCountedAndDropped) {
  // A minute between queries keeps the serial current and the entries unexpired for the whole
  // test.
  IpxBinderySource* source = StartSource(60000);
  std::uint32_t serial = 0;
  platform::SocketAddress from;
  ASSERT_TRUE(NextQuery(&serial, &from));
  const std::string s = std::to_string(serial);
  struct Case {
    std::string datagram;
    IpxBinderySource::Drop reason;
  };
  // Each row breaks one thing. "u|p" adds a separator and so a field too many, serial + 9 was not
  // the one asked with, and 00c0ffee has 8 digits where the accepted address below has 12.
  const Case cases[] = {
      {"", IpxBinderySource::kMalformed},
      {"VWDISC|1|A|" + s + "|ups", IpxBinderySource::kMalformed},
      {std::string(2000, 'V'), IpxBinderySource::kMalformed},
      {"VWDISC|2|A|" + s + "|ups|SPX|*", IpxBinderySource::kMalformed},
      {"VWDISC|1|A|" + s + "|u|p|SPX|*", IpxBinderySource::kMalformed},
      {"VWDISC|1|A|" + std::to_string(serial + 9) + "|ups|SPX|*", IpxBinderySource::kUnsolicited},
      {"VWDISC|1|S|" + s + "|ups|SPX|*", IpxBinderySource::kUnsolicited},
      {"VWDISC|1|A|" + s + "|ups|TCP|127.0.0.1:1:2", IpxBinderySource::kUnusable},
      {"VWDISC|1|A|" + s + "|ups|SPX|0000a1b2:00c0ffee", IpxBinderySource::kUnusable},
  };
  // Filled from the table: 5 malformed, 2 unsolicited, 2 unusable. Reasons that no row names must
  // stay at 0.
  std::uint64_t expected[IpxBinderySource::kDropCount] = {};
  for (const Case& c : cases) {
    SendTo(from, c.datagram);
    ++expected[c.reason];
  }
  // A well-formed answer after them all is still taken.
  SendTo(from, "VWDISC|1|A|" + s + "|ups|SPX|0000A1B2:00C0FFEE0102");
  // This answer was sent last, so its event shows that the source has got through the table before
  // the counters are read.
  ASSERT_TRUE(observer_.WaitFor(7025, "ups"));
  IpxBinderySource::Counters counters = source->counters();
  EXPECT_EQ(counters.received, std::size(cases) + 1);
  for (int i = 0; i < IpxBinderySource::kDropCount; ++i)
    EXPECT_EQ(counters.dropped[i], expected[i]);
  EXPECT_EQ(Listed().size(), 1u);
  // The address comes back in lower case. Thirty characters are 8 for "ups/SPX/", 21 for the
  // address and 1 for the slash, which leaves the access result out of the comparison.
  EXPECT_EQ(Listed()[0].substr(0, 30), "ups/SPX/0000a1b2:00c0ffee0102/");

  // A flood of names from one sender: at most kMaxPerSender of them.
  for (int i = 0; i < 100; ++i) {
    SendTo(from, "VWDISC|1|A|" + s + "|flood" + std::to_string(i) + "|SPX|*");
  }
  // Nine cases, the good answer and 100 flood datagrams make 110; the loop allows them about a
  // second.
  for (int wait = 0; wait < 50 && source->counters().received < std::size(cases) + 101; ++wait) {
    platform::sleepMilliseconds(20);
  }
  // "ups" came from the same sender and takes one of its places, so fewer than kMaxPerSender flood
  // names get in and the rest count as kFull.
  EXPECT_EQ(source->entryCount(), IpxBinderySettings::kMaxPerSender);
  EXPECT_GT(source->counters().dropped[IpxBinderySource::kFull], 0u);
}

}  // namespace
}  // namespace traxcomm
