/*
 * Lists the servers recorded in the local bindery file and edits that file from a line of text.
 * The source rebuilds its list on each call to first, while editLocalBindery works on a bindery
 * object of its own, so an edit shows up at the next read.
 */
#include "link/local_bindery_source.h"

#include <vector>

#include "config/config_manager.h"
#include "core/text.h"
#include "transport/address_list.h"
#include "traxcomm/codes.h"

namespace traxcomm {

LocalBinderySource::LocalBinderySource(std::string path)
    : bindery_(std::move(path)), entries_(new AddressList()) {}

LocalBinderySource::~LocalBinderySource() {
  // Deleting the list comes second, as the entries are destroyed through it.
  clearEntries();
  delete entries_;
  entries_ = nullptr;
}

void LocalBinderySource::clearEntries() { entries_->clearAndDestroy(); }

AddressList* LocalBinderySource::first() {
  std::vector<BinderyRecord> records;
  bindery_.ReadAlive(&records);  // an unreadable file lists no server
  // This destroys what the previous call returned, so pointers to those entries must not be kept
  // across calls.
  clearEntries();
  // One entry per name (a server may be listed over several transports),
  // of the protocol the list prefers.
  for (const BinderyRecord& record : records) {
    ServerList::AddPreferred(entries_, LocalBindery::MakeEntry(record));
  }
  return entries_->count() > 0 ? entries_ : nullptr;
}

namespace {

// Splits at spaces and tabs. The terminating null also ends a word, so the last one is kept, and
// runs of blanks give no empty words.
std::vector<std::string> words(const char* text) {
  std::vector<std::string> out;
  std::string word;
  for (const char* p = text;; ++p) {
    if (*p == ' ' || *p == '\t' || *p == '\0') {
      if (!word.empty()) out.push_back(word);
      word.clear();
      if (*p == '\0') break;
    } else {
      word += *p;
    }
  }
  return out;
}

}  // namespace

int editLocalBindery(int code, const char* text) {
  if (text == nullptr) return codes::kBadAddress;
  LocalBindery bindery(LocalBindery::ConfiguredPath(configManager()));
  std::vector<std::string> fields = words(text);
  if (code == codes::kRemoveFromLocalBindery) {
    if (fields.empty() || fields.size() > 2) return LocalBindery::kInvalidRecord;
    return bindery.Remove(fields[0], fields.size() > 1 ? fields[1] : "");
  }
  // Fields go by position, so an access word counts only in fourth place, after an address. "SRV
  // SPX" leaves the address empty and is granted; five words are refused.
  if (fields.size() < 2 || fields.size() > 4) return LocalBindery::kInvalidRecord;
  BinderyRecord record;
  record.name = fields[0];
  record.protocol = LocalBindery::CanonicalProtocol(fields[1]);
  if (fields.size() > 2) record.address = fields[2];
  std::string access = fields.size() > 3 ? fields[3] : "grant";
  if (equalIgnoringCase(access.c_str(), "grant") || equalIgnoringCase(access.c_str(), "granted")) {
    record.access = "Granted";
  } else if (equalIgnoringCase(access.c_str(), "deny") ||
             equalIgnoringCase(access.c_str(), "denied")) {
    record.access = "Denied";
  } else {
    return LocalBindery::kInvalidRecord;
  }
  return bindery.Add({record});
}

}  // namespace traxcomm
