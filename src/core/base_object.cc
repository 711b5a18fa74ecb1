#include <traxcomm/base_object.h>

#include <traxcomm/event_record.h>

#include "core/observer_registry.h"

namespace traxcomm {

BaseObject::~BaseObject() = default;

int BaseObject::ClassId() const { return 1; }

int BaseObject::IsEqual(const BaseObject* other) const { return other == this ? 1 : 0; }

AttributeObject::~AttributeObject() { delete registry_; }

int AttributeObject::Update(EventRecord* event) {
  if (registry_ != nullptr) registry_->Notify(event);
  return 0;
}

int AttributeObject::Register(int code, AttributeObject* observer) {
  if (registry_ == nullptr) registry_ = new ObserverRegistry();
  return registry_->Register(code, observer);
}

int AttributeObject::Unregister(int code, AttributeObject* observer) {
  return registry_ != nullptr ? registry_->Unregister(code, observer) : 0;
}

int AttributeObject::Set(int, const void*) { return 0; }

int AttributeObject::Get(int, void*) { return 0; }

}  // namespace traxcomm
