#ifndef TRAXCOMM_PLATFORM_THREAD_H_
#define TRAXCOMM_PLATFORM_THREAD_H_

// Operating-system threads: start, join or detach, pin to the first
// processor, name; and per-thread slots, the one form of thread-local
// storage the library uses.
//
// Contract, for every backend:
// - Any thread may start threads. A ThreadHandle is used by one thread at a
//   time and released exactly once, by joinThread or detachThread.
// - joinThread waits for the thread's body to return; nothing else here
//   waits for another thread.
// - The body runs on the new thread with the argument it was given, and the
//   thread ends when the body returns.

#include <cstddef>
#include <cstdint>

namespace traxcomm {
namespace platform {

// An operating-system thread started by startThread. Released by exactly one
// of joinThread or detachThread.
class ThreadHandle;

using ThreadBody = void (*)(void* argument);

// Starts a thread at once with a stack of `stackBytes` (raised to the
// system's minimum when below it) running body(argument); null when no
// thread could be created. Returns without waiting for the body to begin.
ThreadHandle* startThread(std::size_t stackBytes, ThreadBody body, void* argument);

// Waits for the thread to end, then releases the handle. Not on the thread
// itself. A null handle is ignored.
void joinThread(ThreadHandle* thread);

// Lets the thread end on its own; releases the handle at once. A null
// handle is ignored.
void detachThread(ThreadHandle* thread);

// True when called on the thread itself.
bool isCurrentThread(const ThreadHandle* thread);

// Restricts the thread to the first processor when that processor is one the
// process may use; false (nothing changed) when it is not, or it fails (also
// for a null handle). Any thread may pin a running thread it holds.
bool pinToFirstProcessor(ThreadHandle* thread);
bool pinCurrentThreadToFirstProcessor();

// Longest thread name the system keeps; longer names are cut.
constexpr int kThreadNameMax = 15;

// Names the calling thread for debuggers and ps (at most 15 characters).
void setCurrentThreadName(const char* name);

// The backend's door to ThreadSlot's representation.
struct ThreadSlotAccess;

// A pointer-sized value that every thread has its own copy of, null until
// that thread sets it. A thread sees only its own copy, so get and set need
// no lock and never block; a thread that starts later begins at null.
// Define slots at namespace scope: a slot lasts as long as the process (it
// is never given back), so no thread can outlive the one it uses. Making a
// slot cannot fail in practice; when the system has no slot left, the
// process ends with a message, as no caller could go on without it.
class ThreadSlot final {
 public:
  ThreadSlot();
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;
  ~ThreadSlot() = default;

  // The calling thread's value.
  void* get() const;
  // Sets the calling thread's value.
  void set(void* value);

 private:
  friend struct ThreadSlotAccess;
  std::uintptr_t key_;  // the backend's name of the slot
};

// A counter per thread on a ThreadSlot, 0 until the thread changes it.
class ThreadCounter final {
 public:
  int value() const { return static_cast<int>(reinterpret_cast<std::intptr_t>(slot_.get())); }
  void increment() {
    slot_.set(reinterpret_cast<void*>(reinterpret_cast<std::intptr_t>(slot_.get()) + 1));
  }
  void decrement() {
    slot_.set(reinterpret_cast<void*>(reinterpret_cast<std::intptr_t>(slot_.get()) - 1));
  }

 private:
  ThreadSlot slot_;
};

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_THREAD_H_
