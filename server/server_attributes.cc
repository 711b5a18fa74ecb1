#include "server/server_attributes.h"

#include "config/config_items.h"
#include "config/config_manager.h"

namespace voltward {
namespace {

const int kKeptCodes[] = {39,   42,   43,   63,   82,   83,   84,   85,   86,   87,   88,   89,  90,
                          2026, 5007, 7001, 7003, 8008, 8009, 8010, 8011, 8012, 8013, 8014, 8016};

std::string ConfiguredValue(const traxcomm::Configuration* configuration, int item) {
  if (configuration != nullptr) {
    char value[traxcomm::kConfigValueSize] = "";
    int rc = configuration->getValueByCode(item, value);
    if (rc == 0 || rc == 44) return value;
  }
  const traxcomm::ConfigRow* row = traxcomm::findConfigRow(item);
  return row != nullptr ? row->defaultValue : "";
}

bool InList(const std::string& list, const std::string& value) {
  std::size_t start = 0;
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
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(code);
  return it != values_.end() ? it->second : std::string();
}

bool ServerAttributes::Set(int code, const std::string& value) {
  if (!IsKept(code)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  values_[code] = value;
  return true;
}

bool ServerAttributes::Allows(int code, const std::string& value) const {
  // Each setting's list of allowed values: the server attribute or the
  // configuration item that holds it.
  int list_attribute = 0;
  switch (code) {
    case 25:
      list_attribute = 82;
      break;  // high transfer voltage
    case 26:
      list_attribute = 83;
      break;  // low transfer voltage
    case 30:
      list_attribute = 84;
      break;  // low-battery warning
    case 27:
      list_attribute = 85;
      break;  // minimum return capacity
    case 28:
      list_attribute = 86;
      break;  // rated output voltage
    case 32:
      list_attribute = 88;
      break;  // shutdown delay
    case 34:
      list_attribute = 89;
      break;  // turn-off delay
    case 33:
      list_attribute = 90;
      break;  // turn-on delay
    case 31:
      return InList(alarm_delays_, value);
    case 29:
      return InList(sensitivities_, value);
    default:
      return true;
  }
  return InList(Get(list_attribute), value);
}

}  // namespace voltward
