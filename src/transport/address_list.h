#ifndef TRAXCOMM_TRANSPORT_ADDRESS_LIST_H_
#define TRAXCOMM_TRANSPORT_ADDRESS_LIST_H_

#include "core/locked_list.h"
#include "transport/server_entry.h"

namespace traxcomm {

// A locked list of ServerEntry records. Like every list it owns its nodes,
// not its entries: the owner of the entries empties it with
// clearAndDestroy() before deleting it.
class AddressList final : public LockedList {
 public:
  AddressList() = default;
  // Copies every entry of `source` (ServerEntry copy constructor) in order.
  // Holds this list's lock, then the source's, for the whole copy. The
  // copies are the new list's owner's to destroy (clearAndDestroy).
  AddressList(const AddressList& source);
  AddressList& operator=(const AddressList&) = delete;

  // The first entry whose name equals `name` ignoring case, or null. Locked.
  ServerEntry* findByName(const char* name) const;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_TRANSPORT_ADDRESS_LIST_H_
