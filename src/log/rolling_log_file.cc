#include "log/rolling_log_file.h"

#include <cstring>

#include "core/nt_sync.h"
#include "core/text.h"
#include "platform/file_system.h"
#include "traxcomm/codes.h"

namespace traxcomm {

RollingLogFile::RollingLogFile(const char* path, const char* mode, char terminator,
                               const char* header, int maxSize, int rollPercent)
    : RecordFile(path, mode, terminator),
      maxSize_(maxSize),
      rollPercent_(rollPercent),
      header_(copyText(header)) {}

RollingLogFile::~RollingLogFile() = default;

int RollingLogFile::appendRecord(const char* text) {
  if (text == nullptr) return codes::kMissingText;
  MutexLock guard(lock());
  // The header is best effort: the record's own write says whether the file
  // takes writes.
  if (size() < 1 && header_ != nullptr) (void)RecordFile::appendRecord(header_.get());
  int result = RecordFile::appendRecord(text);
  if (result != codes::kWriteFailed && size() > maxSize()) roll();
  return result;
}

int RollingLogFile::setPath(const char* newPath) {
  MutexLock guard(lock());
  return RecordFile::setPath(newPath);
}

int RollingLogFile::truncate() {
  MutexLock guard(lock());
  return RecordFile::truncate();
}

std::string RollingLogFile::currentPath() const {
  MutexLock guard(lock());
  return std::string(path());
}

long long RollingLogFile::rollOffset(long long size, int maxSize, int rollPercent) {
  // 64-bit, so that a large limit cannot overflow the product.
  long long offset =
      size + (static_cast<long long>(rollPercent) - 100) * static_cast<long long>(maxSize) / 100;
  if (offset < 0) return 0;
  if (offset > size) return size;
  return offset;
}

bool RollingLogFile::copyTail(platform::FileStream* in, platform::FileStream* out,
                              long long offset) {
  if (!in->seek(offset, platform::SeekFrom::kStart)) return false;
  if (header_ != nullptr && !out->writeText(header_.get())) return false;
  if (offset > 0) {
    // The record the offset falls in is cut: skip to its end.
    const int end = static_cast<unsigned char>(terminator());
    int c;
    do {
      c = in->getChar();
    } while (c != platform::FileStream::kEnd && c != end);
  }
  char buffer[4096];
  std::size_t n;
  while ((n = in->read(buffer, sizeof buffer)) > 0) {
    if (!out->write(buffer, n)) return false;
  }
  return !in->failed();
}

int RollingLogFile::roll() {
  long long current = size();
  if (current <= 0) return 0;
  platform::FileStream* in = open("rt");
  if (in == nullptr) {
    close();
    return codes::kOpenFailed;
  }
  const std::string logPath(path());
  const std::string directory = platform::directoryOf(logPath.c_str());
  std::string prefix = logPath.substr(platform::lastSeparator(logPath.c_str()) + 1);
  prefix += ".roll.";
  std::string tempPath;
  platform::FileStreamPtr out =
      platform::createTempFile(directory.c_str(), prefix.c_str(), &tempPath);
  if (out == nullptr) {
    close();
    return codes::kOpenFailed;
  }
  int result = 0;
  bool written = copyTail(in, out.get(), rollOffset(current, maxSize(), rollPercent()));
  written = out->sync() && written;
  written = out->close() && written;
  if (!written) result = codes::kWriteFailed;
  if (result == 0) {
    // The new file takes the log's place: it gets the log's permissions,
    // not the private ones it was created with.
    platform::FileStatus logStatus;
    platform::FileProtection protection =
        platform::queryFile(logPath.c_str(), &logStatus)
            ? logStatus.protection
            : platform::FileProtection::ownerWritesEveryoneReads();
    if (!platform::setFileProtection(tempPath.c_str(), protection))
      result = codes::kPermissionsNotSet;
  }
  // Windows renames no file over one that is open: the log's reader goes
  // first (the lock stays held).
  if (result == 0) closeOpenStream();
  if (result == 0 && !platform::renameFile(tempPath.c_str(), logPath.c_str()))
    result = codes::kWriteFailed;
  if (result == 0) {
    platform::syncDirectory(directory.c_str());
  } else {
    platform::removeFile(tempPath.c_str());
  }
  close();
  return result;
}

}  // namespace traxcomm
