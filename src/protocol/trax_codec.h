#ifndef TRAXCOMM_PROTOCOL_TRAX_CODEC_H_
#define TRAXCOMM_PROTOCOL_TRAX_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/attribute_dictionary.h"
#include "traxcomm/codes.h"

namespace traxcomm {

class AttributeDef;
class MessageEnvelope;
class Transaction;

// The TRAX message format: one line of 8-bit text, a length prefix and
// fields separated by "|", with no terminator and no escaping.
//
//   message      = length-prefix "|" version "|" community "|" type "|" type-fields groups
//   type-fields  = serial "|" result "|" aux "|"   (types 0, 1, 2, 8, 9)
//                | "ServerName" "|" serial "|"     (type 3)
//                | nothing                         (types 4 to 7)
//   group        = id { TAB item-code "~" item-text } "~" group-text "|"
//
// The length prefix is the length of the whole message, itself included, in
// at least three digits: "024|1|anyone|0|5|0|0|6~|".
namespace trax {

constexpr char kFieldSeparator[] = "|";
constexpr char kItemSeparator[] = "\t";
constexpr char kValueSeparator[] = "~";
constexpr char kVersion[] = "1";
constexpr char kDefaultCommunity[] = "anyone";
constexpr char kServerNameWord[] = "ServerName";

// The longest community a message carries.
constexpr std::size_t kMaxCommunityLength = 31;
// The longest message, prefix included: receivers read the length prefix as
// a 16-bit number, so a longer message cannot be framed at the other end.
constexpr std::size_t kMaxMessageLength = 65535;

// Result codes of the codec: kMalformed, a reply that does not parse;
// kUnknownCode, a group id without dictionary entry; kUnsendableText, a
// community, group text or item text that a message cannot carry (it holds
// a separator, "|", "~" or TAB, or the community is longer than
// kMaxCommunityLength: sending it would change what the message says);
// kMessageTooLong, a transaction whose message would be longer than
// kMaxMessageLength (nothing is encoded: sent, it would make the server drop
// the connection).
constexpr int kMalformed = codes::kMalformedReply;
using codes::kMessageTooLong;
using codes::kUnknownCode;
using codes::kUnsendableText;

// The source tag of the codec's error-log lines.
constexpr char kLogTag[] = "trax";

// Buffers the decoders read header fields into (terminator included). A
// field that does not fit is rejected as if it were missing.
constexpr int kFieldBufferSize = 64;
constexpr int kReplyCommunityBufferSize = 496;
constexpr int kMessageCommunityBufferSize = 512;
constexpr int kVersionBufferSize = 128;

// Where the codec's error-log lines go: logError (log/error_log.h) unless a
// codec is given another reporter of the same shape (tests do).
using ErrorReporter = int (*)(const char* message, const char* tag, int line, int flag);

// What a reply's header and groups say about the request it answers, read
// without changing anything (see TraxCodec::ReadReplyHeader).
struct ReplyHeader {
  int type = 0;
  bool hasSerial = false;  // types 4 to 7 carry no numbers
  int serial = 0;
  int result = 0;             // 0 for a ServerName reply
  std::vector<int> groupIds;  // in reply order, repeats included
  // The text that ends each segment naming a group, by the last id the
  // segment names, as offsets into the reply text: a read of one attribute
  // takes its value from here instead of parsing the reply again.
  struct GroupText {
    int id;
    std::uint32_t begin;
    std::uint32_t end;
  };
  std::vector<GroupText> texts;  // in reply order
};

// The text of group `code` in the reply `text` that `header` was read from,
// as DecodeReadReply finds it (the last segment naming the group wins): its
// start and length, or null and 0 when the reply does not carry the group.
inline const char* GroupValue(const ReplyHeader& header, const char* text, int code,
                              std::size_t* length) {
  for (auto i = header.texts.rbegin(); i != header.texts.rend(); ++i) {
    if (i->id == code) {
      *length = i->end - i->begin;
      return text + i->begin;
    }
  }
  *length = 0;
  return nullptr;
}

// The default community this process sends for a transaction without one:
// the VOLTWARD_COMMUNITY environment setting, "anyone" when it is unset.
std::string configuredCommunity();

}  // namespace trax

// Turns transactions into message text and message text into transactions,
// and holds the attribute dictionary that requests are checked against.
//
// No lock of its own: callers run one operation at a time, and the
// transaction named by SetCurrentTransaction must stay the request being
// answered until DecodeReply returns. The dictionary makes a codec large
// (10,000 slots): allocate it on the heap.
class MessageCodec {
 public:
  MessageCodec();
  MessageCodec(const MessageCodec&) = delete;
  MessageCodec& operator=(const MessageCodec&) = delete;
  // Deletes every dictionary entry.
  virtual ~MessageCodec();

  // Encodes `transaction` into the request text of its envelope (attached
  // when it has none).
  [[nodiscard]] virtual int Encode(Transaction* transaction) = 0;
  // As Encode, after checking that every group id has a dictionary entry.
  [[nodiscard]] virtual int ValidateAndEncode(Transaction* transaction) = 0;
  // Decodes the reply text of `envelope` into the current transaction.
  [[nodiscard]] virtual int DecodeReply(const MessageEnvelope* envelope) = 0;
  // Decodes a message that the server sent on its own (an alert) into a new
  // transaction; null when the header is unusable.
  virtual std::unique_ptr<Transaction> DecodeMessage(const char* text) = 0;
  // Kept for the interface's shape; always 0.
  virtual int ReservedOperation(int, int, int);

  // The request whose reply the next DecodeReply fills (not owned).
  void SetCurrentTransaction(Transaction* transaction) { currentTransaction_ = transaction; }
  Transaction* CurrentTransaction() const { return currentTransaction_; }

  // Dictionary lookups.
  AttributeDef* Definition(int code) const { return dictionary_.Definition(code); }
  bool IsKnown(int code) const { return dictionary_.IsKnown(code); }
  bool IsPolled(int code) const { return dictionary_.IsPolled(code); }
  const AttributeDictionary& Dictionary() const { return dictionary_; }

 protected:
  AttributeDictionary dictionary_;  // empty until a derived codec fills it
  int reserved_ = 0;
  Transaction* currentTransaction_ = nullptr;  // not owned
};

// The codec of the TRAX protocol.
class TraxCodec final : public MessageCodec {
 public:
  // Fills the dictionary; the default community is trax::configuredCommunity().
  TraxCodec();

  // 0 with the message in the transaction's envelope; 147 (nothing encoded)
  // for a text the message cannot carry; 148 (nothing encoded) for a message
  // longer than trax::kMaxMessageLength; 1 for a transaction whose status
  // is 1 (it has no attachment list).
  [[nodiscard]] int Encode(Transaction* transaction) override;
  // Encode, for a transaction this codec encoded before whose serial alone
  // may have changed since (a link's kept read): when the kept text still
  // carries the community this codec sends and the new serial has as many
  // digits as the old, only the serial is written into it.
  [[nodiscard]] int EncodeNewSerial(Transaction* transaction);
  // 32 (nothing encoded) at the first group whose id has no dictionary
  // entry; else the result of Encode.
  [[nodiscard]] int ValidateAndEncode(Transaction* transaction) override;
  // 0; 5 for a malformed reply (logged), a missing reply text or no current
  // transaction. Takes the reply's community, serial, result and aux, and
  // updates the request's groups and items from the reply's groups; groups
  // the request does not hold are ignored.
  [[nodiscard]] int DecodeReply(const MessageEnvelope* envelope) override;
  // The alert as a new transaction with its envelope (holding the whole
  // text), or null for an incomplete header, a version other than "1" or a
  // type field too long for its buffer (logged). A message whose type fields
  // are missing or empty gives the transaction without groups (logged).
  std::unique_ptr<Transaction> DecodeMessage(const char* text) override;
  // As DecodeMessage; *result (when not null) becomes 0, or 5 when the
  // header was malformed (null, or the transaction without groups).
  std::unique_ptr<Transaction> DecodeMessage(const char* text, int* result);

  // Decodes a reply to a read of the one attribute `code` without a
  // transaction to decode it into: what DecodeReply would leave in a request
  // holding only that group. The same checks and logging as DecodeReply: 0,
  // or 5 for a malformed or missing reply. On 0, *result is the reply's
  // result (0 for a ServerName reply) and *value, *valueLength the group's
  // text inside `text` (null when the reply does not carry the group).
  [[nodiscard]] int DecodeReadReply(const char* text, int code, int* result, const char** value,
                                    std::size_t* valueLength) const;

  // Reads the serial, the result and the groups of a reply without logging
  // or changing anything, so that a link can tell whether the reply answers
  // the request in flight before decoding it. 0, or 5 when the reply is
  // malformed where DecodeReply would find it so (DecodeReply then says
  // why); *header is filled only on 0. On 0, ReadValue of the same text
  // GroupValue of the same text
  // give what DecodeReadReply would.
  [[nodiscard]] int ReadReplyHeader(const char* text, trax::ReplyHeader* header) const;

  // The community sent for a transaction that has none.
  const char* DefaultCommunity() const { return defaultCommunity_.c_str(); }
  // Null restores "anyone". A community that a message cannot carry makes
  // Encode refuse transactions without a community of their own (147).
  void SetDefaultCommunity(const char* community);

  // Replaces where error-log lines go; null restores logError.
  void SetErrorReporter(trax::ErrorReporter reporter);

 private:
  // Writes the message header for `transaction` (at most kHeaderRoom
  // characters, not terminated) and its length: 0, or 147.
  static constexpr std::size_t kHeaderRoom = 128;  // 31 of community, five numbers: well within
  [[nodiscard]] int EncodeHeader(const Transaction& transaction, char* buffer,
                                 std::size_t* length) const;
  // Reads the groups of a reply (into `request`) or of an alert (into a new
  // transaction) from `rest`.
  void DecodeReplyGroups(const char* rest, Transaction* request) const;
  void DecodeMessageGroups(const char* rest, Transaction* message) const;

  void ReportError(const char* message, int line) const;

  std::string defaultCommunity_;
  trax::ErrorReporter reporter_;
  static constexpr int kMaxPrefixWidth = 10;  // a 32-bit length has no more digits
};

}  // namespace traxcomm

#endif  // TRAXCOMM_PROTOCOL_TRAX_CODEC_H_
