#include "result_text.h"

namespace {

struct CodeText {
  int code;
  const char* text;
};

constexpr CodeText kTable[] = {
#include "result_codes.inc"
};

}  // namespace

const char* resultText(int code) {
  for (const CodeText& row : kTable) {
    if (row.code == code) return row.text;
  }
  return "unknown result code";
}
