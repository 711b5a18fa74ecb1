#ifndef TRAXCOMM_PROTOCOL_VALUE_FORMATS_H_
#define TRAXCOMM_PROTOCOL_VALUE_FORMATS_H_

#include "protocol/attribute_def.h"

namespace traxcomm {

// The conversion classes of the dictionary entries. Each takes the raw reply
// of the device command and tests it, rewrites it or raises events from it,
// by the entry's code. Numbers written back are decimal without leading
// zeros. "Hexadecimal" means the reply's leading hexadecimal digits (0 when
// there are none); "exactly" compares the whole text, case included.
//
// Usually reached through AttributeDictionary::ConvertDeviceReply; directly:
//
//   DeviceReply reply(raw);
//   List events;
//   int rc = definition->ConvertReply(&reply, &events);
//   // reply.text() is the value (may be null), events holds owned records.

// A reply of a fixed length with a decimal point in a fixed place.
//   6, 12, 14 to 18: length check, "." at index 3, else 33.
//   13: "." at index 2.  11: "." at index 2 or 3.
//   1001 / 1002: empty → 68; length 5 with "." at 2 / 3 → 0; else 33.
class DecimalPointAttribute final : public LengthCheckedAttribute {
 public:
  using LengthCheckedAttribute::LengthCheckedAttribute;

 protected:
  [[nodiscard]] int ConvertText(DeviceReply* reply, List* events) override;
};

// A reply tested against the texts by which the device accepts or refuses an
// action (401 to 409, 10, 20, 132, 220) or checked for form (1007, 1028).
// The reply is never rewritten.
class ReplyCheckAttribute final : public LengthCheckedAttribute {
 public:
  ReplyCheckAttribute(int code, const char* command, int number1, int polled, int number2,
                      int replyLength);

 protected:
  [[nodiscard]] int ConvertText(DeviceReply* reply, List* events) override;
};

// A reply code replaced by its value number: 41 ("OK" "313", "BT" "314",
// "NO" "380", "NG" "315"; empty → 11) and 3 ("O" "353", "S" "354", "T" "355",
// "L" "356", "H" "357", "R" "358", "B" "717"). Other replies are left.
class ReplyCodeAttribute final : public LengthCheckedAttribute {
 public:
  using LengthCheckedAttribute::LengthCheckedAttribute;

 protected:
  [[nodiscard]] int ConvertText(DeviceReply* reply, List* events) override;
};

// A hexadecimal reply written back in decimal (8).
class HexValueAttribute final : public LengthCheckedAttribute {
 public:
  using LengthCheckedAttribute::LengthCheckedAttribute;

 protected:
  [[nodiscard]] int ConvertText(DeviceReply* reply, List* events) override;
};

// The run time left (9): ">>>>" becomes "9999"; five characters whose first
// run of characters other than ":" gives minutes become seconds; else 33.
class RunTimeAttribute final : public LengthCheckedAttribute {
 public:
  using LengthCheckedAttribute::LengthCheckedAttribute;

 protected:
  [[nodiscard]] int ConvertText(DeviceReply* reply, List* events) override;
};

// One field of a multi-field reply.
//   155 / 156: first / second field, fields separated by runs of ",";
//     null when there is none.
//   161, 165: first field of the text before the first ";" (null when none);
//   162, 166 / 163, 167: second / third field of it, "0.0" when none.
class FieldSelectAttribute final : public LengthCheckedAttribute {
 public:
  FieldSelectAttribute(int code, const char* command, int number1, int polled, int number2,
                       int replyLength);

 protected:
  [[nodiscard]] int ConvertText(DeviceReply* reply, List* events) override;
};

// One condition bit of a hexadecimal status reply, reported as a value code:
// the set code while the bit is set, the cleared code on the first reply
// after it went clear (201, 203, 205, 206, 209; 203 also when it stayed
// clear), and the fixed codes of 202 and 214. Result 0.
class StatusBitAttribute final : public LengthCheckedAttribute {
 public:
  StatusBitAttribute(int code, const char* command, int number1, int polled, int number2,
                     int replyLength);

 protected:
  [[nodiscard]] int ConvertText(DeviceReply* reply, List* events) override;
};

// A status reply turned into events (210 "Q", 101 "~", 211 "9"): empty → 11,
// no event list → 4, else events appended, the reply becomes the status in
// decimal (211: 316 or 317) and the result is 6.
class StatusEventsAttribute final : public LengthCheckedAttribute {
 public:
  StatusEventsAttribute(int code, const char* command, int number1, int polled, int number2,
                        int replyLength);

 protected:
  [[nodiscard]] int ConvertText(DeviceReply* reply, List* events) override;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_PROTOCOL_VALUE_FORMATS_H_
