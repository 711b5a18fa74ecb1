#include "core/file_object.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "core/nt_sync.h"
#include "core/text.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "traxcomm/codes.h"

namespace traxcomm {

namespace {

// Opens `path` with a mode in Windows' terms: without "b" the stream is in
// text mode (a "t" says so explicitly and is not passed on).
platform::FileStreamPtr openWithMode(const char* path, const char* mode) {
  if (mode == nullptr) return nullptr;
  char stripped[8];
  std::size_t n = 0;
  bool binary = false;
  for (const char* m = mode; *m != '\0'; ++m) {
    if (*m == 't') continue;
    if (*m == 'b') binary = true;
    if (n + 1 >= sizeof stripped) return nullptr;
    stripped[n++] = *m;
  }
  stripped[n] = '\0';
  return platform::openStream(
      path, stripped, binary ? platform::Translation::kBinary : platform::Translation::kText);
}

// Copies what is left of `in` to `out`, byte for byte (NUL bytes included).
// False when reading or writing failed.
bool copyRest(platform::FileStream* in, platform::FileStream* out) {
  char buffer[FileObject::kCopyLineSize + 1];
  std::size_t n;
  while ((n = in->read(buffer, sizeof buffer)) > 0) {
    if (!out->write(buffer, n)) return false;
  }
  return !in->failed();
}

// Reads and drops the rest of the current line (at most kCopyLineSize
// characters, as a line read of that size would).
void skipLine(platform::FileStream* in) {
  for (int i = 0; i < FileObject::kCopyLineSize; ++i) {
    int c = in->getChar();
    if (c == platform::FileStream::kEnd || c == '\n') return;
  }
}

// Whether the installation directory occurs in `path`, letter case aside.
bool underInstallDirectory(const char* path) {
  std::string directory = lowerCased(platform::installDirectory().c_str());
  return lowerCased(path).find(directory) != std::string::npos;
}

}  // namespace

FileObject::FileObject(const char* path, const char* mode)
    : path_(path != nullptr ? path : ""), lock_(std::make_unique<NtMutex>()) {
  copyBounded(mode_, sizeof mode_, mode);
}

FileObject::~FileObject() { closeOpenStream(); }

int FileObject::ClassId() const { return kClassId; }

int FileObject::IsEqual(const BaseObject* other) const {
  if (other == nullptr || other->ClassId() != ClassId()) return 0;
  return static_cast<const FileObject*>(other)->path_ == path_ ? 1 : 0;
}

const char* FileObject::path() const { return path_.c_str(); }

long long FileObject::size() const { return platform::fileSize(path_.c_str()); }

int FileObject::setPath(const char* newPath) {
  std::string::size_type sep = platform::lastSeparator(newPath);
  if (sep == std::string::npos) return codes::kNoSuchDirectory;
  std::string directory(newPath, sep + 1);
  // A root ("/", "\" or a drive such as "C:\") keeps its separator; any
  // other directory is queried without it.
  bool root = sep == 0 || (sep == 2 && std::isalpha(static_cast<unsigned char>(newPath[0])) &&
                           newPath[1] == ':');
  if (!root) directory.pop_back();
  if (!platform::queryFile(directory.c_str(), nullptr)) return codes::kNoSuchDirectory;
  path_ = newPath;
  return 0;
}

// The lock spans open() to close(), two calls that callers make from
// different functions; the thread-safety analysis follows locks within one
// function only.
platform::FileStream* FileObject::open(const char* mode) TRAXCOMM_NO_THREAD_SAFETY_ANALYSIS {
  lock_->lock();
  if (status == codes::kConfigFileMissing) return nullptr;
  closeOpenStream();
  copyBounded(mode_, sizeof mode_, mode);
  stream_ = openWithMode(path_.c_str(), mode_);
  return stream_.get();
}

int FileObject::close() TRAXCOMM_NO_THREAD_SAFETY_ANALYSIS {
  closeOpenStream();
  return lock_->unlock();
}

int FileObject::closeStream(platform::FileStream* stream) {
  if (stream != stream_.get()) return 0;
  return close();
}

int FileObject::copyInto(const char* destination, long offset, const char* header) {
  if (stream_ == nullptr) return codes::kNoStream;
  if (destination == nullptr) return codes::kOpenFailed;
  platform::FileStatus before;
  bool existed = platform::queryFile(destination, &before);
  platform::FileStreamPtr out = openWithMode(destination, "w+t");
  if (out == nullptr) return codes::kOpenFailed;
  int result = stream_->seek(offset, platform::SeekFrom::kStart) ? 0 : -1;
  bool written = header == nullptr || out->writeText(header);
  if (offset > 0) skipLine(stream_.get());
  written = copyRest(stream_.get(), out.get()) && written;
  written = out->close() && written;
  // A copy cut short by a full disk is not a copy: say so rather than 0.
  if (!written) return codes::kOpenFailed;
  if (underInstallDirectory(destination)) {
    platform::FileProtection protection =
        existed ? before.protection : platform::FileProtection::ownerWritesEveryoneReads();
    if (!platform::setFileProtection(destination, protection)) return codes::kPermissionsNotSet;
  }
  return result;
}

int FileObject::truncate() {
  bool wasOpen = stream_ != nullptr;
  closeOpenStream();
  if (platform::FileStreamPtr emptied = openWithMode(path_.c_str(), "wt")) (void)emptied->close();
  if (wasOpen) stream_ = openWithMode(path_.c_str(), mode_);
  return 0;
}

int FileObject::removeFile() {
  closeOpenStream();
  return platform::removeFile(path_.c_str()) ? 0 : codes::kRemoveFailed;
}

int FileObject::moveTo(const char* newPath) {
  if (newPath == nullptr) return codes::kMoveFailed;
  closeOpenStream();
  if (!platform::renameFile(path_.c_str(), newPath)) {
    // Another file system: copy, and delete the old file only once the copy
    // is known to be whole.
    platform::FileStreamPtr in = openWithMode(path_.c_str(), "r");
    if (in == nullptr) return codes::kMoveFailed;
    platform::FileStreamPtr out = openWithMode(newPath, "w");
    if (out == nullptr) return codes::kMoveFailed;
    bool copied = copyRest(in.get(), out.get());
    copied = out->close() && copied;
    in.reset();
    if (!copied) {
      platform::removeFile(newPath);
      return codes::kMoveFailed;
    }
    platform::removeFile(path_.c_str());
  }
  // The file is at newPath now, so the object follows it even when setPath
  // would refuse the text (a bare file name in the current directory).
  if (setPath(newPath) != 0) path_ = newPath;
  return 0;
}

void FileObject::closeOpenStream() {
  if (stream_ == nullptr) return;
  (void)stream_->close();
  stream_.reset();
}

}  // namespace traxcomm
