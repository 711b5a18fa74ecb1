/*
 * Turns result codes into fixed texts by scanning one table keyed on source and code together, so
 * the first matching row wins.
 */
#include "result_text.h"

namespace {

struct CodeText {
  ResultSource source;
  int code;
  const char* text;
};

constexpr CodeText kTable[] = {
#include "result_codes.inc"
};

constexpr char kUnknown[] = "unknown result code";

}  // namespace

const char* resultTextIn(ResultSource source, int code) {
  for (const CodeText& row : kTable) {
    if (row.source == source && row.code == code) return row.text;
  }
  // Null rather than kUnknown lets serverResultText try a second source before giving up.
  return nullptr;
}

const char* resultText(int code) {
  const char* text = resultTextIn(ResultSource::kLibrary, code);
  return text != nullptr ? text : kUnknown;
}

const char* serverResultText(int code) {
  const char* text = resultTextIn(ResultSource::kServer, code);
  if (text == nullptr) text = resultTextIn(ResultSource::kDevice, code);
  return text != nullptr ? text : kUnknown;
}
