/*
 * Holds a fixed set of attribute values in a map under a mutex and checks proposed device settings
 * against comma-separated lists. The constructor fills the map and two separate list strings from
 * the configuration or its defaults. Allows reads most lists back through Get, so a list changed
 * with Set governs the next check.
 */
#include "server/server_attributes.h"

#include "config/config_items.h"
#include "config/config_manager.h"
#include "traxcomm/codes.h"

namespace voltward {
namespace {

const int kKeptCodes[] = {39,   42,   43,   63,   82,   83,   84,   85,   86,   87,   88,   89,  90,
                          2026, 5007, 7001, 7003, 8008, 8009, 8010, 8011, 8012, 8013, 8014, 8016};

// A result code other than 0 or kDefaultUsed falls through to the item's built-in default, and an
// item without a row gives "".
std::string ConfiguredValue(const traxcomm::Configuration* configuration, int item) {
  if (configuration != nullptr) {
    char value[traxcomm::kConfigValueSize] = "";
    int rc = configuration->getValueByCode(item, value);
    if (rc == 0 || rc == traxcomm::codes::kDefaultUsed) return value;
  }
  const traxcomm::ConfigRow* row = traxcomm::findConfigRow(item);
  return row != nullptr ? row->defaultValue : "";
}

bool InList(const std::string& list, const std::string& value) {
  std::size_t start = 0;
  // The <= lets an empty list, or one ending in a comma, yield an empty last entry, which matches
  // only an empty value. Entries are compared exactly, spaces included: "1, 2" does not contain
  // "2".
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (list.compare(start, comma - start, value) == 0 && comma - start == value.size()) {
      return true;
    }
    start = comma + 1;
  }
  return false;
}

}  // namespace

ServerAttributes::ServerAttributes(const traxcomm::Configuration* configuration) {
  for (int code : kKeptCodes) values_[code] = "";
  // Must follow the loop above, which would otherwise blank these lists again.
  for (int item = 82; item <= 90; ++item) values_[item] = ConfiguredValue(configuration, item);
  alarm_delays_ = ConfiguredValue(configuration, 81);
  sensitivities_ = ConfiguredValue(configuration, 91);
}

bool ServerAttributes::IsKept(int code) {
  for (int kept : kKeptCodes) {
    if (kept == code) return true;
  }
  return false;
}

std::string ServerAttributes::Get(int code) const {
  traxcomm::platform::MutexLock lock(&mutex_);
  auto it = values_.find(code);
  return it != values_.end() ? it->second : std::string();
}

bool ServerAttributes::Set(int code, const std::string& value) {
  if (!IsKept(code) || value.size() > kMaxValueLength) return false;
  traxcomm::platform::MutexLock lock(&mutex_);
  values_[code] = value;
  return true;
}

bool ServerAttributes::Allows(int code, const std::string& value) const {
  // Each setting's list of allowed values: the server attribute that holds it.
  struct SettingList {
    int setting;
    int list_attribute;
  };
  static constexpr SettingList kLists[] = {
      {25, 82},  // high transfer voltage
      {26, 83},  // low transfer voltage
      {30, 84},  // low-battery warning
      {27, 85},  // minimum return capacity
      {28, 86},  // rated output voltage
      {32, 88},  // shutdown delay
      {34, 89},  // turn-off delay
      {33, 90},  // turn-on delay
  };
  // Two lists come from the configuration items instead.
  if (code == 31) return InList(alarm_delays_, value);
  // Both strings are set only in the constructor, so they are read without the mutex.
  if (code == 29) return InList(sensitivities_, value);
  for (const SettingList& list : kLists) {
    // Get takes the mutex and returns a copy, so Allows must not hold the lock itself here.
    if (list.setting == code) return InList(Get(list.list_attribute), value);
  }
  return true;
}

}  // namespace voltward
