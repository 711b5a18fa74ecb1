#ifndef TRAXCOMM_PLATFORM_TESTING_H_
#define TRAXCOMM_PLATFORM_TESTING_H_

// The platform layer's test seams: ways for a test to make the system fail
// as it can in the field, and to stand in for facts of the machine. Product
// code never calls them. Every backend provides them with the same meaning,
// so the callers' error paths are tested the same way on each.
//
// Contract: the seams are process-wide, any thread may set them, and they
// take effect for the next call made on any thread. None of them blocks.

namespace traxcomm {
namespace platform {

// ---------------------------------------------------------------------------
// Files (file_system.h)
// ---------------------------------------------------------------------------
//
// Every call of the file layer goes through one table, so that a test can
// make a chosen call fail as the system would, and prove that no failure
// loses data.

enum class FileCall {
  kOpen,     // opening a stream (openStream, createTempFile)
  kWrite,    // one write of a stream's buffer to the file
  kSync,     // forcing data to the disk (FileStream::sync, syncDirectory)
  kRename,   // renameFile
  kRemove,   // removeFile
  kSetMode,  // setFileProtection
  kCount,
};

enum class FileFault {
  kIoError,   // an input/output error
  kDiskFull,  // no space left on the device
  kNoAccess,  // permission denied
};

// The `nth` call of `call` from now (1 = the next one) fails with `fault`;
// the calls before it and after it succeed. Replaces an earlier fault on
// the same call.
void failFileCall(FileCall call, int nth, FileFault fault);
// Simulates a disk with `bytes` bytes free: writes succeed until they have
// written that many bytes in total, and then fail with "disk full" (the
// write that crosses the limit writes what fits). Negative: no limit.
void setDiskSpace(long long bytes);
// Removes every injected fault and the disk limit, and sets the counts to 0.
void clearFileFaults();
// How many calls of `call` have been made since the last clearFileFaults.
int fileCallCount(FileCall call);

// What the system lets everybody do with a file, in its own terms (the
// permission bits on POSIX, the access control list on Windows), so that
// a test checks the protection that is enforced rather than one backend's
// representation. Neither passes the fault table.
//
// True when everyone (any user of the machine) may change the file at
// `path`; false as well when its protection cannot be read.
bool everyoneMayChange(const char* path);
// Lets everyone read and change the file, as a careless installer might
// have left it. False on failure.
bool letEveryoneChange(const char* path);

// ---------------------------------------------------------------------------
// Sockets (socket.h)
// ---------------------------------------------------------------------------

// The next `times` calls of the chosen kind fail as the system call would
// (start-up with 133, creation with 117, bind with 127, connect with 128,
// send with 122, receive with 123, wait with kFailed). Calls are counted
// across threads; a later call for the same kind replaces the count.
enum class SocketFault { kStartup, kCreate, kBind, kConnect, kSend, kReceive, kWait };
void failNextSocketCalls(SocketFault fault, int times);
// Clears every pending fault.
void clearSocketFaults();

// ---------------------------------------------------------------------------
// Network presence (environment.h)
// ---------------------------------------------------------------------------

// Replaces the network-presence probe behind hasNetwork (null restores the
// real one) and returns the previous replacement (null for the real one).
using NetworkProbe = bool (*)();
NetworkProbe setNetworkProbe(NetworkProbe probe);

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_TESTING_H_
