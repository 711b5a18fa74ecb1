#ifndef TRAXCOMM_LOG_ROLLING_LOG_FILE_H_
#define TRAXCOMM_LOG_ROLLING_LOG_FILE_H_

#include <atomic>
#include <memory>
#include <string>

#include "log/record_file.h"

namespace traxcomm {

// A record file with a size limit and a header: the header starts every
// new or emptied file, and a file that grows beyond maxSize is cut to its
// newest (100 - rollPercent) percent of maxSize, in whole records, after the
// header.
//
// A roll never loses the log: the kept part is written to a new file made
// in the log's own directory, forced to the disk and renamed over the log in
// one step. When any step fails the log stays exactly as it was (larger
// than its limit) and the next append tries again.
//
// Any thread may use it: an append, with its header and its roll, holds the
// file object's lock throughout, so records from different threads never
// mix, and setPath, truncate and path() take the same lock.
class RollingLogFile : public RecordFile {
 public:
  RollingLogFile(const char* path, const char* mode, char terminator, const char* header,
                 int maxSize, int rollPercent);
  RollingLogFile(const RollingLogFile&) = delete;
  RollingLogFile& operator=(const RollingLogFile&) = delete;
  ~RollingLogFile() override;

  // Writes the header first when the file is empty or missing, then the
  // record, then rolls when the file is now larger than maxSize. The
  // record's result (RecordFile::appendRecord).
  [[nodiscard]] int appendRecord(const char* text) override;

  // Under the lock, so that another thread's append never sees a path
  // being replaced.
  [[nodiscard]] int setPath(const char* newPath) override;
  int truncate() override;
  // A copy of the path, taken under the lock.
  std::string currentPath() const;

  int maxSize() const { return maxSize_.load(); }
  void setMaxSize(int size) { maxSize_.store(size); }
  int rollPercent() const { return rollPercent_.load(); }
  void setRollPercent(int percent) { rollPercent_.store(percent); }
  // The header text, or null.
  const char* header() const { return header_.get(); }

  // Where a roll of a file of `size` bytes starts keeping records:
  // size + (rollPercent - 100) * maxSize / 100, the division truncating
  // toward zero, kept within 0..size. The first record starting after that
  // byte is the first one kept.
  static long long rollOffset(long long size, int maxSize, int rollPercent);

 private:
  // Cuts the file (the caller holds the lock). 0 when rolled or nothing was
  // to roll; 7 when the log or the new file cannot be opened; 10 when the
  // new file cannot be written, forced to the disk or renamed over the log;
  // 116 when its mode cannot be set.
  int roll();
  // Writes the header and every whole record after `offset` of `in` to `out`.
  bool copyTail(platform::FileStream* in, platform::FileStream* out, long long offset);

  std::atomic<int> maxSize_;
  std::atomic<int> rollPercent_;
  std::unique_ptr<char[]> header_;  // null when none
};

}  // namespace traxcomm

#endif  // TRAXCOMM_LOG_ROLLING_LOG_FILE_H_
