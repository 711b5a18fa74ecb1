#include "transport/address_list.h"

#include "core/text.h"

namespace traxcomm {

AddressList::AddressList(const AddressList& source) : LockedList() {
  // Destination first, then the source; the source's own locked calls
  // below re-enter its lock.
  if (lock_ != nullptr) lock_->lock();
  if (source.lock() != nullptr) source.lock()->lock();
  int n = source.count();
  if (n >= 1) {
    ListIterator it(&source);
    BaseObject* e = source.first();
    for (int i = 0; i < n; ++i) {
      if (i > 0) e = it.next();
      const ServerEntry* entry = dynamic_cast<const ServerEntry*>(e);
      if (entry != nullptr) appendNode(new ServerEntry(*entry));  // owned by the list's owner
    }
  }
  if (lock_ != nullptr) lock_->unlock();
  if (source.lock() != nullptr) source.lock()->unlock();
}

ServerEntry* AddressList::findByName(const char* name) const {
  MutexLock hold(lock_.get());
  ListIterator it(this);
  for (BaseObject* e = List::first(); e != nullptr; e = it.next()) {
    ServerEntry* entry = dynamic_cast<ServerEntry*>(e);
    if (entry != nullptr && equalIgnoringCase(entry->name(), name)) return entry;
  }
  return nullptr;
}

}  // namespace traxcomm
