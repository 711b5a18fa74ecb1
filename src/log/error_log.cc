/*
 * Turns error reports into single time-stamped lines in a size-limited text file, and lets
 * numbered settings read or change that file's path and limit. logError looks the ErrorLog up in
 * the object table; the log builds the line and passes it through ErrorLogFile to a
 * RollingLogFile, which adds the header and cuts the file when it has grown too large. The default
 * constructors read the configuration once, so the configuration manager has to be in place before
 * them for its values to count.
 */
#include "log/error_log.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "config/config_manager.h"
#include "config/install_location.h"
#include "core/object_table.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/system_text.h"
#include "traxcomm/codes.h"

namespace traxcomm {

namespace {

constexpr int kErrorLogNameItem = 107;
constexpr int kErrorLogMaxSizeItem = 108;
constexpr int kErrorLogRollPercentItem = 109;

// Decimal text from 0 to INT_MAX, blanks around it allowed: true and the
// number, or false.
bool parseCount(const char* text, int* number) {
  long value = 0;
  // On failure *number keeps its old value. The upper bound of INT_MAX makes the narrowing below
  // lossless where long is wider than int.
  if (!readDecimal(text, 0, INT_MAX, &value, DecimalTail::kBlanks)) return false;
  *number = static_cast<int>(value);
  return true;
}

// Item `code` as a number; its built-in default when the configured text is
// not one (a hand-edited file must not turn the limit into 0).
int configuredNumber(int code) {
  char text[kConfigValueSize];
  int number = 0;
  ConfigManager* config = configManager();
  if (config != nullptr && config->getValueByCode(code, text) == 0 && parseCount(text, &number)) {
    return number;
  }
  // The built-in default goes through the same parse; without a row, or with a default that is no
  // number, the result is 0.
  const ConfigRow* row = findConfigRow(code);
  return row != nullptr && parseCount(row->defaultValue, &number) ? number : 0;
}

std::string configuredPath() {
  char name[kConfigValueSize];
  ConfigManager* config = configManager();
  if (config != nullptr && config->getValueByCode(kErrorLogNameItem, name) == 0 &&
      name[0] != '\0') {
    // A name without a directory is therefore relative to the process's current directory, not to
    // the installation directory.
    return name;
  }
  const ConfigRow* row = findConfigRow(kErrorLogNameItem);
  std::string path = installDirectory();
  path += platform::kPathSeparatorText;
  path += row != nullptr ? row->defaultValue : "voltward.err";
  return path;
}

}  // namespace

ErrorLogFile::ErrorLogFile()
    : ErrorLogFile(configuredPath().c_str(), configuredNumber(kErrorLogMaxSizeItem),
                   configuredNumber(kErrorLogRollPercentItem)) {}

ErrorLogFile::ErrorLogFile(const char* path, int maxSize, int rollPercent)
    : file_(std::make_unique<RollingLogFile>(path, "at", '\n', kErrorLogHeader, maxSize,
                                             rollPercent)) {}

ErrorLogFile::~ErrorLogFile() = default;

int ErrorLogFile::maxSize() const { return file_->maxSize(); }

std::string ErrorLogFile::path() const { return file_->currentPath(); }

void ErrorLogFile::setMaxSize(int size) { file_->setMaxSize(size); }

int ErrorLogFile::write(const char* text) { return file_->appendRecord(text); }

int ErrorLogFile::truncate() { return file_->truncate(); }

int ErrorLogFile::setPath(const char* path) { return file_->setPath(path); }

ErrorLog::ErrorLog(AttributeObject* owner) : ErrorLog(owner, std::make_unique<ErrorLogFile>()) {}

ErrorLog::ErrorLog(AttributeObject* owner, std::unique_ptr<ErrorLogFile> file)
    : owner_(owner), file_(std::move(file)) {
  // A log created later replaces this entry, and logError then reports to the newer one.
  setObjectAt(kErrorLogIndex, this);
}

ErrorLog::~ErrorLog() {
  // The check keeps an older log's destruction from removing a newer log's entry, which would
  // silence logError.
  if (objectAt(kErrorLogIndex) == this) setObjectAt(kErrorLogIndex, nullptr);
}

int ErrorLog::log(const char* message, const char* /*tag*/, int /*line*/, int flag) {
  // The caller's errno, before the file calls below change it.
  const int errorNumber = errno;
  const std::string path = file_->path();
  if (path.empty()) return 0;
  // Append mode creates a missing file and keeps existing content, so this tests the path without
  // harming the log.
  if (platform::openStream(path.c_str(), "a", platform::Translation::kText) == nullptr) {
    errno = errorNumber;
    return 0;
  }

  char stamp[32];
  // The format yields 17 characters; with the blank after it, 493 of the 511 remain for the
  // message and system text.
  platform::formatLocalTime(platform::calendarSeconds(), kErrorLogTimeFormat, stamp, sizeof stamp);
  std::string line(stamp);
  line += ' ';
  line += message != nullptr ? message : "";
  if (flag == 1) {
    char text[256];
    platform::systemErrorText(errorNumber, text, sizeof text);
    line += ' ';
    line += text;
  }
  // One call, one line: a line end inside the message (a peer's text, say)
  // must not start a line that looks like another entry.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // Long lines keep their start (time stamp and the message's beginning).
  if (line.size() > kMaxLogLineLength) line.resize(kMaxLogLineLength);
  file_->write(line.c_str());
  // Restored so that a caller can report an error and still test errno afterwards.
  errno = errorNumber;
  return 0;
}

int ErrorLog::Set(int code, const void* value) {
  const char* text = static_cast<const char*>(value);
  switch (code) {
    case kErrorLogPathCode: {
      if (text == nullptr) return codes::kMissingText;
      int result = file_->setPath(text);
      return result == 0 ? codes::kSettingHandled : result;
    }
    case kErrorLogMaxSizeCode: {
      if (text == nullptr) return codes::kMissingText;
      int size = 0;
      if (!parseCount(text, &size)) return codes::kNotANumber;
      // Only stores the limit: a file already above it is cut by the next append, not here.
      file_->setMaxSize(size);
      return codes::kSettingHandled;
    }
    case kErrorLogTruncateCode:
      // The value is not read, so it may be null for this code.
      file_->truncate();
      return codes::kSettingHandled;
    default:
      return 0;
  }
}

int ErrorLog::Get(int code, void* buffer) {
  char* out = static_cast<char*>(buffer);
  switch (code) {
    case kErrorLogPathCode:
      if (out == nullptr) return codes::kMissingText;
      copyBounded(out, kErrorLogPathSize, file_->path().c_str());
      return codes::kSettingHandled;
    case kErrorLogMaxSizeCode:
      if (out == nullptr) return codes::kMissingText;
      // The longest 32-bit text, -2147483648, has 11 characters and fills the 12 bytes with its
      // NUL.
      std::snprintf(out, kErrorLogNumberSize, "%ld", static_cast<long>(file_->maxSize()));
      return codes::kSettingHandled;
    default:
      return 0;
  }
}

int logError(const char* message, const char* tag, int line, int flag) {
  // The cast gives null for an empty slot and also for an object of another type, so in both cases
  // the message is dropped.
  auto* errorLog = dynamic_cast<ErrorLog*>(objectAt(kErrorLogIndex));
  if (errorLog == nullptr) return 0;
  return errorLog->log(message, tag, line, flag);
}

}  // namespace traxcomm
