/*
 * Gives objects identity as their default equality and lets an AttributeObject pass events on to
 * an observer registry, which is built on the first registration; until then Update and Unregister
 * just return 0.
 */
#include <traxcomm/base_object.h>
#include <traxcomm/event_record.h>

#include "core/observer_registry.h"

namespace traxcomm {

BaseObject::~BaseObject() = default;

int BaseObject::ClassId() const { return 1; }

int BaseObject::IsEqual(const BaseObject* other) const { return other == this ? 1 : 0; }

AttributeObject::~AttributeObject() { delete registry_.load(); }

ObserverRegistry* AttributeObject::ensureRegistry() {
  ObserverRegistry* current = registry();
  if (current != nullptr) return current;
  auto* made = new ObserverRegistry();
  // A failed exchange loads the winner's pointer into `current`, so two threads registering at
  // once end up with the same registry and the loser deletes its own.
  if (registry_.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return made;
  delete made;  // another thread made it first
  return current;
}

int AttributeObject::Update(EventRecord* event) {
  if (ObserverRegistry* r = registry()) r->Notify(event);
  return 0;
}

int AttributeObject::Register(int code, AttributeObject* observer) {
  return ensureRegistry()->Register(code, observer);
}

int AttributeObject::Unregister(int code, AttributeObject* observer) {
  ObserverRegistry* r = registry();
  return r != nullptr ? r->Unregister(code, observer) : 0;
}

int AttributeObject::Set(int, const void*) { return 0; }

int AttributeObject::Get(int, void*) { return 0; }

}  // namespace traxcomm
