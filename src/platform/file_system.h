#ifndef TRAXCOMM_PLATFORM_FILE_SYSTEM_H_
#define TRAXCOMM_PLATFORM_FILE_SYSTEM_H_

// Files in the library's own terms: paths, status, buffered streams with the
// line-end translation of the original platform, temporary files that no
// other process can take, atomic replacement, and file protection.
//
// Contract, for every backend:
// - Any thread may call any function; the calls keep no state of their own
//   between calls apart from the open streams. One stream is used by one
//   thread at a time (as any std::FILE).
// - Calls wait for the file system only: none waits for another thread.
// - Failures are reported by the return value (false, -1, null); the
//   system's error number is not part of the contract.
// - Streams are ordinary std::FILE streams; how the backend makes them (and
//   translates line ends) is its own affair. Release them with closeStream.
// - Every open, write, sync, rename, remove and protection change passes the
//   fault table of platform/testing.h, so a test can make it fail.

#include <cstdio>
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
  // (this system writes LF). Positions given to fseek and reported by
  // ftell are byte offsets in the file.
  kText,
};

// Opens a buffered stream on `path`. `mode` is a C mode of "r", "w" or "a",
// optionally followed by "+" and/or "b" ("t" is accepted and means nothing:
// the caller passes kText instead). A file that "w" or "a" creates gets
// FileProtection::ownerWritesEveryoneReads (or less, as the system's
// defaults for new files allow), never anything everyone may change. Null on
// failure. Release the stream with closeStream (std::fclose works too).
std::FILE* openStream(const char* path, const char* mode, Translation translation);
// Closes a stream from openStream or createTempFile: false when a write on
// it failed (now or earlier: the stream's error flag) or the close failed.
// A null stream is ignored (true).
bool closeStream(std::FILE* stream);
// Flushes the stream's buffer and forces its file's content to the disk, so
// that it survives a crash of the system. False when either fails.
bool syncStream(std::FILE* stream);

// Creates a new, empty file that no other process can have taken (the name
// is made and the file created in one step), named "<directory>/<prefix>"
// and six random characters, FileProtection::ownerOnly, and opens it for
// reading and writing ("w+", binary). An empty directory is the
// current one. Stores its path in `path`. Null (and `path` emptied) on
// failure. Being in the directory of the file it will replace, it can be
// renamed over that file atomically.
std::FILE* createTempFile(const char* directory, const char* prefix, std::string* path);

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
