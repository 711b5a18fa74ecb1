#include "platform/thread.h"

#include <process.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace traxcomm {
namespace platform {

class ThreadHandle {
 public:
  HANDLE thread = nullptr;
  DWORD id = 0;
};

namespace {

struct Start {
  ThreadBody body;
  void* argument;
};

unsigned __stdcall threadEntry(void* start) {
  Start copy = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  copy.body(copy.argument);
  return 0;
}

// Pins `thread` to processor 0 when the process may use it.
bool pin(HANDLE thread) {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return false;
  if ((process & 1u) == 0) return false;
  return SetThreadAffinityMask(thread, 1) != 0;
}

}  // namespace

// `stackBytes` is the stack's reservation: the thread starts with the pages
// the executable's header commits (8,192 bytes: the link sets
// --stack=...,8192) and more are committed as it grows.
ThreadHandle* startThread(std::size_t stackBytes, ThreadBody body, void* argument) {
  if (body == nullptr) return nullptr;
  auto* handle = new ThreadHandle;
  auto* start = new Start{body, argument};
  unsigned id = 0;
  std::uintptr_t thread = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), &threadEntry,
                                         start, STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
  if (thread == 0) {
    delete start;
    delete handle;
    return nullptr;
  }
  handle->thread = reinterpret_cast<HANDLE>(thread);
  handle->id = id;
  return handle;
}

void joinThread(ThreadHandle* thread) {
  if (thread == nullptr) return;
  WaitForSingleObject(thread->thread, INFINITE);
  CloseHandle(thread->thread);
  delete thread;
}

void detachThread(ThreadHandle* thread) {
  if (thread == nullptr) return;
  CloseHandle(thread->thread);
  delete thread;
}

bool isCurrentThread(const ThreadHandle* thread) {
  return thread != nullptr && thread->id == GetCurrentThreadId();
}

bool pinToFirstProcessor(ThreadHandle* thread) { return thread != nullptr && pin(thread->thread); }

bool pinCurrentThreadToFirstProcessor() { return pin(GetCurrentThread()); }

// SetThreadDescription exists from Windows 10 1607 on; older systems (and
// Wine builds without it) keep threads unnamed.
void setCurrentThreadName(const char* name) {
  if (name == nullptr) return;
  using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  if (kernel == nullptr) return;
  FARPROC found = GetProcAddress(kernel, "SetThreadDescription");
  if (found == nullptr) return;
  Describe describe;
  std::memcpy(&describe, &found, sizeof describe);
  wchar_t wide[kThreadNameMax + 1] = {};
  for (int i = 0; i < kThreadNameMax && name[i] != '\0'; ++i) {
    wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(name[i]));
  }
  describe(GetCurrentThread(), wide);
}

// On Windows a slot is a TLS index, allocated with the slot and never freed.
struct ThreadSlotAccess {
  static DWORD index(const ThreadSlot& slot) { return static_cast<DWORD>(slot.key_); }
};

ThreadSlot::ThreadSlot() : key_(0) {
  DWORD index = TlsAlloc();
  if (index == TLS_OUT_OF_INDEXES) {
    std::fputs("traxcomm: no thread-local slot left\n", stderr);
    std::abort();
  }
  key_ = static_cast<std::uintptr_t>(index);
}

void* ThreadSlot::get() const { return TlsGetValue(ThreadSlotAccess::index(*this)); }

void ThreadSlot::set(void* value) { TlsSetValue(ThreadSlotAccess::index(*this), value); }

}  // namespace platform
}  // namespace traxcomm
