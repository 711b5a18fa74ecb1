#ifndef TRAXCOMM_BASE_OBJECT_H_
#define TRAXCOMM_BASE_OBJECT_H_

#include <traxcomm/export.h>

#include <atomic>

namespace traxcomm {

class EventRecord;
class ObserverRegistry;

// The root of every class with virtual operations.
class TRAXCOMM_API BaseObject {
 public:
  BaseObject() = default;
  BaseObject(const BaseObject&) = default;
  BaseObject& operator=(const BaseObject&) = default;
  virtual ~BaseObject();

  // The class number; 1 unless a class redefines it.
  virtual int ClassId() const;
  // 1 when `other` is this very object, else 0. Derived classes redefine it
  // as value equality; lists and registries use it to find elements.
  virtual int IsEqual(const BaseObject* other) const;

  // A constructor that fails leaves its result code here (0 when none).
  int status = 0;
};

// An object with numbered attributes and event observers.
//
// A caller's callback object derives from AttributeObject and overrides
// Update(). It may be registered for any number of event codes; it must stay
// alive until it has been unregistered from every one of them.
class TRAXCOMM_API AttributeObject : public BaseObject {
 public:
  AttributeObject() = default;
  AttributeObject(const AttributeObject&) = delete;
  AttributeObject& operator=(const AttributeObject&) = delete;
  ~AttributeObject() override;

  // Receives an event. Default: deliver it to this object's own observers of
  // its code. `event` is valid only during the call. Returns 0.
  virtual int Update(EventRecord* event);
  // Adds `observer` for `code`: 0, or 67 when it is already registered.
  virtual int Register(int code, AttributeObject* observer);
  // Removes `observer` from `code`: 0; 5 when a registry exists but no
  // observer was ever registered for `code`.
  virtual int Unregister(int code, AttributeObject* observer);
  // Writes an attribute. Default does nothing and returns 0.
  virtual int Set(int code, const void* value);
  // Reads an attribute into the caller's storage. Default does nothing and
  // returns 0.
  virtual int Get(int code, void* buffer);

  // The registry of this object's observers; null until the first Register.
  ObserverRegistry* registry() const { return registry_.load(std::memory_order_acquire); }

 protected:
  // The registry, made on first use; safe while another thread delivers.
  ObserverRegistry* ensureRegistry();

 private:
  std::atomic<ObserverRegistry*> registry_{nullptr};  // owned
};

}  // namespace traxcomm

#endif  // TRAXCOMM_BASE_OBJECT_H_
