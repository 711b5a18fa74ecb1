#ifndef TRAXCOMM_CORE_THREAD_H_
#define TRAXCOMM_CORE_THREAD_H_

#include <traxcomm/base_object.h>

#include <cstddef>
#include <memory>

#include "core/nt_sync.h"

namespace traxcomm {

namespace platform {
class ThreadHandle;
}  // namespace platform

// A body that runs on its own operating-system thread, stopped through three
// manual-reset events. A subclass names itself in its constructor and writes
// run() as
//
//   while (stopRequested() == 0) { <one pass>; sleep(<interval>); }
//   signalDone();
//   return 0;
//
// Its owner starts it with a ThreadRunner, stops it with stopAndWait() and
// then destroys the runner, which destroys the thread object.
class Thread : public AttributeObject {
 public:
  // Longest name the object keeps.
  static constexpr int kNameLength = 32;

  Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() override;

  // The body, called on the new thread.
  virtual int run() = 0;
  // Keeps at most 32 characters of `text` (null: empty). Returns 0.
  virtual int setName(const char* text);
  // "Unknown" until a name is set.
  virtual const char* name() const;
  // Waits on wake without limit.
  virtual int waitWake();
  virtual int pulseWake();
  // Asks the body to stop and waits at most 1,000 ms for it to signal done:
  // 0, or 55 when it did not finish in time.
  virtual int stop();
  // Asks the body to stop and waits without limit for done.
  virtual int stopAndWait();
  // Waits on wake: 0 when woken, 55 when the time ran out.
  virtual int sleep(int milliseconds);
  // Clears stop, wake and done (in that order) where signalled. Returns 0.
  virtual int resetEvents();

  // Non-zero once stop is asked for (1 when there is no stop event).
  int stopRequested() const;
  // Tells stop() and stopAndWait() that the body has finished. Returns 0.
  int signalDone();

 protected:
  friend class ThreadRunner;  // asks a forgotten body to stop

  std::unique_ptr<NtEvent> wake_;
  std::unique_ptr<NtEvent> stop_;
  std::unique_ptr<NtEvent> done_;
  char name_[kNameLength + 1];
};

// Runs one Thread on an operating-system thread of its own.
class ThreadRunner {
 public:
  // The stack each thread gets (see docs/platform.md).
  static constexpr std::size_t kStackBytes = 1024 * 1024;

  // Takes ownership of `thread`.
  explicit ThreadRunner(Thread* thread);
  ThreadRunner(const ThreadRunner&) = delete;
  ThreadRunner& operator=(const ThreadRunner&) = delete;
  // Asks a started body to stop (stop and wake set), waits for it to return
  // and destroys the thread object. On the runner's own thread it cannot
  // wait: the thread is then left to end by itself and destroys the thread
  // object once run() has returned.
  virtual ~ThreadRunner();

  // Starts the thread, named after the object, on the first processor
  // (pinning that fails is ignored); run() is called on it and the thread
  // then ends with code 0. 0, or 73 when no thread was created (also when it
  // was started before or there is no thread object).
  [[nodiscard]] int start();

  Thread* thread() const { return thread_.get(); }

 private:
  struct Launch;
  static void entry(void* launch);

  std::unique_ptr<Thread> thread_;            // see the destructor
  std::unique_ptr<Launch> launch_;            // while the thread is joinable
  platform::ThreadHandle* handle_ = nullptr;  // owned
};

// Restricts the calling thread to the first processor: 0, or 115 when the
// process may not use that processor or the system refuses.
int pinCurrentThread();

}  // namespace traxcomm

#endif  // TRAXCOMM_CORE_THREAD_H_
