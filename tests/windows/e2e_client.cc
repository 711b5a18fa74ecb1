// A Windows program outside the library: built only against
// include/traxcomm and traxcomm.dll's import library (for the classes a
// callback derives from), it loads the DLL with LoadLibraryA, finds the
// entry points by their plain names with GetProcAddress, connects to the
// server named on its command line, reads attribute 6 and waits for polled
// values in its callback.
//   e2e_client SERVER EXPECTED_6 SECONDS
// SERVER "." stands for this computer's name (GetComputerNameA), which is
// how a server reached over named pipes is named.
// Prints one line per step; exit code 0 when everything held.

#include <traxcomm/traxcomm.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using InitClientFn = int (*)(char*);
using VwdGetFn = int (*)(int, void*);
using VwdGetBoundedFn = int (*)(int, char*, size_t);
using RegisterFn = int (*)(int, traxcomm::AttributeObject*);

class PolledValues final : public traxcomm::AttributeObject {
 public:
  int Update(traxcomm::EventRecord* event) override {
    if (event->Code() == 6 && event->Text() != nullptr) {
      std::printf("callback: code %d value %s\n", event->Code(), event->Text());
      std::fflush(stdout);
      received.fetch_add(1);
    }
    return 0;
  }
  std::atomic<int> received{0};
};

template <typename T>
bool find(HMODULE module, const char* name, T* out) {
  FARPROC found = GetProcAddress(module, name);
  if (found == nullptr) {
    std::printf("FAIL: GetProcAddress(%s)\n", name);
    return false;
  }
  std::memcpy(out, &found, sizeof *out);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::printf("usage: e2e_client SERVER EXPECTED_6 SECONDS\n");
    return 2;
  }
  HMODULE dll = LoadLibraryA("traxcomm.dll");
  if (dll == nullptr) {
    std::printf("FAIL: LoadLibraryA(traxcomm.dll): %lu\n", GetLastError());
    return 1;
  }
  InitClientFn initClient;
  VwdGetFn vwdGet;
  VwdGetBoundedFn vwdGetBounded;
  RegisterFn registerCallBack;
  RegisterFn unregisterCallBack;
  if (!find(dll, "InitClient", &initClient) || !find(dll, "VwdGet", &vwdGet) ||
      !find(dll, "VwdGetBounded", &vwdGetBounded) ||
      !find(dll, "VwdRegisterEventCallBack", &registerCallBack) ||
      !find(dll, "VwdUnRegisterEventCallBack", &unregisterCallBack)) {
    return 1;
  }
  char computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD computerLength = sizeof computer;
  char* server = argv[1];
  if (std::strcmp(server, ".") == 0) {
    if (!GetComputerNameA(computer, &computerLength)) {
      std::printf("FAIL: GetComputerNameA: %lu\n", GetLastError());
      return 1;
    }
    server = computer;
  }
  int r = initClient(server);
  std::printf("InitClient(%s) = %d\n", server, r);
  if (r != 0) return 1;
  char value[TRAXCOMM_MAX_VALUE] = {};
  r = vwdGet(6, value);
  std::printf("VwdGet(6) = %d \"%s\"\n", r, value);
  if (r != 0 || std::strcmp(value, argv[2]) != 0) {
    std::printf("FAIL: expected \"%s\"\n", argv[2]);
    return 1;
  }
  char small[4] = {};
  r = vwdGetBounded(6, small, sizeof small);
  std::printf("VwdGetBounded(6, 4) = %d \"%s\"\n", r, small);
  if (std::strlen(small) >= sizeof small) return 1;

  PolledValues callback;
  r = registerCallBack(6, &callback);
  std::printf("VwdRegisterEventCallBack(6) = %d\n", r);
  if (r != 0) return 1;
  const DWORD deadline = GetTickCount() + static_cast<DWORD>(std::atoi(argv[3])) * 1000;
  while (callback.received.load() < 2 && static_cast<LONG>(deadline - GetTickCount()) > 0) {
    Sleep(50);
  }
  r = unregisterCallBack(6, &callback);
  std::printf("VwdUnRegisterEventCallBack(6) = %d; %d polled values\n", r,
              callback.received.load());
  if (r != 0 || callback.received.load() < 2) {
    std::printf("FAIL: fewer than 2 polled values\n");
    return 1;
  }
  std::printf("PASS\n");
  return 0;
}
