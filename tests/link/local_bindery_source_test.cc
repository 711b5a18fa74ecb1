// The local bindery file as the server list's first source, and the list
// that a read hands out.

#include "link/local_bindery_source.h"

#include <gtest/gtest.h>
#include <traxcomm/event_record.h>

#include <memory>
#include <string>
#include <vector>

#include "link/entry_handles.h"
#include "link/server_list.h"
#include "support/temp_dir.h"
#include "transport/address_list.h"
#include "transport/server_entry.h"
#include "traxcomm/codes.h"

namespace traxcomm {
namespace {

// Checks the bindery file from three sides: as a source that the server list reads, as a list
// already handed out while announcements arrive, and as the target of text edits. LocalBindery or
// editLocalBindery writes BINDERY.DAT in a temporary directory, and a later CurrentList or Read
// shows the effect. The helper here flattens a list into name/protocol/address/access strings, so
// that order and content are compared together. A null list or address becomes empty.
std::vector<std::string> listed(AddressList* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  ListIterator it(list);
  for (BaseObject* e = list->first(); e != nullptr; e = it.next()) {
    auto* entry = static_cast<ServerEntry*>(e);
    out.push_back(std::string(entry->name()) + "/" + entry->protocol() + "/" +
                  (entry->address() != nullptr ? entry->address() : "") + "/" + entry->access());
  }
  return out;
}

// Access defaults to "Granted", so only a record that denies has to say so.
BinderyRecord byHand(const std::string& name, const std::string& protocol,
                     const std::string& address, const std::string& access = "Granted") {
  BinderyRecord r;
  r.name = name;
  r.protocol = protocol;
  r.address = address;
  r.access = access;
  return r;
}

TEST(LocalBinderySourceTest, TheFileIsReadAtEveryReadOneEntryPerNameOfTheBetterProtocol) {
  ::testsupport::TempDir dir;
  std::string path = dir.file("BINDERY.DAT");
  ServerList list(nullptr);
  // The source is attached before the file exists, and the same source later shows what was added;
  // it must not keep its first result.
  list.SetSource(ServerList::kSourceA, std::make_unique<LocalBinderySource>(path));
  EXPECT_EQ(list.CurrentList(), nullptr);  // no file: no servers

  LocalBindery bindery(path);
  // Five records go in, four lines stay in the file and three entries are listed: the second
  // "pipe" replaces the first in the file, while both "ups" lines are kept and LOCAL wins only in
  // the list.
  ASSERT_EQ(bindery.Add({byHand("ups", "TCP", "10.0.0.1:6667:6668"),
                         byHand("ups", "LOCAL", "voltward"), byHand("other", "TCP", "10.0.0.2"),
                         byHand("pipe", "NMP", "a"), byHand("pipe", "NMP", "b")}),
            0);
  // NMP entries of one name are not merged; the same name and protocol is
  // one line of the file (the second NMP line replaced the first).
  EXPECT_EQ(listed(list.CurrentList()),
            (std::vector<std::string>{"ups/LOCAL/voltward/Granted", "other/TCP/10.0.0.2/Granted",
                                      "pipe/NMP/b/Granted"}));
  // Taking LOCAL away brings the TCP line of "ups" back, which shows that the choice between
  // protocols is made at the read and not in the file.
  ASSERT_EQ(bindery.Remove("ups", "LOCAL"), 0);
  // Adding a name and protocol already present changes that line where it stands, so "other" keeps
  // its place and only its access differs.
  ASSERT_EQ(bindery.Add({byHand("other", "TCP", "10.0.0.2", "Denied")}), 0);
  EXPECT_EQ(listed(list.CurrentList()),
            (std::vector<std::string>{"ups/TCP/10.0.0.1:6667:6668/Granted",
                                      "other/TCP/10.0.0.2/Denied", "pipe/NMP/b/Granted"}));
  // The lookup ignores letter case: the file holds "other".
  EXPECT_EQ(list.findServer("OTHER")->access(), std::string("Denied"));
}

TEST(LocalBinderySourceTest, AnnouncementsLeaveTheListAReadHandedOutAlone) {
  ::testsupport::TempDir dir;
  std::string path = dir.file("BINDERY.DAT");
  ASSERT_EQ(LocalBindery(path).Add({byHand("ups", "TCP", "10.0.0.1")}), 0);
  ServerList list(nullptr);
  list.SetSource(ServerList::kSourceA, std::make_unique<LocalBinderySource>(path));
  AddressList* read = list.CurrentList();
  ASSERT_EQ(listed(read).size(), 1u);
  // LOCAL would beat the file's TCP entry if it were merged, and "new" below would add a second
  // one, so either would show in the comparison.
  ServerEntry entry("ups");
  entry.setProtocol("LOCAL");
  {
    // The event carries only the handle's text, so the handle has to live until Update returns;
    // the block ends it right after.
    ScopedEntryHandle handle(entry);
    EventRecord announced(7045, handle.text().c_str());
    list.Update(&announced);
  }
  ServerEntry other("new");
  other.setProtocol("TCP");
  {
    ScopedEntryHandle handle(other);
    EventRecord announced(7045, handle.text().c_str());
    list.Update(&announced);
  }
  // What the caller holds is as it was read; the next read merges anew.
  EXPECT_EQ(listed(read), (std::vector<std::string>{"ups/TCP/10.0.0.1/Granted"}));
  // Neither announced entry turns up in a fresh read either. The old list is compared before this
  // call, so the test does not rely on it outliving a new read.
  EXPECT_EQ(listed(list.CurrentList()), (std::vector<std::string>{"ups/TCP/10.0.0.1/Granted"}));
}

TEST(LocalBinderySourceTest, TheAttributesEditTheConfiguredFile) {
  ::testsupport::TempDir dir;
  setenv("VOLTWARD", dir.path().c_str(), 1);  // no configuration: item 45's default
  EXPECT_EQ(editLocalBindery(codes::kAddToLocalBindery, "ups TCP 10.0.0.1:6667:6668"), 0);
  // The protocol is taken in lower case too, and the word "deny" is stored as "Denied", as the
  // read below confirms.
  EXPECT_EQ(editLocalBindery(codes::kAddToLocalBindery, "locked tcp 10.0.0.2 deny"), 0);
  EXPECT_EQ(editLocalBindery(codes::kAddToLocalBindery, nullptr), 4);
  // In turn: nothing, no protocol, too many words, an unknown access word, a protocol that is not
  // accepted, and a separator inside the name.
  for (const char* bad : {"", "ups", "ups TCP a b c", "ups TCP a maybe", "ups IPX", "u|p TCP"}) {
    EXPECT_EQ(editLocalBindery(codes::kAddToLocalBindery, bad), LocalBindery::kInvalidRecord)
        << bad;
  }
  std::vector<BinderyRecord> records;
  ASSERT_EQ(LocalBindery(dir.file("BINDERY.DAT")).Read(&records), 0);
  // Two records mean that the rejected edits wrote nothing.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].access, "Denied");
  EXPECT_EQ(editLocalBindery(codes::kRemoveFromLocalBindery, "ups SPX"), LocalBindery::kNotListed);
  EXPECT_EQ(editLocalBindery(codes::kRemoveFromLocalBindery, "ups TCP extra"),
            LocalBindery::kInvalidRecord);
  // Without a protocol the name alone selects what to remove, and blanks around it are ignored.
  EXPECT_EQ(editLocalBindery(codes::kRemoveFromLocalBindery, "  ups  "), 0);
  EXPECT_EQ(editLocalBindery(codes::kRemoveFromLocalBindery, "locked"), 0);
  // The vector still holds the two earlier records, so finding it empty shows that Read replaces
  // its contents.
  ASSERT_EQ(LocalBindery(dir.file("BINDERY.DAT")).Read(&records), 0);
  EXPECT_TRUE(records.empty());
  unsetenv("VOLTWARD");
}

}  // namespace
}  // namespace traxcomm
