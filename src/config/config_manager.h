#ifndef TRAXCOMM_CONFIG_CONFIG_MANAGER_H_
#define TRAXCOMM_CONFIG_CONFIG_MANAGER_H_

#include <traxcomm/base_object.h>
#include <traxcomm/list.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "config/config_items.h"
#include "config/ini_file.h"
#include "platform/mutex.h"

namespace traxcomm {

// Out buffers of the configuration reads hold this many bytes, the
// terminating NUL included; longer values are cut to fit.
constexpr int kConfigValueSize = kIniValueSize;

// The text a read answers with when no value and no default exist.
constexpr const char kNoDefault[] = "NoDefault";

// Reading and writing configuration items by code or by section and key.
class Configuration : public BaseObject {
 public:
  Configuration() = default;
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  // A new item for the first table row whose section and key equal the
  // arguments without regard to case, or null.
  virtual std::unique_ptr<ConfigItem> findItemByName(const char* section,
                                                     const char* key) const = 0;
  // A new item for the first row with `code`, or null.
  virtual std::unique_ptr<ConfigItem> findItemByCode(int code) const = 0;
  // Memory only: sets the value and/or default of an entry (null leaves that
  // part alone), creating section and entry as needed. 0.
  virtual int setEntry(const char* section, const char* key, const char* value,
                       const char* defaultValue) = 0;
  // Memory only: 43 when the section or key is not in memory; otherwise 0
  // (value copied), 44 (default copied) or 4 (neither, out untouched).
  [[nodiscard]] virtual int entryValue(const char* section, const char* key, char* out) const = 0;
  // A cached copy of a section's pairs, or null when none is kept.
  virtual List* cachedSection(const char* section) const = 0;
  // Reads the configuration into memory. Does nothing here.
  virtual int load();
  // A new list of IniPair (owned by the caller, elements included) for the
  // section, stored in `out` in every case: 0, 48 or 46.
  [[nodiscard]] virtual int readSection(const char* section, List** out) = 0;
  // 0 (value) or 44 (default); any other result sets out to "NoDefault".
  [[nodiscard]] virtual int getValue(const char* section, const char* key, char* out) const = 0;
  // 0 and the file's value, 44 and the built-in default, or 42 and
  // "NoDefault"; trailing blanks and tabs are removed.
  [[nodiscard]] virtual int getValueByCode(int code, char* out) const = 0;
  // 44 and the row's default, or 0 with out untouched when no row matches.
  [[nodiscard]] virtual int getDefault(const char* section, const char* key, char* out) const = 0;
  // The file's writeSection; 0 for a null list.
  [[nodiscard]] virtual int writeSection(const char* section, List* pairs) = 0;
  // Memory and file; the file's result.
  [[nodiscard]] virtual int setValue(const char* section, const char* key, const char* value) = 0;
  // 42 for a code not in the table; otherwise as setValue for its row.
  [[nodiscard]] virtual int setValueByCode(int code, const char* value) = 0;
};

// The process's configuration: the configuration file loaded once into
// memory and completed with the built-in defaults.
//
// Reads and setValue may come from any thread: the memory copy has a lock
// of its own. File operations are serialised by the file's own lock.
class ConfigManager final : public Configuration {
 public:
  // Becomes the process's configuration manager and loads `path`. status is
  // 45 when the file does not exist (reads then answer with defaults).
  explicit ConfigManager(const char* path);
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;
  // Clears the process-wide pointer when it still names this object.
  ~ConfigManager() override;

  std::unique_ptr<ConfigItem> findItemByName(const char* section, const char* key) const override;
  std::unique_ptr<ConfigItem> findItemByCode(int code) const override;
  int setEntry(const char* section, const char* key, const char* value,
               const char* defaultValue) override;
  [[nodiscard]] int entryValue(const char* section, const char* key, char* out) const override;
  List* cachedSection(const char* section) const override;
  int load() override;
  [[nodiscard]] int readSection(const char* section, List** out) override;
  [[nodiscard]] int getValue(const char* section, const char* key, char* out) const override;
  [[nodiscard]] int getValueByCode(int code, char* out) const override;
  [[nodiscard]] int getDefault(const char* section, const char* key, char* out) const override;
  [[nodiscard]] int writeSection(const char* section, List* pairs) override;
  [[nodiscard]] int setValue(const char* section, const char* key, const char* value) override;
  [[nodiscard]] int setValueByCode(int code, const char* value) override;

  // These change only the file: memory keeps what was loaded.
  int removeKey(const char* section, const char* key);
  int removeSection(const char* section);
  // 42 for a code not in the table.
  int removeKeyByCode(int code);
  int renameSection(const char* section, const char* newName);
  // The file's addPairs; 0 for a null list.
  [[nodiscard]] int addPairs(const char* section, List* pairs);

  // True once load has run.
  bool loaded() const;

 private:
  static constexpr int kLoaded = 2;

  // The first section in memory with the name (any case), or null.
  IniSection* findSection(const char* section) const TRAXCOMM_REQUIRES(memoryLock_);
  // Destroys the sections in memory.
  void dropSections() TRAXCOMM_REQUIRES(memoryLock_);
  // Enters a section that sections_ holds into firstByName_ unless one of
  // its name is there already.
  void index(IniSection* section) TRAXCOMM_REQUIRES(memoryLock_);
  // setEntry and entryValue, once the caller holds memoryLock_.
  int setEntryHeld(const char* section, const char* key, const char* value,
                   const char* defaultValue) TRAXCOMM_REQUIRES(memoryLock_);
  int entryValueHeld(const char* section, const char* key, char* out) const
      TRAXCOMM_REQUIRES(memoryLock_);

  mutable platform::Mutex memoryLock_;
  OwnedList<List> sections_ TRAXCOMM_GUARDED_BY(memoryLock_);  // of IniSection
  // The first section of each name, by the name in small letters: loading
  // looks up every item of the table, and a file of many sections must not
  // make that a walk of all of them per item.
  std::unordered_map<std::string, IniSection*> firstByName_ TRAXCOMM_GUARDED_BY(memoryLock_);
  int loaded_ TRAXCOMM_GUARDED_BY(memoryLock_) = 0;
  mutable IniFile ini_;
};

// The process's configuration manager, or null when there is none.
ConfigManager* configManager();

}  // namespace traxcomm

#endif  // TRAXCOMM_CONFIG_CONFIG_MANAGER_H_
