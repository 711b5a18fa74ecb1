#ifndef TRAXCOMM_LOG_TEXT_STRING_H_
#define TRAXCOMM_LOG_TEXT_STRING_H_

#include <traxcomm/base_object.h>

#include <memory>

namespace traxcomm {

// An owned text with its length, as the record cache keeps its records.
class TextString final : public BaseObject {
 public:
  // Copies `text`; null and the empty text are both kept as no text.
  explicit TextString(const char* text);
  TextString(const TextString&) = delete;
  TextString& operator=(const TextString&) = delete;
  ~TextString() override;

  // The text, or the empty text when there is none; never null.
  const char* text() const;
  int length() const { return length_; }

 private:
  int length_ = 0;
  std::unique_ptr<char[]> text_;  // null for an empty source
};

}  // namespace traxcomm

#endif  // TRAXCOMM_LOG_TEXT_STRING_H_
