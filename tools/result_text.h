#ifndef TRAXCOMM_TOOLS_RESULT_TEXT_H_
#define TRAXCOMM_TOOLS_RESULT_TEXT_H_

// What a library result code means, from the table in docs/result-codes.md;
// "unknown result code" for a code the table lacks.
const char* resultText(int code);

#endif  // TRAXCOMM_TOOLS_RESULT_TEXT_H_
