/*
 * Holds an exclusive advisory lock on a file from construction to destruction, waiting while
 * another holder has it.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace traxcomm {
namespace platform {

FileLock::FileLock(const char* path) {
  if (path == nullptr) return;
  int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // flock needs no write access, so a file that can only be read still serves as the lock.
  if (fd < 0) fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  int r;
  do {
    r = ::flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    ::close(fd);
    return;
  }
  descriptor_ = fd;
}

FileLock::~FileLock() {
  if (descriptor_ < 0) return;
  ::flock(descriptor_, LOCK_UN);
  ::close(descriptor_);
  descriptor_ = -1;
}

}  // namespace platform
}  // namespace traxcomm
