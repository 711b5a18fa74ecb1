#include "server/discovery_agent.h"

#include <vector>

#include "platform/process.h"
#include "platform/process_identity.h"
#include "server/server_log.h"
#include "transport/local_bindery.h"

namespace voltward {

DiscoveryAgent::DiscoveryAgent(const DiscoveryOptions& options,
                               const traxcomm::Configuration* configuration,
                               const std::string& bind_address, std::uint16_t request_port,
                               std::uint16_t alert_port)
    : options_(options),
      name_(options.name),
      bindery_path_(traxcomm::LocalBindery::ConfiguredPath(configuration)) {
  if (name_.empty() && !traxcomm::platform::computerName(&name_)) name_ = "localhost";
  traxcomm::TcpEndpoint endpoint;
  // A server listening on every address is reached on this computer over
  // loopback.
  endpoint.host = bind_address == "0.0.0.0" ? "127.0.0.1" : bind_address;
  endpoint.requestPort = request_port;
  endpoint.alertPort = alert_port;
  tcp_address_ = traxcomm::formatTcpEndpoint(endpoint);
}

DiscoveryAgent::~DiscoveryAgent() { Stop(); }

void DiscoveryAgent::Start() {
  if (!options_.bindery || entered_) return;
  traxcomm::BinderyRecord record;
  record.name = name_;
  record.protocol = "TCP";
  record.address = tcp_address_;
  record.access = "Granted";
  record.pid = traxcomm::platform::processId();
  record.identity = traxcomm::platform::ownIdentity();
  traxcomm::LocalBindery bindery(bindery_path_);
  int r = bindery.Add({record});
  if (r != 0) {
    LogLine("cannot enter %s in the local bindery %s (result %d)", name_.c_str(),
            bindery_path_.c_str(), r);
    return;
  }
  entered_ = true;
  LogLine("entered %s (TCP %s) in the local bindery %s", name_.c_str(), tcp_address_.c_str(),
          bindery_path_.c_str());
}

void DiscoveryAgent::Stop() {
  if (!entered_) return;
  entered_ = false;
  traxcomm::LocalBindery bindery(bindery_path_);
  int r = bindery.RemoveProcess(traxcomm::platform::processId());
  if (r != 0) {
    LogLine("cannot remove %s from the local bindery %s (result %d)", name_.c_str(),
            bindery_path_.c_str(), r);
  }
}

}  // namespace voltward
