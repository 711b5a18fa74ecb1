#ifndef TRAXCOMM_PLATFORM_FILE_LOCK_H_
#define TRAXCOMM_PLATFORM_FILE_LOCK_H_

namespace traxcomm {
namespace platform {

// An advisory lock that processes of any user take on one lock file, so
// that two of them changing one shared file (read, change, atomic rewrite)
// do not lose each other's change.
//
// Contract, for every backend:
// - One FileLock object holds the lock from its construction to its
//   destruction; a second FileLock on the same path, in this process or
//   another, waits until the first is released. Nothing else waits.
// - The lock ends with the process that holds it, so a process killed while
//   holding it blocks no one.
// - The lock file is only a name to lock on: its contents are never read or
//   written, and it is left in place.
class FileLock {
 public:
  // Opens `path` (creating it, readable by everyone and writable by its
  // owner, when it is missing; read-only when it cannot be opened for
  // writing) and waits for the lock on it.
  // locked() is false when the file can be neither opened nor created.
  explicit FileLock(const char* path);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock.
  ~FileLock();

  bool locked() const { return descriptor_ >= 0; }

 private:
  int descriptor_ = -1;  // owned
};

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_FILE_LOCK_H_
