#ifndef TRAXCOMM_LINK_SERVER_LIST_H_
#define TRAXCOMM_LINK_SERVER_LIST_H_

#include <traxcomm/base_object.h>

#include <memory>

#include "core/owned_list.h"
#include "link/server_directory.h"
#include "platform/thread_annotations.h"

namespace traxcomm {

class AddressList;
class NtMutex;
class ServerEntry;

// One discovery source of server entries (one per transport). Nothing in
// the library fills one; server discovery attaches here.
class ServerSource {
 public:
  virtual ~ServerSource() = default;
  // The source's current entries (owned by the source), or null.
  virtual AddressList* first() = 0;
  // The first of the source's current entries named `name` (letter case
  // aside; owned by the source, valid until its next first or findByName),
  // or null. A source that can look for one name at less cost than listing
  // all of its entries does so.
  virtual const ServerEntry* findByName(const char* name);
};

// The monitoring servers the client knows by name.
//
// Announcements 7045 (announced), 7046 (withdrawn) and 7047 (changed),
// delivered to Update with the decimal number of a handle of EntryHandles
// (link/entry_handles.h) as their text, never an address, change the
// combined list and are passed on to observers as 7025 (added), 7026
// (removed) and 7027 (changed), whose text is the decimal address of an
// entry that is valid only during the observer's Update, and whose extras
// kExtraName to kExtraAccess hold the entry's texts. Observers run while the
// list's lock is held.
class ServerList final : public AttributeObject, public ServerDirectory {
 public:
  // Indexes of the four discovery sources.
  enum SourceIndex { kSourceA = 0, kSourceB = 1, kSourceC = 2, kSourceD = 3, kSourceCount = 4 };
  // The extras of 7025 to 7027.
  static constexpr int kExtraName = 1;
  static constexpr int kExtraAddress = 2;
  static constexpr int kExtraProtocol = 3;
  static constexpr int kExtraAccess = 4;

  // `owner` is the ClientConnection (not owned).
  explicit ServerList(AttributeObject* owner);
  ServerList(const ServerList&) = delete;
  ServerList& operator=(const ServerList&) = delete;
  ~ServerList() override;

  // 7045 to 7047 change the list as above; other codes go to the list's own
  // observers. Returns 0.
  int Update(EventRecord* event) override;
  // 7009 empties the combined list; other codes do nothing. Returns 0.
  int Set(int code, const void* value) override;
  // Does nothing; returns 0.
  int Get(int code, void* buffer) override;

  // Merges the sources into a new combined list and returns a copy of it
  // (owned by the ServerList, valid until the next CurrentList or flush,
  // and left alone by announcements meanwhile), or null when no source has
  // entries. Entries gathered from announcements are replaced by the merge.
  AddressList* CurrentList();
  // The entry of that name that CurrentList() would hold, or null; valid
  // until the next findServer. The sources are asked one by one, in the
  // order of the merge, until one has the name (the merge keeps the earlier
  // source's entry of a name): the combined list and the list CurrentList
  // last returned are left as they are.
  const ServerEntry* findServer(const char* name) override;

  // Attaches a discovery source, replacing and deleting any earlier one at
  // `index`.
  void SetSource(int index, std::unique_ptr<ServerSource> source);

  // Which of two entries of one name to keep: 0 the new one replaces the
  // old, 1 or 2 the old one stays (2: the same protocol).
  static int Preference(const ServerEntry* incoming, const ServerEntry* existing);
  // Adds `entry` (owned from now on) to a source's `list` as the merge
  // would keep it: a second entry of a name replaces the first when the
  // table prefers it and is destroyed otherwise; named-pipe entries may
  // repeat a name.
  static void AddPreferred(AddressList* list, ServerEntry* entry);

 private:
  void raise(int code, const ServerEntry* entry);
  void announce(std::unique_ptr<ServerEntry> entry) TRAXCOMM_REQUIRES(listLock_);
  void withdraw(const ServerEntry* entry) TRAXCOMM_REQUIRES(listLock_);
  // Removes and destroys the first entry of combined_ equal to `entry`.
  void removeEqual(const ServerEntry* entry) TRAXCOMM_REQUIRES(listLock_);
  // The source check of a withdrawal: overwrites a source's entry of the
  // same name with `entry`; true when one was found.
  bool sourceHolds(const ServerEntry* entry) TRAXCOMM_REQUIRES(listLock_);

  AttributeObject* owner_;  // not owned
  std::unique_ptr<ServerSource> sources_[kSourceCount] TRAXCOMM_GUARDED_BY(listLock_);
  OwnedList<AddressList> combined_ TRAXCOMM_GUARDED_BY(listLock_);  // of ServerEntries
  // What the last CurrentList returned: a copy of combined_ that
  // announcements do not touch.
  OwnedList<AddressList> handedOut_ TRAXCOMM_GUARDED_BY(listLock_);  // of ServerEntries
  // What the last findServer returned: a copy of a source's entry.
  std::unique_ptr<ServerEntry> found_ TRAXCOMM_GUARDED_BY(listLock_);
  std::unique_ptr<NtMutex> listLock_;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_LINK_SERVER_LIST_H_
