#include "api/foreign_callback.h"

#include <traxcomm/event_record.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "platform/mutex.h"

namespace traxcomm {

#if defined(_WIN32) && defined(__i386__) && defined(__GNUC__)

namespace {

using Slot = const void*;

// The virtual table of an object: its first word.
const Slot* tableOf(const void* object) {
  const Slot* table;
  std::memcpy(&table, object, sizeof table);
  return table;
}

// An import thunk (jmp dword ptr [address]) stands for the function whose
// address the import table holds.
Slot resolve(Slot function) {
  const auto* code = static_cast<const unsigned char*>(function);
  if (code == nullptr || code[0] != 0xFF || code[1] != 0x25) return function;
  const Slot* entry;
  std::memcpy(&entry, code + 2, sizeof entry);
  return *entry;
}

// GCC's slots of the functions a derived class inherits, and MSVC's of
// Update.
constexpr int kOwnSlots[] = {2, 3, 5, 6, 7};  // ClassId IsEqual Register Unregister Set
constexpr int kMsvcUpdateSlot = 3;

bool ownLayout(const AttributeObject* callback) {
  AttributeObject probe;
  const Slot* own = tableOf(&probe);
  const Slot* theirs = tableOf(callback);
  for (int slot : kOwnSlots) {
    if (resolve(theirs[slot]) == resolve(own[slot])) return true;
  }
  return false;
}

// A stand-in class for the caller's: GCC calls member functions of 32-bit
// Windows __thiscall (this in ECX), as MSVC does, so the caller's Update is
// called as a member of it, through a member pointer made from its address.
class Foreign {
 public:
  int Update(EventRecord* event);  // never defined: only its type is used
};
using ForeignUpdate = int (Foreign::*)(EventRecord*);

class MsvcCallback final : public AttributeObject {
 public:
  explicit MsvcCallback(AttributeObject* caller) : caller_(caller) {}
  int Update(EventRecord* event) override {
    // A member pointer to a non-virtual function is its address and a
    // this-adjustment of 0.
    struct {
      Slot function;
      std::ptrdiff_t adjustment;
    } parts = {tableOf(caller_)[kMsvcUpdateSlot], 0};
    ForeignUpdate update;
    static_assert(sizeof update == sizeof parts, "a member pointer of two words");
    std::memcpy(&update, &parts, sizeof update);
    return (reinterpret_cast<Foreign*>(caller_)->*update)(event);
  }

 private:
  AttributeObject* caller_;  // not owned
};

struct Adopted {
  std::unique_ptr<MsvcCallback> adapter;
  int registrations = 0;
};

platform::Mutex g_mutex;
std::map<const AttributeObject*, Adopted>& adopted() TRAXCOMM_REQUIRES(g_mutex) {
  static auto* map = new std::map<const AttributeObject*, Adopted>;
  return *map;
}

}  // namespace

AttributeObject* adoptCallback(AttributeObject* callback) {
  if (callback == nullptr || ownLayout(callback)) return callback;
  platform::MutexLock lock(&g_mutex);
  Adopted& entry = adopted()[callback];
  if (entry.adapter == nullptr) {
    entry.adapter.reset(new (std::nothrow) MsvcCallback(callback));
    if (entry.adapter == nullptr) {
      adopted().erase(callback);
      return nullptr;
    }
  }
  ++entry.registrations;
  return entry.adapter.get();
}

AttributeObject* registeredFor(AttributeObject* callback) {
  platform::MutexLock lock(&g_mutex);
  auto it = adopted().find(callback);
  return it != adopted().end() ? it->second.adapter.get() : callback;
}

void releaseCallback(AttributeObject* callback) {
  platform::MutexLock lock(&g_mutex);
  auto it = adopted().find(callback);
  if (it != adopted().end() && --it->second.registrations <= 0) adopted().erase(it);
}

#else

AttributeObject* adoptCallback(AttributeObject* callback) { return callback; }
AttributeObject* registeredFor(AttributeObject* callback) { return callback; }
void releaseCallback(AttributeObject*) {}

#endif

}  // namespace traxcomm
