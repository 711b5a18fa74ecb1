/*
 * Holds process-wide object pointers in atomic slots; the release store pairs with the acquire
 * load, so a reader sees the object's contents as stored.
 */
#include "core/object_table.h"

#include <atomic>

namespace traxcomm {

namespace {
std::atomic<BaseObject*> table[kObjectTableSize];
}  // namespace

BaseObject* objectAt(int index) {
  if (index < 0 || index >= kObjectTableSize) return nullptr;
  return table[index].load(std::memory_order_acquire);
}

void setObjectAt(int index, BaseObject* object) {
  if (index < 0 || index >= kObjectTableSize) return;
  table[index].store(object, std::memory_order_release);
}

}  // namespace traxcomm
