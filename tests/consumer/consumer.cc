// Registers and unregisters a callback object through the exports alone.

#include <traxcomm/traxcomm.h>

#include <atomic>
#include <cstdio>

namespace {

class Counter : public traxcomm::AttributeObject {
 public:
  int Update(traxcomm::EventRecord*) override {
    ++events;
    return 0;
  }
  std::atomic<int> events{0};  // the poll and alert threads both deliver
};

int fail(const char* what, int got) {
  std::fprintf(stderr, "%s: got %d\n", what, got);
  return 1;
}

}  // namespace

int main() {
  Counter counter;
  // No session yet: the documented "nothing to register with" codes.
  if (int r = VwdRegisterEventCallBack(6, &counter); r != 142) return fail("register early", r);
  if (int r = VwdUnRegisterEventCallBack(6, &counter); r != 143) return fail("unregister early", r);
  char value[TRAXCOMM_MAX_VALUE];
  if (int r = VwdGet(6, value); r != 46) return fail("get early", r);

  // The test's VOLTWARD.INI points the request port at one nobody listens
  // on, so every attempt fails.
  char server[] = "127.0.0.1";
  if (int r = InitClient(server); r != 87) return fail("InitClient", r);
  if (int r = VwdRegisterEventCallBack(6, &counter); r != 0) return fail("register", r);
  // The link that failed to connect stays until the next connect: reads fail.
  if (int r = VwdGet(6, value); r == 0) return fail("get without a server", r);
  if (int r = VwdUnRegisterEventCallBack(6, &counter); r != 0) return fail("unregister", r);
  std::puts("ok");
  return 0;
}
