#include "server/server_config.h"

#include <cstdlib>

#include "config/config_items.h"
#include "config/config_manager.h"
#include "platform/socket.h"

namespace voltward {
namespace {

// The port the library's clients look for: the service's entry in
// /etc/services when there is one, else the configured item.
bool ConfiguredPort(const traxcomm::Configuration* configuration, const char* service, int item,
                    int* port, std::string* error) {
  std::uint16_t servicePort = 0;
  if (traxcomm::platform::servicePort(service, "tcp", &servicePort)) {
    *port = servicePort;
    return true;
  }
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
      !ConfiguredPort(configuration, "VoltWardTcpS", kRequestPortItem, &options->request_port,
                      error)) {
    return false;
  }
  if (options->alert_port == ServerOptions::kPortFromConfiguration &&
      !ConfiguredPort(configuration, "VoltWardTcpA", kAlertPortItem, &options->alert_port, error)) {
    return false;
  }
  return true;
}

}  // namespace voltward
