#ifndef TRAXCOMM_LINK_ENTRY_HANDLES_H_
#define TRAXCOMM_LINK_ENTRY_HANDLES_H_

#include <cstdint>
#include <string>

namespace traxcomm {

class ServerEntry;

// The entries that announcements (7045 to 7047) name. An announcement's
// text is the decimal number of a handle in this process-wide table, never
// an address: the server list looks the number up, and a number that names
// no entry (a forged or stale one, an address) is ignored. Handles are
// never reused.
//
// Any thread may use the table.
class EntryHandles {
 public:
  // Holds a copy of `entry` under a new handle (never 0) until the handle
  // is released.
  static std::uint64_t Add(const ServerEntry& entry);
  // Ends a handle and destroys its entry; an unknown handle is ignored.
  static void Release(std::uint64_t handle);
  // A new copy of the entry under the handle that `text` gives in decimal
  // (owned by the caller), or null.
  static ServerEntry* CopyOf(const char* text);
  // Handles held now (tests).
  static std::size_t Count();
};

// A handle for the time of one delivery.
class ScopedEntryHandle {
 public:
  explicit ScopedEntryHandle(const ServerEntry& entry) : handle_(EntryHandles::Add(entry)) {}
  ScopedEntryHandle(const ScopedEntryHandle&) = delete;
  ScopedEntryHandle& operator=(const ScopedEntryHandle&) = delete;
  ~ScopedEntryHandle() { EntryHandles::Release(handle_); }
  // The text of an announcement that names the entry.
  std::string text() const { return std::to_string(handle_); }

 private:
  std::uint64_t handle_;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_LINK_ENTRY_HANDLES_H_
