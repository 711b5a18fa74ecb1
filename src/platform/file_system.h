#ifndef TRAXCOMM_PLATFORM_FILE_SYSTEM_H_
#define TRAXCOMM_PLATFORM_FILE_SYSTEM_H_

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

// The directory part of `path` without its trailing separator ("." when the
// path has none; "/" for a file in the root).
std::string directoryOf(const char* path);

// ---------------------------------------------------------------------------
// File status
// ---------------------------------------------------------------------------

struct FileStatus {
  bool isDirectory = false;
  long long size = 0;
  unsigned mode = 0;  // permission bits (07777)
};

// A status query of `path` (files and directories): false when it fails.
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
// optionally followed by "+" and/or "b"; no "t" (the caller strips it and
// passes kText instead). A file that "w" or "a" creates gets mode 0644
// (reduced by the umask), never anything world-writable. Null on failure.
// Release the stream with closeStream (std::fclose works too).
std::FILE* openStream(const char* path, const char* mode, Translation translation);
// Closes a stream from openStream or createTempFile: false when a write on
// it failed (now or earlier: the stream's error flag) or the close failed.
// A null stream is ignored (true).
bool closeStream(std::FILE* stream);
// Flushes the stream's buffer and forces its file's content to the disk
// (fflush, then fsync). False when either fails.
bool syncStream(std::FILE* stream);

// Creates a new, empty file that no other process can have taken (mkstemp),
// named "<directory>/<prefix>" and six random characters, mode 0600, and
// opens it for reading and writing ("w+", binary). An empty directory is the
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

// The mode the library gives a file it creates where no older file lends one.
constexpr unsigned kNewFileMode = 0644;
// Sets the permission bits of `path` to `mode` without its world-writable
// bit (the library never makes a file that anybody may change). False on
// failure.
bool setFileMode(const char* path, unsigned mode);

// ---------------------------------------------------------------------------
// Fault injection (tests)
// ---------------------------------------------------------------------------
//
// Every call of the file layer goes through one table, so that a test can
// make a chosen call fail as the system would, and prove that no failure
// loses data. The faults are process-wide; any thread may set them.

enum class FileCall {
  kOpen,     // opening a stream (openStream, createTempFile)
  kWrite,    // one write of buffered stream data to the file
  kSync,     // fsync of a stream
  kRename,   // renameFile
  kRemove,   // removeFile
  kSetMode,  // setFileMode
  kCount,
};

enum class FileFault {
  kIoError,   // EIO
  kDiskFull,  // ENOSPC
  kNoAccess,  // EACCES
};

// The `nth` call of `call` from now (1 = the next one) fails with `fault`;
// the calls before it and after it succeed. Replaces an earlier fault on
// the same call.
void failFileCall(FileCall call, int nth, FileFault fault);
// Simulates a disk with `bytes` bytes free: writes succeed until they have
// written that many bytes in total, and then fail with "disk full" (the
// write that crosses the limit writes what fits). Negative: no limit.
void setDiskSpace(long long bytes);
// Removes every injected fault and the disk limit.
void clearFileFaults();
// How many calls of `call` have been made since the last clearFileFaults.
int fileCallCount(FileCall call);

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_FILE_SYSTEM_H_
