#ifndef TRAXCOMM_TOOLS_JSON_LINE_H_
#define TRAXCOMM_TOOLS_JSON_LINE_H_

// vwdctl's JSON output: one value per line, written by nlohmann-json.

#include <nlohmann/json.hpp>
#include <string>

// Objects keep their keys in the order they were added, so that a line
// reads as the documentation shows it ("time" first, then "code", ...).
using Json = nlohmann::ordered_json;

// A text of the library or of a server as a JSON value: null for null.
// The bytes are kept as they are; one that is not UTF-8 is written as
// U+FFFD by jsonLine, so that every line stays valid JSON.
inline Json jsonText(const char* text) { return text == nullptr ? Json(nullptr) : Json(text); }

// The value on one line, without its newline. Control characters come out
// escaped, bytes that are not UTF-8 as U+FFFD.
inline std::string jsonLine(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

#endif  // TRAXCOMM_TOOLS_JSON_LINE_H_
