// Mutexes and events over pthreads. Named objects live in POSIX shared memory
// so that other processes of the same user can reach them by name.

#include "platform/sync.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "platform/posix/shared_memory.h"

namespace traxcomm {
namespace platform {
namespace {

constexpr long kNanosPerMilli = 1000000L;
constexpr long kNanosPerSecond = 1000000000L;
// A timed mutex wait sleeps on the calendar clock (pthread_mutex_timedlock
// knows no other that every tool understands) in slices of at most this
// much, re-measuring the remainder on the monotonic clock after each, so a
// step of the calendar clock can delay a wait by one slice at most.
constexpr int kLockSliceMillis = 200;
// How long an opener waits for a creator to finish building a shared object.
constexpr int kAttachWaitMillis = 1000;

long long nowNanos(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<long long>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

timespec toTimespec(long long nanos) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(nanos / kNanosPerSecond);
  ts.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
  return ts;
}

void pauseMillis(int milliseconds) {
  timespec ts = toTimespec(static_cast<long long>(milliseconds) * kNanosPerMilli);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// pthread_self is enough to tell threads apart inside one process; across
// processes the kernel thread id is.
unsigned long localOwnerId() { return static_cast<unsigned long>(pthread_self()); }
unsigned long sharedOwnerId() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

// Takes a robust mutex; a lock whose previous owner died is made consistent
// and counted as taken. For the short internal locks of this file.
bool lockRobust(pthread_mutex_t* mutex) {
  int rc = pthread_mutex_lock(mutex);
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(mutex);
  return rc == 0;
}

bool initMutex(pthread_mutex_t* mutex, bool shared, bool recursive) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0;
  if (ok && recursive) ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0;
  if (ok && shared) ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0;
  if (ok) ok = pthread_mutex_init(mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

bool initCond(pthread_cond_t* cond, bool shared) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return false;
  bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0;
  if (ok && shared) ok = pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0;
  if (ok) ok = pthread_cond_init(cond, &attr) == 0;
  pthread_condattr_destroy(&attr);
  return ok;
}

// The state of one mutex, in process memory or in a shared segment.
struct MutexCore {
  pthread_mutex_t mutex;
  // The owning thread (0: none). Kept beside the pthread mutex so that an
  // unlock by a thread that does not own it is refused before it reaches the
  // mutex at all.
  std::atomic<unsigned long> owner;
  int depth;  // times the owner holds it; touched only by the owner
};

// The state of one event. A set followed at once by a reset (a pulse) must
// still release the threads already waiting, though they see the flag clear
// by the time they run: a manual-reset event releases every waiter that saw
// an older `generation`; an auto-reset event hands one `released` ticket to
// each waiter that a set serves, and only sets the flag when none waits.
struct EventCore {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int signalled;
  int manualReset;
  std::uint32_t generation;  // sets so far (manual reset)
  int waiters;               // threads inside a wait (auto reset)
  int released;              // tickets not yet taken, never more than waiters
};

// A shared segment starts with this header. `lock` guards refs and dead.
struct SegmentHeader {
  std::atomic<std::uint32_t> ready;  // kind magic once built
  pthread_mutex_t lock;
  std::int32_t refs;  // handles open on the segment, in every process
  std::int32_t dead;  // the last user has gone and the name was removed
};

struct MutexSegment {
  SegmentHeader header;
  MutexCore core;
};

struct EventSegment {
  SegmentHeader header;
  EventCore core;
};

// Magic numbers that also tell the layout apart, so that a segment of
// another kind or version is never taken for ours.
constexpr std::uint32_t kMutexMagic = 0x54434d31;  // "TCM1"
constexpr std::uint32_t kEventMagic = 0x54434531;  // "TCE1"

static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "shared atomics");
static_assert(std::atomic<unsigned long>::is_always_lock_free, "shared atomics");

std::uint64_t hashName(const char* name) {
  std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
  for (const char* p = name; *p != '\0'; ++p) {
    hash ^= static_cast<unsigned char>(*p);
    hash *= 1099511628211ULL;
  }
  return hash;
}

// Builds (create) or finds (open) the segment `shmName` and takes a
// reference on it. `init` builds the payload of a new segment.
template <typename Segment>
Segment* attachSegment(const std::string& shmName, std::uint32_t magic, bool create,
                       bool (*init)(Segment*)) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = -1;
    if (create) {
      fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        // The umask may have narrowed the mode; it can never widen it.
        void* memory = MAP_FAILED;
        if (fchmod(fd, 0600) == 0 && ftruncate(fd, sizeof(Segment)) == 0) {
          memory = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        }
        close(fd);
        if (memory == MAP_FAILED) {
          shm_unlink(shmName.c_str());
          return nullptr;
        }
        auto* segment = static_cast<Segment*>(memory);
        segment->header.refs = 1;
        segment->header.dead = 0;
        if (!initMutex(&segment->header.lock, true, false) || !init(segment)) {
          munmap(memory, sizeof(Segment));
          shm_unlink(shmName.c_str());
          return nullptr;
        }
        segment->header.ready.store(magic, std::memory_order_release);
        return segment;
      }
      if (errno != EEXIST) return nullptr;
    }
    fd = shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
      if (errno == ENOENT && create) continue;  // its last user just removed it
      return nullptr;
    }
    // Only a segment of this user, closed to everyone else and of our size is
    // ours: anything else could hold whatever its maker put there.
    struct stat info {};
    bool usable = false;
    for (int waited = 0; waited <= kAttachWaitMillis; ++waited) {
      if (fstat(fd, &info) != 0 || info.st_uid != geteuid() || (info.st_mode & 077) != 0) break;
      if (info.st_size == static_cast<off_t>(sizeof(Segment))) {
        usable = true;
        break;
      }
      if (info.st_size != 0) break;
      pauseMillis(1);  // its creator has not sized it yet
    }
    void* memory = MAP_FAILED;
    if (usable) memory = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (memory == MAP_FAILED) return nullptr;
    auto* segment = static_cast<Segment*>(memory);
    std::uint32_t seen = 0;
    for (int waited = 0; waited <= kAttachWaitMillis; ++waited) {
      seen = segment->header.ready.load(std::memory_order_acquire);
      if (seen != 0) break;
      pauseMillis(1);  // its creator is still building it
    }
    if (seen != magic || !lockRobust(&segment->header.lock)) {
      munmap(memory, sizeof(Segment));
      return nullptr;
    }
    bool dead = segment->header.dead != 0;
    if (!dead) ++segment->header.refs;
    pthread_mutex_unlock(&segment->header.lock);
    if (!dead) return segment;
    munmap(memory, sizeof(Segment));
    if (!create) return nullptr;
    pauseMillis(1);  // wait for the name to be removed, then make a new one
  }
  return nullptr;
}

// Drops a reference; the last user removes the name. The name is removed
// under the segment's lock after `dead` is set, so a late opener that still
// found the old segment sees it is dead and starts over.
template <typename Segment>
void detachSegment(Segment* segment, const std::string& shmName) {
  if (lockRobust(&segment->header.lock)) {
    if (--segment->header.refs <= 0) {
      segment->header.dead = 1;
      shm_unlink(shmName.c_str());
    }
    pthread_mutex_unlock(&segment->header.lock);
  }
  munmap(segment, sizeof(Segment));
}

bool initMutexCore(MutexCore* core, bool shared) {
  new (&core->owner) std::atomic<unsigned long>(0);
  core->depth = 0;
  return initMutex(&core->mutex, shared, true);
}

bool initEventCore(EventCore* core, bool shared, bool manualReset) {
  core->signalled = 0;
  core->manualReset = manualReset ? 1 : 0;
  core->generation = 0;
  core->waiters = 0;
  core->released = 0;
  if (!initMutex(&core->mutex, shared, false)) return false;
  if (initCond(&core->cond, shared)) return true;
  pthread_mutex_destroy(&core->mutex);
  return false;
}

bool initMutexSegment(MutexSegment* segment) { return initMutexCore(&segment->core, true); }
bool initEventSegment(EventSegment* segment) { return initEventCore(&segment->core, true, false); }

}  // namespace

class MutexHandle {
 public:
  MutexCore* core = nullptr;        // owned when segment is null
  MutexSegment* segment = nullptr;  // mapped; a reference is held on it
  std::string shmName;

  unsigned long self() const { return segment != nullptr ? sharedOwnerId() : localOwnerId(); }
};

class EventHandle {
 public:
  EventCore* core = nullptr;        // owned when segment is null
  EventSegment* segment = nullptr;  // mapped; a reference is held on it
  std::string shmName;
};

std::string sharedObjectName(char kind, const char* name) {
  static const char kHex[] = "0123456789ABCDEF";
  // NAME_MAX is 255 and shm_open adds nothing; leave room for the hash.
  constexpr std::size_t kMaxLength = 200;
  std::string result = "/traxcomm.";
  result += kind;
  result += '.';
  if (name == nullptr) return result;
  bool cut = false;
  for (const char* p = name; *p != '\0'; ++p) {
    if (result.size() + 3 > kMaxLength) {
      cut = true;
      break;
    }
    auto c = static_cast<unsigned char>(*p);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      result += static_cast<char>(c);
    } else {
      result += '%';
      result += kHex[c >> 4];
      result += kHex[c & 15];
    }
  }
  if (cut) {
    char hash[24];
    std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(hashName(name)));
    result += hash;
  }
  return result;
}

MutexHandle* createMutex() {
  auto* core = new MutexCore;
  if (!initMutexCore(core, false)) {
    delete core;
    return nullptr;
  }
  auto* handle = new MutexHandle;
  handle->core = core;
  return handle;
}

namespace {

MutexHandle* attachMutex(const char* name, bool create) {
  if (name == nullptr || *name == '\0') return create ? createMutex() : nullptr;
  std::string shmName = sharedObjectName('m', name);
  MutexSegment* segment =
      attachSegment<MutexSegment>(shmName, kMutexMagic, create, &initMutexSegment);
  if (segment == nullptr) return nullptr;
  auto* handle = new MutexHandle;
  handle->segment = segment;
  handle->core = &segment->core;
  handle->shmName = std::move(shmName);
  return handle;
}

}  // namespace

MutexHandle* createNamedMutex(const char* name) { return attachMutex(name, true); }

MutexHandle* openNamedMutex(const char* name) { return attachMutex(name, false); }

void closeMutex(MutexHandle* mutex) {
  if (mutex == nullptr) return;
  // A handle closed by its owner gives the mutex up rather than leave every
  // other user waiting for an owner that has forgotten it.
  while (mutex->core->owner.load(std::memory_order_relaxed) == mutex->self()) {
    if (!unlockMutex(mutex)) break;
  }
  if (mutex->segment != nullptr) {
    detachSegment(mutex->segment, mutex->shmName);
  } else {
    pthread_mutex_destroy(&mutex->core->mutex);
    delete mutex->core;
  }
  delete mutex;
}

WaitResult lockMutex(MutexHandle* mutex, int milliseconds) {
  if (mutex == nullptr) return WaitResult::kFailed;
  pthread_mutex_t* m = &mutex->core->mutex;
  int rc = pthread_mutex_trylock(m);
  if (rc == EBUSY && milliseconds < 0) {
    rc = pthread_mutex_lock(m);
  } else if (rc == EBUSY && milliseconds > 0) {
    const long long deadline =
        nowNanos(CLOCK_MONOTONIC) + static_cast<long long>(milliseconds) * kNanosPerMilli;
    for (;;) {
      long long remaining = deadline - nowNanos(CLOCK_MONOTONIC);
      if (remaining <= 0) {
        rc = ETIMEDOUT;
        break;
      }
      const long long slice = static_cast<long long>(kLockSliceMillis) * kNanosPerMilli;
      if (remaining > slice) remaining = slice;
      timespec until = toTimespec(nowNanos(CLOCK_REALTIME) + remaining);
      rc = pthread_mutex_timedlock(m, &until);
      if (rc != ETIMEDOUT) break;
    }
  }
  if (rc == EBUSY || rc == ETIMEDOUT) return WaitResult::kTimedOut;
  if (rc == EOWNERDEAD) {
    // The owner died inside the mutex. Repair it and hand it back free, so
    // the caller, who is told of the failure, does not keep it by accident.
    if (pthread_mutex_consistent(m) != 0) return WaitResult::kFailed;
    mutex->core->depth = 0;
    mutex->core->owner.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(m);
    return WaitResult::kAbandoned;
  }
  if (rc != 0) return WaitResult::kFailed;
  ++mutex->core->depth;
  mutex->core->owner.store(mutex->self(), std::memory_order_relaxed);
  return WaitResult::kSignalled;
}

bool unlockMutex(MutexHandle* mutex) {
  if (mutex == nullptr) return false;
  MutexCore* core = mutex->core;
  if (core->owner.load(std::memory_order_relaxed) != mutex->self() || core->depth <= 0) {
    return false;
  }
  if (--core->depth == 0) core->owner.store(0, std::memory_order_relaxed);
  if (pthread_mutex_unlock(&core->mutex) == 0) return true;
  // The pthread mutex disagrees about the owner; leave the books as they were.
  if (core->depth++ == 0) core->owner.store(mutex->self(), std::memory_order_relaxed);
  return false;
}

EventHandle* createEvent(bool manualReset) {
  auto* core = new EventCore;
  if (!initEventCore(core, false, manualReset)) {
    delete core;
    return nullptr;
  }
  auto* handle = new EventHandle;
  handle->core = core;
  return handle;
}

EventHandle* createNamedEvent(const char* name) {
  if (name == nullptr || *name == '\0') return createEvent(false);
  std::string shmName = sharedObjectName('e', name);
  EventSegment* segment =
      attachSegment<EventSegment>(shmName, kEventMagic, true, &initEventSegment);
  if (segment == nullptr) return nullptr;
  auto* handle = new EventHandle;
  handle->segment = segment;
  handle->core = &segment->core;
  handle->shmName = std::move(shmName);
  return handle;
}

void closeEvent(EventHandle* event) {
  if (event == nullptr) return;
  if (event->segment != nullptr) {
    detachSegment(event->segment, event->shmName);
  } else {
    pthread_cond_destroy(&event->core->cond);
    pthread_mutex_destroy(&event->core->mutex);
    delete event->core;
  }
  delete event;
}

bool setEvent(EventHandle* event) {
  if (event == nullptr || !lockRobust(&event->core->mutex)) return false;
  EventCore* core = event->core;
  if (core->manualReset != 0) {
    core->signalled = 1;
    ++core->generation;
  } else if (core->waiters > core->released) {
    ++core->released;  // a waiter takes it; the event stays clear
  } else {
    core->signalled = 1;
  }
  pthread_cond_broadcast(&core->cond);
  pthread_mutex_unlock(&event->core->mutex);
  return true;
}

bool resetEvent(EventHandle* event) {
  if (event == nullptr || !lockRobust(&event->core->mutex)) return false;
  event->core->signalled = 0;
  pthread_mutex_unlock(&event->core->mutex);
  return true;
}

WaitResult waitEvent(EventHandle* event, int milliseconds) {
  if (event == nullptr) return WaitResult::kFailed;
  EventCore* core = event->core;
  if (!lockRobust(&core->mutex)) return WaitResult::kFailed;
  const timespec until =
      toTimespec(nowNanos(CLOCK_MONOTONIC) + static_cast<long long>(milliseconds) * kNanosPerMilli);
  const bool manual = core->manualReset != 0;
  const std::uint32_t generation = core->generation;
  // Whether the wait is over: for an auto-reset event this takes the signal.
  auto satisfied = [&]() {
    if (manual) return core->signalled != 0 || core->generation != generation;
    if (core->signalled != 0) {
      core->signalled = 0;
      return true;
    }
    if (milliseconds != 0 && core->released > 0) {
      --core->released;
      return true;
    }
    return false;
  };
  if (!manual && milliseconds != 0) ++core->waiters;
  WaitResult result = WaitResult::kTimedOut;
  for (;;) {
    if (satisfied()) {
      result = WaitResult::kSignalled;
      break;
    }
    if (milliseconds == 0) break;
    int rc = milliseconds < 0 ? pthread_cond_wait(&core->cond, &core->mutex)
                              : pthread_cond_timedwait(&core->cond, &core->mutex, &until);
    if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&core->mutex);
    if (rc == 0) continue;
    // A signal that came with the time-out still counts.
    if (satisfied()) {
      result = WaitResult::kSignalled;
    } else {
      result = rc == ETIMEDOUT ? WaitResult::kTimedOut : WaitResult::kFailed;
    }
    break;
  }
  if (!manual && milliseconds != 0) --core->waiters;
  pthread_mutex_unlock(&core->mutex);
  return result;
}

void removeNamedMutex(const char* name) {
  if (name == nullptr || name[0] == '\0') return;
  shm_unlink(sharedObjectName('m', name).c_str());
}

void removeNamedEvent(const char* name) {
  if (name == nullptr || name[0] == '\0') return;
  shm_unlink(sharedObjectName('e', name).c_str());
}

void removeNamedObjectsOfEndedProcesses(const char* prefix) {
  if (prefix == nullptr || prefix[0] == '\0') return;
  // The objects are files of /dev/shm: "traxcomm.<kind>.<prefix><pid>_...".
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return;
  const std::string leads[] = {sharedObjectName('m', prefix).substr(1),
                               sharedObjectName('e', prefix).substr(1)};
  const pid_t self = getpid();
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    for (const std::string& lead : leads) {
      if (name.size() <= lead.size() || name.compare(0, lead.size(), lead) != 0) continue;
      std::size_t at = lead.size();
      long pid = 0;
      while (at < name.size() && at - lead.size() < 9 && name[at] >= '0' && name[at] <= '9') {
        pid = pid * 10 + (name[at] - '0');
        ++at;
      }
      if (at == lead.size() || at >= name.size() || name[at] != '_') continue;
      if (pid <= 0 || pid == self) continue;
      // Alive, or another user's process: not ours to judge.
      if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
      struct stat info {};
      if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
          info.st_uid != geteuid()) {
        continue;
      }
      shm_unlink(("/" + name).c_str());
    }
  }
  closedir(dir);
}

}  // namespace platform
}  // namespace traxcomm
