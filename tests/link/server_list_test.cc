// The server list: announcements, protocol preference, the merge of the
// discovery sources and the flush.

#include "link/server_list.h"

#include <gtest/gtest.h>
#include <traxcomm/event_record.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "link/entry_handles.h"
#include "transport/address_list.h"
#include "transport/server_entry.h"

namespace traxcomm {
namespace {

// What an observer read of each list event's entry during its Update.
struct Seen {
  int code;
  std::string name;
  std::string protocol;
};

class ListObserver final : public AttributeObject {
 public:
  int Update(EventRecord* event) override {
    auto* entry = reinterpret_cast<const ServerEntry*>(
        static_cast<std::intptr_t>(std::strtoll(event->Text(), nullptr, 10)));
    seen.push_back({event->Code(), entry->name(), entry->protocol() ? entry->protocol() : ""});
    return 0;
  }
  std::vector<Seen> seen;
};

// A discovery source holding entries of its own.
class FakeSource final : public ServerSource {
 public:
  ~FakeSource() override { list_.clearAndDestroy(); }
  AddressList* first() override { return &list_; }
  ServerEntry* add(const char* name, const char* protocol) {
    auto* entry = new ServerEntry(name);
    entry->setProtocol(protocol);
    entry->setAccess("grant");
    list_.append(entry);  // owned by the source
    return entry;
  }

 private:
  AddressList list_;
};

class ServerListTest : public ::testing::Test {
 protected:
  ServerListTest() {
    for (int code : {7025, 7026, 7027}) list_.Register(code, &observer_);
  }

  // Delivers announcement `code` for a server entry the test owns.
  void announce(int code, const char* name, const char* protocol, const char* address = nullptr) {
    ServerEntry entry(name);
    entry.setProtocol(protocol);
    entry.setAddress(address);
    ScopedEntryHandle handle(entry);
    EventRecord event(code, handle.text().c_str());
    EXPECT_EQ(list_.Update(&event), 0);
  }
  std::vector<std::string> names(AddressList* list) {
    std::vector<std::string> out;
    if (list == nullptr) return out;
    ListIterator it(list);
    for (BaseObject* e = list->first(); e != nullptr; e = it.next()) {
      auto* entry = static_cast<ServerEntry*>(e);
      out.push_back(std::string(entry->name()) + "/" + entry->protocol());
    }
    return out;
  }

  ServerList list_{nullptr};
  ListObserver observer_;
};

TEST_F(ServerListTest, AnnouncementsPreferTheBetterProtocol) {
  announce(7045, "ups1", "TCP");
  announce(7045, "UPS1", "LOCAL");  // replaces the TCP entry, raises nothing
  announce(7045, "ups1", "SPX");    // loses against LOCAL
  ASSERT_EQ(observer_.seen.size(), 1u);
  EXPECT_EQ(observer_.seen[0].code, 7025);
  EXPECT_EQ(observer_.seen[0].protocol, "TCP");

  // Withdrawing over TCP leaves the LOCAL entry.
  announce(7046, "ups1", "TCP");
  EXPECT_EQ(observer_.seen.size(), 1u);
  // The same protocol withdraws it.
  announce(7046, "UPS1", "LOCAL");
  ASSERT_EQ(observer_.seen.size(), 2u);
  EXPECT_EQ(observer_.seen[1].code, 7026);
  EXPECT_EQ(observer_.seen[1].name, "UPS1");
}

TEST_F(ServerListTest, PipeServersAreKeptOnePerAnnouncement) {
  announce(7045, "ups2", "NMP");
  announce(7045, "ups2", "NMP");
  ASSERT_EQ(observer_.seen.size(), 2u);
  EXPECT_EQ(observer_.seen[0].code, 7025);
  EXPECT_EQ(observer_.seen[1].code, 7025);
  announce(7046, "ups2", "NMP");
  EXPECT_EQ(observer_.seen.back().code, 7026);
  announce(7047, "ups2", "NMP");
  EXPECT_EQ(observer_.seen.back().code, 7027);
  EXPECT_EQ(observer_.seen.size(), 4u);
}

TEST_F(ServerListTest, SpxDoesNotDisplaceTcp) {
  announce(7045, "ups3", "TCP");
  announce(7045, "ups3", "SPX");
  EXPECT_EQ(observer_.seen.size(), 1u);
  // Still the TCP entry: a TCP withdrawal removes it.
  announce(7046, "ups3", "TCP");
  ASSERT_EQ(observer_.seen.size(), 2u);
  EXPECT_EQ(observer_.seen[1].code, 7026);
}

TEST_F(ServerListTest, PreferenceTable) {
  const char* protocols[] = {"LOCAL", "TCP", "SPX", "NMP"};
  const int expected[4][4] = {{2, 0, 0, 0}, {1, 2, 0, 0}, {1, 1, 2, 1}, {0, 0, 0, 0}};
  for (int n = 0; n < 4; ++n) {
    for (int o = 0; o < 4; ++o) {
      ServerEntry incoming("x");
      ServerEntry existing("x");
      incoming.setProtocol(protocols[n]);
      existing.setProtocol(protocols[o]);
      EXPECT_EQ(ServerList::Preference(&incoming, &existing), expected[n][o])
          << protocols[n] << " over " << protocols[o];
    }
  }
}

TEST_F(ServerListTest, AWithdrawalThatADiscoverySourceStillKnowsRemovesNothing) {
  auto* sourceC = new FakeSource();
  ServerEntry* known = sourceC->add("ups4", "TCP");
  list_.SetSource(ServerList::kSourceC, std::unique_ptr<ServerSource>(sourceC));
  announce(7045, "ups4", "TCP");
  announce(7046, "ups4", "TCP", "10.0.0.9");
  EXPECT_EQ(observer_.seen.size(), 1u);
  // The source's entry took the withdrawn one's texts.
  EXPECT_STREQ(known->address(), "10.0.0.9");
}

TEST_F(ServerListTest, CurrentListMergesTheSources) {
  announce(7045, "gathered", "TCP");
  // Without a source the gathered entries are dropped.
  EXPECT_EQ(list_.CurrentList(), nullptr);

  auto* a = new FakeSource();
  a->add("ups1", "TCP");
  auto* b = new FakeSource();
  b->add("UPS1", "SPX");
  b->add("ups2", "SPX");
  auto* d = new FakeSource();
  d->add("ups2", "NMP");
  list_.SetSource(ServerList::kSourceA, std::unique_ptr<ServerSource>(a));
  list_.SetSource(ServerList::kSourceB, std::unique_ptr<ServerSource>(b));
  list_.SetSource(ServerList::kSourceD, std::unique_ptr<ServerSource>(d));
  EXPECT_EQ(names(list_.CurrentList()),
            (std::vector<std::string>{"ups1/TCP", "ups2/SPX", "ups2/NMP"}));
  // A merge starts from the sources again.
  EXPECT_EQ(names(list_.CurrentList()).size(), 3u);

  EXPECT_EQ(list_.Set(7009, nullptr), 0);
  EXPECT_EQ(list_.Set(7009, nullptr), 0);
  EXPECT_EQ(list_.Set(7037, "x"), 0);
  EXPECT_EQ(list_.Get(7009, nullptr), 0);
}

// A name is looked up in the sources in the order of the merge, until one
// has it, and gives the entry the merged list would give; the list handed
// out before stays as it was.
TEST_F(ServerListTest, FindServerGivesTheMergedListsEntry) {
  auto* a = new FakeSource();
  a->add("ups1", "TCP");
  auto* b = new FakeSource();
  b->add("UPS1", "SPX");
  b->add("ups2", "SPX");
  auto* d = new FakeSource();
  d->add("ups2", "NMP");
  d->add("ups3", "NMP");
  list_.SetSource(ServerList::kSourceA, std::unique_ptr<ServerSource>(a));
  list_.SetSource(ServerList::kSourceB, std::unique_ptr<ServerSource>(b));
  list_.SetSource(ServerList::kSourceD, std::unique_ptr<ServerSource>(d));
  AddressList* handedOut = list_.CurrentList();
  const std::vector<std::string> before = names(handedOut);
  for (const char* name : {"UPS1", "ups2", "Ups3", "ups4"}) {
    const ServerEntry* merged = handedOut->findByName(name);
    const ServerEntry* found = list_.findServer(name);
    ASSERT_EQ(found == nullptr, merged == nullptr) << name;
    if (found != nullptr) {
      EXPECT_STREQ(found->name(), merged->name());
      EXPECT_STREQ(found->protocol(), merged->protocol());
    }
  }
  EXPECT_EQ(names(handedOut), before);
}

TEST_F(ServerListTest, OtherEventsGoToObservers) {
  list_.Register(7008, &observer_);
  ServerEntry entry("e");
  entry.setProtocol("TCP");
  EventRecord event(7008, static_cast<long>(reinterpret_cast<std::intptr_t>(&entry)));
  list_.Update(&event);
  ASSERT_EQ(observer_.seen.size(), 1u);
  EXPECT_EQ(observer_.seen[0].code, 7008);
  // An announcement without an entry is ignored.
  EventRecord empty(7045, "");
  list_.Update(&empty);
  EventRecord junk(7045, "12ab");
  list_.Update(&junk);
  // Nor is one that gives an address instead of a handle, or a handle that
  // has been released.
  EventRecord address(7045, static_cast<long>(reinterpret_cast<std::intptr_t>(&entry)));
  list_.Update(&address);
  std::string released;
  {
    ScopedEntryHandle handle(entry);
    released = handle.text();
  }
  EventRecord stale(7045, released.c_str());
  list_.Update(&stale);
  EventRecord huge(7045, "184467440737095516150");
  list_.Update(&huge);
  EXPECT_EQ(observer_.seen.size(), 1u);
  EXPECT_EQ(EntryHandles::Count(), 0u);
}

}  // namespace
}  // namespace traxcomm
