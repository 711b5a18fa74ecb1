/*
 * Checks device replies and rewrites them in place, with one ConvertText for each attribute class.
 * Most of these methods switch on the attribute code, and a code without a case of its own is left
 * to CheckLength or a default check. A result of 0 accepts the reply, kConvertedWithEvents accepts
 * it after the event list has been handled, and other codes report a refusal or a bad form. The
 * status classes compare the new status byte with state(), the one remembered from an earlier
 * reply, so replies must be converted in the order they arrive.
 */
#include "protocol/value_formats.h"

#include <traxcomm/coded_value.h>
#include <traxcomm/event_record.h>
#include <traxcomm/list.h>

#include <cstdint>
#include <string>
#include <vector>

#include "traxcomm/codes.h"

namespace traxcomm {

namespace {

// The reply's leading hexadecimal digits as a number, 0 when there are none.
// A run too long for 32 bits saturates rather than wrapping, as the standard
// unsigned conversion does.
std::uint32_t ReadHex(const DeviceReply& reply) {
  // Held in 64 bits so that one more digit can't wrap before the range check: the value is at most
  // 0xFFFFFFFF when it is multiplied by 16.
  std::uint64_t value = 0;
  for (char c : reply.str()) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      // The first character that is not a hexadecimal digit ends the number, so "1F;2" gives 31
      // and "0x1F" gives 0.
      break;
    }
    value = value * 16 + static_cast<std::uint64_t>(digit);
    if (value > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<std::uint32_t>(value);
}

// The leading decimal digits of `text` as a number, 0 when there are none.
// At most five digits reach here (run-time replies), so no overflow.
long ReadDecimal(const std::string& text) {
  // A sign or a leading space also ends the run at once, so " 12" gives 0.
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Splits `text` into the fields between runs of `separator`; leading and
// trailing separators make no empty fields.
std::vector<std::string> Fields(const std::string& text, char separator) {
  // Since a run of separators counts as one, empty fields vanish and later ones move up:
  // "1.0,,3.0" split at ',' gives two fields, with "3.0" at index 1.
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == separator) ++i;
    // Only separators were left. Without this exit, a trailing separator would add an empty field.
    if (i == text.size()) break;
    std::size_t end = text.find(separator, i);
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(i, end - i));
    i = end;
  }
  return fields;
}

bool HasPointAt(const DeviceReply& reply, std::size_t index) {
  // The length test must come first, as it keeps the index inside the text for short and empty
  // replies.
  return reply.length() > index && reply.str()[index] == '.';
}

void AppendEvent(List* events, int code, int number) {
  events->append(new EventRecord(code, number));  // owned by the list's owner
}

// The events of the "~" status reply: bit 0x08 and bit 0x20 each report
// alarm 220 set (369) or just cleared (368), told apart by extra 108.
void AppendTildeEvent(List* events, unsigned s, unsigned p, unsigned bit, const char* which) {
  // With bit 0x08, a status of 08 gives 369; a following 00 gives 368, because the bit is still in
  // the remembered byte; another 00 gives no event.
  int number;
  if ((s & bit) != 0) {
    number = 369;
  } else if ((p & bit) != 0) {
    number = 368;
  } else {
    return;
  }
  auto* event = new EventRecord(220, number);
  event->AddExtra(new CodedValue(108, which));
  events->append(event);  // owned by the list's owner
}

}  // namespace

// ------------------------------------------------- DecimalPointAttribute

int DecimalPointAttribute::ConvertText(DeviceReply* reply, List*) {
  // These two codes require five characters whatever reply length was configured, and report an
  // empty reply apart from a badly formed one. 1001 accepts the shape "12.34" and 1002 the shape
  // "123.4"; the characters around the point are not checked.
  switch (code()) {
    case 1001:
      if (reply->IsEmpty()) return codes::kEmptyNumericReply;
      return reply->length() == 5 && HasPointAt(*reply, 2) ? 0 : codes::kBadReplyForm;
    case 1002:
      if (reply->IsEmpty()) return codes::kEmptyNumericReply;
      return reply->length() == 5 && HasPointAt(*reply, 3) ? 0 : codes::kBadReplyForm;
    default:
      break;
  }
  int result = CheckLength(*reply);
  if (result != 0) return result;
  switch (code()) {
    case 13:
      return HasPointAt(*reply, 2) ? 0 : codes::kBadReplyForm;
    case 11:
      // Code 11 takes the point in either place, so both "12.34" and "123.4" pass if CheckLength
      // accepts them.
      return HasPointAt(*reply, 2) || HasPointAt(*reply, 3) ? 0 : codes::kBadReplyForm;
    default:
      return HasPointAt(*reply, 3) ? 0 : codes::kBadReplyForm;
  }
}

// --------------------------------------------------- ReplyCheckAttribute

ReplyCheckAttribute::ReplyCheckAttribute(int code, const char* command, int number1, int polled,
                                         int number2, int replyLength)
    : LengthCheckedAttribute(code, command, number1, polled, number2, replyLength) {
  if (code == 220) set_claim_family(ClaimFamily::kCaret);
}

// Only judges the reply: its text is left as it came, and the result code alone carries the
// verdict.
int ReplyCheckAttribute::ConvertText(DeviceReply* reply, List*) {
  const DeviceReply& r = *reply;
  switch (code()) {
    case 1007:
      if (r.IsEmpty()) return codes::kEmptyNumericReply;
      return r.length() == 2 ? 0 : codes::kBadReplyForm;
    case 1028:
      if (r.IsEmpty()) return codes::kEmptyNumericReply;
      // The length is tested before the characters are indexed. The middle character is free, so
      // "48x" passes.
      return r.length() == 3 && r.str()[0] == '4' && r.str()[2] == 'x' ? 0 : codes::kBadReplyForm;
    case 401:
      if (r.IsEmpty()) return codes::kEmptyReply;
      return r.Is("SM") ? 0 : codes::kRefused401;
    case 402:
      if (r.IsEmpty()) return codes::kEmptyReply;
      return r.Is("OK") ? 0 : codes::kRefused402;
    case 403:
      // Only "NA" is refused here. An empty reply passes, unlike for 405, which reports it as
      // kEmptyReply.
      return r.Is("NA") ? codes::kRefused403 : 0;
    case 404:
      return r.Is("NA") ? codes::kRefused404 : 0;
    case 405:
      if (r.IsEmpty()) return codes::kEmptyReply;
      return r.Is("NA") ? codes::kRefused405 : 0;
    case 409:
      return r.Is("NA") ? codes::kRefused409 : 0;
    case 406:
    case 407:
      // For these two codes "NA" counts as no answer and gives the same result as an empty reply
      // does elsewhere.
      return r.Is("NA") ? codes::kEmptyReply : 0;
    case 408:
      if (r.IsEmpty()) return codes::kEmptyReply;
      if (r.Is("NO")) return codes::kRefused408No;
      return r.Is("NA") ? codes::kRefused408Na : 0;
    case 10:
      // No reply gives 0 for this code: an empty one is kEmptyReply and any text is kRefused10.
      return r.IsEmpty() ? codes::kEmptyReply : codes::kRefused10;
    case 20:
    case 132:
      return r.IsEmpty() ? codes::kEmptyReply : 0;
    case 220:
      if (r.IsEmpty()) return codes::kEmptyReply;
      return r.Is("BYP") || r.Is("INV") ? 0 : codes::kRefused220;
    default:
      return CheckLength(r);
  }
}

// ---------------------------------------------------- ReplyCodeAttribute

int ReplyCodeAttribute::ConvertText(DeviceReply* reply, List*) {
  struct Mapping {
    const char* reply;
    const char* value;
  };
  static constexpr Mapping kTest[] = {{"OK", "313"}, {"BT", "314"}, {"NO", "380"}, {"NG", "315"}};
  static constexpr Mapping kPower[] = {{"O", "353"}, {"S", "354"}, {"T", "355"}, {"L", "356"},
                                       {"H", "357"}, {"R", "358"}, {"B", "717"}};
  switch (code()) {
    case 41:
      if (reply->IsEmpty()) return codes::kEmptyReply;
      // The search stops at the first match because Set has replaced the text being compared. A
      // reply that is not in the table keeps its text and still gives 0.
      for (const Mapping& m : kTest) {
        if (reply->Is(m.reply)) {
          reply->Set(m.value);
          break;
        }
      }
      return 0;
    case 3:
      // There is no check for an empty reply here, unlike code 41: it matches no entry and is
      // accepted unchanged.
      for (const Mapping& m : kPower) {
        if (reply->Is(m.reply)) {
          reply->Set(m.value);
          break;
        }
      }
      return 0;
    default:
      return CheckLength(*reply);
  }
}

// ----------------------------------------------------- HexValueAttribute

int HexValueAttribute::ConvertText(DeviceReply* reply, List*) {
  // Unsigned 32 bits: a long of 32 bits (Windows) would show the top half
  // negative.
  reply->Set(std::to_string(ReadHex(*reply)));
  // No input is refused: "FF" becomes "255", text without leading hexadecimal digits becomes "0",
  // and an oversized number becomes "4294967295".
  return 0;
}

// ------------------------------------------------------ RunTimeAttribute

int RunTimeAttribute::ConvertText(DeviceReply* reply, List*) {
  // Must precede the length check, which would reject this four-character reply.
  if (reply->Is(">>>>")) {
    reply->Set("9999");
    return 0;
  }
  if (reply->length() != 5) return codes::kBadReplyForm;
  std::vector<std::string> runs = Fields(reply->str(), ':');
  // A reply made up of colons alone has the right length but no fields, and front() needs at least
  // one.
  if (runs.empty()) return codes::kBadReplyForm;
  // Only the first field counts: "02:30" gives 2 * 60 = 120.
  reply->SetNumber(ReadDecimal(runs.front()) * 60);
  return 0;
}

// -------------------------------------------------- FieldSelectAttribute

FieldSelectAttribute::FieldSelectAttribute(int code, const char* command, int number1, int polled,
                                           int number2, int replyLength)
    : LengthCheckedAttribute(code, command, number1, polled, number2, replyLength) {
  // Codes that share a family here read different fields of the same reply layout in ConvertText.
  switch (code) {
    case 155:
    case 156:
      set_claim_family(ClaimFamily::kCtrlDFields);
      break;
    case 161:
    case 162:
    case 163:
      set_claim_family(ClaimFamily::kTabFields);
      break;
    case 165:
    case 166:
    case 167:
      set_claim_family(ClaimFamily::kCtrlVFields);
      break;
    default:
      break;
  }
}

int FieldSelectAttribute::ConvertText(DeviceReply* reply, List*) {
  std::size_t index;
  const char* missing = nullptr;  // what the reply becomes without the field
  bool beforeSemicolon = true;
  switch (code()) {
    case 155:
      index = 0;
      beforeSemicolon = false;
      break;
    case 156:
      index = 1;
      beforeSemicolon = false;
      break;
    case 161:
    case 165:
      index = 0;
      break;
    case 162:
    case 166:
      index = 1;
      missing = "0.0";
      break;
    case 163:
    case 167:
      index = 2;
      missing = "0.0";
      break;
    default:
      return CheckLength(*reply);
  }
  std::string text = reply->str();
  // Without a semicolon find returns npos, and substr then keeps the whole text. For
  // "1.2,3.4;5.6", code 162 gives "3.4" and code 163 gives "0.0", since nothing after the
  // semicolon is considered.
  if (beforeSemicolon) text = text.substr(0, text.find(';'));
  std::vector<std::string> fields = Fields(text, ',');
  if (index < fields.size()) {
    reply->Set(fields[index]);
  } else {
    reply->Set(missing);
  }
  return 0;
}

// ---------------------------------------------------- StatusBitAttribute

StatusBitAttribute::StatusBitAttribute(int code, const char* command, int number1, int polled,
                                       int number2, int replyLength)
    : LengthCheckedAttribute(code, command, number1, polled, number2, replyLength) {
  set_claim_family(code == 214 ? ClaimFamily::kStatusQuote : ClaimFamily::kStatusQ);
}

int StatusBitAttribute::ConvertText(DeviceReply* reply, List*) {
  std::uint32_t number = ReadHex(*reply);
  // Only the low eight bits take part in the tests, so a reply of "140" is judged as 0x40. `s` is
  // the new status and `p` the remembered one.
  unsigned s = number & 0xFFu;
  unsigned p = state() & 0xFFu;
  unsigned bit;
  int setCode;
  int clearedCode;
  switch (code()) {
    // Codes 202 and 214 look at the current byte alone and never update the state. When neither of
    // their bits is set, the raw reply text stays.
    case 202:
      // Bit 0x08 is tested second, so it wins when both are set.
      if ((s & 0x08u) != 0) {
        reply->Set("312");
      } else if ((s & 0x10u) != 0) {
        reply->Set("311");
      }
      return 0;
    case 214:
      // Bit 0x02 takes precedence: a status of 03 gives 361.
      if ((s & 0x02u) != 0) {
        reply->Set("361");
      } else if ((s & 0x01u) != 0) {
        reply->Set("360");
      }
      return 0;
    case 201:
      bit = 0x40;
      setCode = 307;
      clearedCode = 308;
      break;
    case 203:
      bit = 0x04;
      setCode = 305;
      clearedCode = 306;
      break;
    case 205:
      bit = 0x20;
      setCode = 303;
      clearedCode = 304;
      break;
    case 206:
      bit = 0x80;
      setCode = 318;
      clearedCode = 319;
      break;
    case 209:
      bit = 0x01;
      setCode = 322;
      clearedCode = 351;
      break;
    default:
      return CheckLength(*reply);
  }
  // For code 201, "40" gives 307, a following "00" gives 308, and a further "00" keeps its raw
  // text. Code 203 is the exception: it reports 306 whenever its bit is clear, even if it was
  // never set.
  if ((s & bit) != 0) {
    reply->SetNumber(setCode);
  } else if ((p & bit) != 0 || code() == 203) {
    reply->SetNumber(clearedCode);
  } else {
    return 0;  // nothing to report, and the memory keeps the last report
  }
  set_state(static_cast<std::uint16_t>(number));
  return 0;
}

// ------------------------------------------------- StatusEventsAttribute

StatusEventsAttribute::StatusEventsAttribute(int code, const char* command, int number1, int polled,
                                             int number2, int replyLength)
    : LengthCheckedAttribute(code, command, number1, polled, number2, replyLength) {
  if (code == 210) set_claim_family(ClaimFamily::kStatusQ);
  if (code == 101) set_claim_family(ClaimFamily::kStatusTilde);
}

int StatusEventsAttribute::ConvertText(DeviceReply* reply, List* events) {
  if (code() != 210 && code() != 101 && code() != 211) return CheckLength(*reply);
  if (reply->IsEmpty()) return codes::kEmptyReply;
  // Leaving before the state is touched means a bit that has just cleared can still be reported by
  // a later call that does supply a list.
  if (events == nullptr) return codes::kNoEventList;

  if (code() == 211) {
    // Any reply other than "FF" counts as 316. This code neither reads nor updates the state.
    int value = reply->Is("FF") ? 317 : 316;
    reply->SetNumber(value);
    AppendEvent(events, 211, value);
    return codes::kConvertedWithEvents;
  }

  std::uint32_t number = ReadHex(*reply);
  unsigned s = number & 0xFFu;
  unsigned p = state() & 0xFFu;
  if (code() == 101) {
    AppendTildeEvent(events, s, p, 0x08u, "109");
    AppendTildeEvent(events, s, p, 0x20u, "110");
  } else {
    // A set bit reports its condition on every reply; a bit that has just
    // gone clear reports the end of it once.
    struct Condition {
      unsigned bit;
      int code;
      int setNumber;
      int clearedNumber;
    };
    static constexpr Condition kConditions[] = {
        {0x40, 201, 307, 308}, {0x80, 206, 318, 319}, {0x20, 205, 303, 304},
        {0x04, 203, 305, 306}, {0x02, 225, 391, 392},
    };
    // Events are appended in a fixed order: 209 first, then 202, then the table from top to
    // bottom.
    if ((s & 0x01u) != 0) {
      AppendEvent(events, 209, 322);
    } else if ((p & 0x01u) != 0) {
      AppendEvent(events, 209, 351);
    }
    // Bit 0x01 suppresses 311 but not 312, and no event reports the end of either. A status of 18
    // appends both, whereas StatusBitAttribute would report only 312.
    if ((s & 0x10u) != 0 && (s & 0x01u) == 0) AppendEvent(events, 202, 311);
    if ((s & 0x08u) != 0) AppendEvent(events, 202, 312);
    for (const Condition& c : kConditions) {
      // With a status of 80 after a remembered 44, the table yields 308 for 201, 318 for 206 and
      // 306 for 203.
      if ((s & c.bit) != 0) {
        AppendEvent(events, c.code, c.setNumber);
      } else if ((p & c.bit) != 0) {
        AppendEvent(events, c.code, c.clearedNumber);
      }
    }
  }
  // Stored on every converted reply, with or without events; otherwise a cleared bit would be
  // reported again next time.
  set_state(static_cast<std::uint16_t>(number));
  // The reply becomes the decimal form of the 16 bits kept: "48" gives 72, and "12345" loses its
  // top digit and gives 0x2345, or 9029.
  reply->SetNumber(static_cast<long>(state()));
  // Returned even when no bit produced an event, so the list may have gained nothing.
  return codes::kConvertedWithEvents;
}

}  // namespace traxcomm
