/*
 * Implements the message model that the codec encodes from and decodes into. A transaction owns
 * its groups and a group owns its coded items; both draw a serial when constructed and own a list
 * of attachments. The codec walks the list nodes directly, while First and Next use one cursor per
 * object, so First has to come before Next. The encoded text sits in an envelope that is found
 * only as the transaction's first attachment. The length bounds size the encoder's buffer and must
 * follow any change to the layout it writes.
 */
#include <traxcomm/transaction.h>

#include <atomic>
#include <cstring>
#include <new>

#include "core/text.h"
#include "traxcomm/codes.h"

namespace traxcomm {

// The public header names this code for callers; it is the one of the table.
static_assert(kGroupRefused == codes::kGroupRefused,
              "docs/result-codes.md and transaction.h differ");

namespace {

// Process-wide serial counters, one for transactions and one for groups.
// Each starts at 0; taking a number and advancing is one atomic step.
std::atomic<int> transactionSerials{0};
// Atomic integers wrap instead of overflowing, so the number after 2,147,483,647 is the lowest
// negative one.
std::atomic<int> groupSerials{0};

// Characters of `number` in decimal, the "-" included.
size_t decimalLength(int number) {
  size_t n = number < 0 ? 2 : 1;
  // Negating as unsigned also covers the lowest int, whose positive counterpart does not fit an
  // int: -2147483648 gives 2147483648 and a length of 11.
  unsigned magnitude =
      number < 0 ? 0u - static_cast<unsigned>(number) : static_cast<unsigned>(number);
  while (magnitude >= 10) {
    magnitude /= 10;
    ++n;
  }
  return n;
}

size_t textLength(const char* text) { return text != nullptr ? std::strlen(text) : 0; }

// Both elements of the message model carry ClassIds 105 and 106; anything
// else has no serial to compare.
const MessageElement* asMessageElement(const BaseObject* object) {
  if (object == nullptr) return nullptr;
  int id = object->ClassId();
  if (id != TransactionGroup::kClassId && id != Transaction::kClassId) return nullptr;
  // The cast is not checked at run time; the class id test above is what makes it valid.
  return static_cast<const MessageElement*>(object);
}

}  // namespace

// MessageElement

MessageElement::MessageElement(int type, int serial)
    : type_(type),
      serial_(serial),
      attachments_(new (std::nothrow) List()),
      attachmentCursor_(nullptr) {
  // A failed allocation does not throw here: the element exists without attachments and its status
  // tells so. Code that uses the list has to test it for null, as Envelope and the destructor do.
  if (attachments_ == nullptr) {
    status = codes::kNoTransaction;
    return;
  }
  attachmentCursor_ = attachments_->newIterator();
}

MessageElement::~MessageElement() {
  if (attachments_ != nullptr) attachments_->clearAndDestroy();
  // The cursor goes before the list it was made from.
  delete attachmentCursor_;
  delete attachments_;
}

// TransactionGroup

TransactionGroup::TransactionGroup(int type, int id, const char* text)
    : MessageElement(type, groupSerials.fetch_add(1)),
      id_(id),
      text_(copyText(text)),
      items_(new List()),
      itemCursor_(nullptr) {}

TransactionGroup::~TransactionGroup() {
  delete[] text_;
  items_->clearAndDestroy();
  delete itemCursor_;
  delete items_;
}

int TransactionGroup::ClassId() const { return kClassId; }

int TransactionGroup::IsEqual(const BaseObject* other) const {
  // Groups are compared by id alone; their text, items and serial do not count.
  if (other == nullptr || other->ClassId() != kClassId) return 0;
  return static_cast<const TransactionGroup*>(other)->id_ == id_ ? 1 : 0;
}

void TransactionGroup::SetGroupText(const char* text) { replaceText(text_, text); }

void TransactionGroup::AddItem(int code, const char* text) {
  // A code that is already present is appended again, and FindItem then returns the earlier item.
  // Callers that want to replace a text look the item up first, as the codec does for replies.
  items_->append(new CodedValue(code, text));
}

int TransactionGroup::ItemCount() const { return items_->count(); }

CodedValue* TransactionGroup::FindItem(int code) const {
  for (ListNode* node = items_->headNode(); node != nullptr; node = node->next) {
    auto* item = static_cast<CodedValue*>(node->element);
    if (item->code == code) return item;
  }
  return nullptr;
}

// The cursors of items and groups are made at the first FirstItem or
// FirstGroup: most transactions are only encoded and decoded, never walked.
// Until then Next* give null, as a cursor that was never reset does.
CodedValue* TransactionGroup::FirstItem() {
  // There is one cursor per group, so a second walk started inside the first restarts it. FindItem
  // and EncodedLengthBound follow the nodes themselves and leave the cursor alone.
  if (itemCursor_ == nullptr) itemCursor_ = items_->newIterator();
  itemCursor_->reset();
  return static_cast<CodedValue*>(itemCursor_->current());
}

CodedValue* TransactionGroup::NextItem() {
  return itemCursor_ != nullptr ? static_cast<CodedValue*>(itemCursor_->next()) : nullptr;
}

size_t TransactionGroup::EncodedLengthBound() const {
  // The 2 stands for the separators before and behind the text: "6~100.0" with its field separator
  // takes 1 + 5 + 2 = 8 characters.
  size_t n = decimalLength(id_) + textLength(text_) + 2;
  for (ListNode* node = items_->headNode(); node != nullptr; node = node->next) {
    auto* item = static_cast<const CodedValue*>(node->element);
    // An item is written with two separators, so 3 leaves one to spare: item 155 with "120.0"
    // counts 11 for 10 written. The sum may be too large but must never be too small, since Encode
    // writes without checking for room.
    n += decimalLength(item->code) + textLength(item->text()) + 3;
  }
  return n;
}

// Transaction

Transaction::Transaction(int type)
    : MessageElement(type, transactionSerials.fetch_add(1)),
      reserved_(new List()),
      reservedCursor_(nullptr),  // nothing walks the reserved list
      groups_(new List()),
      groupCursor_(nullptr) {}

Transaction::~Transaction() {
  delete[] community_;
  delete[] reservedTexts_[0];
  delete[] reservedTexts_[1];
  groups_->clearAndDestroy();
  reserved_->clearAndDestroy();
  delete groupCursor_;
  delete groups_;
  delete reservedCursor_;
  delete reserved_;
}

int Transaction::ClassId() const { return kClassId; }

int Transaction::IsEqual(const BaseObject* other) const {
  const MessageElement* element = asMessageElement(other);
  return element != nullptr && element->Serial() == Serial() ? 1 : 0;
}

void Transaction::SetCommunity(const char* text) { replaceText(community_, text); }

int Transaction::AddGroup(TransactionGroup* group) {
  if (group == nullptr) return kGroupRefused;
  int t = Type();
  int g = group->Type();
  // A message with items also accepts groups of the plain type, which are those without items. The
  // reverse is refused: a kReadMessage transaction takes no kReadItemsMessage group.
  bool fits = t == g || (t == kReadItemsMessage && g == kReadMessage) ||
              (t == kWriteItemsMessage && g == kWriteMessage);
  if (!fits) {
    group->SetGroupStatus(kGroupRefused);
    return kGroupRefused;
  }
  // A repeated id also returns 0 but the group is not appended and stays with the caller. An
  // appended group belongs to the transaction and is deleted with it.
  if (FindGroup(group->Id()) == nullptr) groups_->append(group);
  return 0;
}

TransactionGroup* Transaction::FirstGroup() {
  if (groupCursor_ == nullptr) groupCursor_ = groups_->newIterator();
  groupCursor_->reset();
  return static_cast<TransactionGroup*>(groupCursor_->current());
}

TransactionGroup* Transaction::NextGroup() {
  return groupCursor_ != nullptr ? static_cast<TransactionGroup*>(groupCursor_->next()) : nullptr;
}

TransactionGroup* Transaction::FindGroup(int id) const {
  for (ListNode* node = groups_->headNode(); node != nullptr; node = node->next) {
    auto* group = static_cast<TransactionGroup*>(node->element);
    if (group->Id() == id) return group;
  }
  return nullptr;
}

int Transaction::GroupCount() const { return groups_->count(); }

MessageEnvelope* Transaction::Envelope() const {
  BaseObject* first = Attachments() != nullptr ? Attachments()->first() : nullptr;
  if (first == nullptr || first->ClassId() != MessageEnvelope::kClassId) return nullptr;
  return static_cast<MessageEnvelope*>(first);
}

size_t Transaction::EncodedLengthBound() const {
  // Covers the groups only; Encode adds the header, the room for the prefix and the terminator.
  // Without groups it is 0.
  size_t n = 0;
  for (ListNode* node = groups_->headNode(); node != nullptr; node = node->next) {
    n += static_cast<const TransactionGroup*>(node->element)->EncodedLengthBound();
  }
  return n;
}

const char* Transaction::ReservedText(int index) const {
  return index == 0 || index == 1 ? reservedTexts_[index] : nullptr;
}

// MessageEnvelope

MessageEnvelope::MessageEnvelope(int code, int type) : code_(code), type_(type) {}

MessageEnvelope::~MessageEnvelope() {
  delete[] requestText_;
  delete[] reservedTexts_[0];
  delete[] reservedTexts_[1];
  delete[] replyText_;
}

int MessageEnvelope::ClassId() const { return kClassId; }

int MessageEnvelope::IsEqual(const BaseObject* other) const {
  if (other == nullptr || other->ClassId() != kClassId) return 0;
  // Only the code counts, not the texts. Envelopes made by the codec all carry
  // kProtocolMessageCode and so compare equal.
  return static_cast<const MessageEnvelope*>(other)->code_ == code_ ? 1 : 0;
}

void MessageEnvelope::SetRequestText(const char* text) { replaceText(requestText_, text); }

void MessageEnvelope::SetReplyText(const char* text) { replaceText(replyText_, text); }

void MessageEnvelope::AdoptRequestText(char* text) {
  // The old text is freed first, so the argument must not be the text already held. It has to come
  // from new[], because it is released with delete[]; Encode hands over its heap buffer this way
  // without a copy.
  delete[] requestText_;
  requestText_ = text;
}

const char* MessageEnvelope::ReservedText(int index) const {
  return index == 0 || index == 1 ? reservedTexts_[index] : nullptr;
}

}  // namespace traxcomm
