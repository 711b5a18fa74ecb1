#include "protocol/attribute_dictionary.h"

#include <cstddef>

#include "protocol/attribute_table.h"
#include "traxcomm/codes.h"

namespace traxcomm {

AttributeDictionary::AttributeDictionary() = default;

AttributeDictionary::~AttributeDictionary() { Clear(); }

void AttributeDictionary::Fill() {
  Clear();
  const AttributeRow* rows = AttributeRows();
  for (std::size_t i = 0; i < AttributeRowCount(); ++i) {
    const AttributeRow& row = rows[i];
    if (row.code < 0 || row.code >= kSlotCount) continue;
    slots_[row.code] = MakeDefinition(row);
  }
}

int AttributeDictionary::Clear() {
  int deleted = 0;
  for (std::unique_ptr<AttributeDef>& slot : slots_) {
    if (slot == nullptr) continue;
    slot.reset();
    ++deleted;
  }
  return deleted;
}

AttributeDef* AttributeDictionary::Definition(int code) const {
  if (code < 0 || code >= kSlotCount) return nullptr;
  return slots_[code].get();
}

bool AttributeDictionary::IsKnown(int code) const { return Definition(code) != nullptr; }

bool AttributeDictionary::IsPolled(int code) const {
  const AttributeDef* definition = Definition(code);
  return definition != nullptr && definition->polled() != 0;
}

int AttributeDictionary::EntryCount() const {
  int count = 0;
  for (const std::unique_ptr<AttributeDef>& slot : slots_) {
    if (slot != nullptr) ++count;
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
  if (value != nullptr) *value = text.str();
  return result;
}

}  // namespace traxcomm
