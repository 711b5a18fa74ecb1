#ifndef TRAXCOMM_PLATFORM_FILE_LOCK_H_
#define TRAXCOMM_PLATFORM_FILE_LOCK_H_

namespace traxcomm {
namespace platform {

// An advisory lock that processes of any user take on one lock file, so
// that two of them changing one shared file (read, change, atomic rewrite)
// do not lose each other's change. The lock ends with the process, so a
// process killed while holding it blocks no one.
class FileLock {
 public:
  // Opens (creating it with mode 0644 when it is missing, read-only when it
  // cannot be opened for writing) `path` and waits for the lock on it.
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
