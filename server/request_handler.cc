#include "server/request_handler.h"

#include <traxcomm/coded_value.h>
#include <traxcomm/list.h>
#include <traxcomm/transaction.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "protocol/trax_codec.h"
#include "server/server_attributes.h"
#include "server/server_log.h"
#include "server/ups_model.h"
#include "traxcomm/codes.h"

namespace voltward {

using traxcomm::CodedValue;
using traxcomm::Transaction;
using traxcomm::TransactionGroup;

std::string FieldSafe(const std::string& text) {
  std::string safe = text;
  for (char& c : safe) {
    if (c == '|' || c == '~' || c == '\t') c = '_';
  }
  return safe;
}

RequestHandler::RequestHandler(const HandlerContext& context)
    : context_(context), codec_(new traxcomm::TraxCodec) {}

RequestHandler::~RequestHandler() = default;

std::string RequestHandler::Answer(const std::string& request) {
  std::string reply;
  Answer(request, &reply);
  return reply;
}

void RequestHandler::Answer(const std::string& request, std::string* reply) {
  if (AnswerPlainRead(request, reply)) return;
  AnswerDecoded(request, reply);
}

namespace {

// A number as the codec writes one: 1 to 9 digits, no sign, no leading
// zero. The position after it, or null.
const char* plainNumber(const char* p, int* number) {
  const char* start = p;
  int value = 0;
  while (*p >= '0' && *p <= '9' && p - start < 9) value = value * 10 + (*p++ - '0');
  std::ptrdiff_t n = p - start;
  if (n == 0 || (*p >= '0' && *p <= '9') || (n > 1 && *start == '0')) return nullptr;
  *number = value;
  return p;
}

// A header field of at least one character up to its separator: the
// position after the separator, or null.
const char* plainField(const char* p) {
  const char* start = p;
  while (*p != '\0' && *p != '|') ++p;
  return p != start && *p == '|' ? p + 1 : nullptr;
}

// The length of a message whose text behind the length prefix has `n`
// characters, as the codec writes it: the prefix counts itself and has at
// least three digits.
std::size_t framedLength(std::size_t n) {
  std::size_t d = 1;
  for (std::size_t v = n; v >= 10; v /= 10) ++d;
  std::size_t grown = 1;
  for (std::size_t v = n + d; v >= 10; v /= 10) ++grown;
  if (grown > d) d = grown;
  return d >= 3 ? n + d : n + 3;
}

// The whole message into `out` in one write: the length prefix, zero-padded
// to three digits, then the header and the groups.
void frameInto(const char* head, std::size_t head_length, const char* groups,
               std::size_t groups_length, std::string* out) {
  const std::size_t length = framedLength(head_length + groups_length);
  char prefix[24];
  std::size_t digits =
      static_cast<std::size_t>(std::to_chars(prefix, prefix + sizeof prefix, length).ptr - prefix);
  const std::size_t zeros = digits < 3 ? 3 - digits : 0;
  out->resize(length);
  char* p = &(*out)[0];
  std::memset(p, '0', zeros);
  std::memcpy(p + zeros, prefix, digits);
  p += zeros + digits;
  std::memcpy(p, head, head_length);
  if (groups_length != 0) std::memcpy(p + head_length, groups, groups_length);
}

}  // namespace

bool RequestHandler::AnswerPlainRead(const std::string& request, std::string* reply) {
  // Registration for alerts goes the decoded way: it answers with its own groups.
  constexpr int kRegistrationGroup = 2007;
  const char* p = request.c_str();
  const char* prefix = p;
  while (*p >= '0' && *p <= '9') ++p;
  if (p - prefix < 3 || p - prefix > 5 || std::strncmp(p, "|1|", 3) != 0) return false;
  const char* community = p + 3;
  p = plainField(community);
  if (p == nullptr) return false;
  std::size_t community_length = static_cast<std::size_t>(p - 1 - community);
  if (community_length > traxcomm::trax::kMaxCommunityLength ||
      std::memchr(community, '~', community_length) != nullptr ||
      std::memchr(community, '\t', community_length) != nullptr) {
    return false;
  }
  if (!context_.community.empty() &&
      context_.community.compare(0, std::string::npos, community, community_length) != 0) {
    return false;
  }
  if (std::strncmp(p, "0|", 2) != 0) return false;
  int serial = 0;
  p = plainNumber(p + 2, &serial);
  if (p == nullptr || *p != '|') return false;
  p = plainField(p + 1);                // the result, not kept
  if (p != nullptr) p = plainField(p);  // the aux, not kept
  if (p == nullptr) return false;
  int codes[kMaxPlainGroups];
  int count = 0;
  while (*p != '\0') {
    int code = 0;
    p = plainNumber(p, &code);
    if (p == nullptr || *p != '~' || count == kMaxPlainGroups || code == kRegistrationGroup) {
      return false;
    }
    for (int i = 0; i < count; ++i) {
      if (codes[i] == code) return false;
    }
    codes[count++] = code;
    ++p;
    while (*p != '\0' && *p != '|' && *p != '~' && *p != '\t') ++p;
    if (*p != '|') return false;
    ++p;
  }
  if (count == 0) return false;

  int refusal = 0;
  bool raised_events = false;
  // The groups are written into groups_ as into a plain buffer, grown as
  // needed and never shrunk: `used` characters of it are the groups.
  std::size_t used = 0;
  for (int i = 0; i < count; ++i) {
    int rc = Read(codes[i], &value_);
    if (rc == traxcomm::codes::kConvertedWithEvents) {
      raised_events = true;
    } else if (rc != 0 && refusal == 0) {
      refusal = rc;
    }
    // The code (at most 9 digits), '~', the value and '|'.
    const std::size_t room = used + 13 + value_.size();
    if (groups_.size() < room) groups_.resize(std::max(room, 2 * groups_.size()));
    char* const begin = &groups_[0];
    char* out = std::to_chars(begin + used, begin + groups_.size(), codes[i]).ptr;
    *out++ = '~';
    // As a group text: up to a NUL, separators made field-safe.
    for (char c : value_) {
      if (c == '\0') break;
      *out++ = c == '|' || c == '~' || c == '\t' ? '_' : c;
    }
    *out++ = '|';
    used = static_cast<std::size_t>(out - begin);
  }
  const int result = refusal != 0    ? refusal
                     : raised_events ? traxcomm::codes::kConvertedWithEvents
                                     : 0;
  // "|1|", the community, "|0|", the serial (at most 9 digits), '|', the
  // result (at most 11 characters) and "|0|".
  char head[3 + traxcomm::trax::kMaxCommunityLength + 3 + 9 + 1 + 11 + 3];
  auto writeHead = [&](int code) {
    char* at = head;
    std::memcpy(at, "|1|", 3);
    at += 3;
    std::memcpy(at, community, community_length);
    at += community_length;
    std::memcpy(at, "|0|", 3);
    at += 3;
    at = std::to_chars(at, head + sizeof head, serial).ptr;
    *at++ = '|';
    at = std::to_chars(at, head + sizeof head, code).ptr;
    std::memcpy(at, "|0|", 3);
    at += 3;
    return static_cast<std::size_t>(at - head);
  };
  std::size_t head_length = writeHead(result);
  if (framedLength(head_length + used) > traxcomm::trax::kMaxMessageLength) {
    LogLine("the reply to request %d would be longer than %zu characters: answered with result %d",
            serial, traxcomm::trax::kMaxMessageLength, kReplyTooLong);
    head_length = writeHead(kReplyTooLong);
    used = 0;
  }
  frameInto(head, head_length, groups_.data(), used, reply);
  return true;
}

void RequestHandler::AnswerDecoded(const std::string& request, std::string* reply) {
  std::unique_ptr<Transaction> transaction(codec_->DecodeMessage(request.c_str()));
  if (transaction == nullptr) {
    LogLine("a request of %zu characters does not decode: answered with result %d", request.size(),
            kMalformedRequest);
    *reply = MalformedReply();
    return;
  }

  if (transaction->Type() == traxcomm::kServerNameMessage) {
    // The decoder does not keep a server-name message's number; every reply
    // to it, a refusal too, gives it back all the same.
    std::string word = std::string("|") + traxcomm::trax::kServerNameWord + "|";
    std::size_t at = request.find(word);
    if (at != std::string::npos) {
      transaction->SetSerial(std::atoi(request.c_str() + at + word.size()));
    }
  }
  if (!context_.community.empty()) {
    const char* community = transaction->Community();
    if (community == nullptr || context_.community != community) {
      transaction->SetResult(kAccessDenied);
      EncodeReply(transaction.get(), reply);
      return;
    }
  }
  switch (transaction->Type()) {
    case traxcomm::kReadMessage:
      if (TakeRegistration(transaction.get())) break;
      AnswerGroups(transaction.get(), false);
      break;
    case traxcomm::kReadItemsMessage:
      AnswerGroups(transaction.get(), false);
      break;
    case traxcomm::kWriteMessage:
    case traxcomm::kWriteItemsMessage:
      AnswerGroups(transaction.get(), true);
      break;
    case 2:
      transaction->SetResult(kTypeNotServed);
      break;
    case traxcomm::kServerNameMessage:
      break;
    default:
      // Types 4 to 7 carry no numbers: their header comes back as it was.
      break;
  }
  EncodeReply(transaction.get(), reply);
}

bool RequestHandler::TakeRegistration(Transaction* request) {
  // The groups of the named-pipe link's alert registration.
  constexpr int kComputerGroup = 2006;
  constexpr int kKindGroup = 2007;
  TransactionGroup* kind = request->FindGroup(kKindGroup);
  if (kind == nullptr || kind->Text() == nullptr || std::strcmp(kind->Text(), "GetSetAlert") != 0) {
    return false;
  }
  TransactionGroup* computer = request->FindGroup(kComputerGroup);
  registered_ = true;
  registered_computer_ =
      FieldSafe(computer != nullptr && computer->Text() != nullptr ? computer->Text() : "");
  request->SetResult(0);
  return true;
}

void RequestHandler::AnswerGroups(Transaction* request, bool write) {
  int refusal = 0;
  bool raised_events = false;
  auto note = [&](int rc) {
    if (rc == traxcomm::codes::kConvertedWithEvents) {
      raised_events = true;
    } else if (rc != 0 && refusal == 0) {
      refusal = rc;
    }
  };
  // Walked by node: the transaction's cursors would be made for this alone.
  for (traxcomm::ListNode* node = request->Groups()->headNode(); node != nullptr;
       node = node->next) {
    auto* group = static_cast<TransactionGroup*>(node->element);
    std::string value;
    note(write ? Write(group->Id(), group->Text() != nullptr ? group->Text() : "", &value)
               : Read(group->Id(), &value));
    group->SetGroupText(FieldSafe(value).c_str());
    for (traxcomm::ListNode* i = group->Items()->headNode(); i != nullptr; i = i->next) {
      auto* item = static_cast<CodedValue*>(i->element);
      std::string item_value;
      note(write ? Write(item->code, item->text() != nullptr ? item->text() : "", &item_value)
                 : Read(item->code, &item_value));
      item->setText(FieldSafe(item_value).c_str());
    }
  }
  request->SetResult(refusal != 0    ? refusal
                     : raised_events ? traxcomm::codes::kConvertedWithEvents
                                     : 0);
}

namespace {

bool EnvelopeText(Transaction* transaction, std::string* text) {
  if (transaction->Envelope() == nullptr || transaction->Envelope()->RequestText() == nullptr) {
    return false;
  }
  *text = transaction->Envelope()->RequestText();
  return text->size() <= traxcomm::trax::kMaxMessageLength;
}

}  // namespace

bool RequestHandler::EncodeHeaderOnly(const Transaction& like, const char* community, int result,
                                      std::string* text) {
  Transaction reply(like.Type());
  reply.SetSerial(like.Serial());
  reply.SetCommunity(community);
  reply.SetResult(result);
  reply.SetAux(like.Aux());
  return codec_->Encode(&reply) == 0 && EnvelopeText(&reply, text);
}

void RequestHandler::EncodeReply(Transaction* reply, std::string* text) {
  int rc = codec_->Encode(reply);
  if (rc == 0 && EnvelopeText(reply, text)) return;
  // Every value was made field-safe, so what cannot be sent is either the
  // groups, which make the reply longer than a message may be, or the
  // community. A reply that does not fit must not be sent in part either:
  // the header alone comes back, with the refusal.
  if (EncodeHeaderOnly(*reply, reply->Community(), kReplyTooLong, text)) {
    LogLine("the reply to request %d would be longer than %zu characters: answered with result %d",
            reply->Serial(), traxcomm::trax::kMaxMessageLength, kReplyTooLong);
    return;
  }
  // A community too long to send back: answer in the default community.
  reply->SetCommunity(nullptr);
  reply->SetResult(rc != 0 ? rc : kReplyTooLong);
  if (codec_->Encode(reply) == 0 && EnvelopeText(reply, text)) return;
  if (EncodeHeaderOnly(*reply, nullptr, kReplyTooLong, text)) return;
  *text = MalformedReply();
}

std::string RequestHandler::MalformedReply() {
  Transaction reply(traxcomm::kReadMessage);
  reply.SetSerial(0);
  reply.SetResult(kMalformedRequest);
  if (codec_->Encode(&reply) != 0 || reply.Envelope() == nullptr ||
      reply.Envelope()->RequestText() == nullptr) {
    return "021|1|anyone|0|0|5|0|";
  }
  return reply.Envelope()->RequestText();
}

int RequestHandler::Convert(int code, const std::string& raw, std::string* value) {
  traxcomm::List events;
  int rc = codec_->Dictionary().ConvertDeviceReply(code, raw.c_str(), value, &events);
  // Events of reads are not alerts: the server's alert watcher raises those
  // from the device's own status changes.
  events.clearAndDestroy();
  return rc;
}

int RequestHandler::Read(int code, std::string* value) {
  if (code == traxcomm::codes::kLinkState) {
    *value = context_.link_state;
    return 0;
  }
  if (code == kControlAttribute && context_.control != nullptr) {
    *value = context_.control->ControlState();
    return 0;
  }
  const traxcomm::AttributeDef* definition = codec_->Definition(code);
  if (definition == nullptr) {
    value->clear();
    return kUnknownAttribute;
  }
  const char* command = definition->command();
  if (*command == '\0') {
    raw_ = context_.attributes->Get(code);
  } else {
    context_.model->Answer(command, &raw_);
  }
  return Convert(code, raw_, value);
}

int RequestHandler::Write(int code, const std::string& text, std::string* value) {
  if (code == traxcomm::codes::kLinkState) {
    *value = context_.link_state;
    return kReadOnly;
  }
  if (code == kControlAttribute && context_.control != nullptr) {
    return context_.control->Control(text, value);
  }
  const traxcomm::AttributeDef* definition = codec_->Definition(code);
  if (definition == nullptr) {
    value->clear();
    return kUnknownAttribute;
  }
  std::string command = definition->command();
  if (command.empty()) {
    if (text.size() > ServerAttributes::kMaxValueLength) {
      LogLine("a write of %zu characters to %d refused: a value holds at most %zu", text.size(),
              code, ServerAttributes::kMaxValueLength);
      *value = context_.attributes->Get(code);
      return kValueRefused;
    }
    context_.attributes->Set(code, text);
    *value = text;
    return 0;
  }
  if (UpsModel::IsAction(command)) {
    // The written text does not matter: writing an action carries it out.
    return Convert(code, context_.model->Perform(command), value);
  }
  if (context_.model->IsSetting(command)) {
    // The new setting must be a reply the dictionary accepts from the
    // device, one of the setting's allowed values, and of its width.
    std::string checked;
    if (Convert(code, text, &checked) != 0 || !context_.attributes->Allows(code, text) ||
        !context_.model->SetSetting(command, text)) {
      *value = context_.model->Answer(command);
      return kValueRefused;
    }
    *value = text;
    return 0;
  }
  value->clear();
  return kReadOnly;
}

}  // namespace voltward
