#ifndef TRAXCOMM_CODED_VALUE_H_
#define TRAXCOMM_CODED_VALUE_H_

#include <traxcomm/base_object.h>

namespace traxcomm {

// An integer code with an optional owned text.
class TRAXCOMM_API CodedValue : public BaseObject {
 public:
  static constexpr int kClassId = 3;

  // The text is copied; a null or empty text is stored as null.
  CodedValue(int valueCode, const char* text);
  // The text becomes the decimal form of `number`.
  CodedValue(int valueCode, long number);
  CodedValue(int valueCode, int number) : CodedValue(valueCode, static_cast<long>(number)) {}
  CodedValue(const CodedValue& other);
  CodedValue& operator=(const CodedValue&) = delete;
  ~CodedValue() override;

  int ClassId() const override;
  // True when `other` is a CodedValue with the same code; texts are not
  // compared.
  int IsEqual(const BaseObject* other) const override;

  // Replaces the text with a copy of `text`: 0, or 4 when `text` is null.
  int setText(const char* text);
  // The stored text, or null.
  const char* text() const { return text_; }

  int code;

 private:
  char* text_ = nullptr;  // owned
};

}  // namespace traxcomm

#endif  // TRAXCOMM_CODED_VALUE_H_
