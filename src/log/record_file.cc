/*
 * Appends terminated records to a text file and hands them back in small batches from a copy in
 * memory. loadRecords builds that copy, readRecords serves from it and dropRecords frees it, so a
 * read needs a load first. While a copy exists, appendRecord extends it along with the file.
 */
#include "log/record_file.h"

#include <cstring>
#include <memory>
#include <string>

#include "core/nt_sync.h"
#include "core/text.h"
#include "log/text_string.h"
#include "traxcomm/codes.h"

namespace traxcomm {

// The list must exist before its iterator, which the members' declaration order ensures;
// destruction runs the other way round.
RecordCache::RecordCache() : records_(new List), iterator_(records_->newIterator()) {}

RecordCache::~RecordCache() = default;

void RecordCache::add(const char* record) {
  records_->append(new TextString(record));
  // The iterator was made on an empty list; a first record is its start.
  if (records_->count() == 1) iterator_->reset();
}

// Walks from the first record, so the cost grows with index. With 3 records, index 3 gets null
// from the third step.
const char* RecordCache::seek(int index) {
  iterator_->reset();
  if (index < 0 || iterator_->current() == nullptr) return nullptr;
  for (int i = 0; i < index; ++i) {
    if (iterator_->next() == nullptr) {
      atEnd_ = true;
      return nullptr;
    }
  }
  return static_cast<TextString*>(iterator_->current())->text();
}

const char* RecordCache::next() {
  BaseObject* element = iterator_->next();
  if (element == nullptr) {
    atEnd_ = true;
    return nullptr;
  }
  return static_cast<TextString*>(element)->text();
}

RecordFile::RecordFile(const char* path, const char* mode, char terminator)
    : FileObject(path, mode), terminator_(terminator) {}

RecordFile::~RecordFile() = default;

int RecordFile::appendRecord(const char* text) {
  if (text == nullptr) return codes::kMissingText;
  platform::FileStream* stream = open("at");
  if (stream == nullptr) {
    // The lock is held from open to close, so the failure path has to close too.
    close();
    return codes::kOpenFailed;
  }
  // One copy for the whole call: the file and the cache get the same terminator even if
  // setTerminator runs meanwhile.
  const char terminator = terminator_;
  const std::size_t length = std::strlen(text);
  // The terminator counts too: "abc" gives 4.
  int result = static_cast<int>(length) + 1;
  // A write the buffer took has not reached the file yet: only a flush
  // tells whether it did.
  if (!stream->write(text, length) || !stream->write(&terminator, 1) || !stream->flush()) {
    result = codes::kWriteFailed;
  }
  if (cache_ != nullptr) {
    std::string record(text);
    record += terminator;
    cache_->add(record.c_str());
  }
  close();
  return result;
}

char RecordFile::terminator() const { return terminator_; }

void RecordFile::setTerminator(char terminator) { terminator_ = terminator; }

int RecordFile::loadRecords() {
  platform::FileStream* stream = open("a+t");
  if (stream == nullptr) {
    close();
    return codes::kOpenFailed;
  }
  // Starts from an empty cache, so loading again does not double the records.
  cache_ = std::make_unique<RecordCache>();
  (void)stream->seek(0, platform::SeekFrom::kStart);
  // Records are kept whole, however long.
  const char terminator = terminator_;
  std::string record;
  for (int c = stream->getChar(); c != platform::FileStream::kEnd; c = stream->getChar()) {
    record += static_cast<char>(c);
    // Both sides are compared as char, so a terminator above 127 matches even where char is
    // signed.
    if (static_cast<char>(c) == terminator) {
      cache_->add(record.c_str());
      record.clear();
    }
  }
  close();
  return 0;
}

int RecordFile::readRecords(int index, char* out) {
  if (out == nullptr) return codes::kMissingText;
  out[0] = '\0';
  // Taken directly because no open is made here to take it.
  MutexLock guard(lock());
  int result = 0;
  if (cache_ == nullptr || cache_->count() == 0) {
    result = codes::kNoRecords;
  } else if (index < 0 || index > cache_->count()) {
    // An index equal to the count passes this test and ends in seek: with 7 records, 7 gives
    // kEndOfRecords and 8 gives kBadRecordIndex.
    result = codes::kBadRecordIndex;
  } else {
    const char* record = cache_->seek(index);
    if (record == nullptr) {
      result = codes::kEndOfRecords;
    } else {
      std::size_t used = 0;
      for (int n = 0; n < kRecordsPerRead && record != nullptr; ++n) {
        std::size_t length = std::strlen(record);
        // A 200-character record becomes its first 123 characters plus its terminator, 124 in all.
        // Five such records and the NUL take 621 bytes, exactly kReadBufferSize.
        if (length > static_cast<std::size_t>(kReadRecordLength)) {
          std::memcpy(out + used, record, kReadRecordLength - 1);
          used += kReadRecordLength - 1;
          out[used++] = record[length - 1];
        } else {
          std::memcpy(out + used, record, length);
          used += length;
        }
        // The cursor is not moved after the fifth record, since nothing would use the result.
        record = n + 1 < kRecordsPerRead ? cache_->next() : nullptr;
      }
      out[used] = '\0';
      // With 12 records, index 5 leaves two unread and gives kMoreRecords, while index 7 reaches
      // the last one and gives 0.
      result = index + kRecordsPerRead < cache_->count() ? codes::kMoreRecords : 0;
    }
  }
  if (result != 0 && result != codes::kMoreRecords) copyBounded(out, kReadBufferSize, "0");
  return result;
}

void RecordFile::dropRecords() {
  // Keeps the cache from being destroyed while readRecords is copying from it.
  MutexLock guard(lock());
  cache_.reset();
}

}  // namespace traxcomm
