/*
 * Keeps the attribute dictionary's rows as constant data and turns a row into the definition
 * object for its code. A caller walks the rows with AttributeRows and AttributeRowCount and hands
 * each to MakeDefinition, which picks the class from the row's kind. The rows are shared and never
 * change, while each definition is a new object owned by the caller, so several dictionaries can
 * be filled from the one table. No state is kept between calls, and a row can be turned into a
 * definition without regard to the others.
 */
#include "protocol/attribute_table.h"

#include "protocol/attribute_def.h"
#include "protocol/value_formats.h"

namespace traxcomm {

namespace {

using K = AttributeKind;

// Three device commands are control characters.
#define CTRL_D "\x04"
// Rows 161 to 163 all use this command and are otherwise equal, so only the code passed to their
// definitions tells them apart. Macros ignore namespaces, which is why the three are undefined
// again right behind the table.
#define TAB "\t"
// A hex escape takes in every hex digit that follows it, so a digit or a letter from A to F added
// inside these quotes would change the character instead of adding a second one.
#define CTRL_V "\x16"

// code, command, number1, number2, polled, state, replyLength, class
constexpr AttributeRow kRows[] = {
    {2, "<", 90, 0, 1, 0, 3, K::kLengthChecked},
    {3, "G", 60, 0, 0, 0, 1, K::kReplyCode},
    {4, "V", 90, 0, 0, 0, 0, K::kLengthChecked},
    {5, "g", 90, 0, 0, 0, 3, K::kLengthChecked},
    {6, "f", 120, 0, 1, 0, 5, K::kDecimalPoint},
    {8, "7", 75, 0, 1, 0, 2, K::kHexValue},
    {9, "j", 120, 0, 1, 0, 5, K::kRunTime},
    {10, "y", 150, 0, 0, 0, 8, K::kReplyCheck},
    {11, "B", 120, 0, 1, 0, 5, K::kDecimalPoint},
    {12, "C", 120, 0, 1, 0, 5, K::kDecimalPoint},
    {13, "F", 120, 0, 1, 0, 5, K::kDecimalPoint},
    {14, "L", 120, 0, 1, 0, 5, K::kDecimalPoint},
    {15, "M", 120, 0, 1, 0, 5, K::kDecimalPoint},
    {16, "N", 120, 0, 1, 0, 5, K::kDecimalPoint},
    {17, "O", 120, 0, 1, 0, 5, K::kDecimalPoint},
    {18, "P", 120, 0, 1, 0, 5, K::kDecimalPoint},
    {20, "-", 75, 5, 0, 0, 0, K::kReplyCheck},
    {21, "c", 375, 4, 0, 0, 8, K::kPassThrough},
    {22, "n", 375, 4, 0, 0, 0, K::kLengthChecked},
    {23, "m", 375, 4, 0, 0, 8, K::kLengthChecked},
    {24, "x", 375, 4, 1, 0, 8, K::kPassThrough},
    {25, "u", 90, 5, 1, 0, 3, K::kLengthChecked},
    {26, "l", 90, 5, 1, 0, 3, K::kLengthChecked},
    {27, "e", 75, 5, 1, 0, 2, K::kLengthChecked},
    {28, "o", 90, 5, 0, 0, 3, K::kLengthChecked},
    {29, "s", 60, 5, 0, 0, 1, K::kLengthChecked},
    {30, "q", 75, 5, 1, 0, 2, K::kLengthChecked},
    {31, "k", 60, 5, 0, 0, 1, K::kLengthChecked},
    {32, "p", 90, 5, 0, 0, 3, K::kLengthChecked},
    {33, "r", 90, 5, 0, 0, 3, K::kLengthChecked},
    {34, "w", 75, 5, 0, 0, 2, K::kLengthChecked},
    {35, "E", 90, 5, 0, 0, 3, K::kLengthChecked},
    {39, "", 375, 0, 1, 0, 0, K::kNoCommand},
    {41, "X", 75, 0, 1, 0, 2, K::kReplyCode},
    {42, "", 375, 0, 1, 0, 0, K::kNoCommand},
    {43, "", 375, 0, 1, 0, 0, K::kNoCommand},
    {63, "", 375, 0, 1, 0, 0, K::kNoCommand},
    {82, "", 75, 0, 0, 0, 0, K::kNoCommand},
    {83, "", 75, 0, 0, 0, 0, K::kNoCommand},
    {84, "", 75, 0, 0, 0, 0, K::kNoCommand},
    {85, "", 75, 0, 0, 0, 0, K::kNoCommand},
    {86, "", 75, 0, 0, 0, 0, K::kNoCommand},
    {87, "", 75, 0, 0, 0, 0, K::kNoCommand},
    {88, "", 75, 0, 0, 0, 0, K::kNoCommand},
    {89, "", 75, 0, 0, 0, 0, K::kNoCommand},
    {90, "", 75, 0, 0, 0, 0, K::kNoCommand},
    {101, "~", 75, 0, 1, 0, 2, K::kStatusEvents},
    {132, "+", 75, 10, 0, 0, 0, K::kReplyCheck},
    {134, ">", 90, 0, 1, 0, 3, K::kLengthChecked},
    {136, "b", 90, 0, 0, 0, 0, K::kLengthChecked},
    {155, CTRL_D, 300, 0, 1, 0, 2, K::kFieldSelect},
    {156, CTRL_D, 300, 0, 1, 0, 2, K::kFieldSelect},
    {161, TAB, 300, 0, 1, 0, 2, K::kFieldSelect},
    {162, TAB, 300, 0, 1, 0, 2, K::kFieldSelect},
    {163, TAB, 300, 0, 1, 0, 2, K::kFieldSelect},
    {165, CTRL_V, 300, 0, 1, 0, 2, K::kFieldSelect},
    {166, CTRL_V, 300, 0, 1, 0, 2, K::kFieldSelect},
    {167, CTRL_V, 300, 0, 1, 0, 2, K::kFieldSelect},
    {201, "Q", 75, 0, 1, 16, 2, K::kStatusBit},
    {202, "Q", 75, 0, 1, 8, 2, K::kStatusBit},
    {203, "Q", 75, 0, 1, 4, 2, K::kStatusBit},
    {205, "Q", 75, 0, 1, 32, 2, K::kStatusBit},
    {206, "Q", 75, 0, 1, 128, 2, K::kStatusBit},
    {209, "Q", 75, 0, 1, 1, 2, K::kStatusBit},
    {210, "Q", 75, 0, 1, 8, 2, K::kStatusEvents},
    {211, "9", 90, 0, 1, 0, 0, K::kStatusEvents},
    {214, "'", 75, 0, 1, 0, 2, K::kStatusBit},
    {220, "^", 75, 0, 0, 0, 2, K::kReplyCheck},
    {401, "Y", 75, 0, 0, 0, 2, K::kReplyCheck},
    {402, "A", 75, 0, 0, 0, 2, K::kReplyCheck},
    {403, "K", 75, 6, 0, 0, 2, K::kReplyCheck},
    {404, "UUS", 75, 0, 0, 0, 2, K::kReplyCheck},
    {405, "U", 75, 0, 0, 0, 2, K::kReplyCheck},
    {406, "Z", 75, 6, 0, 0, 2, K::kReplyCheck},
    {407, "@", 75, 0, 0, 0, 2, K::kReplyCheck},
    {408, "D", 75, 7, 0, 0, 2, K::kReplyCheck},
    {409, "W", 75, 0, 0, 0, 2, K::kReplyCheck},
    {1001, "t", 120, 0, 1, 0, 5, K::kDecimalPoint},
    {1002, "h", 120, 0, 1, 0, 5, K::kDecimalPoint},
    {1007, "i", 75, 0, 1, 0, 2, K::kReplyCheck},
    {1028, "v", 90, 0, 0, 0, 3, K::kReplyCheck},
    {2026, "", 75, 0, 1, 0, 0, K::kNoCommand},
    {5007, "", 375, 0, 0, 0, 0, K::kNoCommand},
    {7001, "", 375, 0, 0, 0, 0, K::kNoCommand},
    {7003, "", 375, 0, 0, 0, 0, K::kNoCommand},
    {8008, "", 75, 0, 0, 0, 0, K::kNoCommand},
    {8009, "", 75, 0, 0, 0, 0, K::kNoCommand},
    {8010, "", 75, 0, 0, 0, 0, K::kNoCommand},
    {8011, "", 75, 0, 0, 0, 0, K::kNoCommand},
    {8012, "", 75, 0, 0, 0, 0, K::kNoCommand},
    {8013, "", 75, 0, 0, 0, 0, K::kNoCommand},
    {8014, "", 75, 0, 0, 0, 0, K::kNoCommand},
    {8016, "", 75, 0, 0, 0, 0, K::kNoCommand},
};

#undef CTRL_D
#undef TAB
#undef CTRL_V

}  // namespace

// The rows have static storage: the pointer stays valid for the whole run and is not to be
// deleted. No end mark follows the last row, so a loop has to stop at AttributeRowCount.
const AttributeRow* AttributeRows() { return kRows; }

// The division works on the array itself and follows each row added or removed; on the pointer
// from AttributeRows it would give a wrong number. AttributeDictionary::kEntryCount is written by
// hand and has to be kept equal to this.
std::size_t AttributeRowCount() { return sizeof(kRows) / sizeof(kRows[0]); }

namespace {

// The kinds that send a command differ only in the class they build.
template <typename Definition>
std::unique_ptr<AttributeDef> makeCommandDefinition(const AttributeRow& row) {
  // The order differs from that of the row: polled goes before number2 here. Row 24, written as
  // 375, 4, 1, is passed as 375, 1, 4. All three are ints, so a mix-up would compile without
  // complaint.
  auto definition = std::make_unique<Definition>(row.code, row.command, row.number1, row.polled,
                                                 row.number2, row.replyLength);
  // The constructor does not receive the initial status memory, so it is set afterwards. It is 0
  // for rows outside 201 to 210; code 201 starts with 16 and code 210 with 8.
  definition->set_state(row.state);
  return definition;
}

}  // namespace

std::unique_ptr<AttributeDef> MakeDefinition(const AttributeRow& row) {
  // There is no default label, so compilers that check switches over enumerations can warn when a
  // new kind has no case.
  switch (row.kind) {
    case K::kNoCommand:
      // This kind bypasses the helper: command, number2, state and replyLength are dropped. Its
      // rows hold "" and 0 there, and another value written in such a row would have no effect.
      return std::make_unique<NoCommandAttribute>(row.code, row.number1, row.polled);
    case K::kLengthChecked:
      return makeCommandDefinition<LengthCheckedAttribute>(row);
    case K::kPassThrough:
      return makeCommandDefinition<PassThroughAttribute>(row);
    case K::kDecimalPoint:
      return makeCommandDefinition<DecimalPointAttribute>(row);
    case K::kReplyCheck:
      return makeCommandDefinition<ReplyCheckAttribute>(row);
    case K::kReplyCode:
      return makeCommandDefinition<ReplyCodeAttribute>(row);
    case K::kHexValue:
      return makeCommandDefinition<HexValueAttribute>(row);
    case K::kRunTime:
      return makeCommandDefinition<RunTimeAttribute>(row);
    case K::kFieldSelect:
      return makeCommandDefinition<FieldSelectAttribute>(row);
    case K::kStatusBit:
      return makeCommandDefinition<StatusBitAttribute>(row);
    case K::kStatusEvents:
      return makeCommandDefinition<StatusEventsAttribute>(row);
  }
  // Reached only when kind holds a value that is no enumerator, for instance after a cast. Rows of
  // the table do not get here, but a caller that builds its own row has to expect null.
  return nullptr;
}

}  // namespace traxcomm
