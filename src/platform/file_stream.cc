// The library's buffered streams, one implementation for every backend over
// its raw file layer (platform/backend.h): the buffer, the text translation
// and the fault seam of the writes live here, so that positions and failures
// cannot differ between backends.

#include <cstring>
#include <new>

#include "platform/backend.h"
#include "platform/file_system.h"

namespace traxcomm {
namespace platform {

// Wraps an open raw file in a stream. When memory runs out the file is closed here, so a null
// result leaves the caller no descriptor to release.
struct FileStreamAccess {
  static FileStreamPtr make(RawFile file, bool readable, bool writable, bool append, bool text) {
    FileStreamPtr stream(new (std::nothrow) FileStream(file, readable, writable, append, text));
    if (stream == nullptr) backend::closeRawFile(file);
    return stream;
  }
};

FileStream::FileStream(RawFile file, bool readable, bool writable, bool append, bool text)
    : file_(file), readable_(readable), writable_(writable), append_(append), text_(text) {}

// The result of the last flush is dropped here, so code that must know whether its data was
// written calls close() itself first.
FileStream::~FileStream() { (void)close(); }

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

bool FileStream::startReading() {
  // The one buffer holds either bytes read ahead or bytes waiting to be written, never both.
  // Pending output is therefore flushed before a read, which also moves the file's offset to where
  // reading goes on.
  if (file_ == kNoRawFile || !readable_) {
    error_ = true;
    return false;
  }
  if (pending_ > 0 && !flush()) return false;
  return true;
}

// Moves the unread bytes to the front and reads behind them, so a CR left as the last byte becomes
// byte 0 and its successor lands at byte 1. False means nothing was added: eof_ tells the end of
// the file, error_ a failure.
bool FileStream::fill() {
  if (begin_ > 0) {
    std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  long long n = backend::readRawFile(file_, buffer_ + end_, sizeof buffer_ - end_);
  if (n < 0) {
    error_ = true;
    return false;
  }
  if (n == 0) {
    eof_ = true;
    return false;
  }
  end_ += static_cast<std::size_t>(n);
  return true;
}

int FileStream::getCharSlowly() {
  if (begin_ == end_ && (!startReading() || !fill())) return kEnd;
  char c = buffer_[begin_];
  if (c == '\r' && text_) {
    // A CR is a line end's only when an LF follows, which may be beyond
    // the buffer: fill() keeps the CR.
    if (begin_ + 1 == end_) fill();
    if (begin_ + 1 < end_ && buffer_[begin_ + 1] == '\n') {
      begin_ += 2;
      return '\n';
    }
  }
  // An ordinary byte, or a CR without an LF behind it, is returned unchanged. The cast makes byte
  // 0xFF come back as 255 instead of a negative number.
  ++begin_;
  return static_cast<unsigned char>(c);
}

// Keeps the LF and splits a line that does not fit: with size 4, "abcdef\n" comes back as "abc",
// "def" and "\n". A size below 2 has no room for a character and the terminator.
bool FileStream::readLine(char* out, std::size_t size) {
  if (out == nullptr || size < 2) return false;
  std::size_t n = 0;
  while (n + 1 < size) {
    int c = getChar();
    if (c == kEnd) break;
    out[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (n == 0) return false;
  out[n] = '\0';
  return true;
}

std::size_t FileStream::read(char* out, std::size_t size) {
  std::size_t n = 0;
  // Text goes through getChar() so that CR LF pairs are joined; the count is of translated
  // characters, not of bytes in the file. Binary data is copied from the buffer in blocks.
  if (text_) {
    for (int c; n < size && (c = getChar()) != kEnd;) out[n++] = static_cast<char>(c);
    return n;
  }
  while (n < size) {
    if (begin_ == end_ && (!startReading() || !fill())) break;
    std::size_t take = end_ - begin_ < size - n ? end_ - begin_ : size - n;
    std::memcpy(out + n, buffer_ + begin_, take);
    begin_ += take;
    n += take;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

bool FileStream::startWriting() {
  if (file_ == kNoRawFile || !writable_) {
    error_ = true;
    return false;
  }
  // With 100 bytes read and 10 of them consumed, the offset is at 100 and the reader at 10;
  // seeking by -90 puts the write where the reader stands.
  if (begin_ < end_) {
    // The file's offset is ahead of the reader by what was read ahead: go
    // back to the reader's place (appends go to the end in any case).
    long long back = static_cast<long long>(end_ - begin_);
    if (!append_ && backend::seekRawFile(file_, -back, SeekFrom::kCurrent) < 0) {
      error_ = true;
      return false;
    }
  }
  begin_ = end_ = 0;
  return true;
}

// Loops because a raw write may take less than it was given. Each pass counts as one kWrite call.
// With 10 bytes of simulated space and 25 to write, the first pass writes 10 and the second is
// granted 0 and fails, leaving a partial write in the file.
bool FileStream::writeOut(const char* data, std::size_t size) {
  while (size > 0) {
    FileFault fault;
    if (backend::injectedFileFault(FileCall::kWrite, &fault)) return false;
    std::size_t granted = backend::takeDiskSpace(size);
    if (granted == 0) return false;
    long long n = backend::writeRawFile(file_, data, granted);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool FileStream::flush() {
  if (file_ == kNoRawFile) return false;
  if (pending_ == 0) return true;
  bool written = writeOut(buffer_, pending_);
  // Emptied even after a failure, so the same bytes are not written again by a later flush or by
  // close(); error_ keeps the failure for close() to report.
  pending_ = 0;
  if (!written) error_ = true;
  return written;
}

// True may only mean that the bytes are buffered; a failure can still surface in flush(), sync()
// or close(). Bytes go out as given, whatever text_ says.
bool FileStream::write(const char* data, std::size_t size) {
  if (size == 0) return true;
  if (!startWriting()) return false;
  while (size > 0) {
    std::size_t room = sizeof buffer_ - pending_;
    std::size_t take = size < room ? size : room;
    std::memcpy(buffer_ + pending_, data, take);
    pending_ += take;
    data += take;
    size -= take;
    // A full buffer is flushed at once, so each pass starts with room for at least one byte.
    if (pending_ == sizeof buffer_ && !flush()) return false;
  }
  return true;
}

bool FileStream::writeText(const char* text) {
  return text != nullptr && write(text, std::strlen(text));
}

bool FileStream::sync() {
  // Buffered bytes must reach the system before it can be asked to sync them. A failed flush, or a
  // closed stream, ends here without counting a kSync call.
  if (!flush()) return false;
  FileFault fault;
  if (backend::injectedFileFault(FileCall::kSync, &fault)) return false;
  return backend::syncRawFile(file_);
}

// ---------------------------------------------------------------------------
// Positions
// ---------------------------------------------------------------------------

bool FileStream::seek(long long offset, SeekFrom from) {
  // Pending bytes belong at the old position, so they are written before the offset moves. For a
  // relative seek with the reader at 10 and the offset at 100, +5 becomes -85 and lands on 15.
  if (file_ == kNoRawFile || !flush()) return false;
  // What was read ahead lies between the reader and the file's offset.
  if (from == SeekFrom::kCurrent) offset -= static_cast<long long>(end_ - begin_);
  begin_ = end_ = 0;
  eof_ = false;
  return backend::seekRawFile(file_, offset, from) >= 0;
}

long long FileStream::tell() {
  if (file_ == kNoRawFile || !flush()) return -1;
  long long at = backend::seekRawFile(file_, 0, SeekFrom::kCurrent);
  if (at < 0) return -1;
  // Bytes read ahead are not yet consumed: offset 100 with 90 unread gives 10.
  return at - static_cast<long long>(end_ - begin_);
}

bool FileStream::close() {
  if (file_ == kNoRawFile) return true;
  bool ok = flush() && !error_;
  // The raw close stands left of && so that it runs even when the flush failed. An error_ still
  // set from an earlier call also makes the result false; closing again returns true.
  ok = backend::closeRawFile(file_) && ok;
  file_ = kNoRawFile;
  begin_ = end_ = pending_ = 0;
  return ok;
}

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------

FileStreamPtr openStream(const char* path, const char* mode, Translation translation) {
  if (path == nullptr || mode == nullptr) return nullptr;
  backend::RawOpenMode raw;
  switch (mode[0]) {
    case 'r':
      raw.read = true;
      break;
    case 'w':
      raw.write = raw.create = raw.truncate = true;
      break;
    case 'a':
      raw.write = raw.create = raw.append = true;
      break;
    default:
      return nullptr;
  }
  // 'b' and 't' are accepted but change nothing, since translation comes from the argument. '+'
  // only adds access: "r+" neither creates nor empties the file, while "w+" does both.
  for (const char* m = mode + 1; *m != '\0'; ++m) {
    if (*m == '+') {
      raw.read = raw.write = true;
    } else if (*m != 'b' && *m != 't') {
      return nullptr;
    }
  }
  FileFault fault;
  // Asked before the raw open, so an injected failure of a "w" open leaves an existing file
  // unemptied.
  if (backend::injectedFileFault(FileCall::kOpen, &fault)) return nullptr;
  RawFile file = backend::openRawFile(path, raw);
  if (file == kNoRawFile) return nullptr;
  return FileStreamAccess::make(file, raw.read, raw.write, raw.append,
                                translation == Translation::kText);
}

// Directory "/tmp" and prefix "log" give the base "/tmp/log". *path is filled only on success.
FileStreamPtr createTempFile(const char* directory, const char* prefix, std::string* path) {
  if (path != nullptr) path->clear();
  std::string base = directory != nullptr && directory[0] != '\0' ? directory : ".";
  if (!isPathSeparator(base.back())) base += kPathSeparator;
  base += prefix != nullptr ? prefix : "";
  FileFault fault;
  if (backend::injectedFileFault(FileCall::kOpen, &fault)) return nullptr;
  std::string name;
  RawFile file = backend::createRawTempFile(base, &name);
  if (file == kNoRawFile) return nullptr;
  FileStreamPtr stream = FileStreamAccess::make(file, true, true, false, false);
  if (stream == nullptr) {
    // make() has already closed the file, but its name is still in the directory.
    removeFile(name.c_str());
    return nullptr;
  }
  if (path != nullptr) *path = name;
  return stream;
}

}  // namespace platform
}  // namespace traxcomm
