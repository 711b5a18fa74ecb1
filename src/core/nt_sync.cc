/*
 * Wraps the platform's mutex and event handles in objects that own them and report results as the
 * library's codes. A constructor that gets no handle records that in status, so a caller checks
 * status after construction. The timed waits of both kinds pass through waitCode, which separates
 * success, timeout and everything else.
 */
#include "core/nt_sync.h"

#include <atomic>
#include <cstdio>

#include "platform/process.h"
#include "platform/sync.h"
#include "traxcomm/codes.h"

namespace traxcomm {
namespace {

// Numbers the unnamed events of the process, from 0.
std::atomic<int> eventCounter{0};

int waitCode(platform::WaitResult result) {
  switch (result) {
    case platform::WaitResult::kSignalled:
      return 0;
    case platform::WaitResult::kTimedOut:
      return codes::kTimedOut;
    default:
      return codes::kKernelCallFailed;
  }
}

}  // namespace

int Mutex::lock() { return lockFor(-1); }

NtMutex::NtMutex() : handle_(platform::createMutex()) {
  if (handle_ == nullptr) status = codes::kObjectNotCreated;
}

NtMutex::NtMutex(const char* name) : handle_(platform::createNamedMutex(name)) {
  if (handle_ == nullptr) status = codes::kObjectNotCreated;
}

NtMutex::~NtMutex() {
  platform::closeMutex(handle_);
  handle_ = nullptr;
}

int NtMutex::lockFor(int milliseconds) {
  if (handle_ == nullptr) return codes::kKernelCallFailed;
  return waitCode(platform::lockMutex(handle_, milliseconds));
}

// A zero timeout makes this a poll; a failed call and a missing handle both read as busy.
int NtMutex::tryLock() {
  if (handle_ == nullptr) return codes::kBusy;
  return platform::lockMutex(handle_, 0) == platform::WaitResult::kSignalled ? 0 : codes::kBusy;
}

int NtMutex::unlock() {
  if (handle_ == nullptr) return codes::kKernelCallFailed;
  return platform::unlockMutex(handle_) ? 0 : codes::kKernelCallFailed;
}

int NtMutex::open(const char* name) {
  platform::MutexHandle* opened = platform::openNamedMutex(name);
  // A failed open keeps the mutex this object already has.
  if (opened == nullptr) return codes::kKernelCallFailed;
  // The old handle is closed only now that its replacement is in hand.
  platform::closeMutex(handle_);
  handle_ = opened;
  return 0;
}

int NtMutex::waitForever() { return lockFor(-1) == 0 ? 0 : codes::kKernelCallFailed; }

// The result of reset() is dropped. A thread that starts waiting after the reset blocks until the
// next set().
int Event::pulse() {
  int result = set();
  reset();
  return result;
}

int Event::wait() { return waitFor(-1); }

NtEvent::NtEvent() : handle_(platform::createEvent(true)) {
  char text[64];
  // The ids run together, so 12 with 345 and 123 with 45 both begin 12345; the counter keeps names
  // within the process apart. Process 1200, thread 34 and count 0 give 120034_0. The name is only
  // recorded here, as createEvent does not receive it.
  std::snprintf(text, sizeof text, "%ld%ld_%d", platform::processId(), platform::threadId(),
                eventCounter.fetch_add(1));
  name_ = text;
  if (handle_ == nullptr) status = codes::kObjectNotCreated;
}

NtEvent::NtEvent(const char* name)
    : handle_(platform::createNamedEvent(name)), name_(name != nullptr ? name : "") {
  if (handle_ == nullptr) status = codes::kObjectNotCreated;
}

NtEvent::~NtEvent() {
  platform::closeEvent(handle_);
  handle_ = nullptr;
}

int NtEvent::set() { return platform::setEvent(handle_) ? 0 : codes::kKernelCallFailed; }

int NtEvent::reset() { return platform::resetEvent(handle_) ? 0 : codes::kKernelCallFailed; }

// A zero wait that succeeds on an auto-reset event also consumes its signal.
int NtEvent::test() {
  return platform::waitEvent(handle_, 0) == platform::WaitResult::kTimedOut ? 0 : codes::kBusy;
}

int NtEvent::waitFor(int milliseconds) {
  return waitCode(platform::waitEvent(handle_, milliseconds));
}

}  // namespace traxcomm
