#ifndef TRAXCOMM_PLATFORM_SYNC_H_
#define TRAXCOMM_PLATFORM_SYNC_H_

// Mutexes and events as the library's kernel objects: re-entrant mutexes
// with timed waits, manual- and auto-reset events, and named forms of both
// that processes of the same user share.
//
// Contract, for every backend:
// - Any thread may call any function, also on one handle at the same time
//   as another thread (that is what the objects are for), except that a
//   handle must not be closed while another thread still uses it.
// - Waits take milliseconds: negative waits without limit, 0 only tries,
//   above 0 waits at most that long, measured on the monotonic clock (a
//   change of the calendar time neither shortens nor lengthens it by more
//   than a moment).
// - Handles are opaque; each is made by one of the create/open functions
//   and released by closeMutex / closeEvent. A null handle is never valid:
//   the calls given one fail (kFailed, false) without waiting.
// - A named object is shared by its name with every process of the same
//   user that uses the name, and exists while some handle is open on it.

#include "platform/wait_result.h"

// The in-process lock family (Mutex, MutexLock, CondVar) lives in its own
// header, which includes nothing else of the platform.
#include "platform/mutex.h"

namespace traxcomm {
namespace platform {

// Opaque kernel objects. Each is created by one of the functions below and
// released by closeMutex / closeEvent; a null handle is never valid.
class MutexHandle;
class EventHandle;

// A re-entrant mutex private to this process, free; null when it cannot be
// made. Never blocks.
MutexHandle* createMutex();
// A re-entrant mutex shared by `name` with every process of the same user,
// created (free) when no such mutex exists yet; null on failure. A null or
// empty name makes a private one. May wait a moment for another process that
// is creating the same object.
MutexHandle* createNamedMutex(const char* name);
// Attaches to an existing named mutex; null when there is none of that name.
MutexHandle* openNamedMutex(const char* name);
// Releases the handle (and the caller's ownership, if it holds the mutex).
void closeMutex(MutexHandle* mutex);

// Waits up to `milliseconds` for ownership; negative waits without limit, 0
// only tries. The owner may lock again (each lock needs its unlock).
// kSignalled when owned; kTimedOut; kAbandoned when the previous owner ended
// holding it: it is then made usable again and left free (not owned by the
// caller); kFailed otherwise.
WaitResult lockMutex(MutexHandle* mutex, int milliseconds);
// Gives up one level of ownership. False when the calling thread does not
// own the mutex (it is then left as it was) or the release fails. Never
// blocks.
bool unlockMutex(MutexHandle* mutex);

// Removes the names of a named mutex or event whose users are known to be
// gone (a process that ended without closing it leaves it behind): the next
// create of the name makes a new object. Handles still open keep working on
// the old one. Nothing happens for a name with no object. Never blocks.
void removeNamedMutex(const char* name);
void removeNamedEvent(const char* name);
// Removes the names of this user's named mutexes and events that are named
// `prefix`, a process id and "_" (as "Voltwarden4711_Status_Mutex") and whose
// process has ended: a process that ends without closing its objects leaves
// them behind, and without this they would pile up until the machine
// restarts. Objects of live processes are left alone. Never blocks.
void removeNamedObjectsOfEndedProcesses(const char* prefix);

// An unnamed event, not signalled. A manual-reset event stays signalled until
// reset; an auto-reset one is cleared by the wait that it satisfies.
EventHandle* createEvent(bool manualReset);
// An auto-reset event shared by `name` with every process of the same user,
// created (not signalled) when no such event exists yet. The shared object
// is removed when its last user closes it. A null or empty name makes a
// private one.
EventHandle* createNamedEvent(const char* name);
void closeEvent(EventHandle* event);

// Signals the event: a manual-reset event releases every waiter and stays
// signalled; an auto-reset one releases one waiter, or stays signalled until
// the next wait when none waits. A set at once followed by resetEvent (a
// pulse) still releases the waiters that were waiting. Never blocks; false
// on failure.
bool setEvent(EventHandle* event);
// Clears the signal. Never blocks; false on failure.
bool resetEvent(EventHandle* event);
// Waits up to `milliseconds` for the event; negative waits without limit, 0
// only tests (and, on an auto-reset event, consumes the signal).
// kSignalled, kTimedOut or kFailed.
WaitResult waitEvent(EventHandle* event, int milliseconds);

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_SYNC_H_
