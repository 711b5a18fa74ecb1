/*
 * Keeps private copies of server entries in a mutex-guarded map and finds them again by number.
 * Add files a copy, CopyOf parses a number from text and clones what it finds, and Release drops
 * it, so callers get no pointer into the map.
 */
#include "link/entry_handles.h"

#include <cstring>
#include <map>
#include <memory>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "transport/server_entry.h"

namespace traxcomm {

namespace {

struct Table {
  platform::Mutex mutex;
  std::uint64_t last TRAXCOMM_GUARDED_BY(mutex) = 0;
  std::map<std::uint64_t, std::unique_ptr<ServerEntry>> held TRAXCOMM_GUARDED_BY(mutex);
};

// Made on first use: the library runs no static constructors.
Table& table() {
  static Table* instance = new Table();  // lives as long as the process
  return *instance;
}

}  // namespace

std::uint64_t EntryHandles::Add(const ServerEntry& entry) {
  auto copy = std::make_unique<ServerEntry>(entry);
  Table& t = table();
  platform::MutexLock hold(&t.mutex);
  // Counting up before use makes the first handle 1, so the text "0" finds nothing.
  std::uint64_t handle = ++t.last;
  t.held[handle] = std::move(copy);
  return handle;
}

void EntryHandles::Release(std::uint64_t handle) {
  // Declared ahead of the lock, so it is destroyed after it: the entry's destructor runs with the
  // mutex free.
  std::unique_ptr<ServerEntry> gone;
  Table& t = table();
  platform::MutexLock hold(&t.mutex);
  auto it = t.held.find(handle);
  if (it == t.held.end()) return;
  gone = std::move(it->second);
  t.held.erase(it);
}

ServerEntry* EntryHandles::CopyOf(const char* text) {
  if (text == nullptr || *text == '\0' || std::strlen(text) > 20) return nullptr;
  std::uint64_t handle = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return nullptr;
    std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
    // Tests before multiplying: after 1844674407370955161 a final 5 still fits, while a 6 is
    // refused instead of wrapping to 0.
    if (handle > (UINT64_MAX - digit) / 10) return nullptr;
    handle = handle * 10 + digit;
  }
  Table& t = table();
  platform::MutexLock hold(&t.mutex);
  auto it = t.held.find(handle);
  return it != t.held.end() ? new ServerEntry(*it->second) : nullptr;
}

std::size_t EntryHandles::Count() {
  Table& t = table();
  platform::MutexLock hold(&t.mutex);
  return t.held.size();
}

}  // namespace traxcomm
