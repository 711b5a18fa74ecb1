#include "server/discovery_options.h"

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
  if (name == "--server-name") {
    std::string value;
    if (!take_value(&value)) return 0;
    traxcomm::BinderyRecord probe;
    probe.name = value;
    probe.protocol = "TCP";
    probe.access = "Granted";
    if (!traxcomm::LocalBindery::IsValid(probe)) {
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
         "  --server-name NAME   name to be listed under (default: this computer's name)\n"
         "  --no-bindery         do not enter this server in the local bindery file\n"
         "                       (item 45, BINDERY.DAT in the installation directory)\n";
}

}  // namespace voltward
