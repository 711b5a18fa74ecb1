#ifndef TRAXCOMM_PLATFORM_FILE_SYSTEM_H_
#define TRAXCOMM_PLATFORM_FILE_SYSTEM_H_

// Files in the library's own terms: paths, status, buffered streams with the
// line-end translation of the original platform, temporary files that no
// other process can take, atomic replacement, and file protection.
//
// Contract, for every backend:
// - Any thread may call any function; the calls keep no state of their own
//   between calls apart from the open streams. One stream is used by one
//   thread at a time.
// - Calls wait for the file system only: none waits for another thread.
// - Failures are reported by the return value (false, -1, null); the
//   system's error number is not part of the contract.
// - Streams are the library's own (FileStream), the same on every backend
//   over the backend's raw file layer (platform/backend.h).
// - Every open, write, sync, rename, remove and protection change passes the
//   fault table of platform/testing.h, so a test can make it fail.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace traxcomm {
namespace platform {

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

// The one separator the library joins paths with.
constexpr char kPathSeparator = '/';
constexpr const char kPathSeparatorText[] = "/";

// Code that takes paths apart accepts both separators, so that a path written
// on Windows (in a configuration file, say) still splits where it should.
inline bool isPathSeparator(char c) { return c == '/' || c == '\\'; }

// The position of the last "/" or "\" in `path`, or npos (also for null).
std::string::size_type lastSeparator(const char* path);

// True when `path` is absolute on this system: "/..." on POSIX; a drive
// and a separator ("C:\\...", "C:/...") or a UNC path ("\\\\host\\...") on
// Windows. False for null.
bool isAbsolutePath(const char* path);

// The directory part of `path` without its trailing separator ("." when the
// path has none; "/" for a file in the root).
std::string directoryOf(const char* path);

// ---------------------------------------------------------------------------
// File status
// ---------------------------------------------------------------------------

// The backend's door to FileProtection's representation.
struct FileProtectionAccess;

// Who may read and change a file, as the backend records it. Callers do not
// look inside: they carry a file's protection (FileStatus::protection) over
// to the file that replaces it, or take one of the library's own kinds.
// Cheap to copy; comparable.
class FileProtection final {
 public:
  // A file the library creates where no older file lends its protection:
  // its owner may read and change it, everyone may read it.
  static FileProtection ownerWritesEveryoneReads();
  // Only the owner may read or change it (the library's temporary files).
  static FileProtection ownerOnly();

  // Nobody may do anything: the value of a FileStatus not yet filled in.
  FileProtection() = default;
  bool operator==(FileProtection other) const { return value_ == other.value_; }
  bool operator!=(FileProtection other) const { return value_ != other.value_; }

 private:
  friend struct FileProtectionAccess;
  explicit FileProtection(unsigned value) : value_(value) {}
  unsigned value_ = 0;
};

struct FileStatus {
  bool isDirectory = false;
  long long size = 0;
  FileProtection protection;
};

// A status query of `path` (files and directories): false when it fails.
// `status` may be null (an existence test).
bool queryFile(const char* path, FileStatus* status);
// The size in bytes, or -1 when the query fails.
long long fileSize(const char* path);
// True when `path` names an existing directory.
bool directoryExists(const char* path);

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------

// How bytes read from a stream are delivered.
enum class Translation {
  // Bytes as they are on disk.
  kBinary,
  // What text mode meant on Windows: a CR LF line end reads as LF, so a file
  // written there reads exactly like one written here. Writes are untouched
  // (this system writes LF). Positions given to seek and reported by tell
  // are byte offsets in the file.
  kText,
};

// Where a seek counts from.
enum class SeekFrom { kStart, kCurrent, kEnd };

// A system file: a descriptor or a handle, as the backend keeps it.
using RawFile = std::intptr_t;
constexpr RawFile kNoRawFile = -1;

// A buffered stream on an open file, the library's own on every backend:
// the buffering, the text translation and the fault seam are one portable
// implementation over the backend's plain reads and writes, so positions
// and failures are the same everywhere.
//
// A stream reads and writes through one buffer, and may switch between the
// two at any time (no seek is needed in between): a write first gives back
// what was read ahead, a read first writes out what is buffered. Like a C
// stream it has an error flag, set by a read or write that failed and kept
// until clearError, and an end flag, set by a read that found the end and
// cleared by a seek.
//
// Owned through FileStreamPtr; the destructor closes a stream still open
// (any failure then is lost: call close() to learn it).
class FileStream final {
 public:
  // What getChar returns at the end of the file or on a read error.
  static constexpr int kEnd = -1;
  // The size of the buffer: one write to the file takes at most this much.
  static constexpr std::size_t kBufferSize = 4096;

  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;
  ~FileStream();

  // The next character (as an unsigned char), or kEnd.
  int getChar() {
    if (begin_ < end_ && !(text_ && buffer_[begin_] == '\r')) {
      return static_cast<unsigned char>(buffer_[begin_++]);
    }
    return getCharSlowly();
  }
  // Reads a line as fgets does: at most size - 1 characters, up to and
  // including a line end, and a NUL after them. False (out untouched) when
  // nothing was read: the end, an error, or a size below 2.
  bool readLine(char* out, std::size_t size);
  // Reads up to `size` bytes: how many were read (fewer only at the end or
  // on an error).
  std::size_t read(char* out, std::size_t size);

  // Buffers `size` bytes for the file: false when writing out the buffer
  // failed on the way (the error flag is then set, and what the buffer held
  // beyond what reached the file is dropped).
  bool write(const char* data, std::size_t size);
  // write() of a NUL-terminated text (false for null).
  bool writeText(const char* text);
  // Writes out what the buffer holds. False when that fails (the error flag
  // is set, the rest is dropped) or the stream is closed.
  bool flush();
  // flush(), then forces the file's content to the disk, so that it
  // survives a crash of the system. False when either fails.
  bool sync();

  // Moves to byte `offset` counted from `from`, after writing out the
  // buffer. Clears the end flag; false when the buffer cannot be written
  // out or the position is refused.
  bool seek(long long offset, SeekFrom from);
  // The byte offset of the next character read or written; -1 on failure.
  long long tell();

  bool failed() const { return error_; }
  bool atEnd() const { return eof_; }
  // Clears the error and end flags.
  void clearError() {
    error_ = false;
    eof_ = false;
  }

  // Writes out the buffer and closes the file: false when a write on the
  // stream failed (now or earlier: the error flag) or the close failed.
  // Every later call fails; closing again gives true.
  bool close();

 private:
  // openStream and createTempFile make streams.
  friend struct FileStreamAccess;
  FileStream(RawFile file, bool readable, bool writable, bool append, bool text);

  int getCharSlowly();
  // Reads more of the file behind what the buffer still holds: false at the
  // end (end flag) or on an error (error flag).
  bool fill();
  // Readies the buffer for reading or for writing.
  bool startReading();
  bool startWriting();
  // Writes out `size` bytes of the buffer, each write through the fault
  // table: false when one fails.
  bool writeOut(const char* data, std::size_t size);

  RawFile file_;
  const bool readable_;
  const bool writable_;
  const bool append_;
  const bool text_;
  bool error_ = false;
  bool eof_ = false;
  // Reading: [begin_, end_) is read ahead and not yet handed out. Writing:
  // [0, pending_) waits to be written. Never both.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t pending_ = 0;
  char buffer_[kBufferSize];
};

using FileStreamPtr = std::unique_ptr<FileStream>;

// Opens a buffered stream on `path`. `mode` is a C mode of "r", "w" or "a",
// optionally followed by "+" and/or "b" ("t" is accepted and means nothing:
// the caller passes kText instead). "a" writes every buffer at the file's
// end, wherever the stream was positioned. A file that "w" or "a" creates
// gets FileProtection::ownerWritesEveryoneReads (or less, as the system's
// defaults for new files allow), never anything everyone may change; a "w"
// on an existing file keeps its protection. Null on failure.
FileStreamPtr openStream(const char* path, const char* mode, Translation translation);

// Creates a new, empty file that no other process can have taken (the name
// is made and the file created in one step), named "<directory>/<prefix>"
// and six random characters, FileProtection::ownerOnly, and opens it for
// reading and writing ("w+", binary). An empty directory is the
// current one. Stores its path in `path`. Null (and `path` emptied) on
// failure. Being in the directory of the file it will replace, it can be
// renamed over that file atomically.
FileStreamPtr createTempFile(const char* directory, const char* prefix, std::string* path);

// ---------------------------------------------------------------------------
// Whole files
// ---------------------------------------------------------------------------

// Renames `from` to `to`, atomically replacing `to` when it exists (both must
// be on one file system). False on failure.
bool renameFile(const char* from, const char* to);
// Deletes the file. False on failure (a missing file included).
bool removeFile(const char* path);
// Forces a directory's entries (after a rename) to the disk; false on failure.
bool syncDirectory(const char* directory);

// Gives `path` the protection `protection`, except that everyone may never
// change it (the library never makes a file that anybody may change). False
// on failure.
bool setFileProtection(const char* path, FileProtection protection);

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_FILE_SYSTEM_H_
