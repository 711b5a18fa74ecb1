/*
 * Connects the discovery options of the command line to CLI11. Each callback writes straight into
 * the given DiscoveryOptions, and those that take a value check it first, so DiscoveryAgent can
 * split and convert the stored texts without checking them again. CLI11 gets empty descriptions:
 * the help text is DiscoveryUsage, which has to be kept in step by hand.
 */
#include "server/discovery_options.h"

#include <CLI/CLI.hpp>

#include "core/text.h"
#include "platform/socket.h"
#include "transport/discovery_message.h"
#include "transport/local_bindery.h"

namespace voltward {

// The callbacks keep the options pointer and run during parsing, so *options must live at least
// until the app has parsed.
void AddDiscoveryOptions(CLI::App* app, DiscoveryOptions* options) {
  auto bad = [](const std::string& name, const std::string& value) {
    return CLI::ValidationError("bad value \"" + value + "\" for " + name);
  };
  app->add_flag_callback(
      "--no-bindery", [options]() { options->bindery = false; }, "");
  app->add_flag_callback(
      "--no-discovery-answer", [options]() { options->answer = false; }, "");
  app->add_flag_callback(
      "--no-announce", [options]() { options->announce = false; }, "");
  app->add_option_function<std::string>(
      "--discovery-port",
      [=](const std::string& value) {
        long port = 0;
        // 0 is accepted here, unlike in --announce-to, and stays distinct from the negative
        // kPortFromConfiguration.
        if (!traxcomm::readDecimal(value.c_str(), 0, 65535, &port)) {
          throw bad("--discovery-port", value);
        }
        options->port = static_cast<int>(port);
      },
      "");
  app->add_option_function<std::vector<std::string>>(
         "--announce-to",
         [=](const std::vector<std::string>& values) {
           for (const std::string& value : values) {
             std::string host = value.substr(0, value.find(':'));
             long port = 0;
             // The port is checked only when a colon cuts the value short: "A.B.C.D:70000" is
             // refused as above 65535, while a plain "A.B.C.D" passes and is later sent to the
             // agent's own port.
             if (!traxcomm::platform::isIpv4Text(host.c_str()) ||
                 (host.size() != value.size() &&
                  !traxcomm::readDecimal(value.c_str() + host.size() + 1, 1, 65535, &port))) {
               throw bad("--announce-to", value);
             }
             options->announce_to.push_back(value);
           }
         },
         "")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app->add_option_function<std::string>(
      "--server-name",
      [=](const std::string& value) {
        // The name is tried inside an otherwise filled-in TCP record, so one that the bindery file
        // cannot hold is refused at the command line and not when the server is entered.
        traxcomm::BinderyRecord probe;
        probe.name = value;
        probe.protocol = "TCP";
        probe.access = "Granted";
        if (!traxcomm::LocalBindery::IsValid(probe) || !traxcomm::isDiscoveryName(value)) {
          throw bad("--server-name", value);
        }
        options->name = value;
      },
      "");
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
