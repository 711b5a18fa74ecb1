#ifndef TRAXCOMM_SERVER_DISCOVERY_AGENT_H_
#define TRAXCOMM_SERVER_DISCOVERY_AGENT_H_

#include <cstdint>
#include <string>

#include "server/discovery_options.h"

namespace traxcomm {
class Configuration;
}  // namespace traxcomm

namespace voltward {

// voltwardd's part in server discovery: it enters the server in the local
// bindery file (one line per transport it serves: "TCP") when the server
// has started, and takes it out again at a clean stop. A server killed
// without a clean stop leaves its lines behind; readers recognise them by
// the process identity they carry and leave them out.
class DiscoveryAgent {
 public:
  // `configuration` may be null and is read during construction only.
  // `bind_address` and the ports are those the server listens on.
  DiscoveryAgent(const DiscoveryOptions& options, const traxcomm::Configuration* configuration,
                 const std::string& bind_address, std::uint16_t request_port,
                 std::uint16_t alert_port);
  DiscoveryAgent(const DiscoveryAgent&) = delete;
  DiscoveryAgent& operator=(const DiscoveryAgent&) = delete;
  // Stops when still started.
  ~DiscoveryAgent();

  // Enters the server where the options ask for it. A failure is logged and
  // does not stop the server: it is then only reached by its address.
  void Start();
  // Takes the server out again. May be called more than once.
  void Stop();

  // The name the server is listed under.
  const std::string& name() const { return name_; }
  // The address TCP clients reach it at ("HOST:REQUEST:ALERT").
  const std::string& tcp_address() const { return tcp_address_; }

 private:
  const DiscoveryOptions options_;
  std::string name_;
  std::string tcp_address_;
  std::string bindery_path_;
  bool entered_ = false;
};

}  // namespace voltward

#endif  // TRAXCOMM_SERVER_DISCOVERY_AGENT_H_
