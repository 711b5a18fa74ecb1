#ifndef TRAXCOMM_LINK_LOCAL_BINDERY_SOURCE_H_
#define TRAXCOMM_LINK_LOCAL_BINDERY_SOURCE_H_

#include <string>

#include "link/server_list.h"
#include "transport/local_bindery.h"

namespace traxcomm {

// Discovery source A: the servers of the local bindery file that are
// offered (added by hand, or entered by a server process that still runs).
//
// first() reads the file afresh, so a server that entered itself or went
// away since the last read is seen at once. The server list calls first()
// under its own lock, and nothing else touches the entries, so the source
// needs no lock of its own.
class LocalBinderySource final : public ServerSource {
 public:
  explicit LocalBinderySource(std::string path);
  LocalBinderySource(const LocalBinderySource&) = delete;
  LocalBinderySource& operator=(const LocalBinderySource&) = delete;
  ~LocalBinderySource() override;

  // The entries of the last read (owned by the source), or null when the
  // file lists none.
  AddressList* first() override;

 private:
  void clearEntries();

  LocalBindery bindery_;
  AddressList* entries_;  // owned, of owned ServerEntries
};

// The library's attributes that edit the local bindery file (named by
// configuration item 45) without a server:
//   7051 "NAME PROTOCOL [ADDRESS [ACCESS]]"  adds an entry by hand (or
//        replaces the one of that name and protocol); ACCESS "grant"
//        (default) or "deny"
//   7052 "NAME [PROTOCOL]"  removes the entries of that name (over that
//        protocol)
// 0, 4 without a text, LocalBindery::kInvalidRecord for a text that is no
// such entry, LocalBindery::kNotListed, or the file's failure (7, 38, 116).
int editLocalBindery(int code, const char* text);

}  // namespace traxcomm

#endif  // TRAXCOMM_LINK_LOCAL_BINDERY_SOURCE_H_
