#ifndef TRAXCOMM_CORE_OBJECT_TABLE_H_
#define TRAXCOMM_CORE_OBJECT_TABLE_H_

#include <traxcomm/base_object.h>

namespace traxcomm {

// The process-wide object table: where every layer finds the objects that
// live outside the ownership chain. Entries are not owned by the table.
enum ObjectTableIndex {
  kRpcBindingIndex = 2,
  kErrorLogIndex = 3,
  kObjectTableSize = 8,
};

// The object at `index`, or null (also for an index out of range).
BaseObject* objectAt(int index);
// Stores `object` at `index` (null clears it); out-of-range indexes are ignored.
void setObjectAt(int index, BaseObject* object);

}  // namespace traxcomm

#endif  // TRAXCOMM_CORE_OBJECT_TABLE_H_
