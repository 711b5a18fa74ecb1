#ifndef TRAXCOMM_CONFIG_CONFIG_ITEMS_H_
#define TRAXCOMM_CONFIG_CONFIG_ITEMS_H_

#include <traxcomm/base_object.h>

#include <string>

namespace traxcomm {

// One row of the built-in configuration table: the item code, where the
// configuration file keeps it and the text used when the file does not.
struct ConfigRow {
  int code;
  const char* section;
  const char* key;
  const char* defaultValue;  // may be empty, never null (except in the end row)
};

// The table, in table order, ended by a row with code -1 and null texts.
// Lookups take the first matching row, so the order matters: item 51 occurs
// twice and the first row wins a lookup by code.
extern const ConfigRow kConfigTable[];
// The number of rows before the end row.
int configTableSize();

// The first row with `code`, or null.
const ConfigRow* findConfigRow(int code);
// The first row whose section and key equal the arguments without regard to
// case, or null.
const ConfigRow* findConfigRow(const char* section, const char* key);

// A heap copy of one table row, handed to the caller of a lookup.
class ConfigItem final : public BaseObject {
 public:
  static constexpr int kClassId = 45;

  ConfigItem(int code, const char* section, const char* key, const char* defaultValue);
  explicit ConfigItem(const ConfigRow& row);
  ConfigItem(const ConfigItem&) = delete;
  ConfigItem& operator=(const ConfigItem&) = delete;
  ~ConfigItem() override;

  int ClassId() const override;
  // Same class number and code, section and key equal byte for byte.
  int IsEqual(const BaseObject* other) const override;

  int code() const { return code_; }
  // Never null: a null argument is kept as the empty text.
  const char* section() const { return section_.c_str(); }
  const char* key() const { return key_.c_str(); }
  const char* defaultValue() const { return default_.c_str(); }

 private:
  int code_;
  std::string section_;
  std::string key_;
  std::string default_;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_CONFIG_CONFIG_ITEMS_H_
