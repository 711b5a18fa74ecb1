#include "platform/file_system.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <unordered_map>

#include "platform/backend.h"
#include "platform/mutex.h"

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

ssize_t checkedWrite(int fd, const char* data, std::size_t size) {
  if (int error = injectedError(FileCall::kWrite)) {
    errno = error;
    return -1;
  }
  std::size_t granted = backend::takeDiskSpace(size);
  if (granted == 0 && size > 0) {
    errno = ENOSPC;
    return -1;
  }
  ssize_t n;
  do {
    n = ::write(fd, data, granted);
  } while (n < 0 && errno == EINTR);
  return n;
}

// ---------------------------------------------------------------------------
// Streams: glibc's fopencookie over a file descriptor, so that every write
// passes the fault table and text-mode reading can drop the CR of CR LF.
// ---------------------------------------------------------------------------

struct StreamCookie {
  int fd = -1;
  bool text = false;
  std::FILE* stream = nullptr;
  // Text mode reads ahead into this buffer; [begin, end) is not yet handed
  // out. Binary mode leaves it empty.
  char buffer[4096];
  std::size_t begin = 0;
  std::size_t end = 0;
};

platform::Mutex& registryMutex() {
  static platform::Mutex* mutex = new platform::Mutex;  // never destroyed
  return *mutex;
}

// The cookies of open streams, so that syncStream can find the descriptor.
std::unordered_map<std::FILE*, StreamCookie*>& registry() TRAXCOMM_REQUIRES(registryMutex()) {
  static auto* map = new std::unordered_map<std::FILE*, StreamCookie*>;  // never destroyed
  return *map;
}

int syncFd(int fd) {
  if (int error = injectedError(FileCall::kSync)) {
    errno = error;
    return -1;
  }
  return ::fsync(fd);
}

ssize_t rawRead(int fd, char* out, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, out, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Refills the read-ahead buffer, keeping the bytes not yet handed out.
// Returns the number of new bytes (0 at the end, -1 on error).
ssize_t refill(StreamCookie* c) {
  if (c->begin > 0) {
    std::memmove(c->buffer, c->buffer + c->begin, c->end - c->begin);
    c->end -= c->begin;
    c->begin = 0;
  }
  ssize_t n = rawRead(c->fd, c->buffer + c->end, sizeof c->buffer - c->end);
  if (n > 0) c->end += static_cast<std::size_t>(n);
  return n;
}

// Text mode hands out at most one line per call.
ssize_t textRead(StreamCookie* c, char* out, std::size_t size) {
  std::size_t produced = 0;
  while (produced < size) {
    if (c->begin == c->end) {
      ssize_t n = refill(c);
      if (n < 0) return produced > 0 ? static_cast<ssize_t>(produced) : -1;
      if (n == 0) break;
    }
    char ch = c->buffer[c->begin];
    if (ch == '\r') {
      if (c->begin + 1 == c->end) {
        ssize_t n = refill(c);
        if (n < 0) return produced > 0 ? static_cast<ssize_t>(produced) : -1;
      }
      if (c->begin + 1 < c->end && c->buffer[c->begin + 1] == '\n') {
        ++c->begin;  // CR LF: the LF alone goes out below
        continue;
      }
    }
    out[produced++] = ch;
    ++c->begin;
    if (ch == '\n') break;
  }
  return static_cast<ssize_t>(produced);
}

ssize_t cookieRead(void* cookie, char* out, std::size_t size) {
  auto* c = static_cast<StreamCookie*>(cookie);
  if (c->text) return textRead(c, out, size);
  return rawRead(c->fd, out, size);
}

// Gives back read-ahead bytes, so that the descriptor's offset is the
// position of the next byte the stream's user sees.
bool dropReadAhead(StreamCookie* c) {
  if (c->begin == c->end) return true;
  off_t back = static_cast<off_t>(c->end - c->begin);
  c->begin = c->end = 0;
  return ::lseek(c->fd, -back, SEEK_CUR) >= 0;
}

ssize_t cookieWrite(void* cookie, const char* data, std::size_t size) {
  auto* c = static_cast<StreamCookie*>(cookie);
  if (!dropReadAhead(c)) return -1;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = checkedWrite(c->fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == 0 && size > 0) return -1;
  return static_cast<ssize_t>(done);
}

int cookieSeek(void* cookie, off64_t* offset, int whence) {
  auto* c = static_cast<StreamCookie*>(cookie);
  if (!dropReadAhead(c)) return -1;
  off_t result = ::lseek(c->fd, static_cast<off_t>(*offset), whence);
  if (result < 0) return -1;
  *offset = result;
  return 0;
}

int cookieClose(void* cookie) {
  auto* c = static_cast<StreamCookie*>(cookie);
  {
    platform::MutexLock guard(&registryMutex());
    registry().erase(c->stream);
  }
  int result = ::close(c->fd);
  delete c;
  return result == 0 ? 0 : -1;
}

// Wraps `fd` in a stream; closes fd when that fails.
std::FILE* wrapDescriptor(int fd, const char* stdioMode, bool text) {
  auto* cookie = new (std::nothrow) StreamCookie;
  if (cookie == nullptr) {
    ::close(fd);
    return nullptr;
  }
  cookie->fd = fd;
  cookie->text = text;
  cookie_io_functions_t functions = {cookieRead, cookieWrite, cookieSeek, cookieClose};
  std::FILE* stream = ::fopencookie(cookie, stdioMode, functions);
  if (stream == nullptr) {
    ::close(fd);
    delete cookie;
    return nullptr;
  }
  cookie->stream = stream;
  // glibc's fseek reads from a block boundary up to the target through the
  // read function, which would count translated bytes as file bytes. An
  // unbuffered text stream seeks straight to the byte offset, and its ftell
  // is exact; text files here are small and written a line at a time.
  if (text) std::setvbuf(stream, nullptr, _IONBF, 0);
  platform::MutexLock guard(&registryMutex());
  registry()[stream] = cookie;
  return stream;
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
  if (::stat(path, &info) != 0) return false;
  if (status != nullptr) {
    status->isDirectory = S_ISDIR(info.st_mode);
    status->size = static_cast<long long>(info.st_size);
    status->protection = FileProtectionAccess::make(static_cast<unsigned>(info.st_mode) & 07777u);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------

std::FILE* openStream(const char* path, const char* mode, Translation translation) {
  if (path == nullptr || mode == nullptr) return nullptr;
  int flags;
  switch (mode[0]) {
    case 'r':
      flags = 0;
      break;
    case 'w':
      flags = O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = O_CREAT | O_APPEND;
      break;
    default:
      return nullptr;
  }
  bool plus = false;
  for (const char* m = mode + 1; *m != '\0'; ++m) {
    if (*m == '+') {
      plus = true;
    } else if (*m != 'b' && *m != 't') {
      return nullptr;
    }
  }
  flags |= plus ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
  if (int error = injectedError(FileCall::kOpen)) {
    errno = error;
    return nullptr;
  }
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC,
                static_cast<mode_t>(
                    FileProtectionAccess::bits(FileProtection::ownerWritesEveryoneReads())));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  char stdioMode[3] = {mode[0], plus ? '+' : '\0', '\0'};
  return wrapDescriptor(fd, stdioMode, translation == Translation::kText);
}

bool closeStream(std::FILE* stream) {
  if (stream == nullptr) return true;
  bool failedBefore = std::ferror(stream) != 0;
  return std::fclose(stream) == 0 && !failedBefore;
}

bool syncStream(std::FILE* stream) {
  if (stream == nullptr) return false;
  if (std::fflush(stream) != 0) return false;
  int fd = -1;
  {
    platform::MutexLock guard(&registryMutex());
    auto it = registry().find(stream);
    if (it != registry().end()) fd = it->second->fd;
  }
  if (fd < 0) fd = ::fileno(stream);
  if (fd < 0) return false;
  return syncFd(fd) == 0;
}

std::FILE* createTempFile(const char* directory, const char* prefix, std::string* path) {
  if (path != nullptr) path->clear();
  std::string name = directory != nullptr && directory[0] != '\0' ? directory : ".";
  if (name.back() != kPathSeparator) name += kPathSeparator;
  name += prefix != nullptr ? prefix : "";
  name += "XXXXXX";
  if (int error = injectedError(FileCall::kOpen)) {
    errno = error;
    return nullptr;
  }
  int fd = ::mkostemp(&name[0], O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::FILE* stream = wrapDescriptor(fd, "w+", false);
  if (stream == nullptr) {
    ::unlink(name.c_str());
    return nullptr;
  }
  if (path != nullptr) *path = name;
  return stream;
}

// ---------------------------------------------------------------------------
// Whole files
// ---------------------------------------------------------------------------

bool renameFile(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return false;
  if (int error = injectedError(FileCall::kRename)) {
    errno = error;
    return false;
  }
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
  mode_t bits = static_cast<mode_t>(mode & 07777u & ~static_cast<unsigned>(S_IWOTH));
  return ::chmod(path, bits) == 0;
}

bool isAbsolutePath(const char* path) { return path != nullptr && path[0] == '/'; }

}  // namespace platform
}  // namespace traxcomm
