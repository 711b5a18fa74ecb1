#include "protocol/trax_codec.h"

#include <traxcomm/transaction.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"
#include "log/error_log.h"
#include "platform/environment.h"
#include "protocol/adopt_group.h"

namespace traxcomm {

namespace trax {

std::string configuredCommunity() { return platform::settingValue(platform::Setting::kCommunity); }

}  // namespace trax

namespace {

constexpr char kField = trax::kFieldSeparator[0];
constexpr char kItem = trax::kItemSeparator[0];
constexpr char kValue = trax::kValueSeparator[0];
// What a text inside a message may not hold.
constexpr char kSeparators[] = {kField, kValue, kItem, '\0'};

constexpr char kBadMessage[] = "Internal Error: Bad Message";
constexpr char kBadGroup[] = "Internal Error: Bad Transaction Group";

// Error-log lines of the codec (the tag is trax::kLogTag).
constexpr int kLineReplyHeader = 398;
constexpr int kLineReplyFields = 418;
constexpr int kLineReplyServerName = 434;
constexpr int kLineMessageHeader = 687;
constexpr int kLineMessageVersion = 696;
constexpr int kLineMessageFields = 719;
constexpr int kLineMessageServerName = 734;

// The message types whose header has a serial, a result and an aux field
// behind the type.
bool carriesNumbers(int type) {
  return type == 0 || type == 1 || type == 2 || type == kReadItemsMessage ||
         type == kWriteItemsMessage;
}

bool carriable(const char* text) {
  return text == nullptr || std::strpbrk(text, kSeparators) == nullptr;
}

// Writes `number` in decimal (a leading "-" for negatives, no leading zeros)
// and returns the end.
char* writeNumber(char* out, int number) {
  char digits[12];
  int n = 0;
  unsigned magnitude =
      number < 0 ? 0u - static_cast<unsigned>(number) : static_cast<unsigned>(number);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (number < 0) *out++ = '-';
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* writeText(char* out, const char* text) {
  if (text == nullptr) return out;
  std::size_t n = std::strlen(text);
  std::memcpy(out, text, n);
  return out + n;
}

// The plain text-to-integer reading of the protocol: leading white space,
// an optional sign and the leading digits; no digits give 0. Values beyond
// 32 bits saturate rather than overflow.
int readNumber(const char* begin, const char* end) {
  const char* p = begin;
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  long long value = 0;
  const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > limit) {
      value = limit;
      break;
    }
  }
  return static_cast<int>(negative ? -value : value);
}

std::size_t decimalDigits(std::size_t n) {
  std::size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// The width of the length prefix of `text`: the characters before the first
// separator. 0 when there is no separator or nothing before it, and when
// there are more than `widest` (a 32-bit length has no more than 10 digits).
int prefixWidth(const char* text, int widest) {
  const char* bar = std::strchr(text, kField);
  if (bar == nullptr) return 0;
  std::ptrdiff_t k = bar - text;
  return k <= widest ? static_cast<int>(k) : 0;
}

// Header fields are read as the protocol's scanf patterns did: a field is
// one or more characters up to a separator, and a field longer than its
// buffer stops the reading there, so it counts as missing.
constexpr std::size_t kAnyWidth = static_cast<std::size_t>(-1);

// The field at `p` of 1 to `widest` characters and the separator behind it:
// the position after the separator, or null (with *field untouched) when
// the field is empty, too long or not ended by a separator.
const char* takeField(const char* p, std::size_t widest, std::string_view* field) {
  if (p == nullptr) return nullptr;
  const char* end = p;
  while (*end != '\0' && *end != kField) ++end;
  std::size_t n = static_cast<std::size_t>(end - p);
  if (n == 0 || n > widest || *end != kField) return nullptr;
  if (field != nullptr) *field = std::string_view(p, n);
  return end + 1;
}

bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length prefix of `width` characters (the separator behind it found by
// prefixWidth): white space, an optional sign and at least one digit, and
// nothing else. The position after its separator, or null.
const char* skipPrefix(const char* text, int width) {
  const char* p = text;
  const char* end = text + width;
  while (p < end && isBlank(*p)) ++p;
  if (p < end && (*p == '+' || *p == '-')) ++p;
  const char* digits = p;
  while (p < end && *p >= '0' && *p <= '9') ++p;
  if (p == digits || p != end) return nullptr;
  return end + 1;
}

// Copies a field into a terminated buffer of `size` (the field fits: it was
// taken with a width of at most size - 1).
void copyField(std::string_view field, char* out, std::size_t size) {
  std::size_t n = field.size() < size ? field.size() : size - 1;
  std::memcpy(out, field.data(), n);
  out[n] = '\0';
}

int readNumber(std::string_view field) {
  return readNumber(field.data(), field.data() + field.size());
}

// A reply's header and type fields, read without changing anything.
struct ReplyFields {
  std::string_view community;
  int type = 0;
  std::string_view numbers[3];  // serial, result and aux; only the first for type 3
  const char* groups = nullptr;
};

// 0, or the error-log line of the part that does not parse.
int readReplyFields(const char* text, int width, ReplyFields* out) {
  std::string_view type;
  const char* p = takeField(skipPrefix(text, width), kAnyWidth, nullptr);  // the version
  p = takeField(p, trax::kReplyCommunityBufferSize - 1, &out->community);
  p = takeField(p, trax::kFieldBufferSize - 1, &type);
  if (p == nullptr) return kLineReplyHeader;
  out->type = readNumber(type);
  if (out->type == kServerNameMessage) {
    p = takeField(takeField(p, kAnyWidth, nullptr), trax::kFieldBufferSize - 1, &out->numbers[0]);
    if (p == nullptr) return kLineReplyServerName;
  } else {
    for (std::string_view& number : out->numbers) {
      p = takeField(p, trax::kFieldBufferSize - 1, &number);
    }
    if (p == nullptr) return kLineReplyFields;
  }
  out->groups = p;
  return 0;
}

// A group of type 0 or 1 that gains an item becomes type 8 or 9.
void markItemGroup(TransactionGroup* group) {
  if (group->Type() == kReadMessage) {
    group->SetType(kReadItemsMessage);
  } else if (group->Type() == kWriteMessage) {
    group->SetType(kWriteItemsMessage);
  }
}

// Cuts the groups part of a message into segments at each field separator
// and each segment into tokens ended by an item or value separator, and
// tells `sink` what each token is. Two flags give a token its meaning: in a
// group (false at the start of a segment) and expecting a value (true).
//
//   6~100.0                          group 6, text 100.0
//   166<TAB>155~120.0<TAB>156~0.0~x  group 166, items 155 and 156, text x
//
// A segment that names a second group id makes that id the current group.
// The sink's EndSegment returns false to stop. A final separator does not
// start another segment.
template <typename Sink>
void parseGroups(const char* rest, Sink& sink) {
  const char* p = rest;
  while (*p != '\0') {
    bool inGroup = false;
    bool expectValue = true;
    int itemCode = 0;
    const char* token = p;
    for (;; ++p) {
      char c = *p;
      if (c == kItem) {
        if (inGroup) {
          sink.ItemText(itemCode, token, p);
        } else {
          sink.GroupId(readNumber(token, p));
        }
        expectValue = false;
        inGroup = true;
        token = p + 1;
      } else if (c == kValue) {
        if (!expectValue) {
          itemCode = readNumber(token, p);
          expectValue = true;
        } else {
          if (inGroup) {
            sink.ItemText(itemCode, token, p);
          } else {
            sink.GroupId(readNumber(token, p));
          }
          expectValue = false;
        }
        token = p + 1;
      } else if (c == kField || c == '\0') {
        if (!sink.EndSegment(token, p) || c == '\0') return;
        ++p;
        break;
      }
    }
  }
}

// Applies a reply's groups to the request they answer.
class ReplySink {
 public:
  explicit ReplySink(Transaction* request) : request_(request) {}

  void GroupId(int id) { current_ = request_->FindGroup(id); }

  void ItemText(int code, const char* begin, const char* end) {
    if (current_ == nullptr) return;
    token_.assign(begin, end);
    if (CodedValue* item = current_->FindItem(code)) {
      item->setText(token_.c_str());
    } else {
      current_->AddItem(code, token_.c_str());
      markItemGroup(current_);
    }
  }

  bool EndSegment(const char* begin, const char* end) {
    if (current_ != nullptr) {
      token_.assign(begin, end);
      current_->SetGroupText(token_.c_str());
    }
    current_ = nullptr;
    return true;
  }

 private:
  Transaction* request_;                 // not owned
  TransactionGroup* current_ = nullptr;  // not owned: one of the request's
  std::string token_;
};

// Finds the text of one group in a reply, as ReplySink would leave it in a
// request that holds only that group: the last segment naming the id wins.
class ReadSink {
 public:
  explicit ReadSink(int code) : code_(code) {}
  void GroupId(int id) { current_ = id == code_; }
  void ItemText(int, const char*, const char*) {}
  bool EndSegment(const char* begin, const char* end) {
    if (current_) {
      begin_ = begin;
      end_ = end;
    }
    current_ = false;
    return true;
  }
  const char* begin() const { return begin_; }
  const char* end() const { return end_; }

 private:
  int code_;
  bool current_ = false;
  const char* begin_ = nullptr;
  const char* end_ = nullptr;
};

// Collects the group ids of a reply and, for each segment that names a
// group, its last id with the segment's text (as ReadSink would take it).
class HeaderSink {
 public:
  HeaderSink(const char* text, trax::ReplyHeader* header) : text_(text), header_(header) {}
  void GroupId(int id) {
    header_->groupIds.push_back(id);
    current_ = id;
    named_ = true;
  }
  void ItemText(int, const char*, const char*) {}
  bool EndSegment(const char* begin, const char* end) {
    if (named_) {
      header_->texts.push_back({current_, static_cast<std::uint32_t>(begin - text_),
                                static_cast<std::uint32_t>(end - text_)});
    }
    named_ = false;
    return true;
  }

 private:
  const char* text_;
  trax::ReplyHeader* header_;  // not owned
  int current_ = 0;
  bool named_ = false;
};

// True when the field that starts at `field` (up to the next separator or
// the end) does not fit a header field buffer.
bool fieldTooLong(const char* field) {
  return std::strcspn(field, trax::kFieldSeparator) >= trax::kFieldBufferSize;
}

// Builds an alert's groups.
class MessageSink {
 public:
  explicit MessageSink(Transaction* message) : message_(message) {
    int type = message->Type();
    groupType_ = type == kReadItemsMessage    ? kReadMessage
                 : type == kWriteItemsMessage ? kWriteMessage
                                              : type;
  }
  MessageSink(const MessageSink&) = delete;
  MessageSink& operator=(const MessageSink&) = delete;
  void GroupId(int id) { group_ = std::make_unique<TransactionGroup>(groupType_, id, nullptr); }

  void ItemText(int code, const char* begin, const char* end) {
    if (group_ == nullptr) return;
    token_.assign(begin, end);
    group_->AddItem(code, token_.c_str());
    markItemGroup(group_.get());
  }

  bool EndSegment(const char* begin, const char* end) {
    if (group_ == nullptr) return false;
    token_.assign(begin, end);
    group_->SetGroupText(token_.c_str());
    // A refused group (13) and a repeated id are discarded.
    adoptGroup(message_, std::move(group_));
    return true;
  }

 private:
  Transaction* message_;  // not owned
  int groupType_;
  std::unique_ptr<TransactionGroup> group_;  // until added
  std::string token_;
};

}  // namespace

// MessageCodec

MessageCodec::MessageCodec() = default;

MessageCodec::~MessageCodec() = default;

int MessageCodec::ReservedOperation(int, int, int) { return 0; }

// TraxCodec

TraxCodec::TraxCodec() : defaultCommunity_(trax::configuredCommunity()), reporter_(&logError) {
  dictionary_.Fill();
}

void TraxCodec::SetDefaultCommunity(const char* community) {
  defaultCommunity_ = community != nullptr ? community : trax::kDefaultCommunity;
}

void TraxCodec::SetErrorReporter(trax::ErrorReporter reporter) {
  reporter_ = reporter != nullptr ? reporter : &logError;
}

void TraxCodec::ReportError(const char* message, int line) const {
  reporter_(message, trax::kLogTag, line, 0);
}

int TraxCodec::EncodeHeader(const Transaction& transaction, char* buffer,
                            std::size_t* length) const {
  const char* community =
      transaction.Community() != nullptr ? transaction.Community() : defaultCommunity_.c_str();
  // The header carries at most 31 characters of community; cutting a longer
  // one would send a different community, so it is refused like a separator.
  if (std::strlen(community) > trax::kMaxCommunityLength || !carriable(community)) {
    return trax::kUnsendableText;
  }
  char type[12];
  *writeNumber(type, transaction.Type()) = '\0';
  char* p = buffer;
  *p++ = kField;
  p = writeText(p, trax::kVersion);
  *p++ = kField;
  p = writeText(p, community);
  *p++ = kField;
  p = writeText(p, type);
  *p++ = kField;
  if (carriesNumbers(transaction.Type())) {
    p = writeNumber(p, transaction.Serial());
    *p++ = kField;
    p = writeNumber(p, transaction.Result());
    *p++ = kField;
    p = writeNumber(p, transaction.Aux());
    *p++ = kField;
  } else if (transaction.Type() == kServerNameMessage) {
    p = writeText(p, trax::kServerNameWord);
    *p++ = kField;
    p = writeNumber(p, transaction.Serial());
    *p++ = kField;
  }
  *length = static_cast<std::size_t>(p - buffer);
  return 0;
}

int TraxCodec::EncodeNewSerial(Transaction* transaction) {
  MessageEnvelope* envelope = transaction != nullptr ? transaction->Envelope() : nullptr;
  char* text = envelope != nullptr ? envelope->requestText_ : nullptr;
  // Only these put the serial behind the type field.
  if (text == nullptr || !carriesNumbers(transaction->Type()) ||
      transaction->Community() != nullptr) {
    return Encode(transaction);
  }
  // prefix|version|community|type|serial|: the fields were written by Encode,
  // so each is ended by a separator.
  char* p = std::strchr(text, kField);
  if (p != nullptr) p = std::strchr(p + 1, kField);  // behind the version
  if (p == nullptr) return Encode(transaction);
  char* community = p + 1;
  p = std::strchr(community, kField);
  if (p == nullptr || static_cast<std::size_t>(p - community) != defaultCommunity_.size() ||
      std::memcmp(community, defaultCommunity_.data(), defaultCommunity_.size()) != 0) {
    return Encode(transaction);
  }
  p = std::strchr(p + 1, kField);  // behind the type
  char* serial = p != nullptr ? p + 1 : nullptr;
  char* serialEnd = serial != nullptr ? std::strchr(serial, kField) : nullptr;
  if (serialEnd == nullptr) return Encode(transaction);
  char digits[12];
  std::size_t n = static_cast<std::size_t>(writeNumber(digits, transaction->Serial()) - digits);
  // Another width changes the length and so the prefix.
  if (n != static_cast<std::size_t>(serialEnd - serial)) return Encode(transaction);
  std::memcpy(serial, digits, n);
  return 0;
}

int TraxCodec::Encode(Transaction* transaction) {
  if (transaction == nullptr || transaction->Attachments() == nullptr) return codes::kNoTransaction;
  // Every text is checked before anything is written: a separator inside a
  // value would let it add groups or fields of its own.
  for (ListNode* node = transaction->Groups()->headNode(); node != nullptr; node = node->next) {
    auto* group = static_cast<const TransactionGroup*>(node->element);
    if (!carriable(group->Text())) return trax::kUnsendableText;
    for (ListNode* i = group->Items()->headNode(); i != nullptr; i = i->next) {
      if (!carriable(static_cast<const CodedValue*>(i->element)->text())) {
        return trax::kUnsendableText;
      }
    }
  }
  char header[kHeaderRoom];
  std::size_t headerLength = 0;
  if (int rc = EncodeHeader(*transaction, header, &headerLength); rc != 0) return rc;

  // The message in one allocation sized from the length bound: the body is
  // written behind room for the prefix, which is known only at the end.
  constexpr std::size_t kPrefixRoom = 24;
  std::size_t capacity = kPrefixRoom + transaction->EncodedLengthBound() + headerLength + 1;
  // A short message (every single read) is built on the stack.
  constexpr std::size_t kStackRoom = 256;
  char stackMessage[kStackRoom];
  OwnedText heapMessage;
  char* message = stackMessage;
  if (capacity > kStackRoom) {
    heapMessage.reset(new char[capacity]);
    message = heapMessage.get();
  }
  char* const start = message + kPrefixRoom;
  std::memcpy(start, header, headerLength);
  char* p = start + headerLength;
  for (ListNode* node = transaction->Groups()->headNode(); node != nullptr; node = node->next) {
    auto* group = static_cast<const TransactionGroup*>(node->element);
    p = writeNumber(p, group->Id());
    for (ListNode* i = group->Items()->headNode(); i != nullptr; i = i->next) {
      auto* item = static_cast<const CodedValue*>(i->element);
      *p++ = kItem;
      p = writeNumber(p, item->code);
      *p++ = kValue;
      p = writeText(p, item->text());
    }
    *p++ = kValue;
    p = writeText(p, group->Text());
    *p++ = kField;
  }
  *p = '\0';

  // The prefix counts itself: with d digits the whole is n + d, which may
  // need one digit more; it is never shorter than three digits.
  std::size_t n = static_cast<std::size_t>(p - start);
  std::size_t d = decimalDigits(n);
  if (decimalDigits(n + d) > d) ++d;
  std::size_t length = d >= 3 ? n + d : n + 3;
  if (length > trax::kMaxMessageLength) return trax::kMessageTooLong;

  // The decimal length, zero-padded to three digits, moved to the front with
  // the body behind it.
  char prefix[kPrefixRoom];
  std::size_t digits = 0;
  for (std::size_t v = length; v != 0 || digits < 3; v /= 10) {
    prefix[kPrefixRoom - 1 - digits++] = static_cast<char>('0' + v % 10);
  }
  std::memcpy(message, prefix + kPrefixRoom - digits, digits);
  std::memmove(message + digits, start, n + 1);

  MessageEnvelope* envelope = transaction->Envelope();
  if (envelope == nullptr) {
    envelope = new MessageEnvelope(MessageEnvelope::kProtocolMessageCode, transaction->Type());
    // The envelope is found as the first attachment; keep it there even when
    // the caller attached something else before.
    if (transaction->Attachments()->count() == 0) {
      transaction->Attachments()->append(envelope);
    } else {
      transaction->Attachments()->prepend(envelope);
    }
  }
  // A transaction encoded again (a link's reused read) writes over its last
  // request text when the new one fits.
  if (envelope->requestText_ != nullptr && std::strlen(envelope->requestText_) >= length) {
    std::memcpy(envelope->requestText_, message, length + 1);
  } else if (heapMessage != nullptr) {
    envelope->AdoptRequestText(heapMessage.release());
  } else {
    OwnedText text(new char[length + 1]);
    std::memcpy(text.get(), message, length + 1);
    envelope->AdoptRequestText(text.release());
  }
  return 0;
}

int TraxCodec::ValidateAndEncode(Transaction* transaction) {
  if (transaction == nullptr) return codes::kNoTransaction;
  for (ListNode* node = transaction->Groups()->headNode(); node != nullptr; node = node->next) {
    if (!IsKnown(static_cast<const TransactionGroup*>(node->element)->Id())) {
      return trax::kUnknownCode;
    }
  }
  return Encode(transaction);
}

int TraxCodec::DecodeReply(const MessageEnvelope* envelope) {
  Transaction* request = currentTransaction_;
  if (envelope == nullptr || request == nullptr) return trax::kMalformed;
  const char* text = envelope->ReplyText();
  int width = text != nullptr ? prefixWidth(text, kMaxPrefixWidth) : 0;
  if (width == 0) {
    ReportError(kBadMessage, kLineReplyHeader);
    return trax::kMalformed;
  }
  ReplyFields reply;
  int line = readReplyFields(text, width, &reply);
  // A header that parses gives its community even when the type fields
  // behind it do not.
  if (line != kLineReplyHeader) {
    char community[trax::kReplyCommunityBufferSize];
    copyField(reply.community, community, sizeof community);
    request->SetCommunity(community);
  }
  if (line != 0) {
    ReportError(kBadMessage, line);
    return trax::kMalformed;
  }
  // The received type only chooses the layout of the type fields.
  if (reply.type != kServerNameMessage) {
    request->SetSerial(readNumber(reply.numbers[0]));
    request->SetResult(readNumber(reply.numbers[1]));
    request->SetAux(readNumber(reply.numbers[2]));
  }
  DecodeReplyGroups(reply.groups, request);
  return 0;
}

std::unique_ptr<Transaction> TraxCodec::DecodeMessage(const char* text) {
  return DecodeMessage(text, nullptr);
}

std::unique_ptr<Transaction> TraxCodec::DecodeMessage(const char* text, int* result) {
  int ignored = 0;
  int& status = result != nullptr ? *result : ignored;
  status = trax::kMalformed;
  int width = text != nullptr ? prefixWidth(text, kMaxPrefixWidth) : 0;
  if (width == 0) {
    ReportError(kBadGroup, kLineMessageHeader);
    return nullptr;
  }

  std::string_view versionField;
  std::string_view communityField;
  std::string_view type;
  const char* rest =
      takeField(skipPrefix(text, width), trax::kVersionBufferSize - 1, &versionField);
  rest = takeField(rest, trax::kMessageCommunityBufferSize - 1, &communityField);
  rest = takeField(rest, trax::kFieldBufferSize - 1, &type);
  if (rest == nullptr) {
    ReportError(kBadGroup, kLineMessageHeader);
    return nullptr;
  }
  if (versionField != trax::kVersion) {
    // The version comes from the network: control characters are shown as
    // "?" so that it cannot forge lines of the error log.
    char version[trax::kVersionBufferSize];
    copyField(versionField, version, sizeof version);
    for (char* c = version; *c != '\0'; ++c) {
      unsigned char u = static_cast<unsigned char>(*c);
      if (u < 0x20 || u == 0x7f) *c = '?';
    }
    char message[sizeof version + 64];
    std::snprintf(message, sizeof message, "Bad TRAX Version Number -- Is %s Should Be %s", version,
                  trax::kVersion);
    ReportError(message, kLineMessageVersion);
    return nullptr;
  }

  int messageType = readNumber(type);
  // A number too long for its buffer is not a shorter number: the message
  // is malformed, not a message without groups that could be taken at its
  // word (a server would answer it as if it had asked for nothing).
  if (messageType == kServerNameMessage) {
    const char* number = std::strchr(rest, kField);
    if (number != nullptr && fieldTooLong(number + 1)) {
      ReportError(kBadGroup, kLineMessageServerName);
      return nullptr;
    }
  } else if (fieldTooLong(rest)) {
    ReportError(kBadGroup, kLineMessageFields);
    return nullptr;
  }
  auto message = std::make_unique<Transaction>(messageType);
  if (message->Attachments() != nullptr) {
    auto* envelope = new MessageEnvelope(MessageEnvelope::kProtocolMessageCode, messageType);
    envelope->SetRequestText(text);
    message->Attachments()->append(envelope);
  }
  char community[trax::kMessageCommunityBufferSize];
  copyField(communityField, community, sizeof community);
  message->SetCommunity(community);

  const char* groups = nullptr;
  if (messageType == kServerNameMessage) {
    groups = takeField(takeField(rest, kAnyWidth, nullptr), trax::kFieldBufferSize - 1, nullptr);
    if (groups == nullptr) {
      ReportError(kBadGroup, kLineMessageServerName);
      return message;
    }
  } else {
    const char* end = rest;
    while (*end != '\0' && *end != kField) ++end;
    if (end == rest) {
      ReportError(kBadGroup, kLineMessageFields);
      return message;
    }
    std::size_t n = static_cast<std::size_t>(end - rest);
    if (n > trax::kFieldBufferSize - 1) n = trax::kFieldBufferSize - 1;
    message->SetSerial(readNumber(rest, rest + n));
    // The serial is there but a skipped field is not: no groups can follow.
    groups = *end == kField ? takeField(takeField(end + 1, kAnyWidth, nullptr), kAnyWidth, nullptr)
                            : nullptr;
    if (groups == nullptr || rest + n != end) {
      ReportError(kBadGroup, kLineMessageFields);
      return message;
    }
  }
  DecodeMessageGroups(groups, message.get());
  status = 0;
  return message;
}

int TraxCodec::DecodeReadReply(const char* text, int code, int* result, const char** value,
                               std::size_t* valueLength) const {
  *result = 0;
  *value = nullptr;
  *valueLength = 0;
  int width = text != nullptr ? prefixWidth(text, kMaxPrefixWidth) : 0;
  if (width == 0) {
    ReportError(kBadMessage, kLineReplyHeader);
    return trax::kMalformed;
  }
  ReplyFields reply;
  if (int line = readReplyFields(text, width, &reply); line != 0) {
    ReportError(kBadMessage, line);
    return trax::kMalformed;
  }
  if (reply.type != kServerNameMessage) *result = readNumber(reply.numbers[1]);
  ReadSink sink(code);
  parseGroups(reply.groups, sink);
  if (sink.begin() != nullptr) {
    *value = sink.begin();
    *valueLength = static_cast<std::size_t>(sink.end() - sink.begin());
  }
  return 0;
}

int TraxCodec::ReadReplyHeader(const char* text, trax::ReplyHeader* header) const {
  if (text == nullptr || header == nullptr) return trax::kMalformed;
  int width = prefixWidth(text, kMaxPrefixWidth);
  if (width == 0) return trax::kMalformed;
  ReplyFields reply;
  if (readReplyFields(text, width, &reply) != 0) return trax::kMalformed;
  header->type = reply.type;
  // DecodeReply reads three numbers whatever the type; only types 4 to 7
  // put something else there, so their "serial" means nothing.
  header->hasSerial = reply.type < 4 || reply.type > 7;
  header->serial = readNumber(reply.numbers[0]);
  header->result = reply.type != kServerNameMessage ? readNumber(reply.numbers[1]) : 0;
  // Filled in place, so that a caller that keeps one header keeps its room.
  header->groupIds.clear();
  header->texts.clear();
  HeaderSink sink(text, header);
  parseGroups(reply.groups, sink);
  return 0;
}

void TraxCodec::DecodeReplyGroups(const char* rest, Transaction* request) const {
  ReplySink sink(request);
  parseGroups(rest, sink);
}

void TraxCodec::DecodeMessageGroups(const char* rest, Transaction* message) const {
  MessageSink sink(message);
  parseGroups(rest, sink);
}

}  // namespace traxcomm
