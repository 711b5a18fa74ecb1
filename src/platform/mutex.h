#ifndef TRAXCOMM_PLATFORM_MUTEX_H_
#define TRAXCOMM_PLATFORM_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

// The one lock family of the library's own data: a plain, not re-entrant
// mutex, its scoped holder and a condition variable, annotated so that the
// TRAXCOMM_THREAD_SAFETY build checks who touches what under which lock.
// The kernel-object mutexes of platform/sync.h serve the NT classes, which
// need names, time limits and re-entry.

namespace traxcomm {
namespace platform {

// Lock() waits without limit; a thread that holds the mutex must not lock it
// again. Any thread may lock; only the holder unlocks.
class TRAXCOMM_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() TRAXCOMM_ACQUIRE() { mutex_.lock(); }
  // True when the mutex was free and is now held.
  bool TryLock() TRAXCOMM_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void Unlock() TRAXCOMM_RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction. Unlock() and Lock() let a
// scope give the mutex up for a while (to call out, or to wait).
class TRAXCOMM_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) TRAXCOMM_ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() TRAXCOMM_RELEASE() {
    if (held_) mutex_->Unlock();
  }

  void Unlock() TRAXCOMM_RELEASE() {
    mutex_->Unlock();
    held_ = false;
  }
  void Lock() TRAXCOMM_ACQUIRE() {
    mutex_->Lock();
    held_ = true;
  }

 private:
  Mutex* mutex_;  // not owned
  bool held_ = true;
};

// Waits release the mutex while they sleep and hold it again when they
// return. A wait may also return without a signal, so a caller waits in a
// loop on the condition it needs.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex* mutex) TRAXCOMM_REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex->mutex_, std::adopt_lock);
    cond_.wait(held);
    held.release();
  }
  // Waits at most `milliseconds` (from now, on the monotonic clock); false
  // when the time ran out.
  bool WaitFor(Mutex* mutex, long long milliseconds) TRAXCOMM_REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex->mutex_, std::adopt_lock);
    const bool signalled =
        cond_.wait_for(held, std::chrono::milliseconds(milliseconds)) == std::cv_status::no_timeout;
    held.release();
    return signalled;
  }
  // Wakes one waiting thread / every waiting thread.
  void Signal() { cond_.notify_one(); }
  void SignalAll() { cond_.notify_all(); }

 private:
  std::condition_variable cond_;
};

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_MUTEX_H_
