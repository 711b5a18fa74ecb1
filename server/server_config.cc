/*
 * Fills the ports and pipe names in ServerOptions that still have to come from the configuration.
 * It runs on options already parsed, since kPortFromConfiguration marks a port the command line
 * did not set. Ports go through one lookup that can fail with a message, while pipe names are
 * simply overwritten when the configuration supplies one.
 */
#include "server/server_config.h"

#include <utility>

#include "config/config_items.h"
#include "config/config_manager.h"
#include "core/text.h"
#include "transport/net_address.h"
#include "transport/socket_channel.h"
#include "traxcomm/codes.h"

namespace voltward {
namespace {

// The port the library's clients look for: the service's entry in
// /etc/services when there is one, else the configured item. Unlike the
// clients, the server refuses a configured value that is no port.
bool ConfiguredPort(const traxcomm::Configuration* configuration, int kind, int* port,
                    std::string* error) {
  std::uint16_t servicePort = 0;
  // A services entry wins outright: the configured item is then not even read, so a bad value in
  // it causes no error.
  if (traxcomm::SocketChannel::servicePort(kind, &servicePort)) {
    *port = servicePort;
    return true;
  }
  const int item = traxcomm::SocketChannel::portItem(kind);
  std::string text;
  if (configuration != nullptr) {
    char value[traxcomm::kConfigValueSize] = "";
    int rc = configuration->getValueByCode(item, value);
    // kDefaultUsed still comes with a usable value; any other nonzero code leaves the text empty.
    if (rc == 0 || rc == traxcomm::codes::kDefaultUsed) text = value;
  }
  // Reached with a null configuration, a failed read or an empty value alike. An item without a
  // row leaves the text empty for the number check below.
  if (text.empty()) {
    const traxcomm::ConfigRow* row = traxcomm::findConfigRow(item);
    text = row != nullptr ? row->defaultValue : "";
  }
  long value = 0;
  // 0 passes here because a TCP port of 0 means any free port; the SPX loop in ResolvePorts
  // refuses it afterwards.
  if (!traxcomm::readDecimal(text.c_str(), 0, 65535, &value)) {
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
  // Ports are written in place, so a failure further down leaves the earlier ones already
  // resolved.
  if (options->request_port == ServerOptions::kPortFromConfiguration &&
      !ConfiguredPort(configuration, traxcomm::kTcpRequestKind, &options->request_port, error)) {
    return false;
  }
  if (options->alert_port == ServerOptions::kPortFromConfiguration &&
      !ConfiguredPort(configuration, traxcomm::kTcpAlertKind, &options->alert_port, error)) {
    return false;
  }
  if (!options->spx) return true;
  // Socket number 0 would be any free number, which no client could find.
  for (auto [kind, port] :
       {std::pair<int, int*>{traxcomm::kSpxRequestKind, &options->spx_request_port},
        std::pair<int, int*>{traxcomm::kSpxAlertKind, &options->spx_alert_port}}) {
    // Keeps a socket number from the command line, where the parser already demands at least 1.
    if (*port != ServerOptions::kPortFromConfiguration) continue;
    if (!ConfiguredPort(configuration, kind, port, error)) return false;
    if (*port == 0) {
      *error = "configuration item " + std::to_string(traxcomm::SocketChannel::portItem(kind)) +
               " holds 0, which is no SPX socket number";
      return false;
    }
  }
  return true;
}

void ResolvePipes(const traxcomm::Configuration* configuration, ServerOptions* options) {
  if (configuration == nullptr) return;
  for (int item :
       {traxcomm::PipeAddress::kRequestPipeItem, traxcomm::PipeAddress::kAlertPipeItem}) {
    char value[traxcomm::kConfigValueSize] = "";
    int rc = configuration->getValueByCode(item, value);
    // A failed read or an empty value keeps the name that the options already hold.
    if ((rc != 0 && rc != traxcomm::codes::kDefaultUsed) || value[0] == '\0') continue;
    (item == traxcomm::PipeAddress::kRequestPipeItem ? options->request_pipe
                                                     : options->alert_pipe) = value;
  }
}

}  // namespace voltward
