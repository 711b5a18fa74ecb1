/*
 * Checks one server record and the list that holds such records. The first tests follow a single
 * entry from creation through setting, copying and comparing its texts; the list tests then show
 * that copying a list copies its entries and waits for the list's lock. The entries made by
 * fullEntry() are heap objects, so a test either deletes them itself or appends them to a list and
 * ends with clearAndDestroy() on it.
 */
#include "transport/server_entry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "transport/address_list.h"

namespace traxcomm {
namespace {

// Sets all eight texts, so no comparison starts from a missing one. Access is given as the keyword
// "grant" and reads back as "Granted". The caller owns the result until a list takes it.
ServerEntry* fullEntry(const char* name, const char* protocol) {
  ServerEntry* e = new ServerEntry(name);
  e->setSecondText("second");
  e->setAddress("10.0.0.7");
  e->setFourthText("Unknown");
  e->setFifthText("Unknown");
  e->setSixthText("sixth");
  e->setProtocol(protocol);
  e->setAccess("grant");
  return e;
}

TEST(ServerEntry, StartsWithTheNameOnlyAndTheTimeOfCreation) {
  // Both clock readings are in whole seconds and may equal created(), so the bounds include
  // equality.
  std::time_t before = std::time(nullptr);
  ServerEntry e("ups1");
  EXPECT_STREQ(e.name(), "ups1");
  for (const char* t : {e.secondText(), e.address(), e.fourthText(), e.fifthText(), e.sixthText(),
                        e.access(), e.protocol()}) {
    EXPECT_EQ(t, nullptr);
  }
  EXPECT_GE(e.created(), before);
  EXPECT_LE(e.created(), std::time(nullptr));
  EXPECT_EQ(e.ClassId(), 1);
}

TEST(ServerEntry, CopiesHoldTheirOwnTexts) {
  ServerEntry* original = fullEntry("ups1", "TCP");
  ServerEntry copy(*original);
  EXPECT_TRUE(copy.IsEqual(original));
  // Equal texts at different addresses: the copy has its own buffer, which is why it outlives the
  // original below.
  EXPECT_NE(copy.name(), original->name());
  EXPECT_EQ(copy.created(), original->created());
  delete original;  // the copy does not depend on it
  EXPECT_STREQ(copy.address(), "10.0.0.7");
  EXPECT_STREQ(copy.sixthText(), "sixth");
  EXPECT_STREQ(copy.access(), "Granted");

  // Assignment makes an exact copy, missing texts included.
  ServerEntry target("old");
  // The source has no second text, so assignment must clear this one to null, not leave it
  // standing.
  target.setSecondText("stale");
  ServerEntry source("new");
  source.setProtocol("NMP");
  target = source;
  EXPECT_TRUE(target.sameEntry(&source));
  EXPECT_EQ(target.secondText(), nullptr);
  EXPECT_STREQ(target.protocol(), "NMP");
  // Freeing the old texts before copying would lose the name here.
  target = target;
  EXPECT_STREQ(target.name(), "new");
}

TEST(ServerEntry, AccessKeywordAndProtocolPrefix) {
  ServerEntry e("ups1");
  struct {
    const char* keyword;
    const char* stored;
  } access[] = {{"grant", "Granted"},
                {"GRANT", "Granted"},
                {"granted", "Denied"},
                {"deny", "Denied"},
                {nullptr, "Denied"}};
  // The keyword must match as a whole, whatever its case. "granted" is therefore denied: feeding
  // the stored value back in does not keep the access.
  for (const auto& a : access) {
    e.setAccess(a.keyword);
    EXPECT_STREQ(e.access(), a.stored) << (a.keyword ? a.keyword : "(null)");
    EXPECT_EQ(e.isGranted(), std::string(a.stored) == "Granted");
  }
  // No protocol is set yet, and a missing one matches no prefix.
  EXPECT_FALSE(e.protocolIs("TCP"));
  e.setProtocol("local");
  EXPECT_TRUE(e.protocolIs("LOC"));
  EXPECT_TRUE(e.protocolIs("LOCAL"));
  EXPECT_FALSE(e.protocolIs("RPC"));
  // A stored text shorter than the prefix does not match, even though "Tc" agrees as far as it
  // goes.
  e.setProtocol("Tc");
  EXPECT_FALSE(e.protocolIs("TCP"));
  e.setProtocol("tcp/ip");
  EXPECT_TRUE(e.protocolIs("TCP"));
  e.setName(nullptr);
  EXPECT_EQ(e.name(), nullptr);
}

TEST(ServerEntry, EqualityComparesAllEightTextsIgnoringCase) {
  ServerEntry* a = fullEntry("UPS1", "TCP");
  ServerEntry* b = fullEntry("ups1", "tcp");
  EXPECT_TRUE(a->IsEqual(b));
  EXPECT_TRUE(b->sameEntry(a));
  b->setSixthText(nullptr);  // a missing text equals only a missing one
  EXPECT_FALSE(a->IsEqual(b));
  a->setSixthText(nullptr);
  EXPECT_TRUE(a->IsEqual(b));
  b->setAddress("10.0.0.8");
  EXPECT_FALSE(a->IsEqual(b));
  BaseObject plain;
  EXPECT_FALSE(a->IsEqual(&plain));
  EXPECT_FALSE(a->IsEqual(nullptr));
  EXPECT_FALSE(a->sameEntry(nullptr));
  delete a;
  delete b;
}

TEST(AddressList, ACopyHoldsCopiesOfEveryEntryInOrder) {
  AddressList source;
  source.append(fullEntry("ups1", "TCP"));
  source.append(fullEntry("ups2", "NMP"));
  source.append(fullEntry("ups3", "LOCAL"));
  AddressList copy(source);
  ASSERT_EQ(copy.count(), 3);
  EXPECT_EQ(source.count(), 3);
  ListIterator mine(&copy);
  ListIterator theirs(&source);
  for (int i = 0; i < 3; ++i) {
    BaseObject* c = mine.currentThenNext(0);
    BaseObject* s = theirs.currentThenNext(0);
    EXPECT_NE(c, s);  // a copy, not the same record
    EXPECT_TRUE(c->IsEqual(s)) << i;
  }
  EXPECT_TRUE(copy.equals(&source));
  // The argument is the source's entry, but the result is the copy's own: find() goes by equality,
  // not by address.
  EXPECT_EQ(copy.findByName("UPS2"), copy.find(source.findByName("ups2")));
  EXPECT_STREQ(copy.findByName("UPS2")->protocol(), "NMP");
  EXPECT_EQ(copy.findByName("ups4"), nullptr);
  EXPECT_EQ(copy.findByName(nullptr), nullptr);
  copy.clearAndDestroy();
  source.clearAndDestroy();

  AddressList empty;
  AddressList emptyCopy(empty);
  EXPECT_EQ(emptyCopy.count(), 0);
}

TEST(AddressList, ACopyWaitsForTheSourcesLock) {
  AddressList source;
  source.append(fullEntry("ups1", "TCP"));
  std::atomic<bool> copied{false};
  source.lock()->lock();
  std::thread copier([&] {
    AddressList copy(source);
    copied = true;
    EXPECT_EQ(copy.count(), 1);
    copy.clearAndDestroy();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(copied.load());
  // Unlock before joining: the copier is blocked on this lock, so the reverse order would never
  // finish.
  source.lock()->unlock();
  copier.join();
  EXPECT_TRUE(copied.load());
  source.clearAndDestroy();
}

}  // namespace
}  // namespace traxcomm
