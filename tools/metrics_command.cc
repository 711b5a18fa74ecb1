// serve-metrics: the server's readings for Prometheus, over cpp-httplib.

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/text.h"
#include "exports.h"
#include "json_line.h"

namespace vwdctl {
namespace {

// A label value as the exposition format writes it.
std::string labelValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Example: a"b\c comes out as a\"b\\c. Left bare, the quote would end the label value early
    // and the backslash would start an escape.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

}  // namespace

// Runs for each event that Subscribe registered. A connected event counts in both totals, and the
// listener, when there is one, gets an empty string in place of a null text.
int EventCounter::Update(traxcomm::EventRecord* event) {
  if (event->Code() == codes::kConnected) ++reconnects;
  ++events;
  if (listener_) listener_(event->Code(), event->Text() != nullptr ? event->Text() : "");
  return 0;
}

// Subscribe and Unsubscribe both walk this list, so what is registered and what is taken back
// cannot drift apart. A code added to kReadings or kWatchedConditions is covered by both without
// further change.
std::vector<int> EventCounter::Codes() {
  std::vector<int> list;
  for (const Reading& r : kReadings) list.push_back(r.code);
  for (int c : kWatchedConditions) list.push_back(c);
  list.push_back(codes::kConnected);
  return list;
}

// A failure is logged and the remaining codes are still registered, so false means that some
// events may be missing, not that none arrive. serveMetrics and publishMqtt carry on either way.
bool EventCounter::Subscribe(const ExportContext& context) {
  bool all = true;
  int result = VwdSet(codes::kAutoReconnect, "1");
  if (result != 0) {
    context.log("reconnecting", "error " + std::to_string(result));
    all = false;
  }
  for (int code : Codes()) {
    result = VwdRegisterEventCallBack(code, this);
    if (result != 0) {
      context.log("register " + std::to_string(code), "error " + std::to_string(result));
      all = false;
    }
  }
  return all;
}

// Has to run before the counter is destroyed, because the registrations hold its address.
void EventCounter::Unsubscribe() {
  for (int code : Codes()) VwdUnRegisterEventCallBack(code, this);
}

std::string metricsText(const std::string& server, int readResult,
                        const std::vector<ReadingValue>& values, long events, long reconnects) {
  const std::string labels = "{server=\"" + labelValue(server) + "\"}";
  std::string out;
  // Appends one metric as its HELP, TYPE and sample lines; each sample carries the same server
  // label.
  auto metric = [&](const std::string& name, const char* type, const std::string& help,
                    const std::string& value) {
    out += "# HELP vwd_" + name + " " + help + "\n";
    out += "# TYPE vwd_" + name + " " + type + "\n";
    out += "vwd_" + name + labels + " " + value + "\n";
  };
  bool linkUp = false;
  for (const ReadingValue& v : values) {
    // Looked at before the skip below, so the link state counts even if its reading has no metric
    // name or the read failed. Without such a reading linkUp stays false.
    if (v.reading->code == codes::kLinkState) {
      linkUp = readResult == 0 && v.present && v.text == "302";
    }
    double value = 0;
    // A value that is not a number is left out rather than shown as 0. After a failed read this
    // skips all readings, and just the four metrics after the loop remain.
    if (readResult != 0 || *v.reading->metric == '\0' || !readingNumber(v.text, &value)) continue;
    metric(v.reading->metric, "gauge",
           std::string(v.reading->label) + " (attribute " + std::to_string(v.reading->code) + ")",
           number(value));
    // This one reading is a set of bits; it is published whole and again as two 0 or 1 gauges.
    if (v.reading->code == 210) {
      auto bits = static_cast<unsigned>(value);
      metric("on_battery", "gauge", "1 while the UPS runs on its battery",
             (bits & kOnBatteryBit) != 0 ? "1" : "0");
      metric("battery_low", "gauge", "1 while the battery is low",
             (bits & kBatteryLowBit) != 0 ? "1" : "0");
    }
  }
  metric("link_up", "gauge", "1 while the link to the server is established (207 is 302)",
         linkUp ? "1" : "0");
  metric("read_result", "gauge", "result code of the last reading (0: read)",
         std::to_string(readResult));
  metric("events_total", "counter", "events received from the server", std::to_string(events));
  metric("reconnects_total", "counter", "times the link came back after a loss (7008)",
         std::to_string(reconnects));
  return out;
}

int serveMetrics(const ExportContext& context, const std::string& listen) {
  std::string host;
  long port = -1;
  if (!splitHostPort(listen, 0, -1, &host, &port)) {
    context.log("serve-metrics", "--listen needs ADDR:PORT: " + listen);
    return 2;
  }
  // Declared before the HTTP server because the handler reads its totals by reference.
  EventCounter counter;
  counter.Subscribe(context);

  httplib::Server http;
  // One request at a time: each reads the server, and one reading at a time
  // is what a scraper needs.
  http.new_task_queue = [] { return new httplib::ThreadPool(1); };
  // The reference captures hold because the listening thread is joined before this function
  // returns. Each scrape reads the server anew; a failed read still gets a normal response, with
  // the code in read_result.
  http.Get("/metrics", [&](const httplib::Request&, httplib::Response& response) {
    std::vector<ReadingValue> values;
    bool fromServer = false;
    int result = readReadings(&values, &fromServer);
    response.set_content(
        metricsText(context.server, result, values, counter.events, counter.reconnects),
        "text/plain; version=0.0.4; charset=utf-8");
  });
  // Both ways of binding end in one number: the port really bound, or -1. Port 0 asks the system
  // for a free port, which is why the URL below uses bound and not port.
  int bound = port == 0 ? http.bind_to_any_port(host) : http.bind_to_port(host, port) ? port : -1;
  if (bound <= 0) {
    counter.Unsubscribe();
    context.log("serve-metrics", "cannot listen on " + listen);
    return 1;
  }
  std::string url = "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                    ":" + std::to_string(bound) + "/metrics";
  if (context.json) {
    std::printf("%s\n", jsonLine(Json{{"serving", url}}).c_str());
  } else {
    std::printf("serving metrics at %s\n", url.c_str());
  }
  // Into a pipe stdout is fully buffered, so a program waiting for this line would not see it
  // until the exit.
  std::fflush(stdout);
  // listen_after_bind blocks until http.stop(), so it gets its own thread while this one watches
  // for the stop request.
  std::thread listener([&http] { http.listen_after_bind(); });
  while (!context.stop()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  http.stop();
  listener.join();
  counter.Unsubscribe();
  return 0;
}

}  // namespace vwdctl

extern "C" int vwdctl_serve_metrics(const vwdctl::ExportContext* context, const char* listen) {
  return vwdctl::serveMetrics(*context, listen);
}
