#ifndef TRAXCOMM_PROTOCOL_ADOPT_GROUP_H_
#define TRAXCOMM_PROTOCOL_ADOPT_GROUP_H_

#include <traxcomm/transaction.h>

#include <memory>

namespace traxcomm {

// Adds `group` to `transaction`: true when the transaction took it and owns
// it from now on. A group that it refuses (13) or whose id it holds already
// stays with the caller; it is deleted here, so that it has one owner either
// way. Header-only, as it needs no more than the public classes.
inline bool adoptGroup(Transaction* transaction, std::unique_ptr<TransactionGroup> group) {
  TransactionGroup* added = group.get();
  if (transaction->AddGroup(added) != 0 || transaction->FindGroup(added->Id()) != added) {
    return false;
  }
  (void)group.release();  // the transaction's now
  return true;
}

}  // namespace traxcomm

#endif  // TRAXCOMM_PROTOCOL_ADOPT_GROUP_H_
