#ifndef TRAXCOMM_SERVER_SERVER_CONFIG_H_
#define TRAXCOMM_SERVER_SERVER_CONFIG_H_

#include <string>

#include "server/server_options.h"

namespace traxcomm {
class Configuration;
}  // namespace traxcomm

namespace voltward {

// Fills the ports that the command line left open (kPortFromConfiguration)
// from the configuration's items 216 and 217; `configuration` may be null,
// which gives the built-in defaults. False, with a message in *error, when
// a configured value is not a port number (0 to 65535).
bool ResolvePorts(const traxcomm::Configuration* configuration, ServerOptions* options,
                  std::string* error);
// Takes the pipe names of items 43 and 44 from the configuration, when it
// gives them; `configuration` may be null (the built-in names stay).
void ResolvePipes(const traxcomm::Configuration* configuration, ServerOptions* options);

}  // namespace voltward

#endif  // TRAXCOMM_SERVER_SERVER_CONFIG_H_
