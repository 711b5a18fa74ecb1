#ifndef TRAXCOMM_CORE_NT_SYNC_H_
#define TRAXCOMM_CORE_NT_SYNC_H_

#include <traxcomm/base_object.h>

#include <string>

#include "platform/thread_annotations.h"

namespace traxcomm {

namespace platform {
class MutexHandle;
class EventHandle;
}  // namespace platform

// A re-entrant mutex: its owner may lock it again and must unlock it as often.
// status is 57 when the kernel object could not be created.
//
// The thread-safety analysis knows no re-entry: it sees a second lock of a
// mutex held in the same function as an error, but not one taken inside a
// function called with it held, so such a function carries no EXCLUDES.
class TRAXCOMM_CAPABILITY("mutex") Mutex : public BaseObject {
 public:
  // lockFor(-1).
  virtual int lock() TRAXCOMM_ACQUIRE();
  // Waits up to `milliseconds` (negative: no limit) for ownership: 0 taken,
  // 55 timed out, 58 any other result (an abandoned named mutex included).
  virtual int lockFor(int milliseconds) TRAXCOMM_TRY_ACQUIRE(0) = 0;
  // 0 when ownership was free and is now taken, 54 otherwise.
  virtual int tryLock() TRAXCOMM_TRY_ACQUIRE(0) = 0;
  // 0, or 58 when the caller does not own it or the release fails.
  virtual int unlock() TRAXCOMM_RELEASE() = 0;
};

class NtMutex final : public Mutex {
 public:
  // Unnamed: private to this process.
  NtMutex();
  // Named: shared with every process that uses the same name.
  explicit NtMutex(const char* name);
  NtMutex(const NtMutex&) = delete;
  NtMutex& operator=(const NtMutex&) = delete;
  ~NtMutex() override;

  int lockFor(int milliseconds) TRAXCOMM_TRY_ACQUIRE(0) override;
  int tryLock() TRAXCOMM_TRY_ACQUIRE(0) override;
  int unlock() TRAXCOMM_RELEASE() override;
  // Attaches to an existing named mutex in place of the current one: 0, or
  // 58 when there is none of that name.
  int open(const char* name);
  // 0 when ownership was taken, 58 for any other result.
  int waitForever() TRAXCOMM_TRY_ACQUIRE(0);

 private:
  platform::MutexHandle* handle_ = nullptr;  // owned
};

// Holds a Mutex for one scope.
class TRAXCOMM_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) TRAXCOMM_ACQUIRE(mutex) : mutex_(mutex) {
    if (mutex_ != nullptr) mutex_->lock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() TRAXCOMM_RELEASE() {
    if (mutex_ != nullptr) mutex_->unlock();
  }

 private:
  Mutex* mutex_;  // not owned
};

class Event : public BaseObject {
 public:
  virtual int set() = 0;
  virtual int reset() = 0;
  // set(), then reset(); the result of set().
  virtual int pulse();
  // 0 when not signalled, 54 when signalled (or the wait failed).
  virtual int test() = 0;
  // waitFor(-1).
  virtual int wait();
  // 0 signalled, 55 timed out, 58 any other result. Negative: no limit.
  virtual int waitFor(int milliseconds) = 0;
};

class NtEvent final : public Event {
 public:
  // A manual-reset event, not signalled, named "%ld%ld_%d" from the process
  // id, the thread id and a process-wide counter.
  NtEvent();
  // An auto-reset event, not signalled, shared by `name` between processes.
  explicit NtEvent(const char* name);
  NtEvent(const NtEvent&) = delete;
  NtEvent& operator=(const NtEvent&) = delete;
  ~NtEvent() override;

  int set() override;
  int reset() override;
  int test() override;
  int waitFor(int milliseconds) override;

  const std::string& name() const { return name_; }

 private:
  platform::EventHandle* handle_ = nullptr;  // owned
  std::string name_;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_CORE_NT_SYNC_H_
