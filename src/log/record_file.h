#ifndef TRAXCOMM_LOG_RECORD_FILE_H_
#define TRAXCOMM_LOG_RECORD_FILE_H_

#include <traxcomm/list.h>

#include <atomic>
#include <cstddef>
#include <memory>

#include "core/file_object.h"
#include "core/owned_list.h"

namespace traxcomm {

// The records of a file in memory, in file order, each with its terminator,
// and a cursor on them.
class RecordCache {
 public:
  RecordCache();
  RecordCache(const RecordCache&) = delete;
  RecordCache& operator=(const RecordCache&) = delete;
  virtual ~RecordCache();

  // Appends a copy of `record`.
  void add(const char* record);
  int count() const { return records_->count(); }
  // Moves the cursor to record `index` (from 0): the record, or null when
  // the walk ends first.
  const char* seek(int index);
  // The record after the cursor (null at the end, where the end flag is set).
  const char* next();
  // True once the cursor has passed the last record.
  bool atEnd() const { return atEnd_; }

 private:
  OwnedList<List> records_;                 // of TextString
  std::unique_ptr<ListIterator> iterator_;  // on records_
  bool atEnd_ = false;
};

// A file of records, each ended by one terminator character.
//
// Locking: every operation holds the file object's lock from its open to
// its close; the cache is used only under that lock.
class RecordFile : public FileObject {
 public:
  // readRecords appends at most this many records...
  static constexpr int kRecordsPerRead = 5;
  // ...each cut to this many characters.
  static constexpr int kReadRecordLength = 124;
  // So readRecords' out buffer must hold this many bytes.
  static constexpr std::size_t kReadBufferSize = kRecordsPerRead * kReadRecordLength + 1;

  RecordFile(const char* path, const char* mode, char terminator);
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  ~RecordFile() override;

  // Appends `text` and the terminator ("at"): the number of characters
  // written; 7 when the file cannot be opened, 10 when writing fails, 4 for
  // a null text. The record is added to the cache too when there is one.
  [[nodiscard]] virtual int appendRecord(const char* text);
  virtual char terminator() const;
  virtual void setTerminator(char terminator);
  // Reads every terminated record of the file into a new cache ("a+t"; a
  // missing file is created empty). 0, or 7 when the file cannot be opened.
  // Characters after the last terminator are not records.
  [[nodiscard]] virtual int loadRecords();
  // Empties `out` (kReadBufferSize bytes) and appends up to five records
  // from record `index` on, each with its terminator: 0 when the last record
  // was reached, 1 when more follow. A record longer than 124 characters
  // keeps its first 123 and its terminator, so records stay apart in out. Without records (no
  // cache, or an empty one) 60; an index past the number of records 69; an index equal to it 61;
  // each of those leaves out "0".
  [[nodiscard]] virtual int readRecords(int index, char* out);
  // Destroys the cache.
  virtual void dropRecords();

 private:
  std::atomic<char> terminator_;
  std::unique_ptr<RecordCache> cache_;  // null until loadRecords
};

}  // namespace traxcomm

#endif  // TRAXCOMM_LOG_RECORD_FILE_H_
