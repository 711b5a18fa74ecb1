#include "config/ini_file.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/text.h"
#include "platform/file_system.h"
#include "traxcomm/codes.h"

namespace traxcomm {

namespace {

// The file is read in pieces of at most this many characters.
constexpr int kPieceLength = kIniValueSize - 1;

// Results of the scans.
constexpr int kFound = 0;
constexpr int kHeaderNext = 96;

// The size check keeps a name with a NUL byte in it from matching its start.
bool equalsIgnoringCase(const std::string& a, const char* b) {
  return b != nullptr && a.size() == std::strlen(b) && equalIgnoringCase(a.c_str(), b);
}

// A name or value the written formats can hold: a line end in it would
// split the line and smuggle other lines into the file.
bool writableText(const char* text) {
  return text != nullptr && std::strpbrk(text, "\r\n") == nullptr;
}

bool writableName(const char* name) { return writableText(name) && name[0] != '\0'; }

// One physical line of the file. The scans look only at its first
// kPieceLength characters (what one read of a piece gives); the rest of a
// longer line belongs to it and travels with it, so that a rewrite keeps
// the line whole and never takes the middle of a long value or comment for
// a line of its own.
struct Line {
  std::string text;              // as read, the line end included
  char piece[kPieceLength + 1];  // the first kPieceLength characters
};

bool readLine(platform::FileStream* in, Line* line) {
  line->text.clear();
  int c;
  while ((c = in->getChar()) != platform::FileStream::kEnd) {
    line->text.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  if (line->text.empty()) return false;
  std::size_t n = line->text.size() < static_cast<std::size_t>(kPieceLength)
                      ? line->text.size()
                      : static_cast<std::size_t>(kPieceLength);
  std::memcpy(line->piece, line->text.data(), n);
  line->piece[n] = '\0';
  return true;
}

enum class Kind { kComment, kHeader, kKey, kOther };

struct Parsed {
  Kind kind = Kind::kOther;
  std::string name;   // the section name of a header, the key of a key line
  std::string value;  // the value of a key line
};

Parsed parse(const char* piece) {
  Parsed parsed;
  const char* p = piece;
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == ';') {
    parsed.kind = Kind::kComment;
    return parsed;
  }
  char name[kPieceLength + 1];
  if (piece[0] == '[' && std::sscanf(piece, "[ %254[^],;\n=]", name) == 1) {
    std::size_t n = std::strlen(name);
    while (n > 0 && std::isspace(static_cast<unsigned char>(name[n - 1]))) --n;
    parsed.kind = Kind::kHeader;
    parsed.name.assign(name, n);
    return parsed;
  }
  char value[kPieceLength + 1];
  int fields = std::sscanf(piece, " %254[^ \t=\n] = %254[^\n]", name, value);
  if (fields >= 1) {
    parsed.kind = Kind::kKey;
    parsed.name = name;
    if (fields == 2) parsed.value = value;
  }
  return parsed;
}

// The new content being built. Remembers whether a write failed, and puts
// a line end before a written line when the text passed on ended without one
// (a last line with no line end must not swallow the header after it).
class Output {
 public:
  explicit Output(platform::FileStream* stream) : stream_(stream) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void passOn(const std::string& text) { put(text.data(), text.size()); }
  void header(const char* name) {
    startLine();
    putText("[ ");
    putText(name);
    putText(" ]\n");
  }
  void keyLine(const char* key, const char* value) {
    startLine();
    putText(" ");
    putText(key);
    putText(" = ");
    putText(value);
    putText("\n");
  }
  bool failed() const { return failed_ || stream_->failed(); }

 private:
  void put(const char* data, std::size_t size) {
    if (size == 0) return;
    if (!stream_->write(data, size)) failed_ = true;
    last_ = data[size - 1];
  }
  void putText(const char* text) { put(text, std::strlen(text)); }
  void startLine() {
    if (last_ != '\0' && last_ != '\n') put("\n", 1);
  }

  platform::FileStream* stream_;  // not owned
  char last_ = '\0';
  bool failed_ = false;
};

// Find section: from the start, up to the header of `section` (which is not
// passed on); every line before it is. 0 or 48.
int findSection(platform::FileStream* in, Output* out, const char* section) {
  (void)in->seek(0, platform::SeekFrom::kStart);
  Line line;
  while (readLine(in, &line)) {
    Parsed parsed = parse(line.piece);
    if (parsed.kind == Kind::kHeader && equalsIgnoringCase(parsed.name, section)) return kFound;
    if (out != nullptr) out->passOn(line.text);
  }
  return codes::kNoSection;
}

// Where a section scan stopped.
struct SectionScan {
  std::string value;       // the key's value, when found
  bool atHeader = false;   // stopped at the next section's header
  std::string nextHeader;  // that header's name
};

// Scan section for key: from here to the key line of `key` (0) or to the
// next header or the end (49). Comments are dropped; the key line and the
// header are not passed on; every other line is. A null key matches none.
int scanSection(platform::FileStream* in, Output* out, const char* key, SectionScan* scan) {
  Line line;
  while (readLine(in, &line)) {
    Parsed parsed = parse(line.piece);
    if (parsed.kind == Kind::kComment) continue;
    if (parsed.kind == Kind::kHeader) {
      scan->atHeader = true;
      scan->nextHeader = parsed.name;
      return codes::kNoKey;
    }
    if (parsed.kind == Kind::kKey && equalsIgnoringCase(parsed.name, key)) {
      scan->value = parsed.value;
      return kFound;
    }
    if (out != nullptr) out->passOn(line.text);
  }
  return codes::kNoKey;
}

// Next entry: 0 for a key line, 96 for a header, 49 at the end.
int nextEntry(platform::FileStream* in, Parsed* entry) {
  Line line;
  while (readLine(in, &line)) {
    *entry = parse(line.piece);
    if (entry->kind == Kind::kKey) return kFound;
    if (entry->kind == Kind::kHeader) return kHeaderNext;
  }
  return codes::kNoKey;
}

void copyRest(platform::FileStream* in, Output* out) {
  Line line;
  while (readLine(in, &line)) out->passOn(line.text);
}

// Writes every IniPair of `pairs` with `write`(key, value), in list order.
// Every pair is tried, so one refused pair does not cost the others; the
// answer is the first failure, or 0 when all were written.
template <typename Write>
int writeEachPair(List* pairs, Write write) {
  if (pairs == nullptr) return 0;
  int result = 0;
  ListIterator it(pairs);
  for (BaseObject* element = it.current(); element != nullptr; element = it.next()) {
    if (element->ClassId() != IniPair::kClassId) continue;
    auto* pair = static_cast<IniPair*>(element);
    int written = write(pair->key(), pair->value());
    if (result == 0) result = written;
  }
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// One change of the file: the configuration file open for reading, a new
// copy being written beside it, and the copy put in the file's place by one
// rename. Until commit() succeeds the file is untouched; the destructor
// removes an uncommitted copy and closes the file (releasing its lock).
// ---------------------------------------------------------------------------

class IniFile::Rewrite {
 public:
  explicit Rewrite(FileObject* file) : file_(file) {}
  Rewrite(const Rewrite&) = delete;
  Rewrite& operator=(const Rewrite&) = delete;
  ~Rewrite() {
    out_.reset();
    temp_.reset();
    if (!committed_ && !tempPath_.empty()) platform::removeFile(tempPath_.c_str());
    file_->close();
  }

  // Opens both files: false when either fails.
  bool begin() {
    in_ = file_->open("rt");
    if (in_ == nullptr) return false;
    const char* path = file_->path();
    std::string::size_type sep = platform::lastSeparator(path);
    std::string prefix = ".";
    prefix += sep == std::string::npos ? path : path + sep + 1;
    prefix += ".";
    directory_ = platform::directoryOf(path);
    temp_ = platform::createTempFile(directory_.c_str(), prefix.c_str(), &tempPath_);
    if (temp_ == nullptr) return false;
    out_ = std::make_unique<Output>(temp_.get());
    return true;
  }

  platform::FileStream* in() const { return in_; }
  Output* out() const { return out_.get(); }

  // Puts the new copy in the file's place: 0, or 46 with the file as it was.
  int commit() {
    if (out_->failed()) return codes::kIniNotWritten;
    platform::FileStatus original;
    platform::FileProtection protection =
        platform::queryFile(file_->path(), &original)
            ? original.protection
            : platform::FileProtection::ownerWritesEveryoneReads();
    if (!platform::setFileProtection(tempPath_.c_str(), protection)) return codes::kIniNotWritten;
    if (!temp_->sync()) return codes::kIniNotWritten;
    bool closed = temp_->close();
    temp_.reset();
    if (!closed) return codes::kIniNotWritten;
    // The file is read to its end by now; Windows would refuse to replace it
    // while it is open. The lock stays held until the destructor.
    file_->closeOpenStream();
    in_ = nullptr;
    if (!platform::renameFile(tempPath_.c_str(), file_->path())) return codes::kIniNotWritten;
    committed_ = true;
    // The rename is done; forcing the directory to the disk only makes it
    // survive a power cut, so its failure changes nothing for the caller.
    platform::syncDirectory(directory_.c_str());
    return kFound;
  }

 private:
  FileObject* file_;                    // not owned
  platform::FileStream* in_ = nullptr;  // owned by file_
  platform::FileStreamPtr temp_;
  std::unique_ptr<Output> out_;  // on temp_
  std::string tempPath_;
  std::string directory_;
  bool committed_ = false;
};

// ---------------------------------------------------------------------------
// IniPair, IniEntry, IniSection
// ---------------------------------------------------------------------------

IniPair::IniPair(const char* key, const char* value)
    : key_(ownedCopy(key)), value_(ownedCopy(value)) {}

IniPair::~IniPair() = default;

int IniPair::ClassId() const { return kClassId; }

int IniPair::IsEqual(const BaseObject* other) const {
  if (other == nullptr || other->ClassId() != kClassId) return 0;
  auto* pair = static_cast<const IniPair*>(other);
  auto same = [](const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
  };
  return same(key(), pair->key()) && same(value(), pair->value()) ? 1 : 0;
}

void IniPair::setValue(const char* text) { replaceText(value_, text); }

IniEntry::IniEntry(const char* key, const char* value, const char* defaultValue)
    : pair_(std::make_unique<IniPair>(key, value)), default_(ownedCopy(defaultValue)) {}

IniEntry::~IniEntry() = default;

const char* IniEntry::key() const { return pair_->key(); }

void IniEntry::setValue(const char* text) { pair_->setValue(text); }

void IniEntry::setDefault(const char* text) { replaceText(default_, text); }

bool IniEntry::hasValue() const {
  const char* v = pair_->value();
  return v != nullptr && v[0] != '\0';
}

int IniEntry::value(char* out) const {
  const char* v = pair_->value();
  if (v != nullptr && v[0] != '\0') {
    copyBounded(out, kIniValueSize, v);
    return 0;
  }
  if (default_ != nullptr) {
    copyBounded(out, kIniValueSize, default_.get());
    return codes::kDefaultUsed;
  }
  return codes::kMissingText;
}

IniSection::IniSection(const char* name) : name_(ownedCopy(name)), entries_(new List) {}

IniSection::~IniSection() = default;

void IniSection::append(IniEntry* entry) {
  entries_->append(entry);
  if (entry->key() != nullptr) firstByKey_.emplace(lowerCased(entry->key()), entry);
}

void IniSection::addEntry(const char* key, const char* value) {
  append(new IniEntry(key, value, nullptr));
}

IniEntry* IniSection::findEntry(const char* key) const {
  if (key == nullptr) return nullptr;
  auto found = firstByKey_.find(lowerCased(key));
  return found != firstByKey_.end() ? found->second : nullptr;
}

void IniSection::setEntry(const char* key, const char* value, const char* defaultValue) {
  IniEntry* entry = findEntry(key);
  if (entry == nullptr) {
    append(new IniEntry(key, value, defaultValue));
    return;
  }
  if (value != nullptr) entry->setValue(value);
  if (defaultValue != nullptr) entry->setDefault(defaultValue);
}

void IniSection::fillDefault(const char* key, const char* defaultValue) {
  if (key == nullptr) return;
  IniEntry*& first = firstByKey_.try_emplace(lowerCased(key), nullptr).first->second;
  if (first != nullptr) {
    if (!first->hasValue() && defaultValue != nullptr) first->setDefault(defaultValue);
    return;
  }
  auto entry = std::make_unique<IniEntry>(key, nullptr, defaultValue);
  entries_->append(entry.get());
  first = entry.release();
}

int IniSection::entryValue(const char* key, char* out) const {
  IniEntry* entry = findEntry(key);
  if (entry == nullptr) return codes::kNotInMemory;
  return entry->value(out);
}

// ---------------------------------------------------------------------------
// IniFile
// ---------------------------------------------------------------------------

IniFile::IniFile(const char* path) : file_(path) {
  if (!platform::queryFile(path, nullptr)) {
    status = codes::kConfigFileMissing;
    file_.status = codes::kConfigFileMissing;
  }
}

IniFile::~IniFile() = default;

OwnedList<List> IniFile::readAll() {
  OwnedList<List> sections(new List);
  platform::FileStream* in = file_.open("rt");
  if (in != nullptr) {
    IniSection* current = nullptr;  // owned by `sections`
    Parsed entry;
    int r;
    while ((r = nextEntry(in, &entry)) != codes::kNoKey) {
      if (r == kHeaderNext) {
        current = new IniSection(entry.name.c_str());
        sections->append(current);
      } else if (current != nullptr) {
        current->addEntry(entry.name.c_str(), entry.value.c_str());
      }
    }
  }
  file_.close();
  return sections;
}

int IniFile::readSection(const char* section, List** out) {
  OwnedList<List> pairs(new List);  // handed to the caller, if there is one
  int result = codes::kIniNotWritten;
  platform::FileStream* in = file_.open("rt");
  if (in != nullptr) {
    result = findSection(in, nullptr, section);
    if (result == kFound) {
      Parsed entry;
      while (nextEntry(in, &entry) == kFound) {
        pairs->append(new IniPair(entry.name.c_str(), entry.value.c_str()));
      }
    }
  }
  file_.close();
  if (out != nullptr) *out = pairs.release();
  return result;
}

int IniFile::writeSection(const char* section, List* pairs) {
  return writeEachPair(
      pairs, [&](const char* key, const char* value) { return setValue(section, key, value); });
}

int IniFile::getValue(const char* section, const char* key, char* out) {
  int result = codes::kIniNotWritten;
  platform::FileStream* in = file_.open("rt");
  if (in != nullptr) {
    result = findSection(in, nullptr, section);
    if (result == kFound) {
      SectionScan scan;
      result = scanSection(in, nullptr, key, &scan);
      if (result == kFound && out != nullptr) copyBounded(out, kIniValueSize, scan.value.c_str());
    }
  }
  file_.close();
  return result;
}

int IniFile::setValue(const char* section, const char* key, const char* value) {
  if (value == nullptr) value = "";
  if (!writableName(section) || !writableName(key) || !writableText(value))
    return codes::kIniNotWritten;
  Rewrite rewrite(&file_);
  if (!rewrite.begin()) return codes::kIniNotWritten;
  platform::FileStream* in = rewrite.in();
  Output* out = rewrite.out();
  if (findSection(in, out, section) != kFound) {
    out->header(section);
    out->keyLine(key, value);
  } else {
    out->header(section);
    SectionScan scan;
    int found = scanSection(in, out, key, &scan);
    out->keyLine(key, value);
    if (found != kFound && scan.atHeader) out->header(scan.nextHeader.c_str());
    copyRest(in, out);
  }
  return rewrite.commit();
}

int IniFile::addPairs(const char* section, List* pairs) {
  return writeEachPair(
      pairs, [&](const char* key, const char* value) { return addValue(section, key, value); });
}

int IniFile::addValue(const char* section, const char* key, const char* value) {
  if (value == nullptr) value = "";
  if (!writableName(section) || !writableName(key) || !writableText(value))
    return codes::kIniNotWritten;
  Rewrite rewrite(&file_);
  if (!rewrite.begin()) return codes::kIniNotWritten;
  findSection(rewrite.in(), rewrite.out(), section);
  rewrite.out()->header(section);
  rewrite.out()->keyLine(key, value);
  copyRest(rewrite.in(), rewrite.out());
  return rewrite.commit();
}

int IniFile::removeSection(const char* section) {
  Rewrite rewrite(&file_);
  if (!rewrite.begin()) return codes::kIniNotWritten;
  if (findSection(rewrite.in(), rewrite.out(), section) != kFound) return codes::kNoSection;
  SectionScan scan;
  scanSection(rewrite.in(), nullptr, nullptr, &scan);
  if (scan.atHeader) rewrite.out()->header(scan.nextHeader.c_str());
  copyRest(rewrite.in(), rewrite.out());
  return rewrite.commit();
}

int IniFile::removeKey(const char* section, const char* key) {
  Rewrite rewrite(&file_);
  if (!rewrite.begin()) return codes::kIniNotWritten;
  if (findSection(rewrite.in(), rewrite.out(), section) != kFound) return codes::kNoSection;
  rewrite.out()->header(section);
  SectionScan scan;
  if (scanSection(rewrite.in(), rewrite.out(), key, &scan) != kFound) return codes::kNoKey;
  copyRest(rewrite.in(), rewrite.out());
  return rewrite.commit();
}

int IniFile::renameSection(const char* section, const char* newName) {
  if (!writableName(newName)) return codes::kIniNotWritten;
  Rewrite rewrite(&file_);
  if (!rewrite.begin()) return codes::kIniNotWritten;
  if (findSection(rewrite.in(), rewrite.out(), section) != kFound) return codes::kNoSection;
  rewrite.out()->header(newName);
  copyRest(rewrite.in(), rewrite.out());
  return rewrite.commit();
}

}  // namespace traxcomm
