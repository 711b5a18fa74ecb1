// The portable part of the file layer: path helpers, the status queries
// built on queryFile, and the fault table that every backend's calls ask.

#include "platform/file_system.h"

#include "platform/backend.h"
#include "platform/mutex.h"
#include "platform/testing.h"

namespace traxcomm {
namespace platform {

namespace {

constexpr int kCallKinds = static_cast<int>(FileCall::kCount);

// Shared by all threads, with one mutex over counters, requests and space. Counts run from the
// start of the process or the last clearFileFaults().
struct FaultTable {
  platform::Mutex mutex;
  int calls[kCallKinds] TRAXCOMM_GUARDED_BY(mutex) = {};
  // The call number that fails; 0: none.
  int failAt[kCallKinds] TRAXCOMM_GUARDED_BY(mutex) = {};
  FileFault fault[kCallKinds] TRAXCOMM_GUARDED_BY(mutex) = {};
  // Bytes a write may still add; negative: no limit.
  long long spaceLeft TRAXCOMM_GUARDED_BY(mutex) = -1;
};

// The first call builds the table; the language runs this initialisation once even when threads
// race to it.
FaultTable& faults() {
  static FaultTable* table = new FaultTable;  // never destroyed: used until exit
  return *table;
}

}  // namespace

namespace backend {

// Counts first, then compares: with calls at 3 and failAt at 5, the next call passes and the one
// after fails. The request is then cleared, so it fires once. *fault is left alone when the answer
// is false.
bool injectedFileFault(FileCall call, FileFault* fault) {
  FaultTable& table = faults();
  platform::MutexLock guard(&table.mutex);
  int i = static_cast<int>(call);
  ++table.calls[i];
  if (table.failAt[i] != 0 && table.calls[i] == table.failAt[i]) {
    table.failAt[i] = 0;
    *fault = table.fault[i];
    return true;
  }
  return false;
}

// Grants what is left when less than wanted: 10 free and 25 wanted gives 10, then 0. The grant
// never exceeds the space, so spaceLeft stops at 0 and cannot slip into the negative range that
// means no limit.
std::size_t takeDiskSpace(std::size_t wanted) {
  FaultTable& table = faults();
  platform::MutexLock guard(&table.mutex);
  if (table.spaceLeft < 0) return wanted;
  std::size_t room = static_cast<std::size_t>(table.spaceLeft);
  std::size_t granted = wanted < room ? wanted : room;
  table.spaceLeft -= static_cast<long long>(granted);
  return granted;
}

}  // namespace backend

// ---------------------------------------------------------------------------
// Paths and status
// ---------------------------------------------------------------------------

std::string::size_type lastSeparator(const char* path) {
  if (path == nullptr) return std::string::npos;
  std::string::size_type found = std::string::npos;
  for (std::string::size_type i = 0; path[i] != '\0'; ++i) {
    if (isPathSeparator(path[i])) found = i;
  }
  return found;
}

// "a/b" gives "a" and "b" gives ".", as does null. For "/b" the separator itself is kept, since
// cutting it would leave an empty text instead of the root.
std::string directoryOf(const char* path) {
  std::string::size_type sep = lastSeparator(path);
  if (sep == std::string::npos) return ".";
  if (sep == 0) return std::string(path, 1);
  return std::string(path, sep);
}

long long fileSize(const char* path) {
  FileStatus status;
  return queryFile(path, &status) ? status.size : -1;
}

bool directoryExists(const char* path) {
  FileStatus status;
  return queryFile(path, &status) && status.isDirectory;
}

// ---------------------------------------------------------------------------
// Fault injection
// ---------------------------------------------------------------------------

void failFileCall(FileCall call, int nth, FileFault fault) {
  // `nth` counts from now: after 7 calls, 2 picks the 9th. A second request for the same kind
  // replaces the first; an unknown kind or an `nth` below 1 is ignored.
  int i = static_cast<int>(call);
  if (i < 0 || i >= kCallKinds || nth < 1) return;
  FaultTable& table = faults();
  platform::MutexLock guard(&table.mutex);
  table.failAt[i] = table.calls[i] + nth;
  table.fault[i] = fault;
}

void setDiskSpace(long long bytes) {
  FaultTable& table = faults();
  platform::MutexLock guard(&table.mutex);
  // Zero is a full disk, where the next write fails; a negative value lifts the limit.
  table.spaceLeft = bytes < 0 ? -1 : bytes;
}

// Resets the call counts too, so fileCallCount() starts again from 0.
void clearFileFaults() {
  FaultTable& table = faults();
  platform::MutexLock guard(&table.mutex);
  for (int i = 0; i < kCallKinds; ++i) {
    table.calls[i] = 0;
    table.failAt[i] = 0;
    table.fault[i] = FileFault::kIoError;
  }
  table.spaceLeft = -1;
}

// Includes calls that were made to fail, because they are counted before the fault is checked.
int fileCallCount(FileCall call) {
  int i = static_cast<int>(call);
  if (i < 0 || i >= kCallKinds) return 0;
  FaultTable& table = faults();
  platform::MutexLock guard(&table.mutex);
  return table.calls[i];
}

}  // namespace platform
}  // namespace traxcomm
