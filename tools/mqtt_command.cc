// mqtt: the server's readings and events to an MQTT broker over
// libmosquitto, with Home Assistant's discovery messages.

#include <mosquitto.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/text.h"
#include "exports.h"
#include "json_line.h"

namespace vwdctl {
namespace {

// By the MQTT rule of one and a half keep-alive periods, a broker gives up a silent client after
// 45 seconds and then sends its will.
constexpr int kKeepAliveSeconds = 30;

// What the loop thread's callbacks need; fixed before the loop starts.
struct Session {
  const ExportContext* context = nullptr;
  std::string node;          // the server, as a topic and identifier word
  std::string prefix;        // of every state topic
  std::string availability;  // prefix/availability
  std::string discovery;     // Home Assistant's discovery prefix
  // Filled in after mosquitto_new, which itself needs the address of this session for the
  // callbacks.
  mosquitto* client = nullptr;
};

void publish(const Session& session, const std::string& topic, const std::string& payload, int qos,
             bool retain) {
  // Called from the main loop, from the connect callback and from the event listener. The payload
  // goes with its length, and a failure is logged here, not returned, so callers carry on with
  // their next topic.
  int rc = mosquitto_publish(session.client, nullptr, topic.c_str(),
                             static_cast<int>(payload.size()), payload.data(), qos, retain);
  // Not connected: the next connect publishes the states anew.
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
    session.context->log("publish " + topic, mosquitto_strerror(rc));
  }
}

Json deviceOf(const Session& session) {
  // The same identifiers in each discovery message make Home Assistant group the entities under
  // one device. Json::array keeps the single identifier a list.
  return {{"identifiers", Json::array({"vwdctl_" + session.node})},
          {"name", "UPS " + session.context->server},
          {"manufacturer", "VoltWard"},
          {"model", "VoltWard monitoring server"}};
}

// The discovery messages: a sensor per reading with a number, and the two
// binary sensors. Retained, so that Home Assistant finds them when it starts.
void publishDiscovery(const Session& session) {
  for (const Reading& r : kReadings) {
    // publishReadings leaves out the same readings, so no sensor is announced for a topic that
    // would stay empty.
    if (*r.metric == '\0') continue;
    Json config = {{"name", r.label},
                   {"unique_id", "vwdctl_" + session.node + "_" + r.metric},
                   {"state_topic", session.prefix + "/" + r.metric},
                   {"availability_topic", session.availability},
                   {"device", deviceOf(session)}};
    // Home Assistant takes a sensor with a unit or a state class as numeric, so both are left out
    // together when the reading has no unit.
    if (*r.haUnit != '\0') {
      config["unit_of_measurement"] = r.haUnit;
      config["state_class"] = "measurement";
    }
    if (*r.deviceClass != '\0') config["device_class"] = r.deviceClass;
    // Discovery prefix, component, node and object id make up the topic: with prefix
    // homeassistant, node ups_1 and metric load it is homeassistant/sensor/ups_1/load/config.
    publish(session, session.discovery + "/sensor/" + session.node + "/" + r.metric + "/config",
            jsonLine(config), 1, true);
  }
  struct Binary {
    const char* id;
    const char* name;
    const char* deviceClass;
  };
  for (const Binary& b :
       {Binary{"on_battery", "On battery", ""}, Binary{"battery_low", "Battery low", "battery"}}) {
    // The ON and OFF named here must match what publishReadings and publishEvent send, or Home
    // Assistant ignores the state.
    Json config = {{"name", b.name},
                   {"unique_id", "vwdctl_" + session.node + "_" + b.id},
                   {"state_topic", session.prefix + "/" + b.id},
                   {"payload_on", "ON"},
                   {"payload_off", "OFF"},
                   {"availability_topic", session.availability},
                   {"device", deviceOf(session)}};
    if (*b.deviceClass != '\0') config["device_class"] = b.deviceClass;
    publish(session, session.discovery + "/binary_sensor/" + session.node + "/" + b.id + "/config",
            jsonLine(config), 1, true);
  }
}

// Runs on the loop thread after each connection attempt the broker answers, so a broker that
// restarted without its retained messages gets the discovery again. "online" then replaces the
// "offline" that the will may have left.
extern "C" void onConnect(mosquitto*, void* data, int rc) {
  auto* session = static_cast<Session*>(data);
  if (rc != 0) {
    session->context->log("broker", mosquitto_connack_string(rc));
    return;
  }
  publishDiscovery(*session);
  publish(*session, session->availability, "online", 1, true);
}

extern "C" void onDisconnect(mosquitto*, void* data, int rc) {
  auto* session = static_cast<Session*>(data);
  // 0: our own disconnect at the end.
  if (rc != 0) session->context->log("broker", "connection lost; reconnecting");
}

// The readings and the two binary states, retained.
void publishReadings(const Session& session) {
  std::vector<ReadingValue> values;
  bool fromServer = false;
  int result = readReadings(&values, &fromServer);
  // Nothing is published after a failed read, so the broker keeps the last retained values, and
  // availability does not change.
  if (result != 0) {
    session.context->log("reading the server", "error " + std::to_string(result));
    return;
  }
  for (const ReadingValue& v : values) {
    if (*v.reading->metric == '\0' || !v.present) continue;
    // Quality of service 0 is enough for a value that the next round repeats. The text goes out as
    // it was read, not reformatted.
    publish(session, session.prefix + "/" + v.reading->metric, v.text, 0, true);
    double number = 0;
    if (v.reading->code == 210 && readingNumber(v.text, &number)) {
      auto bits = static_cast<unsigned>(number);
      publish(session, session.prefix + "/on_battery", (bits & kOnBatteryBit) ? "ON" : "OFF", 1,
              true);
      publish(session, session.prefix + "/battery_low", (bits & kBatteryLowBit) ? "ON" : "OFF", 1,
              true);
    }
  }
}

// An event: on PREFIX/event as JSON, and a change of a binary state or of
// a reading at once on its own topic.
void publishEvent(const Session& session, int code, const std::string& value) {
  std::string label = eventLabel(code, value.c_str());
  Json line = {
      {"code", code}, {"value", value}, {"label", label.empty() ? Json(nullptr) : Json(label)}};
  // Not retained: a later subscriber would otherwise take an old event for a new one.
  publish(session, session.prefix + "/event", jsonLine(line), 1, false);
  // A value other than these two says nothing about the state, so the retained one stays. The
  // battery-low test below works the same way.
  if (code == kOnBatteryCode && (value == kOnBatteryValue || value == kOnLineValue)) {
    publish(session, session.prefix + "/on_battery", value == kOnBatteryValue ? "ON" : "OFF", 1,
            true);
  }
  if (code == kBatteryLowCode && (value == kBatteryLowValue || value == kBatteryNotLowValue)) {
    publish(session, session.prefix + "/battery_low", value == kBatteryLowValue ? "ON" : "OFF", 1,
            true);
  }
  double number = 0;
  // An event that carries a reading's code updates that topic without waiting for the next round.
  // Text that is not a number is not passed on, so the sensor does not receive it.
  for (const Reading& r : kReadings) {
    if (r.code == code && *r.metric != '\0' && readingNumber(value, &number)) {
      publish(session, session.prefix + "/" + r.metric, value, 0, true);
    }
  }
}

// Keeps '/', '+' and '#' out of the word, since they have a meaning of their own in MQTT topics:
// ups-1.lan:3000 becomes ups-1_lan_3000.
std::string topicWord(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
  }
  return out;
}

}  // namespace

int publishMqtt(const ExportContext& context, const MqttSettings& settings) {
  std::string host;
  long port = kDefaultMqttPort;
  if (!splitHostPort(settings.broker, 1, kDefaultMqttPort, &host, &port)) {
    context.log("broker", "--broker needs HOST[:PORT]: " + settings.broker);
    return 2;
  }
  // The client keeps this object's address for its callbacks, so it has to outlive the loop
  // thread, which is stopped before the normal return.
  Session session;
  session.context = &context;
  session.node = topicWord(context.server);
  // A topic from the settings is used as it stands; just the default is built from the cleaned
  // server name.
  session.prefix = settings.topic.empty() ? "vwdctl/" + session.node : settings.topic;
  session.availability = session.prefix + "/availability";
  session.discovery = settings.discoveryPrefix;

  mosquitto_lib_init();
  // With a null id the library makes one up, which it allows only together with a clean session,
  // the true here.
  session.client = mosquitto_new(nullptr, true, &session);
  if (session.client == nullptr) {
    context.log("broker", "cannot create an MQTT client");
    mosquitto_lib_cleanup();
    return 1;
  }
  // The will travels in the connect message, so it has to be set before connecting. 7 is the
  // length of "offline".
  mosquitto_will_set(session.client, session.availability.c_str(), 7, "offline", 1, true);
  // Waits between attempts start at 1 second and grow to at most 30, so a broker that is down for
  // long is not asked constantly.
  mosquitto_reconnect_delay_set(session.client, 1, 30, true);
  mosquitto_connect_callback_set(session.client, onConnect);
  mosquitto_disconnect_callback_set(session.client, onDisconnect);
  // A broker that is not there yet is tried again by the loop thread.
  int rc = mosquitto_connect_async(session.client, host.c_str(), static_cast<int>(port),
                                   kKeepAliveSeconds);
  // Logged but not fatal, unlike a loop thread that cannot start: without that thread nothing
  // would be sent or reconnected.
  if (rc != MOSQ_ERR_SUCCESS) context.log("broker " + settings.broker, mosquitto_strerror(rc));
  rc = mosquitto_loop_start(session.client);
  if (rc != MOSQ_ERR_SUCCESS) {
    context.log("broker", mosquitto_strerror(rc));
    mosquitto_destroy(session.client);
    mosquitto_lib_cleanup();
    return 1;
  }

  // Events reach publishEvent through the listener, apart from the timed rounds below.
  EventCounter counter(
      [&session](int code, const std::string& value) { publishEvent(session, code, value); });
  counter.Subscribe(context);
  // Due at once, so the first readings do not wait a whole interval.
  auto next = std::chrono::steady_clock::now();
  while (!context.stop()) {
    if (std::chrono::steady_clock::now() >= next) {
      publishReadings(session);
      // Counted from the end of a round: with an interval of 10 seconds and a read that takes 2,
      // rounds start about 12 seconds apart.
      next = std::chrono::steady_clock::now() + std::chrono::seconds(settings.intervalSeconds);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Comes before the client is destroyed, since an event arriving later would publish through a
  // dead pointer.
  counter.Unsubscribe();
  // A clean stop says "offline" itself; the will is for a death.
  publish(session, session.availability, "offline", 1, true);
  // Has to precede mosquitto_loop_stop, which without force waits for the loop thread, and that
  // thread ends only after a disconnect. A regular disconnect also makes the broker drop the will.
  mosquitto_disconnect(session.client);
  mosquitto_loop_stop(session.client, false);
  mosquitto_destroy(session.client);
  mosquitto_lib_cleanup();
  return 0;
}

}  // namespace vwdctl

extern "C" int vwdctl_publish_mqtt(const vwdctl::ExportContext* context,
                                   const vwdctl::MqttSettings* settings) {
  return vwdctl::publishMqtt(*context, *settings);
}
