/*
 * Pairs an integer code with an owned text; a number is kept as decimal text, and two values are
 * equal when their codes match, whatever their texts.
 */
#include <traxcomm/coded_value.h>

#include <cstdio>
#include <cstring>

#include "core/text.h"
#include "traxcomm/codes.h"

namespace traxcomm {

CodedValue::CodedValue(int valueCode, const char* text) : code(valueCode) {
  if (text != nullptr && text[0] != '\0') text_ = copyText(text);
}

CodedValue::CodedValue(int valueCode, long number) : code(valueCode) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%ld", number);
  text_ = copyText(digits);
}

CodedValue::CodedValue(const CodedValue& other)
    : BaseObject(other), code(other.code), text_(copyText(other.text_)) {}

CodedValue::~CodedValue() { delete[] text_; }

int CodedValue::ClassId() const { return kClassId; }

int CodedValue::IsEqual(const BaseObject* other) const {
  if (other == nullptr || other->ClassId() != kClassId) return 0;
  return static_cast<const CodedValue*>(other)->code == code ? 1 : 0;
}

int CodedValue::setText(const char* text) {
  if (text == nullptr) return codes::kMissingText;
  // Copied before the old text is deleted, because `text` may be this object's own text.
  char* copy = copyText(text);
  delete[] text_;
  text_ = copy;
  return 0;
}

}  // namespace traxcomm
