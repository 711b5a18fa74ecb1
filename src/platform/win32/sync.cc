#include "platform/sync.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace traxcomm {
namespace platform {

// A mutex is a Windows mutex object (CreateMutexA), an event an event object
// (CreateEventA). Beside the mutex the handle records the owning thread and
// its depth: the contract's "closing releases the caller's ownership" needs
// them, as Windows keeps a mutex owned by its thread past CloseHandle.
class MutexHandle {
 public:
  HANDLE mutex = nullptr;
  std::atomic<DWORD> owner{0};
  int depth = 0;  // changed only by the owner
};

class EventHandle {
 public:
  HANDLE event = nullptr;
};

namespace {

// Object names keep [A-Za-z0-9._-]; every other byte (the "\" above all,
// which Windows reads as a namespace separator) becomes %XX. A name longer
// than 200 characters is cut and ends in "~" and a hash of the whole name.
std::string objectName(const char* kind, const char* name) {
  std::string out = "traxcomm.";
  out += kind;
  out += '.';
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char* p = name; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  if (encoded.size() > 200) {
    unsigned long long hash = 14695981039346656037ull;
    for (const char* p = name; *p != '\0'; ++p) {
      hash = (hash ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    }
    char tail[20];
    std::snprintf(tail, sizeof tail, "~%016llx", hash);
    encoded.resize(200);
    encoded += tail;
  }
  return out + encoded;
}

DWORD timeoutOf(int milliseconds) {
  return milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds);
}

MutexHandle* wrapMutex(HANDLE mutex) {
  if (mutex == nullptr) return nullptr;
  auto* handle = new MutexHandle;
  handle->mutex = mutex;
  return handle;
}

}  // namespace

MutexHandle* createMutex() { return wrapMutex(CreateMutexA(nullptr, FALSE, nullptr)); }

MutexHandle* createNamedMutex(const char* name) {
  if (name == nullptr || name[0] == '\0') return createMutex();
  return wrapMutex(CreateMutexA(nullptr, FALSE, objectName("m", name).c_str()));
}

MutexHandle* openNamedMutex(const char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  return wrapMutex(
      OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, objectName("m", name).c_str()));
}

void closeMutex(MutexHandle* mutex) {
  if (mutex == nullptr) return;
  if (mutex->owner.load() == GetCurrentThreadId()) {
    int depth = mutex->depth;
    mutex->depth = 0;
    mutex->owner.store(0);
    while (depth-- > 0) ReleaseMutex(mutex->mutex);
  }
  CloseHandle(mutex->mutex);
  delete mutex;
}

WaitResult lockMutex(MutexHandle* mutex, int milliseconds) {
  if (mutex == nullptr) return WaitResult::kFailed;
  switch (WaitForSingleObject(mutex->mutex, timeoutOf(milliseconds))) {
    case WAIT_OBJECT_0:
      mutex->owner.store(GetCurrentThreadId());
      ++mutex->depth;
      return WaitResult::kSignalled;
    case WAIT_ABANDONED:
      // Windows hands the abandoned mutex to this waiter; the callers take
      // 58 as "not locked", so it is given back at once and left free.
      mutex->depth = 0;
      mutex->owner.store(0);
      ReleaseMutex(mutex->mutex);
      return WaitResult::kAbandoned;
    case WAIT_TIMEOUT:
      return WaitResult::kTimedOut;
    default:
      return WaitResult::kFailed;
  }
}

bool unlockMutex(MutexHandle* mutex) {
  if (mutex == nullptr) return false;
  const DWORD self = GetCurrentThreadId();
  if (mutex->owner.load() != self || mutex->depth <= 0) return false;
  if (--mutex->depth == 0) mutex->owner.store(0);
  if (ReleaseMutex(mutex->mutex)) return true;
  if (mutex->depth++ == 0) mutex->owner.store(self);
  return false;
}

EventHandle* createEvent(bool manualReset) {
  HANDLE event = CreateEventA(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
  if (event == nullptr) return nullptr;
  auto* handle = new EventHandle;
  handle->event = event;
  return handle;
}

EventHandle* createNamedEvent(const char* name) {
  if (name == nullptr || name[0] == '\0') return createEvent(false);
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, objectName("e", name).c_str());
  if (event == nullptr) return nullptr;
  auto* handle = new EventHandle;
  handle->event = event;
  return handle;
}

void closeEvent(EventHandle* event) {
  if (event == nullptr) return;
  CloseHandle(event->event);
  delete event;
}

bool setEvent(EventHandle* event) { return event != nullptr && SetEvent(event->event) != 0; }

bool resetEvent(EventHandle* event) { return event != nullptr && ResetEvent(event->event) != 0; }

WaitResult waitEvent(EventHandle* event, int milliseconds) {
  if (event == nullptr) return WaitResult::kFailed;
  switch (WaitForSingleObject(event->event, timeoutOf(milliseconds))) {
    case WAIT_OBJECT_0:
      return WaitResult::kSignalled;
    case WAIT_TIMEOUT:
      return WaitResult::kTimedOut;
    default:
      return WaitResult::kFailed;
  }
}

// A Windows named object goes with its last handle: a process that ended
// left nothing behind, and there is no name to remove.
void removeNamedMutex(const char* /*name*/) {}
void removeNamedEvent(const char* /*name*/) {}
// Windows removes a kernel object with its last handle, also when its
// process ends: nothing is ever left behind.
void removeNamedObjectsOfEndedProcesses(const char*) {}

}  // namespace platform
}  // namespace traxcomm
