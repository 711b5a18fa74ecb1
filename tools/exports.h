#ifndef TRAXCOMM_TOOLS_EXPORTS_H_
#define TRAXCOMM_TOOLS_EXPORTS_H_

// The commands that hand a server's readings and events on to other
// systems: serve-metrics (Prometheus) and mqtt (an MQTT broker, Home
// Assistant). Both run after InitClient has connected, until stop() says so.

#include <traxcomm/traxcomm.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "ups_readings.h"

namespace vwdctl {

// Splits "HOST:PORT", "[IPV6]:PORT" or, when `defaultPort` is not -1,
// also "HOST", "[IPV6]" and a bare IPv6 address (which then gets
// defaultPort). The port must lie in [lowPort, 65535]. False for anything
// else.
bool splitHostPort(const std::string& text, long lowPort, long defaultPort, std::string* host,
                   long* port);

// The defaults of serve-metrics --listen and of mqtt's broker port.
inline constexpr const char* kDefaultListen = "127.0.0.1:9716";
inline constexpr long kDefaultMqttPort = 1883;

struct ExportContext {
  std::string server;  // as given with -s
  bool json = false;   // --json: the start-up line as JSON
  // A failure that does not end the command: what failed and why.
  std::function<void(const std::string& what, const std::string& message)> log;
  // True once SIGINT or SIGTERM came.
  std::function<bool()> stop;
};

// Counts the events of the watched codes, and the reconnects (7008, which
// comes each time the link is back), and tells each event on if asked.
class EventCounter final : public traxcomm::AttributeObject {
 public:
  using Listener = std::function<void(int code, const std::string& value)>;
  explicit EventCounter(Listener listener = nullptr) : listener_(std::move(listener)) {}

  int Update(traxcomm::EventRecord* event) override;

  // The codes registered by Subscribe: the readings, the conditions, 7008.
  static std::vector<int> Codes();
  // Turns on the library's reconnecting and registers for Codes(); false
  // (after `context.log`) when a registration failed.
  bool Subscribe(const ExportContext& context);
  // Unregisters from Codes(); waits for a delivery in progress.
  void Unsubscribe();

  std::atomic<long> events{0};
  std::atomic<long> reconnects{0};

 private:
  Listener listener_;
};

// The Prometheus text exposition of one reading of the server: a gauge per
// numeric reading (unit in its name), vwd_on_battery and vwd_battery_low
// from the status register, vwd_link_up, vwd_read_result (0: the reading
// succeeded) and the counters; every sample labelled server="...".
std::string metricsText(const std::string& server, int readResult,
                        const std::vector<ReadingValue>& values, long events, long reconnects);

// serve-metrics: answers GET /metrics on `listen` ("ADDR:PORT", PORT 0 a
// free one; checked by splitHostPort before) until stop. The exit code.
int serveMetrics(const ExportContext& context, const std::string& listen);

struct MqttSettings {
  std::string broker = "127.0.0.1";  // HOST[:PORT]
  std::string topic;                 // the topics' prefix; empty: vwdctl/NODE
  std::string discoveryPrefix = "homeassistant";
  long intervalSeconds = 10;  // between two publications of the readings
};

// mqtt: publishes readings, events, Home Assistant's discovery messages and
// the availability (last will "offline") until stop. The exit code.
int publishMqtt(const ExportContext& context, const MqttSettings& settings);

// The two commands live in a module of their own (kExportsModule), which
// vwdctl loads only when one of them runs: their HTTP and MQTT libraries,
// and OpenSSL with them, would otherwise be loaded at every start of
// vwdctl and take most of the time of a one-shot command such as get.
inline constexpr const char* kExportsModule = "vwdctl-exports.so";
using ServeMetricsEntry = int (*)(const ExportContext* context, const char* listen);
using PublishMqttEntry = int (*)(const ExportContext* context, const MqttSettings* settings);

}  // namespace vwdctl

// The module's entry points, by these names: the only symbols it shows.
#if defined(_WIN32)
#define VWDCTL_MODULE_ENTRY __declspec(dllexport)
#else
#define VWDCTL_MODULE_ENTRY __attribute__((visibility("default")))
#endif
extern "C" VWDCTL_MODULE_ENTRY int vwdctl_serve_metrics(const vwdctl::ExportContext* context,
                                                        const char* listen);
extern "C" VWDCTL_MODULE_ENTRY int vwdctl_publish_mqtt(const vwdctl::ExportContext* context,
                                                       const vwdctl::MqttSettings* settings);

#endif  // TRAXCOMM_TOOLS_EXPORTS_H_
