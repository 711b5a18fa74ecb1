#ifndef TRAXCOMM_CORE_TEXT_H_
#define TRAXCOMM_CORE_TEXT_H_

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace traxcomm {

// A new[]-allocated copy of `text` (released with delete[]), or null for null.
inline char* copyText(const char* text) {
  if (text == nullptr) return nullptr;
  std::size_t n = std::strlen(text) + 1;
  char* copy = new char[n];
  std::memcpy(copy, text, n);
  return copy;
}

// Replaces an owned text with a copy of `text` (null stays null). A text no
// longer than the one held is written over it, so that a text replaced again
// and again (a reply, a polled value) keeps its storage; `text` may point
// into it.
inline void replaceText(char*& owned, const char* text) {
  if (owned != nullptr && text != nullptr) {
    std::size_t n = std::strlen(text);
    if (n <= std::strlen(owned)) {
      std::memmove(owned, text, n + 1);
      return;
    }
  }
  char* copy = copyText(text);
  delete[] owned;
  owned = copy;
}

// A text of one owner that may be absent (null), unlike a std::string.
using OwnedText = std::unique_ptr<char[]>;

// An OwnedText copy of `text`, or an empty one for null.
inline OwnedText ownedCopy(const char* text) { return OwnedText(copyText(text)); }

// Replaces an owned text with a copy of `text` (null stays null); `text` may
// point into it.
inline void replaceText(OwnedText& owned, const char* text) { owned.reset(copyText(text)); }

// Copies at most size-1 characters of `text` and always terminates.
inline void copyBounded(char* out, std::size_t size, const char* text) {
  if (size == 0) return;
  std::size_t n = text != nullptr ? std::strlen(text) : 0;
  if (n >= size) n = size - 1;
  if (n > 0) std::memcpy(out, text, n);
  out[n] = '\0';
}

// Whether `a` and `b` are the same text, letter case aside; false when
// either is null.
inline bool equalIgnoringCase(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (std::tolower(static_cast<unsigned char>(*a)) !=
        std::tolower(static_cast<unsigned char>(*b))) {
      return false;
    }
  }
  return *a == *b;
}

// Like equalIgnoringCase, but two absent texts count as the same.
inline bool sameIgnoringCase(const char* a, const char* b) {
  return a == nullptr || b == nullptr ? a == b : equalIgnoringCase(a, b);
}

// `text` in small letters, for use as a key that ignores letter case; empty
// for null.
inline std::string lowerCased(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  out.reserve(std::strlen(text));
  for (; *text != '\0'; ++text) {
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*text))));
  }
  return out;
}

// What may follow the digits of a number readDecimal accepts.
enum class DecimalTail {
  kNothing,  // the number is the whole text
  kBlanks,   // spaces and tabs
  kAnything  // read as atoi would: the number is the text's start
};

// Reads a decimal number from `low` to `high` (white space and a sign may
// lead): true and the number, or false for a null text, one without digits,
// a number out of range or anything after it that `tail` does not allow. A
// number too large for a long reads as LONG_MAX (LONG_MIN), so a range inside
// those turns it down.
inline bool readDecimal(const char* text, long low, long high, long* number,
                        DecimalTail tail = DecimalTail::kNothing) {
  if (text == nullptr) return false;
  char* end = nullptr;
  // strtoll, not strtol: where a long has 32 bits (Windows) strtol would
  // turn a larger number into LONG_MAX, which may lie within the range.
  long long value = std::strtoll(text, &end, 10);
  if (end == text || value < low || value > high) return false;
  if (tail == DecimalTail::kBlanks) {
    while (*end == ' ' || *end == '\t') ++end;
  }
  if (tail != DecimalTail::kAnything && *end != '\0') return false;
  *number = static_cast<long>(value);
  return true;
}

// The value of a text that is a whole decimal number, or -1 for a null or
// empty text or one with anything else in it.
inline long decimalValue(const char* text) {
  long value = -1;
  return readDecimal(text, LONG_MIN, LONG_MAX, &value) ? value : -1;
}

}  // namespace traxcomm

#endif  // TRAXCOMM_CORE_TEXT_H_
