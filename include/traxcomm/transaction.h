#ifndef TRAXCOMM_TRANSACTION_H_
#define TRAXCOMM_TRANSACTION_H_

// A TRAX message in memory: a transaction with its groups and items, and the
// envelope that carries its text to and from the server.
//
// A program builds a transaction for VwdGetGroup or VwdSetGroup like this:
//
//   auto* t = new traxcomm::Transaction(traxcomm::kReadItemsMessage);
//   auto* g = new traxcomm::TransactionGroup(traxcomm::kReadMessage, 6, nullptr);
//   if (t->AddGroup(g) != 0 || t->FindGroup(6) != g) delete g;  // not stored
//   if (VwdGetGroup(t) == 0 && t->Result() == 0) {
//     for (auto* group = t->FirstGroup(); group != nullptr; group = t->NextGroup())
//       use(group->Id(), group->Text());
//   }
//   delete t;  // deletes its groups, their items and its envelope
//
// Texts are NUL-terminated 8-bit strings; every object copies the texts it is
// given and frees them itself. Texts that go into a message (community, group
// and item texts) may not contain "|", "~" or a tab: the message format has
// no escaping, so such a transaction is refused (result 147) rather than
// sent. Nothing here takes a lock: one thread at a time builds or reads a
// transaction.

#include <stddef.h>
#include <traxcomm/base_object.h>
#include <traxcomm/coded_value.h>
#include <traxcomm/export.h>
#include <traxcomm/list.h>

namespace traxcomm {

class MessageEnvelope;
class TraxCodec;

// Message types, for transactions, groups and envelopes alike.
constexpr int kReadMessage = 0;        // each group names a code; the reply fills its text
constexpr int kWriteMessage = 1;       // each group carries the new value as its text
constexpr int kServerNameMessage = 3;  // header "ServerName" and the serial; no result or aux
constexpr int kReadItemsMessage = 8;   // a read whose groups (types 0 and 8) may carry items
constexpr int kWriteItemsMessage = 9;  // a write whose groups (types 1 and 9) may carry items

// A group refused by Transaction::AddGroup: its type does not fit the
// transaction's.
constexpr int kGroupRefused = 13;

// What a transaction and a group share: a type, a serial number and a list
// of owned attachments.
class TRAXCOMM_API MessageElement : public BaseObject {
 public:
  MessageElement(const MessageElement&) = delete;
  MessageElement& operator=(const MessageElement&) = delete;
  // Destroys every attachment, then the list and its cursor.
  ~MessageElement() override;

  // The message type (kReadMessage ...).
  int Type() const { return type_; }
  void SetType(int type) { type_ = type; }

  // Taken from a process-wide counter at construction (transactions and
  // groups count apart, each from 0). For a transaction it is the first
  // header number of its message; decoding a reply overwrites it with the
  // server's.
  int Serial() const { return serial_; }
  void SetSerial(int serial) { serial_ = serial; }

  // Objects attached to the element, owned by it. A transaction keeps its
  // MessageEnvelope here, first. Null only when it could not be created
  // (status 1).
  List* Attachments() const { return attachments_; }
  // A cursor on Attachments() (owned by the element), or null with it.
  ListIterator* AttachmentCursor() const { return attachmentCursor_; }

 protected:
  MessageElement(int type, int serial);

 private:
  int type_;
  int serial_;
  List* attachments_;               // owned, of owned objects
  ListIterator* attachmentCursor_;  // owned
};

// One group of a transaction: the attribute or event code it is about, its
// value text and optional code/text items.
class TRAXCOMM_API TransactionGroup final : public MessageElement {
 public:
  static constexpr int kClassId = 105;

  // Takes the next group serial. A non-null `text` is copied (an empty text
  // stays empty); null leaves the group without text.
  TransactionGroup(int type, int id, const char* text);
  // Frees the text and destroys every item.
  ~TransactionGroup() override;

  int ClassId() const override;
  // True when `other` is a group with the same id; the types are not
  // compared.
  int IsEqual(const BaseObject* other) const override;

  // The attribute or event code.
  int Id() const { return id_; }
  // The value text, or null.
  const char* Text() const { return text_; }
  // Replaces the text with a copy of `text` (null clears it).
  void SetGroupText(const char* text);

  // 0, or kGroupRefused after a transaction refused the group.
  int GroupStatus() const { return groupStatus_; }
  void SetGroupStatus(int value) { groupStatus_ = value; }

  // Appends the item (code, text); a null or empty text gives an item
  // without text.
  void AddItem(int code, const char* text);
  // The items, CodedValues owned by the group, in order of addition.
  const List* Items() const { return items_; }
  int ItemCount() const;
  // The first item with `code`, or null. The group keeps ownership.
  CodedValue* FindItem(int code) const;
  // Walk the items: FirstItem resets the group's item cursor and returns the
  // first item; NextItem returns the following one, null after the last.
  CodedValue* FirstItem();
  CodedValue* NextItem();

  // Characters this group adds to the encoded length bound of its
  // transaction (see Transaction::EncodedLengthBound).
  size_t EncodedLengthBound() const;

 private:
  int id_;
  char* text_;  // owned, may be null
  int groupStatus_ = 0;
  List* items_;               // owned, of owned CodedValues
  ListIterator* itemCursor_;  // owned
};

// A request, a reply or an alert: a header (type, community, serial, result,
// aux) and an ordered list of groups with distinct ids.
class TRAXCOMM_API Transaction final : public MessageElement {
 public:
  static constexpr int kClassId = 106;

  // An empty transaction of `type`; takes the next transaction serial.
  explicit Transaction(int type);
  // Destroys every group (with its items) and every attachment (the
  // envelope).
  ~Transaction() override;

  int ClassId() const override;
  // True when `other` is a transaction or a group with the same serial,
  // whatever the types and groups.
  int IsEqual(const BaseObject* other) const override;

  // The community text, or null: the codec then sends its default community
  // ("anyone" unless configured otherwise). At most 31 characters are sent.
  const char* Community() const { return community_; }
  // Replaces the community with a copy of `text` (null clears it).
  void SetCommunity(const char* text);

  // Adds `group` at the end. The group must fit: the types are equal, or the
  // transaction is kReadItemsMessage and the group kReadMessage, or it is
  // kWriteItemsMessage and the group kWriteMessage. Otherwise the group's
  // status becomes 13 and 13 is returned (13 for a null group as well).
  //
  // Ownership passes only when the group is stored. A group whose id is
  // already present is not stored, and the result is still 0: the caller
  // keeps such a group (FindGroup(id) then returns the other one) and must
  // delete it.
  int AddGroup(TransactionGroup* group);

  // Walk the groups in order: FirstGroup resets the transaction's group
  // cursor and returns the first group (or null); NextGroup returns the
  // following one, null after the last.
  TransactionGroup* FirstGroup();
  TransactionGroup* NextGroup();
  // The group with `id`, or null. The transaction keeps ownership.
  TransactionGroup* FindGroup(int id) const;
  // The groups, owned by the transaction, in order of addition.
  const List* Groups() const { return groups_; }
  int GroupCount() const;

  // The second header number. In a reply: the server's result for the whole
  // transaction, 0 for success.
  int Result() const { return result_; }
  void SetResult(int result) { result_ = result; }
  // The third header number; 0 unless set.
  int Aux() const { return aux_; }
  void SetAux(int aux) { aux_ = aux; }

  // The envelope that the codec attached (the first attachment), or null
  // before the transaction was encoded or decoded.
  MessageEnvelope* Envelope() const;

  // An upper bound of the characters that the groups take in the encoded
  // message, separators included: per group, the digits of its id, the
  // length of its text and 2; per item, the digits of its code, the length
  // of its text and 3.
  size_t EncodedLengthBound() const;

  // Reserved: kept with the transaction, never filled by the protocol.
  const List* ReservedList() const { return reserved_; }
  const char* ReservedText(int index) const;
  int ReservedNumber() const { return reservedNumber_; }

 private:
  char* community_ = nullptr;                    // owned
  List* reserved_;                               // owned, of owned objects
  ListIterator* reservedCursor_;                 // owned
  List* groups_;                                 // owned, of owned TransactionGroups
  ListIterator* groupCursor_;                    // owned
  char* reservedTexts_[2] = {nullptr, nullptr};  // owned
  int reservedNumber_ = 0;
  int aux_ = 0;
  int result_ = 0;
};

// The carrier of one message text: the request going out and the reply
// coming back.
class TRAXCOMM_API MessageEnvelope final : public BaseObject {
 public:
  static constexpr int kClassId = 57;
  // The code of an envelope that carries a protocol message.
  static constexpr int kProtocolMessageCode = 999;

  MessageEnvelope(int code, int type);
  MessageEnvelope(const MessageEnvelope&) = delete;
  MessageEnvelope& operator=(const MessageEnvelope&) = delete;
  // Frees every text.
  ~MessageEnvelope() override;

  int ClassId() const override;
  // True when `other` is an envelope with the same code.
  int IsEqual(const BaseObject* other) const override;

  int Code() const { return code_; }
  // The message type of the transaction it belongs to.
  int Type() const { return type_; }

  // The encoded message to send (for a decoded alert: the whole received
  // text), or null.
  const char* RequestText() const { return requestText_; }
  // Replace the text with a copy of `text` (null clears it).
  void SetRequestText(const char* text);
  // What the server answered, or null.
  const char* ReplyText() const { return replyText_; }
  void SetReplyText(const char* text);

  // How the last exchange of this envelope went: 0, or 34 when it failed.
  int LinkStatus() const { return linkStatus_; }
  void SetLinkStatus(int value) { linkStatus_ = value; }

  // Reserved: kept with the envelope, never set by the protocol.
  int ReservedNumber() const { return reservedNumber_; }
  const char* ReservedText(int index) const;
  int ReservedLimit() const { return reservedLimit_; }

 private:
  friend class TraxCodec;
  // Takes ownership of a new[]-allocated text, saving the encoder a copy.
  void AdoptRequestText(char* text);

  int code_;
  int type_;
  int reservedNumber_ = 0;
  char* requestText_ = nullptr;                  // owned
  char* reservedTexts_[2] = {nullptr, nullptr};  // owned
  char* replyText_ = nullptr;                    // owned
  int linkStatus_ = 0;
  int reservedLimit_ = 40;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_TRANSACTION_H_
