// voltwardd: the reference monitoring server with its simulated UPS.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "config/config_manager.h"
#include "config/install_location.h"
#include "server/discovery_agent.h"
#include "server/server_config.h"
#include "server/server_log.h"
#include "server/server_options.h"
#include "server/voltward_server.h"

namespace {

volatile std::sig_atomic_t g_stop_signal = 0;

extern "C" void OnStopSignal(int signal_number) { g_stop_signal = signal_number; }

}  // namespace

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
  if (configuration->status == 45) {
    voltward::LogLine("no configuration file %s: using the built-in defaults", path.c_str());
  }
  if (!voltward::ResolvePorts(configuration.get(), &options, &error)) {
    voltward::LogLine("%s", error.c_str());
    return 2;
  }

  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);

  voltward::VoltwardServer server(options, configuration.get());
  int rc = server.Start();
  if (rc != 0) return 1;
  std::printf("voltwardd listening request=%u alert=%u\n", server.request_port(),
              server.alert_port());
  std::fflush(stdout);
  voltward::DiscoveryAgent discovery(options.discovery, configuration.get(), options.bind_address,
                                     server.request_port(), server.alert_port());
  discovery.Start();

  while (g_stop_signal == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  voltward::LogLine("signal %d: shutting down", static_cast<int>(g_stop_signal));
  // Withdrawn before the server goes, so no client is sent to a server that
  // no longer answers.
  discovery.Stop();
  server.Stop();
  return 0;
}
