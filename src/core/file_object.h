#ifndef TRAXCOMM_CORE_FILE_OBJECT_H_
#define TRAXCOMM_CORE_FILE_OBJECT_H_

#include <traxcomm/base_object.h>

#include <memory>
#include <string>

#include "platform/file_system.h"

namespace traxcomm {

class NtMutex;

// One text file named by a path: a buffered stream opened and closed under a
// lock, with size, truncation, removal, renaming and copying.
//
// Locking: open() takes the object's re-entrant lock and keeps it until the
// matching close() (or closeStream() with the stream open() returned, null
// included), whatever open() returned. truncate(), removeFile(), moveTo()
// and copyInto() are called by the thread that holds the lock; they may
// close the stream but leave the lock with its holder. Two objects on one
// path do not exclude each other.
//
// status 45 marks a file known to be missing: open() then returns null.
//
// Modes are the C modes with Windows' meaning: without "b" a stream is in
// text mode, and reading it turns a CR LF line end into LF.
class FileObject : public BaseObject {
 public:
  static constexpr int kClassId = 40;
  // Lines are copied in pieces of at most this many characters.
  static constexpr int kCopyLineSize = 511;

  // Copies `path` (null: empty) and `mode` (at most 3 characters kept; null:
  // none) and creates the lock. Touches no file.
  explicit FileObject(const char* path, const char* mode = nullptr);
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;
  // Frees the path and the lock. A stream still open is closed (it would
  // otherwise leak).
  ~FileObject() override;

  int ClassId() const override;
  // Same class number and byte-for-byte equal path.
  int IsEqual(const BaseObject* other) const override;

  // The path text (never null).
  virtual const char* path() const;
  // The file's size in bytes, or -1 when its status cannot be queried.
  virtual long long size() const;
  // 0 and a copy of `newPath` when its directory part exists; 35 (and the
  // old path kept) for a null path, one without "/" or "\", or a directory
  // that does not exist. The file is not touched.
  [[nodiscard]] virtual int setPath(const char* newPath);
  // Takes the lock (waiting without limit) and opens the path with `mode`:
  // the stream (owned by this object until close()), or null (status 45, or the open failed). The
  // lock stays taken either way. A stream this object already has open is closed first: the object
  // has one stream.
  virtual platform::FileStream* open(const char* mode);
  // Closes the stream if one is open and releases the lock: the unlock's
  // result (0, or 58 when the caller does not hold the lock).
  virtual int close();
  // close() when `stream` is this object's stream (null for null counts as
  // equal); otherwise nothing, 0.
  virtual int closeStream(platform::FileStream* stream);
  // Requires an open stream: 11 without one. Creates `destination` ("w+t";
  // 7 when it cannot be created or written), writes `header` when not null,
  // then copies this file from byte `offset` (skipping the rest of the line
  // the offset falls in, when it is greater than 0) to the end. When the
  // destination lies under the installation directory, its mode is set: it
  // keeps the mode of the file it replaced, a new file gets 0644, never
  // world-writable (116 when that fails; the copy itself is complete).
  // Otherwise the result of positioning the stream (0, or -1).
  [[nodiscard]] virtual int copyInto(const char* destination, long offset, const char* header);
  // Empties the file (re-creating it with "wt"), reopening the stream in
  // the stored mode when one was open. 0.
  virtual int truncate();
  // Closes the stream and deletes the file: 0, or 37.
  [[nodiscard]] virtual int removeFile();
  // Closes the stream and renames the file to `newPath`; when renaming fails
  // (another file system) it copies the file line by line and deletes the
  // old one. 0 with the new path taken; 38 (file and path unchanged) when
  // neither works.
  [[nodiscard]] virtual int moveTo(const char* newPath);

  // The open stream, or null.
  platform::FileStream* stream() const { return stream_.get(); }
  // The mode of the last open (at most 3 characters; "" when none).
  const char* mode() const { return mode_; }
  // Closes the stream, if open, without touching the lock (Windows renames
  // no file over one that is open, so a rewrite closes its reader first).
  void closeOpenStream();

 protected:
  // The lock held from open() to close(), for subclasses that must hold it
  // over several steps.
  NtMutex* lock() const { return lock_.get(); }

 private:
  platform::FileStreamPtr stream_;  // null when none is open
  std::string path_;
  char mode_[4] = {};
  std::unique_ptr<NtMutex> lock_;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_CORE_FILE_OBJECT_H_
