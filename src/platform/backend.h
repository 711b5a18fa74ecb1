#ifndef TRAXCOMM_PLATFORM_BACKEND_H_
#define TRAXCOMM_PLATFORM_BACKEND_H_

// What the portable part of the platform layer (src/platform/*.cc) and a
// backend (src/platform/<backend>/*.cc) provide each other. Private to
// src/platform/: no other code includes this file.

#include <cstddef>
#include <string>

#include "platform/file_system.h"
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

// The raw file layer under FileStream: unbuffered calls on a system file,
// which neither translate nor pass the fault table (the stream does both).
struct RawOpenMode {
  bool read = false;
  bool write = false;
  bool append = false;    // every write at the end of the file
  bool create = false;    // a missing file is created (ownerWritesEveryoneReads)
  bool truncate = false;  // an existing file is emptied (its protection kept)
};
// kNoRawFile on failure.
RawFile openRawFile(const char* path, const RawOpenMode& mode);
// Creates "<base>" and six random characters as a new file, ownerOnly, open
// for reading and writing; its path in *path. kNoRawFile on failure.
RawFile createRawTempFile(const std::string& base, std::string* path);
// Bytes read (0 at the end), or -1.
long long readRawFile(RawFile file, char* out, std::size_t size);
// Bytes written (at least 1 for a size above 0), or -1.
long long writeRawFile(RawFile file, const char* data, std::size_t size);
// The new offset from the start, or -1.
long long seekRawFile(RawFile file, long long offset, SeekFrom from);
bool syncRawFile(RawFile file);
bool closeRawFile(RawFile file);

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
