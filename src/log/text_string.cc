/*
 * Keeps a private copy of a C string; with nothing to copy the pointer stays null and text()
 * substitutes an empty literal.
 */
#include "log/text_string.h"

#include <cstring>

#include "core/text.h"

namespace traxcomm {

TextString::TextString(const char* text) {
  if (text != nullptr && text[0] != '\0') {
    length_ = static_cast<int>(std::strlen(text));
    text_.reset(copyText(text));
  }
}

TextString::~TextString() = default;

const char* TextString::text() const { return text_ != nullptr ? text_.get() : ""; }

}  // namespace traxcomm
