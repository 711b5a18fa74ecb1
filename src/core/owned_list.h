#ifndef TRAXCOMM_CORE_OWNED_LIST_H_
#define TRAXCOMM_CORE_OWNED_LIST_H_

#include <memory>

namespace traxcomm {

// Deletes a list together with its elements. A List holds plain pointers and
// leaves it to its holder whether it owns what they point to; a holder that
// does says so by holding the list as an OwnedList.
struct ListAndElementsDeleter {
  template <class L>
  void operator()(L* list) const {
    if (list == nullptr) return;
    list->clearAndDestroy();
    delete list;
  }
};

// A list (List or a subclass) that owns its elements.
template <class L>
using OwnedList = std::unique_ptr<L, ListAndElementsDeleter>;

}  // namespace traxcomm

#endif  // TRAXCOMM_CORE_OWNED_LIST_H_
