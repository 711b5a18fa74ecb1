// voltwardd: the reference monitoring server with its simulated UPS.

#include <cstdio>
#include <memory>
#include <string>

#include "config/config_manager.h"
#include "config/install_location.h"
#include "platform/poller.h"
#include "platform/process.h"
#include "server/discovery_agent.h"
#include "server/server_config.h"
#include "server/server_log.h"
#include "server/server_options.h"
#include "server/voltward_server.h"
#include "traxcomm/codes.h"

int main(int argc, char** argv) {
  voltward::ServerOptions options;
  std::string error;
  if (!voltward::ParseServerOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "voltwardd: %s\n", error.c_str());
    return 2;
  }
  if (options.show_help) {
    std::fputs(voltward::ServerUsage().c_str(), stdout);
    return 0;
  }
  if (options.show_version) {
    std::puts("voltwardd 1.0.0");
    return 0;
  }

  std::string path = traxcomm::configFilePath();
  auto configuration = std::make_unique<traxcomm::ConfigManager>(path.c_str());
  if (configuration->status == traxcomm::codes::kConfigFileMissing) {
    voltward::LogLine("no configuration file %s: using the built-in defaults", path.c_str());
  }
  if (!voltward::ResolvePorts(configuration.get(), &options, &error)) {
    voltward::LogLine("%s", error.c_str());
    return 2;
  }
  voltward::ResolvePipes(configuration.get(), &options);

  // Every connection is a descriptor: take all the process may have, so
  // that --max-clients is what limits the clients, not a low default.
  traxcomm::platform::raiseDescriptorLimit();

  // Stop requests are taken by this thread alone, in waitForStopSignal: the
  // server's threads are started with them blocked, so none of them can sit
  // on a request that never reaches the loop below.
  traxcomm::platform::blockStopSignals();

  voltward::VoltwardServer server(options, configuration.get());
  int rc = server.Start();
  if (rc != 0) return 1;
  voltward::DiscoveryAgent discovery(options.discovery, configuration.get(), options.bind_address,
                                     server.request_port(), server.alert_port());
  if (server.serves_pipes()) discovery.ServePipes("\\\\." + options.request_pipe);
  if (server.spx_served()) discovery.SetSpx(server.spx_address());
  discovery.ServeLocalRpc(!server.rpc_path().empty());
  discovery.Start();
  // Printed once every thread runs and the server is listed: who waits for
  // this line finds the server complete.
  std::printf("voltwardd listening request=%u alert=%u%s%s\n", server.request_port(),
              server.alert_port(),
              server.rpc_path().empty() ? "" : " rpc=", server.rpc_path().c_str());
  std::fflush(stdout);

  int stop_signal = traxcomm::platform::waitForStopSignal();
  voltward::LogLine("signal %d: shutting down", stop_signal);
  // Withdrawn before the server goes, so no client is sent to a server that
  // no longer answers.
  discovery.Stop();
  server.Stop();
  return 0;
}
