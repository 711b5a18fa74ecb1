#ifndef TRAXCOMM_PLATFORM_WAIT_RESULT_H_
#define TRAXCOMM_PLATFORM_WAIT_RESULT_H_

namespace traxcomm {
namespace platform {

// How a wait of the platform layer ended: the waits on mutexes and events
// (sync.h) and the waits on sockets (socket.h) share it, so that one file
// may include both. Each call says which of the values it can give.
enum class WaitResult {
  // What was waited for happened: the mutex is owned, the event was
  // signalled, the socket is readable. kSignalled and kReady are two names
  // of it, one for each kind of wait.
  kReady,
  kSignalled = kReady,
  // The time ran out (for a zero wait: not free / not signalled / nothing
  // to read yet).
  kTimedOut,
  // Another thread raised the Interrupter the wait was given (socket waits).
  kInterrupted,
  // The previous owner of the mutex ended while holding it (mutex waits).
  kAbandoned,
  // Any other failure.
  kFailed,
};

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_WAIT_RESULT_H_
