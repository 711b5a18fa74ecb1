#include "platform/thread.h"

#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace traxcomm {
namespace platform {

class ThreadHandle {
 public:
  pthread_t thread;
};

namespace {

struct Start {
  ThreadBody body;
  void* argument;
};

void* threadEntry(void* start) {
  Start copy = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  copy.body(copy.argument);
  return nullptr;
}

// The processors the process may use: on Linux the affinity of its main
// thread, whose id is the process id.
bool processMask(cpu_set_t* mask) {
  CPU_ZERO(mask);
  return sched_getaffinity(getpid(), sizeof *mask, mask) == 0;
}

bool pin(pthread_t thread) {
  cpu_set_t allowed;
  if (!processMask(&allowed) || CPU_COUNT(&allowed) == 0 || !CPU_ISSET(0, &allowed)) {
    return false;
  }
  cpu_set_t first;
  CPU_ZERO(&first);
  CPU_SET(0, &first);
  return pthread_setaffinity_np(thread, sizeof first, &first) == 0;
}

}  // namespace

ThreadHandle* startThread(std::size_t stackBytes, ThreadBody body, void* argument) {
  if (body == nullptr) return nullptr;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return nullptr;
  if (stackBytes < static_cast<std::size_t>(PTHREAD_STACK_MIN)) stackBytes = PTHREAD_STACK_MIN;
  auto* handle = new ThreadHandle;
  auto* start = new Start{body, argument};
  int rc = pthread_attr_setstacksize(&attr, stackBytes);
  // The library's threads never run the program's handlers of signals sent
  // from outside: such a signal goes to one of the program's own threads. The
  // new thread inherits the mask in force while it is created; signals that a
  // fault raises on the thread itself stay open.
  sigset_t outside;
  sigset_t before;
  sigemptyset(&outside);
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD}) {
    sigaddset(&outside, number);
  }
  pthread_sigmask(SIG_BLOCK, &outside, &before);
  if (rc == 0) rc = pthread_create(&handle->thread, &attr, &threadEntry, start);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    delete handle;
    return nullptr;
  }
  return handle;
}

void joinThread(ThreadHandle* thread) {
  if (thread == nullptr) return;
  pthread_join(thread->thread, nullptr);
  delete thread;
}

void detachThread(ThreadHandle* thread) {
  if (thread == nullptr) return;
  pthread_detach(thread->thread);
  delete thread;
}

bool isCurrentThread(const ThreadHandle* thread) {
  return thread != nullptr && pthread_equal(thread->thread, pthread_self()) != 0;
}

bool pinToFirstProcessor(ThreadHandle* thread) { return thread != nullptr && pin(thread->thread); }

bool pinCurrentThreadToFirstProcessor() { return pin(pthread_self()); }

void setCurrentThreadName(const char* name) {
  if (name == nullptr) return;
  char cut[kThreadNameMax + 1] = {};
  std::strncpy(cut, name, kThreadNameMax);
  pthread_setname_np(pthread_self(), cut);
}

// On POSIX a slot is a pthread key, created with the slot and never deleted.
struct ThreadSlotAccess {
  static pthread_key_t key(const ThreadSlot& slot) { return static_cast<pthread_key_t>(slot.key_); }
};

ThreadSlot::ThreadSlot() : key_(0) {
  pthread_key_t key;
  if (pthread_key_create(&key, nullptr) != 0) {
    std::fputs("traxcomm: no thread-local slot left\n", stderr);
    std::abort();
  }
  key_ = static_cast<std::uintptr_t>(key);
}

void* ThreadSlot::get() const { return pthread_getspecific(ThreadSlotAccess::key(*this)); }

void ThreadSlot::set(void* value) { pthread_setspecific(ThreadSlotAccess::key(*this), value); }

}  // namespace platform
}  // namespace traxcomm
