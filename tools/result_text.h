#ifndef TRAXCOMM_TOOLS_RESULT_TEXT_H_
#define TRAXCOMM_TOOLS_RESULT_TEXT_H_

// What a result code means, from the tables in docs/result-codes.md.
//
// The same number can mean different things to the library and to a server:
// 46 from the library is "no connection", 46 in a server's reply "another
// community". The tables are kept apart by where the code comes from.
enum class ResultSource {
  kLibrary,  // returned by the library itself
  kDevice,   // a device reply conversion (a server passes its refusals on)
  kServer,   // a server's own result in its reply
};

// The meaning of `code` in the table of `source`, or null when that table
// lacks it.
const char* resultTextIn(ResultSource source, int code);

// What a library result means; "unknown result code" when no row names it.
const char* resultText(int code);

// What a result in a server's reply means: the server's table first, then
// the device reply conversions; "unknown result code" when neither has it.
const char* serverResultText(int code);

#endif  // TRAXCOMM_TOOLS_RESULT_TEXT_H_
