#ifndef TRAXCOMM_LOG_ERROR_LOG_H_
#define TRAXCOMM_LOG_ERROR_LOG_H_

#include <traxcomm/base_object.h>

#include <cstddef>
#include <memory>
#include <string>

#include "log/rolling_log_file.h"
#include "traxcomm/codes.h"

namespace traxcomm {

// Attribute codes of the error log's settings: Set and Get the log file's
// path, Set and Get its maximum size in bytes, Set to empty the log file.
using codes::kErrorLogMaxSizeCode;
using codes::kErrorLogPathCode;
using codes::kErrorLogTruncateCode;

// Get(2015) copies at most this many bytes, the terminating NUL included.
constexpr std::size_t kErrorLogPathSize = 260;
// Get(2016) writes at most this many bytes (any 32-bit number fits).
constexpr std::size_t kErrorLogNumberSize = 12;

// The header every error log file starts with.
constexpr const char kErrorLogHeader[] = "Date     Time     Error\n=======================\n";
// The time stamp that starts every line.
constexpr const char kErrorLogTimeFormat[] = "%m/%d/%y %H:%M:%S";

// A line is cut to this many characters, time stamp included: a longer line
// would be split into pieces by the line copies of a roll.
constexpr std::size_t kMaxLogLineLength = 511;

// Where log lines go.
class LogSink : public BaseObject {
 public:
  virtual int maxSize() const = 0;
  virtual std::string path() const = 0;
  virtual void setMaxSize(int size) = 0;
  // One record: the number of characters written, 7 or 10.
  virtual int write(const char* text) = 0;
  // Empties the file: 0.
  virtual int truncate() = 0;
};

// The error log's file: a rolling log with the error-log header.
class ErrorLogFile final : public LogSink {
 public:
  // From the configuration: item 107 (ErrorLogName; the default name goes
  // into the installation directory, a configured one is used as written),
  // 108 (ErrorLogMaxSize) and 109 (ErrorLogRollPercentage). A size or
  // percentage that is not a number takes the built-in default. Without a
  // configuration manager the built-in defaults are used.
  ErrorLogFile();
  // An explicit file.
  ErrorLogFile(const char* path, int maxSize, int rollPercent);
  ErrorLogFile(const ErrorLogFile&) = delete;
  ErrorLogFile& operator=(const ErrorLogFile&) = delete;
  ~ErrorLogFile() override;

  int maxSize() const override;
  std::string path() const override;
  void setMaxSize(int size) override;
  int write(const char* text) override;
  int truncate() override;
  // 0, or 35 (old path kept) when the new path's directory does not exist.
  int setPath(const char* path);

  RollingLogFile* file() const { return file_.get(); }

 private:
  std::unique_ptr<RollingLogFile> file_;
};

// The process's error log, where every layer reports its errors (through
// logError). Enters itself at kErrorLogIndex of the object table.
class ErrorLog final : public AttributeObject {
 public:
  // `owner` (not owned) is the object that created the log. The file is
  // set up from the configuration (ErrorLogFile()).
  explicit ErrorLog(AttributeObject* owner = nullptr);
  // With an explicit file (must not be null).
  ErrorLog(AttributeObject* owner, std::unique_ptr<ErrorLogFile> file);
  ErrorLog(const ErrorLog&) = delete;
  ErrorLog& operator=(const ErrorLog&) = delete;
  // Leaves the object table when it still names this log.
  ~ErrorLog() override;

  // Appends "<time stamp> <message>" (flag 1: and " <system text for the
  // errno at the time of the call>"). Line ends inside the message become
  // blanks, so that one call is one line; the line is cut to 511
  // characters. `tag` and `line` name the caller and are not written.
  // Returns 0, also when the file cannot be opened (nothing is written
  // then). errno is left as it was.
  int log(const char* message, const char* tag, int line, int flag);

  // 2015: the log file's path (1; 35 and the old path kept when its
  // directory does not exist). 2016: the maximum size from decimal text
  // (1; 150 and unchanged for text that is not a number from 0 to
  // 2147483647). 2316: empties the log file (1). A null text gives 4. Any
  // other code: 0, nothing changed.
  int Set(int code, const void* value) override;
  // 2015: copies the path (buffer of kErrorLogPathSize bytes); 2016: the
  // maximum size as "%ld" (kErrorLogNumberSize bytes); both 1. A null buffer
  // gives 4. Any other code: 0.
  int Get(int code, void* buffer) override;

  AttributeObject* owner() const { return owner_; }
  ErrorLogFile* file() const { return file_.get(); }

 private:
  AttributeObject* owner_;  // not owned
  std::unique_ptr<ErrorLogFile> file_;
};

// Reports an error to the process's error log: `log` of the ErrorLog at
// kErrorLogIndex of the object table. 0, also when there is none (nothing
// is written then). `tag` and `line` name the calling source and line.
int logError(const char* message, const char* tag, int line, int flag);

}  // namespace traxcomm

#endif  // TRAXCOMM_LOG_ERROR_LOG_H_
