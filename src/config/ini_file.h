#ifndef TRAXCOMM_CONFIG_INI_FILE_H_
#define TRAXCOMM_CONFIG_INI_FILE_H_

#include <traxcomm/base_object.h>
#include <traxcomm/list.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "core/file_object.h"
#include "core/owned_list.h"
#include "core/text.h"

namespace traxcomm {

// Out buffers of the INI reads hold this many bytes, the terminating NUL
// included; a longer value is cut to fit.
constexpr int kIniValueSize = 255;

// A key and its value, each an owned copy or null.
class IniPair final : public BaseObject {
 public:
  static constexpr int kClassId = 97;

  IniPair(const char* key, const char* value);
  IniPair(const IniPair&) = delete;
  IniPair& operator=(const IniPair&) = delete;
  ~IniPair() override;

  int ClassId() const override;
  // Same class number, key and value equal byte for byte (null equals null).
  int IsEqual(const BaseObject* other) const override;

  // Replaces the value with a copy of `text`.
  void setValue(const char* text);
  const char* key() const { return key_.get(); }
  const char* value() const { return value_.get(); }

 private:
  OwnedText key_;
  OwnedText value_;
};

// A pair with a default.
class IniEntry final : public BaseObject {
 public:
  IniEntry(const char* key, const char* value, const char* defaultValue);
  IniEntry(const IniEntry&) = delete;
  IniEntry& operator=(const IniEntry&) = delete;
  ~IniEntry() override;

  const char* key() const;
  void setValue(const char* text);
  // Stores a copy of `text` as the default (null clears it).
  void setDefault(const char* text);
  // Into `out` (kIniValueSize bytes): 0 and the value when it is not empty;
  // else 44 and the default when there is one; else 4, out untouched.
  [[nodiscard]] int value(char* out) const;
  // True when the value is not empty (value() would answer 0).
  bool hasValue() const;

  const IniPair* pair() const { return pair_.get(); }
  const char* defaultValue() const { return default_.get(); }

 private:
  std::unique_ptr<IniPair> pair_;
  OwnedText default_;
};

// One section in memory: its name and its entries in file order.
class IniSection final : public BaseObject {
 public:
  explicit IniSection(const char* name);
  IniSection(const IniSection&) = delete;
  IniSection& operator=(const IniSection&) = delete;
  // Destroys the entries and the list.
  ~IniSection() override;

  const char* name() const { return name_.get(); }
  // Appends an entry without default.
  void addEntry(const char* key, const char* value);
  // The first entry whose key equals `key` without regard to case gets the
  // value and the default that are not null; with no such entry a new one
  // (key, value, default) is appended.
  void setEntry(const char* key, const char* value, const char* defaultValue);
  // Gives the first entry with the key (any case) `defaultValue` as its
  // default when its value is empty; with no such entry, appends one
  // (key, no value, defaultValue). One lookup of the key.
  void fillDefault(const char* key, const char* defaultValue);
  // 43 when no entry has the key; otherwise that entry's value(out).
  [[nodiscard]] int entryValue(const char* key, char* out) const;
  // The first entry with the key (any case), or null.
  IniEntry* findEntry(const char* key) const;
  // The IniEntry elements (owned by this section).
  List* entries() const { return entries_.get(); }

 private:
  void append(IniEntry* entry);

  OwnedText name_;
  OwnedList<List> entries_;  // of IniEntry
  // The first entry of each key, by the key in small letters, so that a
  // lookup does not walk a long section.
  std::unordered_map<std::string, IniEntry*> firstByKey_;
};

// Where the configuration is kept.
class ConfigStore : public BaseObject {
 public:
  // A new list of every section (IniSection) in file order.
  virtual OwnedList<List> readAll() = 0;
  // Stores a new list of IniPair (owned by the caller, elements included)
  // for the first matching section in `out`, in every case.
  [[nodiscard]] virtual int readSection(const char* section, List** out) = 0;
  // setValue for each IniPair of `pairs`, in order.
  [[nodiscard]] virtual int writeSection(const char* section, List* pairs) = 0;
  // `out` holds kIniValueSize bytes.
  [[nodiscard]] virtual int getValue(const char* section, const char* key, char* out) = 0;
  [[nodiscard]] virtual int setValue(const char* section, const char* key, const char* value) = 0;
};

// The configuration file: sections ("[name]") of key lines ("key = value"),
// read line by line and changed by writing a complete new copy.
//
// Names compare without regard to case; the first match in the file wins.
// Every operation opens the file through its FileObject and closes it before
// it returns, so the operations of one IniFile run one after another.
//
// A change is never made in place: the new content goes to a temporary file
// in the same directory, which is forced to the disk and then renamed over
// the configuration file. A failure at any step leaves the file exactly as
// it was and returns 46.
//
// Results: 0; 46 the file (or the temporary copy) cannot be opened, written
// or replaced, or a name or value holds a line end; 48 no such section; 49
// no such key.
class IniFile final : public ConfigStore {
 public:
  // status (and the file object's status) is 45 when `path` does not exist;
  // every later operation then finds no file.
  explicit IniFile(const char* path);
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;
  ~IniFile() override;

  // An empty list when the file cannot be opened. Key lines before the
  // first header are skipped; a section that occurs twice gives two.
  OwnedList<List> readAll() override;
  // 0, 48 or 46.
  [[nodiscard]] int readSection(const char* section, List** out) override;
  // Every pair is tried; 0, or the first failure (46).
  [[nodiscard]] int writeSection(const char* section, List* pairs) override;
  // 0 and the value (possibly empty), 48, 49 or 46.
  [[nodiscard]] int getValue(const char* section, const char* key, char* out) override;
  // Replaces the first key line of the first matching section, or adds it
  // at the section's end, or adds the section at the file's end. 0 or 46.
  [[nodiscard]] int setValue(const char* section, const char* key, const char* value) override;

  // addValue for each IniPair of `pairs`, in order; 0, or the first failure.
  [[nodiscard]] int addPairs(const char* section, List* pairs);
  // Puts the key line first in the section (adding the section at the end
  // when it is missing): 0 or 46.
  int addValue(const char* section, const char* key, const char* value);
  // 0, 48 (file unchanged) or 46.
  int removeSection(const char* section);
  // 0, 48 or 49 (file unchanged), or 46.
  int removeKey(const char* section, const char* key);
  // 0, 48 (file unchanged) or 46.
  int renameSection(const char* section, const char* newName);

  const char* path() const { return file_.path(); }

 private:
  class Rewrite;

  FileObject file_;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_CONFIG_INI_FILE_H_
