#ifndef TRAXCOMM_PROTOCOL_ATTRIBUTE_TABLE_H_
#define TRAXCOMM_PROTOCOL_ATTRIBUTE_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace traxcomm {

class AttributeDef;

// The definition class of a dictionary row.
enum class AttributeKind {
  kNoCommand,
  kLengthChecked,
  kPassThrough,
  kDecimalPoint,
  kReplyCheck,
  kReplyCode,
  kHexValue,
  kRunTime,
  kFieldSelect,
  kStatusBit,
  kStatusEvents,
};

// One row of the dictionary as it is written down.
struct AttributeRow {
  int code;
  const char* command;  // "" for entries without a device command
  int number1;
  int number2;
  int polled;
  std::uint16_t state;  // initial status memory
  int replyLength;      // 0: any length
  AttributeKind kind;
};

// Every row of the dictionary, in code order, and their number.
const AttributeRow* AttributeRows();
std::size_t AttributeRowCount();

// A new definition for `row`.
std::unique_ptr<AttributeDef> MakeDefinition(const AttributeRow& row);

}  // namespace traxcomm

#endif  // TRAXCOMM_PROTOCOL_ATTRIBUTE_TABLE_H_
