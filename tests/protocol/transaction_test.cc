/*
 * Checks the containers that carry one exchange: a transaction, its groups with their items, and
 * the envelope that holds the request and reply texts. Much of it is about ownership: a
 * transaction deletes the groups it stored and its attachments, while a group it refused or found
 * repeated stays with the caller. The other tests cover serial numbers, equality, the copying of
 * texts and the upper bound for the encoded length.
 */
#include <gtest/gtest.h>
#include <traxcomm/transaction.h>

#include <set>
#include <thread>
#include <vector>

namespace traxcomm {
namespace {

TEST(TransactionTest, StartsEmpty) {
  Transaction t(kReadMessage);
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.ClassId(), 106);
  EXPECT_EQ(t.Type(), kReadMessage);
  EXPECT_EQ(t.Community(), nullptr);
  EXPECT_EQ(t.Result(), 0);
  EXPECT_EQ(t.Aux(), 0);
  EXPECT_EQ(t.GroupCount(), 0);
  EXPECT_EQ(t.FirstGroup(), nullptr);
  EXPECT_EQ(t.NextGroup(), nullptr);
  EXPECT_EQ(t.Envelope(), nullptr);
  // The attachment list exists from the start and is empty, while texts and the envelope are null
  // until set.
  ASSERT_NE(t.Attachments(), nullptr);
  EXPECT_EQ(t.Attachments()->count(), 0);
  EXPECT_EQ(t.ReservedList()->count(), 0);
  EXPECT_EQ(t.ReservedText(0), nullptr);
  EXPECT_EQ(t.ReservedText(1), nullptr);
  EXPECT_EQ(t.ReservedNumber(), 0);
  EXPECT_EQ(t.EncodedLengthBound(), 0u);
}

TEST(TransactionTest, SerialsCountTransactionsAndGroupsApart) {
  Transaction first(kReadMessage);
  TransactionGroup g1(kReadMessage, 6, nullptr);
  TransactionGroup g2(kReadMessage, 7, nullptr);
  Transaction second(kWriteMessage);
  // Two groups were made in between, so a counter shared by both classes would give first + 3
  // here.
  EXPECT_EQ(second.Serial(), first.Serial() + 1);
  EXPECT_EQ(g2.Serial(), g1.Serial() + 1);
}

TEST(TransactionTest, SerialsAreUniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  // Sized before the threads start, and each thread appends only to its own inner list, so the
  // recording needs no lock.
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&seen, i] {
      for (int n = 0; n < kEach; ++n) {
        Transaction t(kReadMessage);
        seen[i].push_back(t.Serial());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<int> all;
  for (const auto& list : seen) all.insert(list.begin(), list.end());
  // The set drops duplicates, so one serial given out twice would leave fewer than 8 * 500 = 4000.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

// The expected value is what AddGroup returns: 0 when the group type fits the transaction type, 13
// when it does not.
struct FitCase {
  int transactionType;
  int groupType;
  int expected;
};

class AddGroupFitTest : public ::testing::TestWithParam<FitCase> {};

// In the cases below, types 0, 1, 3 and 5 take groups of their own type; type 8 takes 0 and 8, and
// type 9 takes 1 and 9.
TEST_P(AddGroupFitTest, AcceptsOnlyFittingTypes) {
  const FitCase& c = GetParam();
  Transaction t(c.transactionType);
  // On the heap because a stored group is deleted by the transaction; one on the stack would be
  // destroyed twice.
  auto* group = new TransactionGroup(c.groupType, 6, "x");
  EXPECT_EQ(t.AddGroup(group), c.expected);
  if (c.expected == 0) {
    EXPECT_EQ(t.FindGroup(6), group);
    EXPECT_EQ(group->GroupStatus(), 0);
  } else {
    // Refused: not stored, marked and still the caller's.
    EXPECT_EQ(t.GroupCount(), 0);
    // The group's own status holds the same 13 that AddGroup returned.
    EXPECT_EQ(group->GroupStatus(), 13);
    delete group;
  }
}

INSTANTIATE_TEST_SUITE_P(Types, AddGroupFitTest,
                         ::testing::Values(FitCase{0, 0, 0}, FitCase{0, 1, 13}, FitCase{0, 8, 13},
                                           FitCase{0, 9, 13}, FitCase{1, 1, 0}, FitCase{1, 0, 13},
                                           FitCase{1, 9, 13}, FitCase{8, 0, 0}, FitCase{8, 8, 0},
                                           FitCase{8, 1, 13}, FitCase{8, 9, 13}, FitCase{9, 1, 0},
                                           FitCase{9, 9, 0}, FitCase{9, 0, 13}, FitCase{9, 8, 13},
                                           FitCase{3, 3, 0}, FitCase{3, 0, 13}, FitCase{5, 5, 0}));

TEST(TransactionTest, RepeatedIdIsNotStoredAndStaysWithTheCaller) {
  Transaction t(kReadItemsMessage);
  auto* first = new TransactionGroup(kReadMessage, 6, "a");
  auto* again = new TransactionGroup(kReadItemsMessage, 6, "b");
  auto* other = new TransactionGroup(kReadMessage, 7, nullptr);
  ASSERT_EQ(t.AddGroup(first), 0);
  // A repeated id also returns 0, so the result does not tell the caller who owns the group.
  // Comparing FindGroup with the pointer, as below, does.
  EXPECT_EQ(t.AddGroup(again), 0);
  ASSERT_EQ(t.AddGroup(other), 0);
  EXPECT_EQ(t.GroupCount(), 2);
  EXPECT_EQ(t.FindGroup(6), first);
  delete again;  // the caller's: the transaction did not take it

  EXPECT_EQ(t.FirstGroup(), first);
  EXPECT_EQ(t.NextGroup(), other);
  // A finished walk keeps giving null until FirstGroup starts a new one. The position is held in
  // the transaction, so two walks over the same one would disturb each other.
  EXPECT_EQ(t.NextGroup(), nullptr);
  EXPECT_EQ(t.NextGroup(), nullptr);
  EXPECT_EQ(t.FirstGroup(), first);  // a new walk starts at the first again
}

TEST(TransactionTest, EqualityIsBySerialForTransactionsAndByIdForGroups) {
  Transaction a(kReadMessage);
  Transaction b(kWriteItemsMessage);
  b.AddGroup(new TransactionGroup(kWriteMessage, 5, "v"));
  EXPECT_FALSE(a.IsEqual(&b));
  // The two still differ in type and in their groups, so the serial alone decides.
  b.SetSerial(a.Serial());
  EXPECT_TRUE(a.IsEqual(&b));
  EXPECT_TRUE(b.IsEqual(&a));

  TransactionGroup g(kReadMessage, 6, nullptr);
  TransactionGroup h(kWriteItemsMessage, 6, "other");
  TransactionGroup k(kReadMessage, 7, nullptr);
  // Same id 6 but another type and text, neither of which counts.
  EXPECT_TRUE(g.IsEqual(&h));
  EXPECT_FALSE(g.IsEqual(&k));

  // Objects of other classes have neither serial nor id.
  CodedValue six(6, "x");
  EXPECT_FALSE(g.IsEqual(&six));
  EXPECT_FALSE(a.IsEqual(&six));
  EXPECT_FALSE(g.IsEqual(nullptr));

  MessageEnvelope e1(999, 0);
  MessageEnvelope e2(999, 8);
  MessageEnvelope e3(1, 0);
  // Envelopes compare by code: 999 equals 999 although the types are 0 and 8.
  EXPECT_TRUE(e1.IsEqual(&e2));
  EXPECT_FALSE(e1.IsEqual(&e3));
  EXPECT_FALSE(e1.IsEqual(&six));
}

TEST(TransactionGroupTest, TextsAreCopiedAndEmptyItemTextsBecomeNull) {
  char text[] = "100.0";
  TransactionGroup g(kReadMessage, 6, text);
  text[0] = 'X';
  EXPECT_STREQ(g.Text(), "100.0");
  // A group keeps an empty text and null apart, whereas the items added below turn an empty text
  // into null.
  TransactionGroup empty(kReadMessage, 6, "");
  ASSERT_NE(empty.Text(), nullptr);
  EXPECT_STREQ(empty.Text(), "");
  TransactionGroup none(kReadMessage, 6, nullptr);
  EXPECT_EQ(none.Text(), nullptr);
  g.SetGroupText(nullptr);
  EXPECT_EQ(g.Text(), nullptr);

  g.AddItem(155, "120.0");
  g.AddItem(156, "");
  g.AddItem(157, nullptr);
  // Stops the test if an item is missing, since the lines below dereference what FindItem returns.
  ASSERT_EQ(g.ItemCount(), 3);
  EXPECT_STREQ(g.FindItem(155)->text(), "120.0");
  EXPECT_EQ(g.FindItem(156)->text(), nullptr);
  EXPECT_EQ(g.FindItem(157)->text(), nullptr);
  EXPECT_EQ(g.FindItem(158), nullptr);
  // FirstItem sets the start of the walk, and NextItem moves on from there until it gives null.
  EXPECT_EQ(g.FirstItem()->code, 155);
  EXPECT_EQ(g.NextItem()->code, 156);
  EXPECT_EQ(g.NextItem()->code, 157);
  EXPECT_EQ(g.NextItem(), nullptr);
}

TEST(TransactionTest, EncodedLengthBoundCountsIdsTextsItemsAndSeparators) {
  Transaction t(kReadItemsMessage);
  auto* g = new TransactionGroup(kReadMessage, 166, "x");
  g->AddItem(155, "120.0");
  g->AddItem(156, "0.0");
  ASSERT_EQ(t.AddGroup(g), 0);
  // 3 + 1 + 2, then 3 + 5 + 3 and 3 + 3 + 3.
  EXPECT_EQ(g->EncodedLengthBound(), 26u);
  ASSERT_EQ(t.AddGroup(new TransactionGroup(kReadMessage, -12, nullptr)), 0);
  // The minus sign counts, so -12 takes 3 characters. The null text adds none and the separators
  // 2, which gives 31 in total.
  EXPECT_EQ(t.EncodedLengthBound(), 26u + 3u + 0u + 2u);
}

// An attachment that reports its destruction.
class Tracked final : public BaseObject {
 public:
  // The counter is borrowed and written in the destructor, so it has to outlive the object.
  explicit Tracked(int* deaths) : deaths_(deaths) {}
  ~Tracked() override { ++*deaths_; }

 private:
  int* deaths_;
};

TEST(TransactionTest, DestroysItsAttachmentsGroupsAndItems) {
  int deaths = 0;
  auto* t = new Transaction(kReadMessage);
  // Goes in first, because Envelope() looks at the first attachment only.
  t->Attachments()->append(new MessageEnvelope(999, 0));
  t->Attachments()->append(new Tracked(&deaths));
  auto* g = new TransactionGroup(kReadMessage, 6, "x");
  g->AddItem(1, "a");
  g->Attachments()->append(new Tracked(&deaths));
  // From here the transaction owns the group, so the group's own attachment must go with it.
  ASSERT_EQ(t->AddGroup(g), 0);
  ASSERT_NE(t->Envelope(), nullptr);
  delete t;  // the sanitizer build reports anything left behind
  // One attachment hung on the transaction and one on the group; 1 would mean a leak, 3 a double
  // deletion.
  EXPECT_EQ(deaths, 2);
}

TEST(MessageEnvelopeTest, StartsAsStatedAndCopiesItsTexts) {
  MessageEnvelope e(999, 8);
  EXPECT_EQ(e.ClassId(), 57);
  EXPECT_EQ(e.Code(), 999);
  EXPECT_EQ(e.Type(), 8);
  EXPECT_EQ(e.RequestText(), nullptr);
  EXPECT_EQ(e.ReplyText(), nullptr);
  EXPECT_EQ(e.LinkStatus(), 0);
  EXPECT_EQ(e.ReservedNumber(), 0);
  EXPECT_EQ(e.ReservedLimit(), 40);
  EXPECT_EQ(e.ReservedText(0), nullptr);

  std::string reply = "029|1|anyone|0|5|0|0|6~100.0|";
  e.SetReplyText(reply.c_str());
  // Changes the caller's string after the call, which must not reach the envelope's copy.
  reply[0] = 'X';
  EXPECT_STREQ(e.ReplyText(), "029|1|anyone|0|5|0|0|6~100.0|");
  e.SetRequestText("024|1|anyone|0|5|0|0|6~|");
  e.SetRequestText(nullptr);
  EXPECT_EQ(e.RequestText(), nullptr);
}

TEST(TransactionTest, EnvelopeIsTheFirstAttachmentOnlyWhenItIsOne) {
  // Declared before the transaction and so destroyed after it: the attachment still counts its end
  // here when the transaction goes.
  int deaths = 0;
  Transaction t(kReadMessage);
  t.Attachments()->append(new Tracked(&deaths));
  EXPECT_EQ(t.Envelope(), nullptr);
}

// Texts replaced again and again keep their storage while they fit; each
// replacement reads whole, a text taken from the held one included.
TEST(MessageEnvelopeTest, ReplacedTextsReadWholeWhetherTheyShrinkOrGrow) {
  MessageEnvelope envelope(MessageEnvelope::kProtocolMessageCode, kReadMessage);
  envelope.SetReplyText("033|1|anyone|0|10000|0|0|6~100.0|");
  // One character shorter than the text before it, 32 after 33, so a leftover character or a
  // misplaced terminator would show in the comparison.
  envelope.SetReplyText("032|1|anyone|0|10001|0|0|6~95.0|");
  EXPECT_STREQ(envelope.ReplyText(), "032|1|anyone|0|10001|0|0|6~95.0|");
  envelope.SetReplyText("034|1|anyone|0|10002|0|0|6~100.00|");
  EXPECT_STREQ(envelope.ReplyText(), "034|1|anyone|0|10002|0|0|6~100.00|");
  // The source lies inside the text being replaced, four characters in, past "034|". Releasing the
  // old storage first, or copying as if the two did not overlap, would spoil it.
  envelope.SetReplyText(envelope.ReplyText() + 4);
  EXPECT_STREQ(envelope.ReplyText(), "1|anyone|0|10002|0|0|6~100.00|");
  envelope.SetReplyText("");
  EXPECT_STREQ(envelope.ReplyText(), "");
  envelope.SetReplyText(nullptr);
  EXPECT_EQ(envelope.ReplyText(), nullptr);

  TransactionGroup group(kReadMessage, 6, "100.0");
  // Group texts follow the same rule: from 5 characters down to 1, then up to 14, more than the
  // first text took.
  group.SetGroupText("9");
  EXPECT_STREQ(group.Text(), "9");
  group.SetGroupText("a longer value");
  EXPECT_STREQ(group.Text(), "a longer value");
}

}  // namespace
}  // namespace traxcomm
