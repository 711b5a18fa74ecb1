#include "link/server_list.h"

#include <traxcomm/event_record.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "core/nt_sync.h"
#include "core/text.h"
#include "link/entry_handles.h"
#include "transport/address_list.h"
#include "transport/server_entry.h"
#include "traxcomm/codes.h"

namespace traxcomm {

namespace {

// Rows and columns of the preference table.
enum ProtocolClass { kLocal = 0, kTcp = 1, kSpx = 2, kOther = 3 };

ProtocolClass classify(const char* protocol) {
  if (equalIgnoringCase(protocol, "LOCAL")) return kLocal;
  if (equalIgnoringCase(protocol, "TCP")) return kTcp;
  if (equalIgnoringCase(protocol, "SPX")) return kSpx;
  return kOther;
}

}  // namespace

ServerList::ServerList(AttributeObject* owner)
    : owner_(owner), listLock_(std::make_unique<NtMutex>()) {}

ServerList::~ServerList() {
  // A source may run a thread that delivers announcements here: each is
  // detached under the lock and then deleted (which ends its thread).
  for (int i = 0; i < kSourceCount; ++i) SetSource(i, nullptr);
  {
    MutexLock hold(listLock_.get());
    combined_.reset();
    handedOut_.reset();
    found_.reset();
  }
  listLock_.reset();
  owner_ = nullptr;
}

int ServerList::Preference(const ServerEntry* incoming, const ServerEntry* existing) {
  static const int kTable[4][4] = {
      {2, 0, 0, 0},  // new LOCAL
      {1, 2, 0, 0},  // new TCP
      {1, 1, 2, 1},  // new SPX
      {0, 0, 0, 0},  // new other
  };
  return kTable[classify(incoming->protocol())][classify(existing->protocol())];
}

void ServerList::AddPreferred(AddressList* list, ServerEntry* entry) {
  ServerEntry* same = entry->protocolIs("NMP") ? nullptr : list->findByName(entry->name());
  if (same == nullptr) {
    list->append(entry);
    return;
  }
  if (Preference(entry, same) == 0) *same = *entry;
  delete entry;
}

int ServerList::Update(EventRecord* event) {
  if (event == nullptr) return 0;
  int code = event->Code();
  if (code != codes::kServerAnnounced && code != codes::kServerWithdrawn &&
      code != codes::kServerAnnouncedChange) {
    return AttributeObject::Update(event);
  }
  // The text is a handle of the entry table, never an address: a number
  // that names no held entry is ignored.
  std::unique_ptr<ServerEntry> entry(EntryHandles::CopyOf(event->Text()));
  if (entry == nullptr) return 0;
  MutexLock hold(listLock_.get());
  if (combined_ == nullptr) combined_.reset(new AddressList());
  switch (code) {
    case codes::kServerAnnounced:
      announce(std::move(entry));
      break;
    case codes::kServerWithdrawn:
      withdraw(entry.get());
      break;
    default:
      raise(codes::kServerChanged, entry.get());
      break;
  }
  return 0;
}

void ServerList::announce(std::unique_ptr<ServerEntry> entry) {
  bool nmp = entry->protocol() != nullptr && std::strcmp(entry->protocol(), "NMP") == 0;
  ServerEntry* existing = nmp ? nullptr : combined_->findByName(entry->name());
  if (existing == nullptr) {
    ServerEntry* added = entry.release();
    combined_->append(added);  // owned by combined_ now
    raise(codes::kServerAdded, added);
    return;
  }
  if (Preference(entry.get(), existing) == 0) *existing = *entry;
}

void ServerList::withdraw(const ServerEntry* entry) {
  bool nmp = entry->protocol() != nullptr && std::strcmp(entry->protocol(), "NMP") == 0;
  if (nmp) {
    removeEqual(entry);
    raise(codes::kServerRemoved, entry);
  } else if (combined_ != nullptr) {
    ServerEntry* existing = combined_->findByName(entry->name());
    if (existing != nullptr && Preference(existing, entry) == 2 && !sourceHolds(entry)) {
      removeEqual(entry);
      raise(codes::kServerRemoved, entry);
    }
  }
}

void ServerList::removeEqual(const ServerEntry* entry) {
  if (combined_ == nullptr) return;
  BaseObject* found = combined_->find(entry);
  if (found == nullptr) return;
  combined_->remove(found);
  delete found;
}

bool ServerList::sourceHolds(const ServerEntry* entry) {
  ServerSource* source = nullptr;
  if (equalIgnoringCase(entry->protocol(), "RPC")) {
    source = sources_[kSourceB] != nullptr ? sources_[kSourceB].get() : sources_[kSourceC].get();
  } else if (equalIgnoringCase(entry->protocol(), "TCP")) {
    source = sources_[kSourceC].get();
  }
  if (source == nullptr) return false;
  AddressList* list = source->first();
  ServerEntry* found = list != nullptr ? list->findByName(entry->name()) : nullptr;
  if (found == nullptr) return false;
  *found = *entry;
  return true;
}

// The events carry an entry's address in the number form of EventRecord,
// which holds a long: wide enough for a pointer on every LP64 and ILP32
// platform this library builds for.
static_assert(sizeof(long) >= sizeof(std::intptr_t), "an entry address must fit a long");

void ServerList::raise(int code, const ServerEntry* entry) {
  EventRecord event(code, static_cast<long>(reinterpret_cast<std::intptr_t>(entry)));
  // The entry's texts as well, for observers that would rather not follow
  // an address (and for those in another language).
  if (entry->name() != nullptr) event.SetExtra(kExtraName, entry->name());
  if (entry->address() != nullptr) event.SetExtra(kExtraAddress, entry->address());
  if (entry->protocol() != nullptr) event.SetExtra(kExtraProtocol, entry->protocol());
  if (entry->access() != nullptr) event.SetExtra(kExtraAccess, entry->access());
  AttributeObject::Update(&event);
}

int ServerList::Set(int code, const void* /*value*/) {
  if (code != codes::kServerList) return 0;
  MutexLock hold(listLock_.get());
  combined_.reset();
  handedOut_.reset();
  return 0;
}

int ServerList::Get(int /*code*/, void* /*buffer*/) { return 0; }

const ServerEntry* ServerSource::findByName(const char* name) {
  AddressList* list = first();
  return list != nullptr ? list->findByName(name) : nullptr;
}

const ServerEntry* ServerList::findServer(const char* name) {
  MutexLock hold(listLock_.get());
  found_.reset();
  // Every connect looks its name up here; asking each source for the one
  // name spares listing every pipe server, bindery entry and socket.
  for (int i = 0; i < kSourceCount; ++i) {
    const ServerEntry* entry = sources_[i] != nullptr ? sources_[i]->findByName(name) : nullptr;
    if (entry != nullptr) {
      found_ = std::make_unique<ServerEntry>(*entry);
      break;
    }
  }
  return found_.get();
}

AddressList* ServerList::CurrentList() {
  MutexLock hold(listLock_.get());
  OwnedList<AddressList> copies[kSourceCount];
  for (int i = 0; i < kSourceCount; ++i) {
    AddressList* list = sources_[i] != nullptr ? sources_[i]->first() : nullptr;
    if (list != nullptr) copies[i].reset(new AddressList(*list));
  }
  combined_ = std::move(copies[kSourceA]);
  for (int i = kSourceB; i < kSourceCount; ++i) {
    OwnedList<AddressList> copy = std::move(copies[i]);
    if (copy == nullptr) continue;
    if (combined_ == nullptr) {
      combined_ = std::move(copy);
      continue;
    }
    // Every entry moves to combined_ or is destroyed; then only the nodes
    // of the copy remain.
    ListIterator it(copy.get());
    for (BaseObject* e = copy->first(); e != nullptr; e = it.next()) {
      auto* entry = static_cast<ServerEntry*>(e);
      if (i == kSourceD || combined_->findByName(entry->name()) == nullptr) {
        combined_->append(entry);
      } else {
        delete entry;
      }
    }
    copy->clear();
  }
  // The caller reads what it gets without the lock, while announcements
  // may change combined_ on a listener thread: it gets a copy of its own,
  // which only the next read or flush replaces.
  handedOut_.reset(combined_ != nullptr ? new AddressList(*combined_) : nullptr);
  return handedOut_.get();
}

void ServerList::SetSource(int index, std::unique_ptr<ServerSource> source) {
  if (index < 0 || index >= kSourceCount) return;
  std::unique_ptr<ServerSource> old;
  {
    MutexLock hold(listLock_.get());
    old = std::move(sources_[index]);
    sources_[index] = std::move(source);
  }
  // Outside the lock: deleting a source waits for its thread, which may be
  // waiting for the lock to deliver an announcement.
  old.reset();
}

}  // namespace traxcomm
