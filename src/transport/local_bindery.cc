/*
 * Keeps server records in a text file, one per line with fields split by "|", and converts TCP
 * endpoints to and from text. Reading takes no lock and drops lines that do not form a valid
 * record. Changes go through one routine that locks a companion file, reads the records, prunes
 * those of ended processes, applies the caller's change and renames a finished temporary over the
 * file, so that an unlocked reader does not meet a half-written one. Records are read afresh for
 * each call rather than cached.
 */
#include "transport/local_bindery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "config/config_manager.h"
#include "config/install_location.h"
#include "core/text.h"
#include "platform/file_lock.h"
#include "platform/file_system.h"
#include "platform/process_identity.h"
#include "transport/server_entry.h"
#include "traxcomm/codes.h"

namespace traxcomm {

namespace {

constexpr int kLocalBinderyItem = 45;
constexpr const char kDefaultFileName[] = "BINDERY.DAT";
constexpr const char kHeader[] = "VOLTWARD BINDERY 1";
constexpr int kOpenFailed = 7;
constexpr int kRenameFailed = 38;
constexpr int kCannotSecure = 116;

// A field may hold no separator, no line end and no other control
// character.
bool isFieldText(const std::string& text, std::size_t maxLength, bool blanksAllowed) {
  if (text.size() > maxLength) return false;
  for (char c : text) {
    // As a signed char, a byte of 0x80 or above would be negative and count as a control
    // character; the cast lets such bytes through.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '|') return false;
    if (!blanksAllowed && c == ' ') return false;
  }
  return true;
}

std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type bar = line.find('|', start);
    fields.push_back(line.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return fields;
}

bool sameName(const std::string& a, const std::string& b) {
  return equalIgnoringCase(a.c_str(), b.c_str());
}

}  // namespace

bool BinderyRecord::operator==(const BinderyRecord& other) const {
  return name == other.name && protocol == other.protocol && address == other.address &&
         access == other.access && pid == other.pid && identity == other.identity;
}

LocalBindery::LocalBindery(std::string path) : path_(std::move(path)) {}

std::string LocalBindery::ConfiguredPath(const Configuration* configuration) {
  char value[kConfigValueSize] = {};
  std::string configured;
  bool given = false;  // in the configuration file, not the built-in default
  if (configuration != nullptr) {
    int rc = configuration->getValueByCode(kLocalBinderyItem, value);
    // An item that is not found leaves the text empty, which leads to the default name below.
    // Other results keep the text, but only 0 marks it as given, which the second absolute-path
    // test requires.
    if (rc != codes::kNoSuchItem) configured = value;
    given = rc == 0;
  }
  // A path given that is absolute on this system is used as it is (on
  // POSIX one with a "\\" is a Windows path); the default, a Windows path,
  // and anything else keep only their file name.
  if (!configured.empty() && configured[0] == '/' && configured.find('\\') == std::string::npos) {
    return configured;
  }
  if (given && configured[0] != '/' && platform::isAbsolutePath(configured.c_str())) {
    return configured;
  }
  std::string name = configured;
  std::string::size_type cut = platform::lastSeparator(name.c_str());
  if (cut != std::string::npos) name = name.substr(cut + 1);
  if (name.size() >= 2 && name[1] == ':') name = name.substr(2);  // "c:BINDERY.DAT"
  if (name.empty() || name == "NoDefault") name = kDefaultFileName;
  return installDirectory() + platform::kPathSeparatorText + name;
}

std::string LocalBindery::CanonicalProtocol(const std::string& protocol) {
  static const char* const kProtocols[] = {"LOCAL", "NMP", "TCP", "SPX"};
  for (const char* known : kProtocols) {
    if (equalIgnoringCase(protocol.c_str(), known)) return known;
  }
  return "";
}

// Add refuses records that fail here and Parse skips them, so both sides hold the protocol in its
// canonical capitals. The empty-protocol test is needed because CanonicalProtocol answers "" for
// unknown text, which an empty protocol would equal. The last condition ties the process fields
// together: pid 0 goes with an empty identity, any other pid with a non-empty one.
bool LocalBindery::IsValid(const BinderyRecord& record) {
  return !record.name.empty() && isFieldText(record.name, kMaxName, false) &&
         record.protocol == CanonicalProtocol(record.protocol) && !record.protocol.empty() &&
         isFieldText(record.address, kMaxAddress, false) &&
         (record.access == "Granted" || record.access == "Denied") && record.pid >= 0 &&
         isFieldText(record.identity, kMaxIdentity, false) &&
         (record.pid == 0) == record.identity.empty();
}

bool LocalBindery::IsAlive(const BinderyRecord& record) {
  // Pid 0 marks a record tied to no process, so pruning never removes it.
  if (record.pid == 0) return true;
  return platform::sameProcessRun(record.pid, record.identity);
}

std::string LocalBindery::Format(const std::vector<BinderyRecord>& records) {
  std::string text = kHeader;
  text += '\n';
  for (const BinderyRecord& r : records) {
    text += r.name + '|' + r.protocol + '|' + r.address + '|' + r.access + '|' +
            std::to_string(r.pid) + '|' + r.identity + '\n';
  }
  return text;
}

// A bad line is skipped and parsing goes on, so one damaged entry does not hide the others. The
// header is not verified: it holds no "|", splits into a single field and falls out at the field
// count.
std::vector<BinderyRecord> LocalBindery::Parse(const std::string& text) {
  std::vector<BinderyRecord> records;
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line.size() > kMaxLine) continue;
    std::vector<std::string> fields = splitFields(line);
    if (fields.size() != 6) continue;  // the header, or a broken line
    BinderyRecord record;
    record.name = fields[0];
    record.protocol = fields[1];
    record.address = fields[2];
    record.access = fields[3];
    record.identity = fields[5];
    long pid = 0;
    // The explicit tests refuse a leading blank or sign, so "+12" drops the line whatever
    // readDecimal accepts.
    if (!readDecimal(fields[4].c_str(), 0, 0x7fffffffL, &pid) || fields[4][0] == ' ' ||
        fields[4][0] == '+' || fields[4][0] == '-') {
      continue;
    }
    record.pid = pid;
    if (!IsValid(record)) continue;
    records.push_back(record);
  }
  return records;
}

int LocalBindery::Read(std::vector<BinderyRecord>* records) const {
  records->clear();
  platform::FileStatus status;
  if (!platform::queryFile(path_.c_str(), &status)) return 0;  // no file: no servers
  platform::FileStreamPtr in =
      platform::openStream(path_.c_str(), "r", platform::Translation::kBinary);
  if (in == nullptr) return kOpenFailed;
  std::string text;
  char buffer[4096];
  std::size_t got = 0;
  while (text.size() < kMaxFileBytes && (got = in->read(buffer, sizeof buffer)) > 0) {
    text.append(buffer, std::min(got, kMaxFileBytes - text.size()));
  }
  in.reset();
  *records = Parse(text);
  return 0;
}

// Filters the returned copy; dead entries stay in the file until the next successful change. After
// a failed Read the list is empty, since Read clears it first.
int LocalBindery::ReadAlive(std::vector<BinderyRecord>* records) const {
  int r = Read(records);
  records->erase(std::remove_if(records->begin(), records->end(),
                                [](const BinderyRecord& record) { return !IsAlive(record); }),
                 records->end());
  return r;
}

int LocalBindery::Rewrite(const std::vector<BinderyRecord>& records) const {
  std::string directory = platform::directoryOf(path_.c_str());
  // When the path has no separator, npos + 1 wraps to 0 and the prefix takes the whole path. The
  // temporary goes into the target's directory so that the rename stays within one file system.
  std::string prefix = path_.substr(platform::lastSeparator(path_.c_str()) + 1) + ".";
  std::string temp;
  platform::FileStreamPtr out = platform::createTempFile(directory.c_str(), prefix.c_str(), &temp);
  if (out == nullptr) return kOpenFailed;
  std::string text = Format(records);
  bool written = out->write(text.data(), text.size());
  // The calls stand to the left of && so that sync and close run even after a failed write.
  // Syncing before the rename keeps a crash from leaving an unfinished file under the real name.
  written = out->sync() && written;
  written = out->close() && written;
  if (!written) {
    platform::removeFile(temp.c_str());
    return kOpenFailed;
  }
  platform::FileStatus old;
  // The replacement takes over the protection of the file it displaces, and gets it before the
  // rename, so that the real name never shows the temporary's own protection.
  platform::FileProtection protection = platform::queryFile(path_.c_str(), &old)
                                            ? old.protection
                                            : platform::FileProtection::ownerWritesEveryoneReads();
  if (!platform::setFileProtection(temp.c_str(), protection)) {
    platform::removeFile(temp.c_str());
    return kCannotSecure;
  }
  if (!platform::renameFile(temp.c_str(), path_.c_str())) {
    platform::removeFile(temp.c_str());
    return kRenameFailed;
  }
  platform::syncDirectory(directory.c_str());
  return 0;
}

// Holds the lock over the whole read-change-write cycle, so that two writers cannot start from the
// same contents and lose an update. A non-zero result from change returns before Rewrite and
// leaves the file untouched, pruning included. Since the file is rebuilt from parsed records,
// comments and lines that Parse skips are not carried over.
template <typename Change>
int LocalBindery::Modify(Change change) {
  // The lock sits on a separate file because Rewrite replaces the one at path_; a lock on that
  // would stay with the displaced file.
  std::string lockPath = path_ + ".lock";
  platform::FileLock lock(lockPath.c_str());
  if (!lock.locked()) return kOpenFailed;
  std::vector<BinderyRecord> records;
  int r = Read(&records);
  if (r != 0) return r;
  // Entries of servers that died without tidying up go with any change.
  records.erase(std::remove_if(records.begin(), records.end(),
                               [](const BinderyRecord& record) { return !IsAlive(record); }),
                records.end());
  r = change(&records);
  if (r != 0) return r;
  return Rewrite(records);
}

int LocalBindery::Add(const std::vector<BinderyRecord>& added) {
  // Checking the whole batch before the lock is taken means that one invalid record rejects it
  // with nothing written.
  for (const BinderyRecord& record : added) {
    if (!IsValid(record)) return kInvalidRecord;
  }
  return Modify([&](std::vector<BinderyRecord>* records) {
    for (const BinderyRecord& record : added) {
      // Name, ignoring case, and protocol form the key; the protocol can be compared exactly
      // because IsValid has passed both sides. Records added earlier in this batch are searched
      // too, so the last of two duplicates wins.
      auto same = std::find_if(records->begin(), records->end(), [&](const BinderyRecord& r) {
        return sameName(r.name, record.name) && r.protocol == record.protocol;
      });
      if (same != records->end()) {
        *same = record;
      } else {
        records->push_back(record);
      }
    }
    return 0;
  });
}

int LocalBindery::Remove(const std::string& name, const std::string& protocol) {
  std::string wanted = protocol.empty() ? "" : CanonicalProtocol(protocol);
  // An unknown protocol must stop here: below, an empty wanted matches every protocol and would
  // remove all entries of the name.
  if (!protocol.empty() && wanted.empty()) return kNotListed;
  return Modify([&](std::vector<BinderyRecord>* records) {
    auto end = std::remove_if(records->begin(), records->end(), [&](const BinderyRecord& r) {
      return sameName(r.name, name) && (wanted.empty() || r.protocol == wanted);
    });
    // Modify has already pruned dead entries, so a name listed only for an ended process counts as
    // not listed.
    if (end == records->end()) return kNotListed;
    records->erase(end, records->end());
    return 0;
  });
}

// Finding no match is not an error: the file is still rewritten and the result is 0. A pid of 0
// would match the entries tied to no process.
int LocalBindery::RemoveProcess(long pid) {
  return Modify([&](std::vector<BinderyRecord>* records) {
    records->erase(std::remove_if(records->begin(), records->end(),
                                  [&](const BinderyRecord& r) { return r.pid == pid; }),
                   records->end());
    return 0;
  });
}

// The caller owns the returned entry. Access other than "Granted" becomes "deny".
ServerEntry* LocalBindery::MakeEntry(const BinderyRecord& record) {
  auto* entry = new ServerEntry(record.name.c_str());
  entry->setAddress(record.address.empty() ? nullptr : record.address.c_str());
  entry->setProtocol(record.protocol.c_str());
  entry->setAccess(record.access == "Granted" ? "grant" : "deny");
  return entry;
}

// Takes "HOST" or "HOST:REQUEST:ALERT": "srv:5000:5001" passes, "srv:5000" fails for lack of a
// second port, and "srv:1:2:3" fails because "2:3" is not all digits. *endpoint is written on
// success only.
bool parseTcpEndpoint(const char* address, TcpEndpoint* endpoint) {
  if (address == nullptr || *address == '\0') return false;
  std::string text(address);
  TcpEndpoint parsed;
  std::string::size_type colon = text.find(':');
  parsed.host = text.substr(0, colon);
  if (parsed.host.empty()) return false;
  if (colon != std::string::npos) {
    std::string ports = text.substr(colon + 1);
    std::string::size_type second = ports.find(':');
    if (second == std::string::npos) return false;
    std::string request = ports.substr(0, second);
    std::string alert = ports.substr(second + 1);
    long a = 0;
    long b = 0;
    auto digits = [](const std::string& s) {
      return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits(request) || !digits(alert) || !readDecimal(request.c_str(), 1, 65535, &a) ||
        !readDecimal(alert.c_str(), 1, 65535, &b)) {
      return false;
    }
    parsed.requestPort = static_cast<std::uint16_t>(a);
    parsed.alertPort = static_cast<std::uint16_t>(b);
  }
  *endpoint = parsed;
  return true;
}

std::string formatTcpEndpoint(const TcpEndpoint& endpoint) {
  std::string text = endpoint.host;
  // A port of 0 counts as not set. Both ports are written or neither, since parseTcpEndpoint
  // refuses a host with just one.
  if (endpoint.requestPort != 0 && endpoint.alertPort != 0) {
    text += ':' + std::to_string(endpoint.requestPort) + ':' + std::to_string(endpoint.alertPort);
  }
  return text;
}

}  // namespace traxcomm
