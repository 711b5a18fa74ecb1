#ifndef TRAXCOMM_PLATFORM_THREAD_H_
#define TRAXCOMM_PLATFORM_THREAD_H_

#include <cstddef>

namespace traxcomm {
namespace platform {

// An operating-system thread started by startThread. Released by exactly one
// of joinThread or detachThread.
class ThreadHandle;

using ThreadBody = void (*)(void* argument);

// Starts a thread at once with a stack of `stackBytes` (raised to the
// system's minimum when below it) running body(argument); null when no
// thread could be created.
ThreadHandle* startThread(std::size_t stackBytes, ThreadBody body, void* argument);

// Waits for the thread to end, then releases the handle.
void joinThread(ThreadHandle* thread);

// Lets the thread end on its own; releases the handle at once.
void detachThread(ThreadHandle* thread);

// True when called on the thread itself.
bool isCurrentThread(const ThreadHandle* thread);

// Restricts the thread to the first processor when that processor is one the
// process may use; false (nothing changed) when it is not, or it fails.
bool pinToFirstProcessor(ThreadHandle* thread);
bool pinCurrentThreadToFirstProcessor();

// Longest thread name the system keeps; longer names are cut.
constexpr int kThreadNameMax = 15;

// Names the calling thread for debuggers and ps (at most 15 characters).
void setCurrentThreadName(const char* name);

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_THREAD_H_
