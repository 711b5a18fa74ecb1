// vwdctl: reads, writes and watches the attributes of a monitoring server
// through the traxcomm exports.

#include <traxcomm/traxcomm.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "result_text.h"

namespace {

// Exit codes, also listed in docs/vwdctl.md.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;      // a library call returned an error
constexpr int kExitUsage = 2;       // the command line was wrong
constexpr int kExitNoServer = 3;    // InitClient could not connect

constexpr int kServerListCode = 7009;
constexpr int kConnectCode = 7037;
constexpr int kAutoReconnectCode = 7050;
constexpr int kConnectedEvent = 7008;
constexpr int kConvertedWithEvents = 6;
constexpr int kInitClientFailed = 87;

struct Options {
  std::string server;
  bool json = false;
};

// One reading of the status screen.
struct Reading {
  int code;
  const char* label;
  const char* unit;
};

// The main readings, in the order the status screen shows them.
constexpr Reading kReadings[] = {
    {14, "Input voltage", "V"},      {15, "Input voltage, highest", "V"},
    {16, "Input voltage, lowest", "V"}, {13, "Input frequency", "Hz"},
    {17, "Output voltage", "V"},     {18, "Load", "%"},
    {6, "Battery capacity", "%"},    {11, "Battery voltage", "V"},
    {9, "Run time left", "s"},       {12, "Temperature", "C"},
    {210, "Status register", ""},    {207, "Link state", ""},
};

// Codes watched when `watch` is given none: the readings above and the
// conditions that alerts report.
constexpr int kWatchedConditions[] = {201, 202, 203, 205, 206, 209, 211, 220, 225};

// What the values of the condition events mean (the simulated device's
// status registers, as the server's alerts report them).
struct Condition {
  int code;
  const char* value;
  const char* meaning;
};

constexpr Condition kConditions[] = {
    {201, "307", "battery low"},       {201, "308", "battery no longer low"},
    {202, "311", "on battery"},        {202, "312", "on line"},
    {203, "305", "boosting"},          {203, "306", "not boosting"},
    {205, "303", "overloaded"},        {205, "304", "overload ended"},
    {206, "318", "replace battery"},   {206, "319", "battery replaced"},
    {209, "322", "calibrating"},       {209, "351", "calibration ended"},
    {211, "317", "line failed"},       {211, "316", "line present"},
    {220, "369", "in bypass"},         {220, "368", "bypass ended"},
    {225, "391", "trimming"},          {225, "392", "trimming ended"},
    {207, "302", "link established"},  {207, "381", "link lost"},
};

const char* meaningOf(int code, const char* value) {
  if (value == nullptr) return nullptr;
  for (const Condition& c : kConditions) {
    if (c.code == code && std::strcmp(c.value, value) == 0) return c.meaning;
  }
  return nullptr;
}

const char* labelOf(int code) {
  for (const Reading& r : kReadings) {
    if (r.code == code) return r.label;
  }
  if (code == kConnectedEvent) return "connected";
  return nullptr;
}

// JSON string literal of `text` (null gives null).
std::string jsonText(const char* text) {
  if (text == nullptr) return "null";
  std::string out = "\"";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    switch (*p) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (*p < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", *p);
          out += escaped;
        } else {
          out += static_cast<char>(*p);
        }
    }
  }
  return out + "\"";
}

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::mutex outputMutex;

// One line naming the failed step, the result code and what it means.
void reportError(const Options& options, const std::string& what, int code) {
  std::lock_guard<std::mutex> guard(outputMutex);
  if (options.json) {
    std::fprintf(stderr, "{\"error\":%s,\"code\":%d,\"meaning\":%s}\n", jsonText(what.c_str()).c_str(),
                 code, jsonText(resultText(code)).c_str());
  } else {
    std::fprintf(stderr, "vwdctl: %s: error %d: %s\n", what.c_str(), code, resultText(code));
  }
}

void usageError(const std::string& message) {
  std::fprintf(stderr, "vwdctl: %s (try 'vwdctl --help')\n", message.c_str());
}

bool parseCode(const char* text, int* code) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 2147483647L) return false;
  *code = static_cast<int>(value);
  return true;
}

const char kMainHelp[] =
    "usage: vwdctl [-s SERVER] [--json] COMMAND [ARGS]\n"
    "\n"
    "Reads, writes and watches the attributes of a VoltWard monitoring server.\n"
    "\n"
    "commands:\n"
    "  get CODE...       read attributes\n"
    "  set CODE VALUE    write an attribute\n"
    "  watch [CODE...]   print events as they arrive, until Ctrl-C\n"
    "  status            the main UPS readings on one screen\n"
    "  servers           the list of known servers\n"
    "\n"
    "options:\n"
    "  -s, --server SERVER  server name or dotted address\n"
    "                       (default: $VWDCTL_SERVER, else 127.0.0.1)\n"
    "  --json               one JSON object per line\n"
    "  -h, --help           this text; 'vwdctl COMMAND --help' for a command\n"
    "\n"
    "exit codes: 0 done, 1 a request failed, 2 usage error, 3 no connection\n";

const char kGetHelp[] =
    "usage: vwdctl get CODE...\n"
    "Reads each attribute and prints 'CODE VALUE' (JSON: {\"code\":N,\"value\":\"...\"}).\n"
    "Exit code 1 when any read fails; the others are still printed.\n";

const char kSetHelp[] =
    "usage: vwdctl set CODE VALUE\n"
    "Writes VALUE to attribute CODE. A value may not hold '|', '~' or a tab.\n";

const char kWatchHelp[] =
    "usage: vwdctl watch [--count N] [--seconds S] [--no-reconnect] [CODE...]\n"
    "Registers for each CODE (default: the status readings and the alert\n"
    "conditions) and prints every event as it arrives: time, code, value and\n"
    "extra pairs. Stops on Ctrl-C, after N events or after S seconds, and\n"
    "unregisters before it exits. A lost server is reconnected by itself\n"
    "(1 s, doubling to 30 s, between attempts; 7008 tells when it is back)\n"
    "unless --no-reconnect is given.\n";

const char kStatusHelp[] =
    "usage: vwdctl status\n"
    "Reads the main UPS readings in one group request and prints them with\n"
    "labels and units.\n";

const char kServersHelp[] =
    "usage: vwdctl servers\n"
    "Prints the list of known servers (attribute 7009): name, address,\n"
    "protocol and access.\n";

bool wantsHelp(const std::vector<char*>& args) {
  for (char* a : args) {
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) return true;
  }
  return false;
}

int commandGet(const Options& options, const std::vector<char*>& args) {
  if (args.empty()) {
    usageError("get needs at least one CODE");
    return kExitUsage;
  }
  std::vector<int> codes;
  for (char* a : args) {
    int code;
    if (!parseCode(a, &code)) {
      usageError(std::string("not an attribute code: ") + a);
      return kExitUsage;
    }
    codes.push_back(code);
  }
  int exitCode = kExitOk;
  for (int code : codes) {
    char value[TRAXCOMM_MAX_VALUE];
    int result = VwdGetBounded(code, value, sizeof value);
    if (result != 0) {
      reportError(options, "get " + std::to_string(code), result);
      exitCode = kExitFailed;
      continue;
    }
    std::lock_guard<std::mutex> guard(outputMutex);
    if (options.json) {
      std::printf("{\"code\":%d,\"value\":%s}\n", code, jsonText(value).c_str());
    } else {
      std::printf("%d %s\n", code, value);
    }
  }
  return exitCode;
}

int commandSet(const Options& options, const std::vector<char*>& args) {
  int code;
  if (args.size() != 2 || !parseCode(args[0], &code)) {
    usageError("set needs CODE VALUE");
    return kExitUsage;
  }
  int result = VwdSet(code, args[1]);
  if (result != 0) {
    reportError(options, "set " + std::to_string(code), result);
    return kExitFailed;
  }
  if (options.json) {
    std::printf("{\"code\":%d,\"value\":%s,\"result\":0}\n", code, jsonText(args[1]).c_str());
  } else {
    std::printf("%d set to %s\n", code, args[1]);
  }
  return kExitOk;
}

int commandStatus(const Options& options) {
  auto* request = new traxcomm::Transaction(0);
  for (const Reading& r : kReadings) {
    request->AddGroup(new traxcomm::TransactionGroup(0, r.code, nullptr));
  }
  int result = VwdGetGroup(request);
  // 6: the server converted a status reply and raised its events; the values
  // are all there.
  if (result != 0 && result != kConvertedWithEvents) {
    reportError(options, "status", result);
    delete request;
    return kExitFailed;
  }
  std::lock_guard<std::mutex> guard(outputMutex);
  if (options.json) {
    std::string line = "{";
    bool first = true;
    for (traxcomm::TransactionGroup* g = request->FirstGroup(); g != nullptr;
         g = request->NextGroup()) {
      if (!first) line += ",";
      first = false;
      line += "\"" + std::to_string(g->Id()) + "\":" + jsonText(g->Text());
    }
    std::printf("%s}\n", line.c_str());
  } else {
    std::printf("UPS status from %s\n\n", options.server.c_str());
    for (traxcomm::TransactionGroup* g = request->FirstGroup(); g != nullptr;
         g = request->NextGroup()) {
      const char* label = labelOf(g->Id());
      const Reading* reading = nullptr;
      for (const Reading& r : kReadings) {
        if (r.code == g->Id()) reading = &r;
      }
      std::printf("  %-24s %10s %s\n", label != nullptr ? label : "?",
                  g->Text() != nullptr ? g->Text() : "-", reading ? reading->unit : "");
    }
  }
  delete request;
  return kExitOk;
}

int commandServers(const Options& options) {
  traxcomm::List* servers = nullptr;
  int result = VwdGet(kServerListCode, &servers);
  if (result != 0) {
    reportError(options, "servers", result);
    return kExitFailed;
  }
  std::lock_guard<std::mutex> guard(outputMutex);
  int count = servers != nullptr ? servers->count() : 0;
  if (!options.json && count == 0) std::printf("no known servers\n");
  traxcomm::ListIterator it(servers);
  for (int i = 0; i < count; ++i) {
    auto* entry = static_cast<const traxcomm::ServerEntry*>(it.currentThenNext(0));
    if (options.json) {
      std::printf("{\"name\":%s,\"address\":%s,\"protocol\":%s,\"access\":%s}\n",
                  jsonText(entry->name()).c_str(), jsonText(entry->address()).c_str(),
                  jsonText(entry->protocol()).c_str(), jsonText(entry->access()).c_str());
    } else {
      std::printf("%-20s %-20s %-6s %s\n", entry->name() ? entry->name() : "-",
                  entry->address() ? entry->address() : "-",
                  entry->protocol() ? entry->protocol() : "-",
                  entry->access() ? entry->access() : "-");
    }
  }
  return kExitOk;
}

// Why a connect failed, in words, from the code of a connect (7037).
std::string connectFailure(const Options& options, int code) {
  switch (code) {
    case 46:
      return "no access: the list of known servers denies " + options.server + ", or " +
             options.server + " does not share its VOLTWARD.INI (see VOLTWARD_SHARE_ROOT)";
    case 145:
      return "name not found";
    case 146:
      return "name not found: " + options.server +
             " and its first label resolve to different addresses";
    case 128:
      return "connection refused";
    case 5:
    case 11:
      return "no answer from the server (it accepted the connection but did not reply)";
    default:
      return resultText(code);
  }
}

// InitClient's 87 keeps the reason to itself: one more connect (7037) tells
// it. True when that connect succeeded after all; otherwise the failure is
// reported and false returned.
bool connectedOnSecondLook(const Options& options, int initResult) {
  if (initResult != kInitClientFailed) {
    reportError(options, "connect to " + options.server, initResult);
    return false;
  }
  int code = VwdSet(kConnectCode, options.server.c_str());
  if (code == 0) return true;
  std::string why = connectFailure(options, code);
  std::lock_guard<std::mutex> guard(outputMutex);
  if (options.json) {
    std::fprintf(stderr,
                 "{\"error\":%s,\"code\":%d,\"meaning\":%s,\"reason\":%s,\"reasonCode\":%d}\n",
                 jsonText(("connect to " + options.server).c_str()).c_str(), initResult,
                 jsonText(resultText(initResult)).c_str(), jsonText(why.c_str()).c_str(), code);
  } else {
    std::fprintf(stderr, "vwdctl: connect to %s: error %d: %s (error %d)\n", options.server.c_str(),
                 initResult, why.c_str(), code);
  }
  return false;
}

std::atomic<bool> stopRequested{false};

extern "C" void onSignal(int) { stopRequested = true; }

// Prints every event it receives, on the library's threads.
class EventPrinter final : public traxcomm::AttributeObject {
 public:
  explicit EventPrinter(bool json) : json_(json) {}

  int Update(traxcomm::EventRecord* event) override {
    std::string extras;
    const traxcomm::List* pairs = event->Extras();
    traxcomm::ListIterator it(pairs);
    for (int i = 0, n = pairs != nullptr ? pairs->count() : 0; i < n; ++i) {
      auto* pair = static_cast<const traxcomm::CodedValue*>(it.currentThenNext(0));
      if (json_) {
        extras += (i > 0 ? "," : "") + std::string("\"") + std::to_string(pair->code) +
                  "\":" + jsonText(pair->text());
      } else {
        extras += " " + std::to_string(pair->code) + "=" + (pair->text() ? pair->text() : "");
      }
    }
    const char* label = meaningOf(event->Code(), event->Text());
    if (label == nullptr) label = labelOf(event->Code());
    {
      std::lock_guard<std::mutex> guard(outputMutex);
      if (json_) {
        std::printf("{\"time\":\"%s\",\"code\":%d,\"value\":%s,\"extras\":{%s},\"label\":%s}\n",
                    timestamp().c_str(), event->Code(), jsonText(event->Text()).c_str(),
                    extras.c_str(), jsonText(label).c_str());
      } else {
        std::printf("%s %5d %-10s%s%s%s\n", timestamp().c_str(), event->Code(),
                    event->Text() != nullptr ? event->Text() : "-", extras.c_str(),
                    label != nullptr ? "  # " : "", label != nullptr ? label : "");
      }
      std::fflush(stdout);
    }
    ++count;
    return 0;
  }

  std::atomic<long> count{0};

 private:
  bool json_;
};

int commandWatch(const Options& options, const std::vector<char*>& args) {
  long maxEvents = 0;
  long seconds = 0;
  bool reconnect = true;
  std::vector<int> codes;
  for (size_t i = 0; i < args.size(); ++i) {
    if (std::strcmp(args[i], "--no-reconnect") == 0) {
      reconnect = false;
      continue;
    }
    bool isCount = std::strcmp(args[i], "--count") == 0;
    bool isSeconds = std::strcmp(args[i], "--seconds") == 0;
    if (isCount || isSeconds) {
      int value;
      if (i + 1 >= args.size() || !parseCode(args[i + 1], &value) || value == 0) {
        usageError(std::string(args[i]) + " needs a positive number");
        return kExitUsage;
      }
      (isCount ? maxEvents : seconds) = value;
      ++i;
      continue;
    }
    int code;
    if (!parseCode(args[i], &code)) {
      usageError(std::string("not an attribute code: ") + args[i]);
      return kExitUsage;
    }
    codes.push_back(code);
  }
  if (codes.empty()) {
    for (const Reading& r : kReadings) codes.push_back(r.code);
    for (int c : kWatchedConditions) codes.push_back(c);
  }

  // A watch outlives a server restart: the library reconnects by itself and
  // carries the registrations over; 7008 shows each time it is back.
  if (reconnect) {
    int result = VwdSet(kAutoReconnectCode, "1");
    if (result != 0) reportError(options, "watch: reconnecting", result);
    bool listed = false;
    for (int code : codes) listed = listed || code == kConnectedEvent;
    if (!listed) codes.push_back(kConnectedEvent);
  }
  EventPrinter printer(options.json);
  for (int code : codes) {
    int result = VwdRegisterEventCallBack(code, &printer);
    if (result != 0) reportError(options, "watch " + std::to_string(code), result);
  }
  if (!options.json) {
    std::lock_guard<std::mutex> guard(outputMutex);
    std::printf("watching %zu codes on %s; Ctrl-C stops\n", codes.size(), options.server.c_str());
    std::fflush(stdout);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!stopRequested && (maxEvents == 0 || printer.count < maxEvents) &&
         (seconds == 0 || std::chrono::steady_clock::now() < deadline)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Unregistering waits for a delivery in progress, so the printer may go.
  for (int code : codes) VwdUnRegisterEventCallBack(code, &printer);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const char* env = std::getenv("VWDCTL_SERVER")) options.server = env;
  if (options.server.empty()) options.server = "127.0.0.1";

  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kMainHelp, stdout);
      return kExitOk;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "-s" || arg == "--server") {
      if (i + 1 >= argc) {
        usageError("option " + arg + " needs a value (a server name or dotted address)");
        return kExitUsage;
      }
      options.server = argv[++i];
    } else {
      usageError("unknown option " + arg);
      return kExitUsage;
    }
  }
  if (i >= argc) {
    usageError("no command given");
    return kExitUsage;
  }
  std::string command = argv[i++];
  std::vector<char*> args(argv + i, argv + argc);
  bool json = false;
  for (auto it = args.begin(); it != args.end();) {
    if (std::strcmp(*it, "--json") == 0) {
      json = true;
      it = args.erase(it);
    } else {
      ++it;
    }
  }
  options.json = options.json || json;

  struct Command {
    const char* name;
    const char* help;
  };
  const Command commands[] = {{"get", kGetHelp},       {"set", kSetHelp},
                              {"watch", kWatchHelp},   {"status", kStatusHelp},
                              {"servers", kServersHelp}};
  const Command* chosen = nullptr;
  for (const Command& c : commands) {
    if (command == c.name) chosen = &c;
  }
  if (command == "help") {
    std::fputs(kMainHelp, stdout);
    return kExitOk;
  }
  if (chosen == nullptr) {
    usageError("unknown command " + command);
    return kExitUsage;
  }
  if (wantsHelp(args)) {
    std::fputs(chosen->help, stdout);
    return kExitOk;
  }

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  std::vector<char> name(options.server.begin(), options.server.end());
  name.push_back('\0');
  int result = InitClient(name.data());
  if (result != 0 && !connectedOnSecondLook(options, result)) return kExitNoServer;
  if (command == "get") return commandGet(options, args);
  if (command == "set") return commandSet(options, args);
  if (command == "watch") return commandWatch(options, args);
  if (command == "status") return commandStatus(options);
  return commandServers(options);
}
