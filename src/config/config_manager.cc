/*
 * Keeps configuration in two places: a memory copy of the file's sections, completed from
 * kConfigTable, and the file itself, reached through ini_. load() builds the memory copy, and
 * reads by name are answered from it once loaded_ is kLoaded and from the file before that. Calls
 * by code first turn the code into a table row, then work with that row's section and key.
 * setValue changes both places, whereas the removing, renaming and list-writing calls change the
 * file alone until the next load(). memoryLock_ guards the sections, their name index and loaded_;
 * it may be held while ini_ is called, so it is always taken before the file's lock.
 */
#include "config/config_manager.h"

#include <atomic>
#include <cstring>

#include "core/text.h"
#include "traxcomm/codes.h"

namespace traxcomm {

namespace {

std::atomic<ConfigManager*> processConfigManager{nullptr};

void copyValue(char* out, const char* text) { copyBounded(out, kConfigValueSize, text); }

// Trailing blanks and tabs are not part of a value (a hand-edited file often
// has them).
void trimTrailingBlanks(char* text) {
  // "8080 \t" becomes "8080"; a text of blanks alone becomes empty, where the n > 0 test stops the
  // walk.
  std::size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) --n;
  text[n] = '\0';
}

}  // namespace

ConfigManager* configManager() { return processConfigManager.load(std::memory_order_acquire); }

int Configuration::load() { return 0; }

ConfigManager::ConfigManager(const char* path) : sections_(new List), ini_(path) {
  // Published before load(), so another thread can already find this object. Until loaded_ is set,
  // its getValue calls go to the file.
  processConfigManager.store(this, std::memory_order_release);
  status = ini_.status;
  // Runs even when the file is missing: readAll() then gives an empty list and every table row is
  // entered with its default.
  load();
}

ConfigManager::~ConfigManager() {
  dropSections();
  sections_.reset();
  // compare_exchange_strong needs a variable it can overwrite when the comparison fails. If a
  // newer manager has been published meanwhile, its pointer stays in place.
  ConfigManager* self = this;
  processConfigManager.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

void ConfigManager::dropSections() {
  // The index holds bare pointers to the sections, so it is emptied before they are destroyed.
  firstByName_.clear();
  if (sections_ != nullptr) sections_->clearAndDestroy();
}

void ConfigManager::index(IniSection* section) {
  // emplace leaves an existing entry alone, so of two sections "Net" and "NET" the one indexed
  // first answers both names.
  if (section->name() != nullptr) firstByName_.emplace(lowerCased(section->name()), section);
}

bool ConfigManager::loaded() const {
  platform::MutexLock guard(&memoryLock_);
  return loaded_ == kLoaded;
}

std::unique_ptr<ConfigItem> ConfigManager::findItemByName(const char* section,
                                                          const char* key) const {
  const ConfigRow* row = findConfigRow(section, key);
  return row != nullptr ? std::make_unique<ConfigItem>(*row) : nullptr;
}

std::unique_ptr<ConfigItem> ConfigManager::findItemByCode(int code) const {
  const ConfigRow* row = findConfigRow(code);
  return row != nullptr ? std::make_unique<ConfigItem>(*row) : nullptr;
}

IniSection* ConfigManager::findSection(const char* section) const {
  if (section == nullptr) return nullptr;
  auto found = firstByName_.find(lowerCased(section));
  return found != firstByName_.end() ? found->second : nullptr;
}

int ConfigManager::setEntry(const char* section, const char* key, const char* value,
                            const char* defaultValue) {
  if (section == nullptr || key == nullptr) return codes::kMissingText;
  platform::MutexLock guard(&memoryLock_);
  return setEntryHeld(section, key, value, defaultValue);
}

int ConfigManager::setEntryHeld(const char* section, const char* key, const char* value,
                                const char* defaultValue) {
  // Before the first load() there is nothing to update: the call still answers 0, but nothing is
  // stored.
  if (loaded_ != kLoaded) return 0;
  IniSection* target = findSection(section);
  if (target == nullptr) {
    target = new IniSection(section);
    // The list holds the section and the index only points to it; without both steps the next
    // findSection would miss it and a duplicate would be made.
    sections_->append(target);
    index(target);
  }
  target->setEntry(key, value, defaultValue);
  return 0;
}

int ConfigManager::entryValue(const char* section, const char* key, char* out) const {
  platform::MutexLock guard(&memoryLock_);
  return entryValueHeld(section, key, out);
}

int ConfigManager::entryValueHeld(const char* section, const char* key, char* out) const {
  if (section == nullptr || key == nullptr || out == nullptr) return codes::kNotInMemory;
  if (loaded_ != kLoaded) return codes::kNotInMemory;
  IniSection* target = findSection(section);
  if (target == nullptr) return codes::kNotInMemory;
  return target->entryValue(key, out);
}

List* ConfigManager::cachedSection(const char* /*section*/) const { return nullptr; }

int ConfigManager::load() {
  // The file is read before memoryLock_ is taken, so readers of the memory copy don't wait for the
  // disk.
  OwnedList<List> fromFile = ini_.readAll();
  platform::MutexLock guard(&memoryLock_);
  dropSections();
  sections_ = fromFile != nullptr ? std::move(fromFile) : OwnedList<List>(new List);
  ListIterator it(sections_.get());
  for (BaseObject* element = sections_->first(); element != nullptr; element = it.next()) {
    index(static_cast<IniSection*>(element));
  }
  // Set before the defaults are in, but the lock is held to the end, so no reader sees a
  // half-filled copy.
  loaded_ = kLoaded;
  // Every item the file leaves without a non-empty value gets its default;
  // of two rows with one section and key the later default stays. Rows of
  // a section follow each other, so a section is looked up once for each
  // run of its rows and an item's entry once: this runs at every start.
  const char* sectionName = nullptr;
  IniSection* section = nullptr;
  for (const ConfigRow* row = kConfigTable; row->code != -1; ++row) {
    // Equal pointers settle the usual case without comparing text. Rows in sections A, A, B cost
    // two lookups: the first and the third row.
    if (sectionName != row->section &&
        (sectionName == nullptr || !equalIgnoringCase(sectionName, row->section))) {
      sectionName = row->section;
      section = findSection(row->section);
    }
    if (section == nullptr) {
      section = new IniSection(row->section);
      sections_->append(section);
      index(section);
    }
    section->fillDefault(row->key, row->defaultValue);
  }
  return 0;
}

int ConfigManager::readSection(const char* section, List** out) {
  // cachedSection answers null here, so the pairs come from the file and hold no built-in
  // defaults.
  List* cached = cachedSection(section);
  if (cached != nullptr) {
    if (out != nullptr) *out = cached;
    return 0;
  }
  return ini_.readSection(section, out);
}

int ConfigManager::getValue(const char* section, const char* key, char* out) const {
  if (out == nullptr) return codes::kMissingText;
  int result;
  {
    platform::MutexLock guard(&memoryLock_);
    if (loaded_ == kLoaded) {
      result = entryValueHeld(section, key, out);
    } else if (section == nullptr || key == nullptr) {
      result = codes::kNotInMemory;
    } else {
      // The file knows no defaults: a key with an empty value gives 0 and empty text here, where
      // the memory copy would look for a default.
      result = ini_.getValue(section, key, out);
    }
  }
  // Failed lookups leave out untouched, so the fallback text is put there once for all of them.
  if (result != 0 && result != codes::kDefaultUsed) copyValue(out, kNoDefault);
  return result;
}

int ConfigManager::getValueByCode(int code, char* out) const {
  if (out == nullptr) return codes::kMissingText;
  const ConfigRow* row = findConfigRow(code);
  if (row == nullptr) {
    copyValue(out, kNoDefault);
    return codes::kNoSuchItem;
  }
  int result = getValue(row->section, row->key, out);
  // Includes 44 from memory. If two codes share a section and key with defaults "1" and "2",
  // memory holds "2", yet the first code still answers "1".
  if (result != 0) {
    // The row's own default, even where a later row of the same section and
    // key put another one into memory.
    copyValue(out, row->defaultValue);
    result = codes::kDefaultUsed;
  }
  trimTrailingBlanks(out);
  return result;
}

int ConfigManager::getDefault(const char* section, const char* key, char* out) const {
  // Takes the first matching row, so for a repeated section and key this can differ from the
  // default getValue finds in memory.
  const ConfigRow* row = findConfigRow(section, key);
  if (row == nullptr || out == nullptr) return 0;
  copyValue(out, row->defaultValue);
  return codes::kDefaultUsed;
}

int ConfigManager::writeSection(const char* section, List* pairs) {
  if (pairs == nullptr) return 0;
  // Each pair is a separate rewrite of the file, and a key already in the section is replaced.
  return ini_.writeSection(section, pairs);
}

int ConfigManager::setValue(const char* section, const char* key, const char* value) {
  if (section == nullptr || key == nullptr || value == nullptr) return codes::kMissingText;
  // Memory takes the value first and keeps it even if the file write fails; the null leaves the
  // entry's default alone. The lock is released again before the file is rewritten.
  setEntry(section, key, value, nullptr);
  return ini_.setValue(section, key, value);
}

int ConfigManager::setValueByCode(int code, const char* value) {
  const ConfigRow* row = findConfigRow(code);
  if (row == nullptr) return codes::kNoSuchItem;
  return setValue(row->section, row->key, value);
}

int ConfigManager::removeKey(const char* section, const char* key) {
  // getValue goes on answering with the removed value until load() runs again.
  return ini_.removeKey(section, key);
}

int ConfigManager::removeSection(const char* section) { return ini_.removeSection(section); }

int ConfigManager::removeKeyByCode(int code) {
  const ConfigRow* row = findConfigRow(code);
  if (row == nullptr) return codes::kNoSuchItem;
  return ini_.removeKey(row->section, row->key);
}

int ConfigManager::renameSection(const char* section, const char* newName) {
  return ini_.renameSection(section, newName);
}

int ConfigManager::addPairs(const char* section, List* pairs) {
  if (pairs == nullptr) return 0;
  // Existing keys are not looked for: each pair goes directly under the section's header. Adding a
  // then b leaves b above a, and a repeated key hides the older line from file reads.
  return ini_.addPairs(section, pairs);
}

}  // namespace traxcomm
