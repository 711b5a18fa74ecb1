// The Windows facts behind environment.h and message_box.h: where an
// installation lives by default, whether the machine has a network, and
// the beep and message box of the fatal configuration error.

#include <windows.h>
#include <winnetwk.h>

#include "platform/backend.h"

namespace traxcomm {
namespace platform {
namespace backend {

const char* standardInstallDirectory() { return "C:\\VOLTWARD"; }

// The network provider's answer, as on the original: an enumeration of the
// network's resources that cannot even start with "no network" means the
// machine has none. Any other outcome, success or another failure, counts as
// a network.
bool probeNetworkInterfaces() {
  HANDLE enumeration = nullptr;
  DWORD r = WNetOpenEnumA(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, 0, nullptr, &enumeration);
  if (r == NO_ERROR) {
    WNetCloseEnum(enumeration);
    return true;
  }
  return r != ERROR_NO_NETWORK;
}

// A program with a console (or standard error redirected) has had the text
// there; a program without one gets the message box, which waits for the
// person at the machine.
void showSystemMessage(const char* caption, const char* text) {
  MessageBeep(MB_ICONHAND);
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error != nullptr && error != INVALID_HANDLE_VALUE) return;
  MessageBoxA(nullptr, text, caption, MB_OK | MB_ICONSTOP | MB_SETFOREGROUND);
}

}  // namespace backend
}  // namespace platform
}  // namespace traxcomm
