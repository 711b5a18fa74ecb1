#include "server/server_config.h"

#include <cstdlib>

#include "config/config_items.h"
#include "config/config_manager.h"

namespace voltward {
namespace {

bool ConfiguredPort(const traxcomm::Configuration* configuration, int item, int* port,
                    std::string* error) {
  std::string text;
  if (configuration != nullptr) {
    char value[traxcomm::kConfigValueSize] = "";
    int rc = configuration->getValueByCode(item, value);
    if (rc == 0 || rc == 44) text = value;
  }
  if (text.empty()) {
    const traxcomm::ConfigRow* row = traxcomm::findConfigRow(item);
    text = row != nullptr ? row->defaultValue : "";
  }
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0 || value > 65535) {
    *error = "configuration item " + std::to_string(item) + " holds \"" + text +
             "\", which is no port number";
    return false;
  }
  *port = static_cast<int>(value);
  return true;
}

}  // namespace

bool ResolvePorts(const traxcomm::Configuration* configuration, ServerOptions* options,
                  std::string* error) {
  if (options->request_port == ServerOptions::kPortFromConfiguration &&
      !ConfiguredPort(configuration, kRequestPortItem, &options->request_port, error)) {
    return false;
  }
  if (options->alert_port == ServerOptions::kPortFromConfiguration &&
      !ConfiguredPort(configuration, kAlertPortItem, &options->alert_port, error)) {
    return false;
  }
  return true;
}

}  // namespace voltward
