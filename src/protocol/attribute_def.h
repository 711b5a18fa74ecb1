#ifndef TRAXCOMM_PROTOCOL_ATTRIBUTE_DEF_H_
#define TRAXCOMM_PROTOCOL_ATTRIBUTE_DEF_H_

#include <traxcomm/base_object.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace traxcomm {

class List;
class MessageEnvelope;

// A device reply as a conversion sees it: a text or null. Conversions read
// it and may replace it; `changed()` tells the caller whether to write the
// new text back.
class DeviceReply final {
 public:
  // Copies `text`; null stays null.
  explicit DeviceReply(const char* text);
  DeviceReply(const DeviceReply&) = default;
  DeviceReply& operator=(const DeviceReply&) = default;

  // The text, or null.
  const char* text() const { return null_ ? nullptr : text_.c_str(); }
  // The text, or an empty string for null.
  const std::string& str() const { return text_; }
  bool IsNull() const { return null_; }
  // True for null and for a text of length 0.
  bool IsEmpty() const { return text_.empty(); }
  std::size_t length() const { return text_.size(); }
  // True when the whole text equals `other` (case included); never for null.
  bool Is(const char* other) const;
  bool changed() const { return changed_; }

  // Replaces the text with a copy of `text` (null makes it null).
  void Set(const char* text);
  void Set(const std::string& text);
  // Replaces the text with `number` in decimal.
  void SetNumber(long number);

 private:
  std::string text_;
  bool null_;
  bool changed_ = false;
};

// The shared device commands whose definitions may each be claimed once per
// process (see ClaimOnce).
enum class ClaimFamily {
  kNone,
  kStatusQ,      // "Q": 201, 202, 203, 205, 206, 209, 210
  kCtrlDFields,  // ctrl-D: 155, 156
  kTabFields,    // TAB: 161, 162, 163
  kCtrlVFields,  // ctrl-V: 165, 166, 167
  kStatusTilde,  // "~": 101
  kCaret,        // "^": 220
  kStatusQuote,  // "'": 214
};

// The number that a family's first claim returns (53, 137, 138, 139, 82, 80
// or 81), 0 for kNone.
int ClaimFamilyNumber(ClaimFamily family);
// The first call for a family in this process returns its number, every later
// one 3; kNone always gives 0. Safe to call from any thread.
[[nodiscard]] int ClaimFamilyOnce(ClaimFamily family);

// The root of the attribute definitions: one dictionary entry, naming the
// device command behind an attribute code and converting the device's reply
// into the value that is shown or reported.
class AttributeDef : public BaseObject {
 public:
  static constexpr int kClassId = 68;

  // `command` is copied; null is taken as an empty command.
  AttributeDef(int code, const char* command, int number1, int polled, int number2);
  AttributeDef(const AttributeDef&) = delete;
  AttributeDef& operator=(const AttributeDef&) = delete;
  ~AttributeDef() override;

  int ClassId() const override;
  // True when `other` is an attribute definition with the same code.
  int IsEqual(const BaseObject* other) const override;

  // Tests the device reply and may rewrite it in place. Status conversions
  // append new EventRecords to `events` (owned by the list's owner from
  // then on) and return 6; they return 4 when `events` is null. Other
  // results: 0 accepted, 11 or 68 empty, 33 wrong length or form, 14 to 21,
  // 26 and 35 a refusal from the device.
  [[nodiscard]] int ConvertReply(DeviceReply* reply, List* events);
  // The same on the reply text of a message envelope, which is replaced
  // when the conversion rewrote it.
  [[nodiscard]] int ConvertReply(MessageEnvelope* envelope, List* events);

  // 0 here; definitions that share a device command claim their family
  // (ClaimFamilyOnce).
  virtual int ClaimOnce();

  // The device command; empty for entries without one.
  const char* command() const { return command_.c_str(); }
  int number1() const { return number1_; }
  int number2() const { return number2_; }
  int code() const { return code_; }
  int polled() const { return polled_; }

 protected:
  // The conversion of each class. A null `reply` text counts as empty.
  [[nodiscard]] virtual int ConvertText(DeviceReply* reply, List* events) = 0;

 private:
  std::string command_;
  int number1_;
  int number2_;
  int code_;
  int polled_;
};

// An entry without a device command: its reply is left as it is.
class NoCommandAttribute final : public AttributeDef {
 public:
  NoCommandAttribute(int code, int number1, int polled);

 protected:
  [[nodiscard]] int ConvertText(DeviceReply* reply, List* events) override;
};

// An entry with a device command and the length of a valid reply. The base
// of every conversion class; on its own it checks the length only.
class LengthCheckedAttribute : public AttributeDef {
 public:
  // `replyLength` 0 accepts any length. `state` starts at 0.
  LengthCheckedAttribute(int code, const char* command, int number1, int polled, int number2,
                         int replyLength);

  int ClaimOnce() override;

  // The status memory: the last status value a status conversion saw.
  std::uint16_t state() const { return state_; }
  void set_state(std::uint16_t state) { state_ = state; }
  int replyLength() const { return replyLength_; }
  ClaimFamily claimFamily() const { return claimFamily_; }

 protected:
  // Null → 33; replyLength 0 or an equal length → 0; else 33.
  [[nodiscard]] int ConvertText(DeviceReply* reply, List* events) override;
  [[nodiscard]] int CheckLength(const DeviceReply& reply) const;
  void set_claim_family(ClaimFamily family) { claimFamily_ = family; }

 private:
  std::uint16_t state_ = 0;
  int replyLength_;
  ClaimFamily claimFamily_ = ClaimFamily::kNone;
};

// An entry whose reply is passed on unchecked (21, 24).
class PassThroughAttribute final : public LengthCheckedAttribute {
 public:
  using LengthCheckedAttribute::LengthCheckedAttribute;

 protected:
  [[nodiscard]] int ConvertText(DeviceReply* reply, List* events) override;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_PROTOCOL_ATTRIBUTE_DEF_H_
