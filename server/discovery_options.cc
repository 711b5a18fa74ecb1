#include "server/discovery_options.h"

#include "core/text.h"
#include "platform/socket.h"
#include "transport/discovery_message.h"
#include "transport/local_bindery.h"

namespace voltward {

int ParseDiscoveryOption(const std::string& name, bool has_value,
                         const std::function<bool(std::string*)>& take_value,
                         DiscoveryOptions* options, std::string* error) {
  auto flag = [&](bool* field, bool value) {
    if (has_value) {
      *error = "option " + name + " takes no value";
      return 0;
    }
    *field = value;
    return 1;
  };
  if (name == "--no-bindery") return flag(&options->bindery, false);
  if (name == "--no-discovery-answer") return flag(&options->answer, false);
  if (name == "--no-announce") return flag(&options->announce, false);
  auto bad = [&](const std::string& value) {
    *error = "bad value \"" + value + "\" for " + name;
    return 0;
  };
  if (name == "--discovery-port") {
    std::string value;
    if (!take_value(&value)) return 0;
    long port = 0;
    if (!traxcomm::readDecimal(value.c_str(), 0, 65535, &port)) return bad(value);
    options->port = static_cast<int>(port);
    return 1;
  }
  if (name == "--announce-to") {
    std::string value;
    if (!take_value(&value)) return 0;
    std::string host = value.substr(0, value.find(':'));
    long port = 0;
    if (!traxcomm::platform::isIpv4Text(host.c_str()) ||
        (host.size() != value.size() &&
         !traxcomm::readDecimal(value.c_str() + host.size() + 1, 1, 65535, &port))) {
      return bad(value);
    }
    options->announce_to.push_back(value);
    return 1;
  }
  if (name == "--server-name") {
    std::string value;
    if (!take_value(&value)) return 0;
    traxcomm::BinderyRecord probe;
    probe.name = value;
    probe.protocol = "TCP";
    probe.access = "Granted";
    if (!traxcomm::LocalBindery::IsValid(probe) || !traxcomm::isDiscoveryName(value)) {
      *error = "bad value \"" + value + "\" for " + name;
      return 0;
    }
    options->name = value;
    return 1;
  }
  return -1;
}

std::string DiscoveryUsage() {
  return "Discovery:\n"
         "  --server-name NAME   name to be listed and announced under (letters, digits,\n"
         "                       '.', '-', '_'; default: this computer's name)\n"
         "  --no-bindery         do not enter this server in the local bindery file\n"
         "                       (item 45, BINDERY.DAT in the installation directory)\n"
         "  --no-discovery-answer  do not answer the queries of the UDP bindery\n"
         "  --no-announce        do not announce the start and the stop there\n"
         "  --discovery-port N   the UDP bindery's port (default: service VoltWardUdp,\n"
         "                       else item 218, 6666)\n"
         "  --announce-to A[:P]  announce to this address too (repeatable)\n";
}

}  // namespace voltward
