#include "platform/file_lock.h"

#include <windows.h>

#include <cstdint>

namespace traxcomm {
namespace platform {

// The lock is LockFileEx on the first byte of the lock file; the system
// releases it when the handle is closed or its process ends. A kernel
// handle's value fits 32 bits on every Windows, so the int member holds it.
FileLock::FileLock(const char* path) {
  if (path == nullptr) return;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    file = CreateFileA(path, GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) return;
  OVERLAPPED at = {};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    CloseHandle(file);
    return;
  }
  descriptor_ = static_cast<int>(reinterpret_cast<std::intptr_t>(file));
}

FileLock::~FileLock() {
  if (descriptor_ < 0) return;
  HANDLE file = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(descriptor_));
  OVERLAPPED at = {};
  UnlockFileEx(file, 0, 1, 0, &at);
  CloseHandle(file);
  descriptor_ = -1;
}

}  // namespace platform
}  // namespace traxcomm
