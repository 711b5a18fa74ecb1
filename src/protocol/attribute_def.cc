/*
 * Runs a device reply through the conversion of its attribute definition and returns a result
 * code, 0 when the reply is accepted. Both ConvertReply overloads end in the virtual ConvertText,
 * which gets a DeviceReply object even when the caller had no reply. An envelope gets its text
 * back only if the conversion called one of the Set methods. Claims are separate from this path:
 * they use flags shared by the whole process, not by one definition.
 */
#include "protocol/attribute_def.h"

#include <traxcomm/transaction.h>

#include <atomic>

#include "traxcomm/codes.h"

namespace traxcomm {

// ---------------------------------------------------------------- DeviceReply

DeviceReply::DeviceReply(const char* text)
    : text_(text != nullptr ? text : ""), null_(text == nullptr) {}

bool DeviceReply::Is(const char* other) const {
  return !null_ && other != nullptr && text_ == other;
}

// Marks the reply as changed even if the new text equals the old one.
void DeviceReply::Set(const char* text) {
  null_ = text == nullptr;
  // Null is stored as an empty string, so str(), IsEmpty() and length() need no null test.
  text_ = null_ ? "" : text;
  changed_ = true;
}

void DeviceReply::Set(const std::string& text) {
  null_ = false;
  text_ = text;
  changed_ = true;
}

void DeviceReply::SetNumber(long number) { Set(std::to_string(number)); }

// ------------------------------------------------------------ ClaimOnce

namespace {

// Relies on kStatusQuote being the last enumerator: a family added after it would fall outside the
// flags, and ClaimFamilyOnce would return 0 for it.
constexpr int kFamilyCount = static_cast<int>(ClaimFamily::kStatusQuote) + 1;

// One flag per family for the whole process, never cleared. Atomic so that
// exactly one caller sees the family's number even when threads race.
std::atomic<std::uint16_t> claimFlags[kFamilyCount];

}  // namespace

int ClaimFamilyNumber(ClaimFamily family) {
  switch (family) {
    case ClaimFamily::kNone:
      return 0;
    case ClaimFamily::kStatusQ:
      return codes::kFirstClaimQ;
    case ClaimFamily::kCtrlDFields:
      return codes::kFirstClaimCtrlD;
    case ClaimFamily::kTabFields:
      return codes::kFirstClaimTab;
    case ClaimFamily::kCtrlVFields:
      return codes::kFirstClaimCtrlV;
    case ClaimFamily::kStatusTilde:
      return codes::kFirstClaimTilde;
    case ClaimFamily::kCaret:
      return codes::kFirstClaimCaret;
    case ClaimFamily::kStatusQuote:
      return codes::kFirstClaimQuote;
  }
  return 0;
}

int ClaimFamilyOnce(ClaimFamily family) {
  if (family == ClaimFamily::kNone) return 0;
  int index = static_cast<int>(family);
  if (index < 0 || index >= kFamilyCount) return 0;
  // Reads and sets the flag in one step; with a separate load and store, two threads could both
  // find 0. If two definitions of kTabFields claim in turn, the first gets 138 and the second 3.
  if (claimFlags[index].exchange(1) != 0) return codes::kClaimedBefore;
  return ClaimFamilyNumber(family);
}

// ---------------------------------------------------------- AttributeDef

AttributeDef::AttributeDef(int code, const char* command, int number1, int polled, int number2)
    : command_(command != nullptr ? command : ""),
      number1_(number1),
      number2_(number2),
      code_(code),
      polled_(polled) {}

AttributeDef::~AttributeDef() = default;

int AttributeDef::ClassId() const { return kClassId; }

// The cast yields null for a null `other` and for other kinds of object, so both compare unequal.
int AttributeDef::IsEqual(const BaseObject* other) const {
  const auto* definition = dynamic_cast<const AttributeDef*>(other);
  return definition != nullptr && definition->code_ == code_ ? 1 : 0;
}

int AttributeDef::ConvertReply(DeviceReply* reply, List* events) {
  if (reply == nullptr) {
    // No reply object at all is a null reply.
    DeviceReply none(nullptr);
    // A text that the conversion sets here is lost with the local object; the caller sees only the
    // result.
    return ConvertText(&none, events);
  }
  return ConvertText(reply, events);
}

int AttributeDef::ConvertReply(MessageEnvelope* envelope, List* events) {
  // Holds its own copy of the text, so the envelope's text can be replaced below while the reply
  // is still in use.
  DeviceReply reply(envelope != nullptr ? envelope->ReplyText() : nullptr);
  int result = ConvertText(&reply, events);
  if (envelope != nullptr && reply.changed()) envelope->SetReplyText(reply.text());
  return result;
}

int AttributeDef::ClaimOnce() { return 0; }

// ---------------------------------------------------- NoCommandAttribute

NoCommandAttribute::NoCommandAttribute(int code, int number1, int polled)
    : AttributeDef(code, "", number1, polled, 0) {}

int NoCommandAttribute::ConvertText(DeviceReply*, List*) { return 0; }

// ------------------------------------------------ LengthCheckedAttribute

LengthCheckedAttribute::LengthCheckedAttribute(int code, const char* command, int number1,
                                               int polled, int number2, int replyLength)
    : AttributeDef(code, command, number1, polled, number2), replyLength_(replyLength) {}

// Gives 0 until a derived class has called set_claim_family.
int LengthCheckedAttribute::ClaimOnce() { return ClaimFamilyOnce(claimFamily_); }

// Null is refused before the length is looked at, so even a definition that accepts any length
// rejects it. With replyLength_ 4, "0012" gives 0 and "012" gives 33. A negative length refuses
// every reply.
int LengthCheckedAttribute::CheckLength(const DeviceReply& reply) const {
  if (reply.IsNull()) return codes::kBadReplyForm;
  if (replyLength_ == 0) return 0;
  if (replyLength_ > 0 && reply.length() == static_cast<std::size_t>(replyLength_)) return 0;
  return codes::kBadReplyForm;
}

int LengthCheckedAttribute::ConvertText(DeviceReply* reply, List*) { return CheckLength(*reply); }

// -------------------------------------------------- PassThroughAttribute

int PassThroughAttribute::ConvertText(DeviceReply*, List*) { return 0; }

}  // namespace traxcomm
