// Uses an installed traxcomm through its public headers and libtraxcomm.so.1
// alone: the exports before InitClient, and the exported classes a caller
// derives from or builds.

#include <traxcomm/traxcomm.h>

#include <atomic>
#include <cstdio>
#include <cstring>

static_assert(TRAXCOMM_MAX_VALUE == 1024, "VwdGet's buffer size is part of the API");

namespace {

class Watcher : public traxcomm::AttributeObject {
 public:
  int Update(traxcomm::EventRecord* event) override {
    last = event->Code();
    return 0;
  }
  std::atomic<int> last{0};  // the poll and alert threads both deliver
};

int failures = 0;

void expect(const char* what, int got, int wanted) {
  if (got == wanted) return;
  std::fprintf(stderr, "%s: got %d, expected %d\n", what, got, wanted);
  ++failures;
}

}  // namespace

int main() {
  Watcher watcher;
  // No session yet: nothing to register with or unregister from.
  expect("VwdRegisterEventCallBack before InitClient", VwdRegisterEventCallBack(6, &watcher), 142);
  expect("VwdUnRegisterEventCallBack before InitClient", VwdUnRegisterEventCallBack(6, &watcher),
         143);

  char value[TRAXCOMM_MAX_VALUE];
  std::memset(value, 'x', sizeof value);
  expect("VwdGet before InitClient", VwdGet(6, value), 46);

  // The exported classes link and behave: a transaction refuses a group of
  // another type, and is refused as a whole without a session.
  traxcomm::Transaction transaction(traxcomm::kReadMessage);
  traxcomm::TransactionGroup wrongType(traxcomm::kWriteMessage, 6, "1");
  expect("AddGroup of a write group to a read", transaction.AddGroup(&wrongType), 13);
  expect("VwdGetGroup before InitClient", VwdGetGroup(&transaction), 46);

  // A callback object is called through the library's AttributeObject.
  traxcomm::EventRecord event(7008, "server");
  watcher.Update(&event);
  expect("EventRecord code", watcher.last.load(), 7008);
  expect("EventRecord text", std::strcmp(event.Text() != nullptr ? event.Text() : "", "server"), 0);

  if (failures != 0) return 1;
  std::puts("installed traxcomm: ok");
  return 0;
}
