/*
 * Owns the attribute definitions and finds them by code. A lookup goes from the code through an
 * index shared by the process to a table row, and from there to this dictionary's entry for that
 * row. Entries are null until Fill has run and again after Clear, and conversions then return
 * kUnknownCode.
 */
#include "protocol/attribute_dictionary.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/attribute_table.h"
#include "traxcomm/codes.h"

namespace traxcomm {

namespace {

// Rows from this number on are left out of the index, so no real row can be mistaken for it.
constexpr std::uint16_t kNoRow = 0xFFFF;

// Code -> position of its row in the attribute table (kNoRow: none). The
// table is fixed, so one index serves every dictionary; a later row of a
// code wins, as a later store into a slot did.
const std::array<std::uint16_t, AttributeDictionary::kSlotCount>& rowOfCode() {
  // Built on the first call; the language lets one thread do this while others wait.
  static const std::array<std::uint16_t, AttributeDictionary::kSlotCount> index = [] {
    std::array<std::uint16_t, AttributeDictionary::kSlotCount> made;
    made.fill(kNoRow);
    const AttributeRow* rows = AttributeRows();
    for (std::size_t i = 0; i < AttributeRowCount() && i < kNoRow; ++i) {
      const int code = rows[i].code;
      if (code >= 0 && code < AttributeDictionary::kSlotCount) {
        made[static_cast<std::size_t>(code)] = static_cast<std::uint16_t>(i);
      }
    }
    return made;
  }();
  return index;
}

}  // namespace

AttributeDictionary::AttributeDictionary() : entries_(AttributeRowCount()) {}

AttributeDictionary::~AttributeDictionary() { Clear(); }

void AttributeDictionary::Fill() {
  Clear();
  const AttributeRow* rows = AttributeRows();
  const auto& index = rowOfCode();
  for (int code = 0; code < kSlotCount; ++code) {
    const std::uint16_t row = index[static_cast<std::size_t>(code)];
    // Goes by code, not by row: if rows 3 and 9 had the same code, only entry 9 would be filled.
    if (row != kNoRow) entries_[row] = MakeDefinition(rows[row]);
  }
}

int AttributeDictionary::Clear() {
  int deleted = 0;
  for (std::unique_ptr<AttributeDef>& entry : entries_) {
    if (entry == nullptr) continue;
    entry.reset();
    ++deleted;
  }
  return deleted;
}

// The dictionary keeps ownership; Fill and Clear delete the definition behind a pointer returned
// earlier.
AttributeDef* AttributeDictionary::Definition(int code) const {
  if (code < 0 || code >= kSlotCount) return nullptr;
  const std::uint16_t row = rowOfCode()[static_cast<std::size_t>(code)];
  return row == kNoRow ? nullptr : entries_[row].get();
}

bool AttributeDictionary::IsKnown(int code) const { return Definition(code) != nullptr; }

bool AttributeDictionary::IsPolled(int code) const {
  const AttributeDef* definition = Definition(code);
  return definition != nullptr && definition->polled() != 0;
}

int AttributeDictionary::EntryCount() const {
  int count = 0;
  for (const std::unique_ptr<AttributeDef>& entry : entries_) {
    if (entry != nullptr) ++count;
  }
  return count;
}

int AttributeDictionary::ConvertDeviceReply(int code, DeviceReply* reply, List* events) const {
  AttributeDef* definition = Definition(code);
  if (definition == nullptr) return codes::kUnknownCode;
  return definition->ConvertReply(reply, events);
}

int AttributeDictionary::ConvertDeviceReply(int code, const char* reply, std::string* value,
                                            List* events) const {
  AttributeDef* definition = Definition(code);
  if (definition == nullptr) return codes::kUnknownCode;
  DeviceReply text(reply);
  int result = definition->ConvertReply(&text, events);
  // Written whatever the result, so a refused reply is stored too, and a null one as an empty
  // string. An unknown code leaves `value` untouched.
  if (value != nullptr) *value = text.str();
  return result;
}

}  // namespace traxcomm
