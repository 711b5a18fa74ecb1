#ifndef TRAXCOMM_PLATFORM_SYNC_H_
#define TRAXCOMM_PLATFORM_SYNC_H_

#include <string>

// The in-process lock family (Mutex, MutexLock, CondVar) lives in its own
// header, which includes nothing else of the platform.
#include "platform/mutex.h"

namespace traxcomm {
namespace platform {

// Opaque kernel objects. Each is created by one of the functions below and
// released by closeMutex / closeEvent; a null handle is never valid.
class MutexHandle;
class EventHandle;

// How a wait ended.
enum class WaitResult {
  kSignalled,  // ownership taken / event signalled
  kTimedOut,   // the time ran out (for a zero wait: not free / not signalled)
  kAbandoned,  // the previous owner died holding the mutex
  kFailed,     // any other failure
};

// A re-entrant mutex private to this process; null when it cannot be made.
MutexHandle* createMutex();
// A re-entrant mutex shared by `name` with every process of the same user,
// created when no such mutex exists yet; null on failure.
MutexHandle* createNamedMutex(const char* name);
// Attaches to an existing named mutex; null when there is none of that name.
MutexHandle* openNamedMutex(const char* name);
// Releases the handle (and the caller's ownership, if it holds the mutex).
void closeMutex(MutexHandle* mutex);

// Waits up to `milliseconds` for ownership; negative waits without limit, 0
// only tries. An abandoned mutex is made usable again and left free.
WaitResult lockMutex(MutexHandle* mutex, int milliseconds);
// False when the calling thread does not own the mutex or the release fails.
bool unlockMutex(MutexHandle* mutex);

// An unnamed event, not signalled. A manual-reset event stays signalled until
// reset; an auto-reset one is cleared by the wait that it satisfies.
EventHandle* createEvent(bool manualReset);
// An auto-reset event shared by `name` with every process of the same user,
// created (not signalled) when no such event exists yet. The shared object
// is removed when its last user closes it.
EventHandle* createNamedEvent(const char* name);
void closeEvent(EventHandle* event);

bool setEvent(EventHandle* event);
bool resetEvent(EventHandle* event);
// Waits up to `milliseconds` for the event; negative waits without limit, 0
// only tests (and, on an auto-reset event, consumes the signal).
WaitResult waitEvent(EventHandle* event, int milliseconds);

// The shared-memory name that a kernel object of `kind` ('m' mutex, 'e'
// event) called `name` lives under: "/traxcomm.<kind>." followed by the name
// with every character outside [A-Za-z0-9._-] written as %XX; a name too long
// for the system is cut and ends in a hash of the whole. Exposed for tests.
std::string sharedObjectName(char kind, const char* name);

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_SYNC_H_
