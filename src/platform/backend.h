#ifndef TRAXCOMM_PLATFORM_BACKEND_H_
#define TRAXCOMM_PLATFORM_BACKEND_H_

// What the portable part of the platform layer (src/platform/*.cc) and a
// backend (src/platform/<backend>/*.cc) provide each other. Private to
// src/platform/: no other code includes this file.

#include <cstddef>

#include "platform/testing.h"

namespace traxcomm {
namespace platform {
namespace backend {

// ---- Provided by the backend -----------------------------------------------

// The installation directory used when the executable's own location cannot
// be told.
const char* standardInstallDirectory();

// True when some network interface other than loopback is up and has an
// address; true as well when the interfaces cannot be listed.
bool probeNetworkInterfaces();

// Shows the fatal message beyond standard error, where the system has a
// way (a beep and a message box on Windows; nothing on POSIX).
void showSystemMessage(const char* caption, const char* text);

// ---- Provided by the portable part -------------------------------------------

// Counts one call of `call` in the fault table: true, with *fault set, when
// a test asked for this call to fail.
bool injectedFileFault(FileCall call, FileFault* fault);

// How many of `wanted` bytes the simulated disk has room for (all of them
// without a limit), taken from its free space.
std::size_t takeDiskSpace(std::size_t wanted);

// True when a test asked for this socket call to fail; uses up one failure.
bool socketFaultDue(SocketFault fault);

// True for a name under the reserved top-level domain "invalid", which never
// exists and is refused without asking the name service.
bool isReservedInvalidName(const char* name);

// Letter case aside (ASCII), true when the texts are equal; both non-null.
bool equalIgnoringAsciiCase(const char* a, const char* b);

}  // namespace backend
}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_BACKEND_H_
