/*
 * Does file work through POSIX calls: status and permission bits, raw access by descriptor, and
 * steps on whole files such as renaming and removing. The raw layer hands descriptors around as
 * RawFile values and repeats opens, reads and writes that a signal interrupted. Renaming,
 * removing, setting a protection and syncing a directory first ask the fault table, which can make
 * them fail with a chosen errno before the system is touched; the raw calls here do not ask it.
 */
#include "platform/file_system.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "platform/backend.h"

namespace traxcomm {
namespace platform {

namespace {

// The errno a system call fails with for an injected fault.
int errnoFor(FileFault fault) {
  switch (fault) {
    case FileFault::kDiskFull:
      return ENOSPC;
    case FileFault::kNoAccess:
      return EACCES;
    case FileFault::kIoError:
      break;
  }
  return EIO;
}

// Counts one call of `call` in the fault table: the errno it must fail
// with, or 0.
int injectedError(FileCall call) {
  FileFault fault;
  return backend::injectedFileFault(call, &fault) ? errnoFor(fault) : 0;
}

// An injected fault looks like a failed fsync, -1 with errno set, so the caller needs no separate
// path for it.
int syncFd(int fd) {
  if (int error = injectedError(FileCall::kSync)) {
    errno = error;
    return -1;
  }
  return ::fsync(fd);
}

}  // namespace

// ---------------------------------------------------------------------------
// Status and protection
// ---------------------------------------------------------------------------

// On POSIX a protection is the file's permission bits (07777).
struct FileProtectionAccess {
  static FileProtection make(unsigned bits) { return FileProtection(bits); }
  static unsigned bits(FileProtection protection) { return protection.value_; }
};

FileProtection FileProtection::ownerWritesEveryoneReads() {
  return FileProtectionAccess::make(0644);
}

FileProtection FileProtection::ownerOnly() { return FileProtectionAccess::make(0600); }

bool queryFile(const char* path, FileStatus* status) {
  if (path == nullptr) return false;
  struct stat info;
  // stat follows symbolic links: the status is that of the target, and a link to nothing gives
  // false. A null status just asks whether the path exists.
  if (::stat(path, &info) != 0) return false;
  if (status != nullptr) {
    status->isDirectory = S_ISDIR(info.st_mode);
    status->size = static_cast<long long>(info.st_size);
    // st_mode also holds the file type; the mask drops it, so 0100644 becomes 0644.
    status->protection = FileProtectionAccess::make(static_cast<unsigned>(info.st_mode) & 07777u);
  }
  return true;
}

// ---------------------------------------------------------------------------
// The raw file layer: a descriptor
// ---------------------------------------------------------------------------

namespace backend {

RawFile openRawFile(const char* path, const RawOpenMode& mode) {
  // A mode that asks for neither reading nor writing opens the file for reading.
  int flags = mode.read && mode.write ? O_RDWR : (mode.write ? O_WRONLY : O_RDONLY);
  if (mode.create) flags |= O_CREAT;
  if (mode.truncate) flags |= O_TRUNC;
  if (mode.append) flags |= O_APPEND;
  int fd;
  do {
    // The permission bits matter only when O_CREAT makes a new file, and the process's umask may
    // still take some away.
    fd = ::open(path, flags | O_CLOEXEC,
                static_cast<mode_t>(
                    FileProtectionAccess::bits(FileProtection::ownerWritesEveryoneReads())));
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kNoRawFile : static_cast<RawFile>(fd);
}

RawFile createRawTempFile(const std::string& base, std::string* path) {
  std::string name = base + "XXXXXX";
  // mkostemp replaces the six X in place and creates the file exclusively, so name must be
  // writable and holds the final path afterwards. *path is left alone on failure.
  int fd = ::mkostemp(&name[0], O_CLOEXEC);
  if (fd < 0) return kNoRawFile;
  *path = name;
  return static_cast<RawFile>(fd);
}

// May return fewer bytes than asked; 0 is the end of the file and -1 an error with errno set.
long long readRawFile(RawFile file, char* out, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(static_cast<int>(file), out, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// May take only part of the data, on a nearly full disk for example, so the caller has to send the
// rest itself.
long long writeRawFile(RawFile file, const char* data, std::size_t size) {
  ssize_t n;
  do {
    n = ::write(static_cast<int>(file), data, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

long long seekRawFile(RawFile file, long long offset, SeekFrom from) {
  int whence = from == SeekFrom::kStart ? SEEK_SET : (from == SeekFrom::kEnd ? SEEK_END : SEEK_CUR);
  return ::lseek(static_cast<int>(file), static_cast<off_t>(offset), whence);
}

bool syncRawFile(RawFile file) { return ::fsync(static_cast<int>(file)) == 0; }

// Not repeated after a signal: Linux has released the descriptor by then, and a second close could
// hit one that another thread just opened.
bool closeRawFile(RawFile file) { return ::close(static_cast<int>(file)) == 0; }

}  // namespace backend

// ---------------------------------------------------------------------------
// Whole files
// ---------------------------------------------------------------------------

bool renameFile(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return false;
  if (int error = injectedError(FileCall::kRename)) {
    errno = error;
    return false;
  }
  // An existing file at `to` is replaced in one step, so others see the old file or the new one.
  return ::rename(from, to) == 0;
}

bool removeFile(const char* path) {
  if (path == nullptr) return false;
  if (int error = injectedError(FileCall::kRemove)) {
    errno = error;
    return false;
  }
  return ::unlink(path) == 0;
}

// Makes changes to the directory's entries, such as a rename, last through a power loss; syncing
// the file alone does not cover its name.
bool syncDirectory(const char* directory) {
  if (directory == nullptr) return false;
  int fd = ::open(directory[0] != '\0' ? directory : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = syncFd(fd) == 0;
  ::close(fd);
  return synced;
}

bool setFileProtection(const char* path, FileProtection protection) {
  if (path == nullptr) return false;
  if (int error = injectedError(FileCall::kSetMode)) {
    errno = error;
    return false;
  }
  unsigned mode = FileProtectionAccess::bits(protection);
  // Write permission for others is always taken out: 0666 is set as 0664.
  mode_t bits = static_cast<mode_t>(mode & 07777u & ~static_cast<unsigned>(S_IWOTH));
  return ::chmod(path, bits) == 0;
}

bool isAbsolutePath(const char* path) { return path != nullptr && path[0] == '/'; }

// ---------------------------------------------------------------------------
// Test seams (testing.h)
// ---------------------------------------------------------------------------

bool everyoneMayChange(const char* path) {
  struct stat info;
  return path != nullptr && ::stat(path, &info) == 0 && (info.st_mode & S_IWOTH) != 0;
}

bool letEveryoneChange(const char* path) {
  struct stat info;
  if (path == nullptr || ::stat(path, &info) != 0) return false;
  // Adds to the present bits, so 0644 becomes 0666. It calls chmod itself because
  // setFileProtection would remove the write bit for others.
  mode_t everyone = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
  return ::chmod(path, (info.st_mode & 07777) | everyone) == 0;
}

}  // namespace platform
}  // namespace traxcomm
