#ifndef TRAXCOMM_SERVER_DISCOVERY_OPTIONS_H_
#define TRAXCOMM_SERVER_DISCOVERY_OPTIONS_H_

#include <string>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace voltward {

// How voltwardd takes part in server discovery.
struct DiscoveryOptions {
  static constexpr int kPortFromConfiguration = -1;

  // Enter this server in the local bindery file at start, remove it at a
  // clean stop (--no-bindery turns it off).
  bool bindery = true;
  // The name the server is listed and announced under (--server-name);
  // empty: this computer's name.
  std::string name;
  // Answer the queries of the UDP bindery (--no-discovery-answer).
  bool answer = true;
  // Announce the start and the stop there (--no-announce).
  bool announce = true;
  // The UDP bindery's port (--discovery-port); by default the service
  // "VoltWardUdp", else item 218 (6666).
  int port = kPortFromConfiguration;
  // Further addresses ("A.B.C.D" or "A.B.C.D:PORT") that announcements go
  // to besides the broadcast (--announce-to, repeatable).
  std::vector<std::string> announce_to;
};

// Adds the discovery options to voltwardd's command line; each fills its
// field of *options as it is parsed (a bad value throws CLI11's
// ValidationError, whose text names the option and the value).
void AddDiscoveryOptions(CLI::App* app, DiscoveryOptions* options);

// The lines of --help that describe the discovery options.
std::string DiscoveryUsage();

}  // namespace voltward

#endif  // TRAXCOMM_SERVER_DISCOVERY_OPTIONS_H_
