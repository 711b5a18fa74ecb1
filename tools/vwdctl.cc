// vwdctl: reads, writes and watches the attributes of a monitoring server
// through the traxcomm exports.

#include <traxcomm/traxcomm.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "exec_notifier.h"
#include "exports.h"
#include "json_line.h"
#include "platform/loadable_module.h"
#include "platform/mutex.h"
#include "platform/stop_request.h"
#include "protocol/adopt_group.h"
#include "result_text.h"
#include "traxcomm/codes.h"
#include "ups_readings.h"

namespace codes = traxcomm::codes;
using vwdctl::eventLabel;
using vwdctl::kReadings;
using vwdctl::kWatchedConditions;
using vwdctl::Reading;
using vwdctl::ReadingValue;
using vwdctl::readReadings;
using vwdctl::statusBits;

namespace {

// Exit codes, also listed in docs/vwdctl.md.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;    // a library call returned an error
constexpr int kExitUsage = 2;     // the command line was wrong
constexpr int kExitNoServer = 3;  // InitClient could not connect
constexpr int kExitNotBuilt = 4;  // the command is not in this build of vwdctl

struct Options {
  std::string server;
  bool json = false;
};

// The command and its arguments, all checked before anything connects.
struct Command {
  std::string name;
  std::vector<int> codes;                      // get, watch, explain
  std::string action;                          // servers: "", "add" or "remove"
  std::vector<std::string> words;              // servers add|remove: the entry
  std::string value;                           // set: codes[0] gets it
  long maxEvents = 0;                          // watch: 0 no limit
  long seconds = 0;                            // watch: 0 no limit
  bool reconnect = true;                       // watch
  std::vector<std::string> exec;               // watch --exec: the program and its arguments
  std::vector<int> on;                         // watch --on: the codes that run it (empty: all)
  long execTimeout = 10;                       // seconds a program may run
  long execMax = 4;                            // programs running at once
  std::string listen;                          // serve-metrics
  std::string broker, topic, discoveryPrefix;  // mqtt
  long interval = 10;                          // mqtt: seconds between readings
};

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

traxcomm::platform::Mutex outputMutex;

// One line naming the failed step, the result code and what it means. A
// server's result is told apart from the library's own: the same number can
// mean something else in a server's reply.
void reportError(const Options& options, const std::string& what, int code,
                 bool fromServer = false) {
  const char* meaning = fromServer ? serverResultText(code) : resultText(code);
  // The library's row for 5 also covers unregistering and alerts; from a
  // read or write it can only be the reply that did not decode.
  if (!fromServer && code == codes::kMalformedReply)
    meaning = "a malformed reply: the server's answer is no TRAX reply";
  traxcomm::platform::MutexLock guard(&outputMutex);
  if (options.json) {
    Json line = {{"error", what},
                 {"code", code},
                 {"meaning", jsonText(meaning)},
                 {"source", fromServer ? "server" : "library"}};
    std::fprintf(stderr, "%s\n", jsonLine(line).c_str());
  } else {
    std::fprintf(stderr, "vwdctl: %s: %serror %d: %s\n", what.c_str(), fromServer ? "server " : "",
                 code, meaning);
  }
}

// A line of the log of a running command (its failures that do not end it).
void logLine(const Options& options, const std::string& what, const std::string& message) {
  traxcomm::platform::MutexLock guard(&outputMutex);
  if (options.json) {
    std::fprintf(stderr, "%s\n", jsonLine(Json{{"error", what}, {"message", message}}).c_str());
  } else {
    std::fprintf(stderr, "vwdctl: %s: %s\n", what.c_str(), message.c_str());
  }
}

void usageError(const Options& options, const std::string& message) {
  if (options.json) {
    Json line = {{"error", "usage"}, {"message", message}};
    std::fprintf(stderr, "%s\n", jsonLine(line).c_str());
  } else {
    std::fprintf(stderr, "vwdctl: %s (try 'vwdctl --help')\n", message.c_str());
  }
}

bool parseCode(const char* text, int* code) {
  long value = 0;
  if (!traxcomm::readDecimal(text, 0, INT_MAX, &value)) return false;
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
    "  watch [CODE...]   print events as they arrive (--exec: run a program for\n"
    "                    each), until Ctrl-C\n"
    "  status            the main UPS readings on one screen\n"
    "  servers           the list of known servers (needs no server)\n"
    "  servers add|remove  edit this computer's local bindery file\n"
    "  explain CODE...   what result codes mean (needs no server)\n"
    "  serve-metrics     the readings for Prometheus, over HTTP\n"
    "  mqtt              readings and events to an MQTT broker, for Home Assistant\n"
    "\n"
    "options:\n"
    "  -s, --server SERVER  server name or dotted address\n"
    "                       (default: $VWDCTL_SERVER, else 127.0.0.1)\n"
    "  --json               one JSON value per line\n"
    "  -h, --help           this text; 'vwdctl COMMAND --help' for a command\n"
    "\n"
    "exit codes: 0 done, 1 a request failed, 2 usage error, 3 no connection,\n"
    "            4 the command is not in this build (vwdctl.exe: serve-metrics, mqtt)\n";

const char kGetHelp[] =
    "usage: vwdctl get CODE...\n"
    "Reads each attribute and prints 'CODE VALUE' (JSON: {\"code\":N,\"value\":\"...\"}).\n"
    "Exit code 1 when any read fails; the others are still printed.\n";

const char kSetHelp[] =
    "usage: vwdctl set CODE VALUE\n"
    "Writes VALUE to attribute CODE. A value may not hold '|', '~' or a tab.\n";

const char kWatchHelp[] =
    "usage: vwdctl watch [--count N] [--seconds S] [--no-reconnect] [CODE...]\n"
    "                    [--on CODE[,CODE]] [--exec-timeout S] [--exec-max N]\n"
    "                    [--exec PROGRAM [ARG...]]\n"
    "Registers for each CODE (default: the status readings and the alert\n"
    "conditions) and prints every event as it arrives: time, code, value and\n"
    "extra pairs. Stops on Ctrl-C, after N events or after S seconds, and\n"
    "unregisters before it exits. A lost server is reconnected by itself\n"
    "(1 s, doubling to 30 s, between attempts; 7008 tells when it is back)\n"
    "unless --no-reconnect is given.\n"
    "--exec runs PROGRAM with its ARGs, exactly as given and without a shell,\n"
    "for each event (of the codes of --on only, when given), with the event in\n"
    "its environment: VWD_CODE, VWD_VALUE, VWD_LABEL, VWD_TIME, VWD_SERVER and\n"
    "VWD_EXTRA_<CODE> for each extra. Every word after --exec belongs to the\n"
    "program, so it comes last. A program still running after --exec-timeout\n"
    "seconds (default 10) is killed; at most --exec-max (default 4) run at\n"
    "once, and an event that finds them all busy is dropped. A program that\n"
    "fails is logged on standard error; the watch goes on.\n";

const char kStatusHelp[] =
    "usage: vwdctl status\n"
    "Reads the main UPS readings in one group request and prints them with\n"
    "labels and units.\n";

const char kServersHelp[] =
    "usage: vwdctl servers\n"
    "       vwdctl servers add NAME PROTOCOL [ADDRESS [grant|deny]]\n"
    "       vwdctl servers remove NAME [PROTOCOL]\n"
    "       vwdctl servers --watch [--count N] [--seconds S]\n"
    "Prints the list of known servers (attribute 7009), merged from every\n"
    "discovery source: name, address, protocol and access. JSON: one array,\n"
    "[] when the list is empty. Connects to no server.\n"
    "'add' enters a server in this computer's local bindery file (PROTOCOL\n"
    "LOCAL, NMP, TCP or SPX; a TCP ADDRESS is HOST or HOST:REQUEST:ALERT),\n"
    "replacing one of that name and protocol; 'remove' takes the server's\n"
    "entries (over PROTOCOL only, when given) out again. '--watch' prints\n"
    "the list's events as they arrive: 7025 added, 7026 removed, 7027\n"
    "changed, with the entry's texts as extras 1 name, 2 address,\n"
    "3 protocol, 4 access.\n";

const char kExplainHelp[] =
    "usage: vwdctl explain CODE...\n"
    "Prints what each result code means when the library returns it, and\n"
    "when a server's reply carries it. Connects to nothing. Exit code 1 when\n"
    "a code is in no table.\n";

const char kServeMetricsHelp[] =
    "usage: vwdctl serve-metrics [--listen ADDR:PORT]\n"
    "Answers GET /metrics in Prometheus' text format with the readings of\n"
    "'status' (vwd_battery_capacity_percent, vwd_input_voltage_volts, ...),\n"
    "vwd_on_battery, vwd_battery_low, vwd_link_up, and the counters\n"
    "vwd_events_total and vwd_reconnects_total, each labelled with the server.\n"
    "Each request reads the server anew. --listen defaults to 127.0.0.1:9716\n"
    "(port 0: a free one); the first line of output names the address.\n"
    "Reconnects by itself after a lost link. Runs until Ctrl-C.\n";

const char kMqttHelp[] =
    "usage: vwdctl mqtt [--broker HOST[:PORT]] [--topic PREFIX]\n"
    "                   [--discovery-prefix PREFIX] [--interval S]\n"
    "Publishes the readings of 'status' every S seconds (default 10) and each\n"
    "event at once to an MQTT broker (default 127.0.0.1:1883), under PREFIX\n"
    "(default vwdctl/NODE, NODE the server with '.' and ':' as '_'), with\n"
    "Home Assistant's discovery messages under the discovery prefix (default\n"
    "homeassistant): one device, a sensor per reading, binary sensors for on\n"
    "battery and battery low. States are retained; PREFIX/availability is\n"
    "\"online\", and \"offline\" when vwdctl stops or, as its last will, dies.\n"
    "Reconnects to the broker and to the server by itself. Runs until Ctrl-C.\n";

// What CLI11 collected for one command, checked by checkArguments.
struct Parsed {
  std::vector<std::string> words;  // the positional arguments
  std::string count, seconds;      // watch, servers --watch: as given
  bool noReconnect = false;        // watch
  bool listWatch = false;          // servers --watch
  std::string on;                  // watch --on CODE[,CODE]
  std::string execTimeout, execMax;
  std::string listen;                             // serve-metrics
  std::string broker, topic, discoveryPrefix;     // mqtt
  bool listenGiven = false, brokerGiven = false;  // given, even empty
  std::string interval;                           // mqtt
};

// A positive whole number for `option`; false after a usage error.
bool positive(const Options& options, const std::string& option, const std::string& text,
              long* out) {
  int value = 0;
  if (text.empty()) return true;
  if (!parseCode(text.c_str(), &value) || value == 0) {
    usageError(options, option + " needs a positive number");
    return false;
  }
  *out = value;
  return true;
}

// Checks the arguments of `command->name`; false after a usage error.
bool checkArguments(const Options& options, const Parsed& parsed, Command* command) {
  const std::string& name = command->name;
  const std::vector<std::string>& args = parsed.words;
  if (name == "servers" && !args.empty() && (args[0] == "add" || args[0] == "remove")) {
    command->action = args[0];
    command->words.assign(args.begin() + 1, args.end());
    bool add = command->action == "add";
    size_t n = command->words.size();
    if (add ? (n < 2 || n > 4) : (n < 1 || n > 2)) {
      usageError(options, add ? "servers add needs NAME PROTOCOL [ADDRESS [grant|deny]]"
                              : "servers remove needs NAME [PROTOCOL]");
      return false;
    }
    return true;
  }
  if (name == "servers" && parsed.listWatch) {
    // servers --watch [--count N] [--seconds S]: the list's own events.
    command->action = "watch";
    command->codes = {codes::kServerAdded, codes::kServerRemoved, codes::kServerChanged};
    command->reconnect = false;
    if (!args.empty()) {
      usageError(options, "servers --watch takes --count N and --seconds S");
      return false;
    }
    return positive(options, "--count", parsed.count, &command->maxEvents) &&
           positive(options, "--seconds", parsed.seconds, &command->seconds);
  }
  if (name == "servers" && (!parsed.count.empty() || !parsed.seconds.empty())) {
    usageError(options, "--count and --seconds belong to servers --watch");
    return false;
  }
  std::string host;
  long port = 0;
  if (name == "serve-metrics" && parsed.listenGiven &&
      !vwdctl::splitHostPort(command->listen, 0, -1, &host, &port)) {
    usageError(options, "--listen needs ADDR:PORT: " + command->listen);
    return false;
  }
  if (name == "mqtt" && parsed.brokerGiven &&
      !vwdctl::splitHostPort(command->broker, 1, vwdctl::kDefaultMqttPort, &host, &port)) {
    usageError(options, "--broker needs HOST[:PORT]: " + command->broker);
    return false;
  }
  if (name == "status" || name == "servers" || name == "serve-metrics" || name == "mqtt") {
    if (args.empty()) return true;
    usageError(options, name + " takes no arguments: " + args[0]);
    return false;
  }
  if (name == "set") {
    int code;
    if (args.size() != 2 || !parseCode(args[0].c_str(), &code)) {
      usageError(options, "set needs CODE VALUE");
      return false;
    }
    command->codes.push_back(code);
    command->value = args[1];
    return true;
  }
  if (name == "watch") {
    command->reconnect = !parsed.noReconnect;
    if (!positive(options, "--count", parsed.count, &command->maxEvents) ||
        !positive(options, "--seconds", parsed.seconds, &command->seconds) ||
        !positive(options, "--exec-timeout", parsed.execTimeout, &command->execTimeout) ||
        !positive(options, "--exec-max", parsed.execMax, &command->execMax)) {
      return false;
    }
    if (command->exec.empty() &&
        (!parsed.on.empty() || !parsed.execTimeout.empty() || !parsed.execMax.empty())) {
      usageError(options, "--on, --exec-timeout and --exec-max go with --exec PROGRAM");
      return false;
    }
    std::string list = parsed.on;
    for (size_t start = 0; !list.empty() && start <= list.size();) {
      size_t comma = list.find(',', start);
      std::string word = list.substr(start, comma == std::string::npos ? comma : comma - start);
      int code;
      if (!parseCode(word.c_str(), &code)) {
        usageError(options, "--on needs CODE[,CODE...]: " + list);
        return false;
      }
      command->on.push_back(code);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  for (const std::string& word : args) {
    int code;
    if (!parseCode(word.c_str(), &code)) {
      usageError(options, std::string(name == "explain" ? "not a result code: "
                                                        : "not an attribute code: ") +
                              word);
      return false;
    }
    // 7009 is no value but the library's list of servers.
    if (name == "get" && code == codes::kServerList) {
      usageError(options, "get 7009: the list of known servers is 'vwdctl servers'");
      return false;
    }
    command->codes.push_back(code);
  }
  if (command->codes.empty() && name != "watch") {
    usageError(options, name + " needs at least one CODE");
    return false;
  }
  return true;
}

// The exit code of a command line that is done before any command runs
// (help given or a usage error), or -1 to go on with *command.
int parseCommandLine(int argc, char** argv, Options* options, Command* command) {
  // Every word after --exec belongs to the program, exactly as given.
  std::vector<std::string> words;
  bool execGiven = false;
  for (int k = 1; k < argc; ++k) {
    std::string word = argv[k];
    if (word == "--exec") {
      execGiven = true;
      command->exec.assign(argv + k + 1, argv + argc);
      break;
    }
    words.push_back(word);
  }
  // --json anywhere (but as a server name) makes even usage errors JSON.
  for (size_t k = 0; k < words.size(); ++k) {
    if (words[k] == "-s" || words[k] == "--server") {
      ++k;
    } else if (words[k] == "--json") {
      options->json = true;
    }
  }

  CLI::App app("vwdctl", "vwdctl");
  // The help texts are vwdctl's own (kMainHelp and the commands' texts).
  app.set_help_flag();
  // Options of vwdctl itself are taken after the command too.
  app.fallthrough();
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  bool help = false;
  app.add_option("-s,--server", options->server);
  app.add_flag("--json", options->json);
  app.add_flag("-h,--help", help);

  struct Known {
    const char* name;
    const char* help;
  };
  const Known known[] = {{"get", kGetHelp},
                         {"set", kSetHelp},
                         {"watch", kWatchHelp},
                         {"status", kStatusHelp},
                         {"servers", kServersHelp},
                         {"explain", kExplainHelp},
                         {"serve-metrics", kServeMetricsHelp},
                         {"mqtt", kMqttHelp}};
  Parsed parsed;
  bool commandHelp = false;
  std::vector<CLI::App*> subcommands;
  for (const Known& k : known) {
    CLI::App* sub = app.add_subcommand(k.name);
    sub->set_help_flag();
    sub->add_flag("-h,--help", commandHelp);
    sub->add_option("words", parsed.words);
    subcommands.push_back(sub);
    std::string name = k.name;
    // A command's own options are set up only when its name is on the
    // command line, since no other command can be the one parsed: each
    // option costs every start of vwdctl its set-up.
    if (std::find(words.begin(), words.end(), name) == words.end()) continue;
    if (name == "watch" || name == "servers") {
      sub->add_option("--count", parsed.count);
      sub->add_option("--seconds", parsed.seconds);
    }
    if (name == "watch") {
      sub->add_flag("--no-reconnect", parsed.noReconnect);
      sub->add_option("--on", parsed.on);
      sub->add_option("--exec-timeout", parsed.execTimeout);
      sub->add_option("--exec-max", parsed.execMax);
    }
    if (name == "servers") sub->add_flag("--watch", parsed.listWatch);
    if (name == "serve-metrics") {
      sub->add_option("--listen", parsed.listen)->each([&parsed](const std::string&) {
        parsed.listenGiven = true;
      });
    }
    if (name == "mqtt") {
      sub->add_option("--broker", parsed.broker)->each([&parsed](const std::string&) {
        parsed.brokerGiven = true;
      });
      sub->add_option("--topic", parsed.topic);
      sub->add_option("--discovery-prefix", parsed.discoveryPrefix);
      sub->add_option("--interval", parsed.interval);
    }
  }
  CLI::App* helpCommand = app.add_subcommand("help");

  std::vector<std::string> reversed(words.rbegin(), words.rend());
  std::string problem;
  try {
    app.parse(reversed);
  } catch (const CLI::ExtrasError&) {
    std::vector<std::string> rest = app.remaining();
    for (CLI::App* sub : subcommands) {
      if (sub->parsed() && rest.empty()) rest = sub->remaining();
    }
    std::string first = rest.empty() ? std::string("?") : rest.front();
    bool inCommand = false;
    for (CLI::App* sub : subcommands) inCommand = inCommand || sub->parsed();
    problem = (!inCommand && first[0] != '-' ? "unknown command " : "unknown option ") + first;
  } catch (const CLI::ArgumentMismatch& e) {
    // An option without its value: named as it was written.
    std::string name = e.what();
    name = name.substr(0, name.find(':'));
    const CLI::Option* option = app.get_option_no_throw(name);
    for (CLI::App* sub : subcommands) {
      if (option == nullptr && sub->parsed()) option = sub->get_option_no_throw(name);
    }
    for (const std::string& word : words) {
      if (option != nullptr && option->check_name(word)) name = word;
    }
    if (name == "-s" || name == "--server") {
      problem = "option " + name + " needs a value (a server name or dotted address)";
    } else if (name == "--count" || name == "--seconds" || name == "--exec-timeout" ||
               name == "--exec-max" || name == "--interval") {
      problem = name + " needs a positive number";
    } else {
      problem = "option " + name + " needs a value";
    }
  } catch (const CLI::ParseError& e) {
    problem = e.what();
  }
  if (problem.empty() && help) {
    std::fputs(kMainHelp, stdout);
    return kExitOk;
  }
  if (problem.empty() && helpCommand->parsed()) {
    std::fputs(kMainHelp, stdout);
    return kExitOk;
  }
  const Known* chosen = nullptr;
  for (size_t i = 0; i < subcommands.size(); ++i) {
    if (subcommands[i]->parsed()) chosen = &known[i];
  }
  if (problem.empty() && chosen == nullptr) problem = "no command given";
  if (!problem.empty()) {
    usageError(*options, problem);
    return kExitUsage;
  }
  command->name = chosen->name;
  if (commandHelp) {
    std::fputs(chosen->help, stdout);
    return kExitOk;
  }
  if (execGiven && command->name != "watch") {
    usageError(*options, "--exec belongs to watch");
    return kExitUsage;
  }
  if (execGiven && command->exec.empty()) {
    usageError(*options, "--exec needs a PROGRAM");
    return kExitUsage;
  }
  command->listen = parsed.listen;
  command->broker = parsed.broker;
  command->topic = parsed.topic;
  command->discoveryPrefix = parsed.discoveryPrefix;
  if (!positive(*options, "--interval", parsed.interval, &command->interval)) return kExitUsage;
  // The whole command line is checked before connecting: a mistake gets its
  // answer at once, server or not.
  if (!checkArguments(*options, parsed, command)) return kExitUsage;
  return -1;
}

// The codes the library answers or carries out itself, without asking the
// server: their results are always the library's.
bool handledByLibrary(int code) {
  return code == codes::kServerList || code == codes::kConnect || code == codes::kAutoReconnect ||
         code == codes::kEmptyValue;
}

// The result of one read or write and whose it is. The library passes a
// server's transaction result on as its own; a group request shows which it
// was, as the reply's result stays in the transaction.
struct Answer {
  int result = 0;
  bool fromServer = false;
  std::string value;
};

Answer exchangeOne(int type, int code, const char* text) {
  Answer answer;
  traxcomm::Transaction request(type);
  if (!traxcomm::adoptGroup(&request,
                            std::make_unique<traxcomm::TransactionGroup>(type, code, text))) {
    answer.result = traxcomm::kGroupRefused;
    return answer;
  }
  answer.result = type == traxcomm::kReadMessage ? VwdGetGroup(&request) : VwdSetGroup(&request);
  answer.fromServer = answer.result != 0 && answer.result == request.Result();
  if (answer.result == 0 || answer.fromServer) {
    traxcomm::TransactionGroup* reply = request.FindGroup(code);
    if (reply != nullptr && reply->Text() != nullptr) answer.value = reply->Text();
  }
  return answer;
}

Answer readAttribute(int code) {
  if (!handledByLibrary(code)) return exchangeOne(traxcomm::kReadMessage, code, "");
  Answer answer;
  char value[TRAXCOMM_MAX_VALUE];
  answer.result = VwdGetBounded(code, value, sizeof value);
  if (answer.result == 0) answer.value = value;
  return answer;
}

Answer writeAttribute(int code, const char* value) {
  if (!handledByLibrary(code)) return exchangeOne(traxcomm::kWriteMessage, code, value);
  Answer answer;
  answer.result = VwdSet(code, value);
  return answer;
}

int commandGet(const Options& options, const Command& command) {
  int exitCode = kExitOk;
  for (int code : command.codes) {
    Answer answer = readAttribute(code);
    // A server's 6 is no failure: a status register was read, its
    // conversion raised events, and the value is all there.
    bool gotValue =
        answer.result == 0 || (answer.fromServer && answer.result == codes::kConvertedWithEvents);
    if (!gotValue) {
      reportError(options, "get " + std::to_string(code), answer.result, answer.fromServer);
      exitCode = kExitFailed;
      continue;
    }
    traxcomm::platform::MutexLock guard(&outputMutex);
    if (options.json) {
      std::printf("%s\n", jsonLine(Json{{"code", code}, {"value", answer.value}}).c_str());
    } else {
      std::printf("%d %s\n", code, answer.value.c_str());
    }
  }
  return exitCode;
}

int commandSet(const Options& options, const Command& command) {
  int code = command.codes[0];
  const char* value = command.value.c_str();
  Answer answer = writeAttribute(code, value);
  if (answer.result != 0) {
    reportError(options, "set " + std::to_string(code), answer.result, answer.fromServer);
    return kExitFailed;
  }
  if (options.json) {
    std::printf("%s\n", jsonLine(Json{{"code", code}, {"value", value}, {"result", 0}}).c_str());
  } else {
    std::printf("%d set to %s\n", code, value);
  }
  return kExitOk;
}

int commandStatus(const Options& options) {
  std::vector<ReadingValue> values;
  bool fromServer = false;
  int result = readReadings(&values, &fromServer);
  if (result != 0) {
    reportError(options, "status", result, fromServer);
    return kExitFailed;
  }
  traxcomm::platform::MutexLock guard(&outputMutex);
  if (options.json) {
    Json line = Json::object();
    for (const ReadingValue& v : values) {
      line[std::to_string(v.reading->code)] = v.present ? Json(v.text) : Json(nullptr);
    }
    std::printf("%s\n", jsonLine(line).c_str());
  } else {
    std::printf("UPS status from %s\n\n", options.server.c_str());
    for (const ReadingValue& v : values) {
      std::string unit = v.reading->unit;
      // 210 is the status register as a number; its bits say what it means.
      if (v.reading->code == 210 && !v.text.empty()) {
        unit = statusBits(static_cast<unsigned>(std::strtoul(v.text.c_str(), nullptr, 10)));
      }
      std::printf("  %-24s %10s %s\n", v.reading->label, v.present ? v.text.c_str() : "-",
                  unit.c_str());
    }
  }
  return kExitOk;
}

int commandServers(const Options& options) {
  traxcomm::List* servers = nullptr;
  int result = VwdGet(codes::kServerList, &servers);
  if (result != 0) {
    reportError(options, "servers", result);
    return kExitFailed;
  }
  traxcomm::platform::MutexLock guard(&outputMutex);
  int count = servers != nullptr ? servers->count() : 0;
  if (!options.json && count == 0) std::printf("no known servers\n");
  // JSON: one array, so that an empty list is still a value ("[]").
  Json array = Json::array();
  traxcomm::ListIterator it(servers);
  for (int i = 0; i < count; ++i) {
    auto* entry = static_cast<const traxcomm::ServerEntry*>(it.currentThenNext(0));
    if (options.json) {
      array.push_back({{"name", jsonText(entry->name())},
                       {"address", jsonText(entry->address())},
                       {"protocol", jsonText(entry->protocol())},
                       {"access", jsonText(entry->access())}});
    } else {
      std::printf("%-20s %-20s %-6s %s\n", entry->name() ? entry->name() : "-",
                  entry->address() ? entry->address() : "-",
                  entry->protocol() ? entry->protocol() : "-",
                  entry->access() ? entry->access() : "-");
    }
  }
  if (options.json) std::printf("%s\n", jsonLine(array).c_str());
  return kExitOk;
}

// servers add|remove: the library edits the local bindery file.
int commandEditServers(const Options& options, const Command& command) {
  std::string text;
  for (const std::string& word : command.words) text += (text.empty() ? "" : " ") + word;
  bool add = command.action == "add";
  int result =
      VwdSet(add ? codes::kAddToLocalBindery : codes::kRemoveFromLocalBindery, text.c_str());
  if (result != 0) {
    reportError(options, "servers " + command.action, result);
    return kExitFailed;
  }
  traxcomm::platform::MutexLock guard(&outputMutex);
  if (options.json) {
    std::printf("%s\n",
                jsonLine(Json{{"servers", command.action}, {"name", command.words[0]}}).c_str());
  } else {
    std::printf("%s %s\n", add ? "added" : "removed", command.words[0].c_str());
  }
  return kExitOk;
}

int commandExplain(const Options& options, const Command& command) {
  struct Source {
    ResultSource source;
    const char* name;
  };
  constexpr Source kSources[] = {{ResultSource::kLibrary, "library"},
                                 {ResultSource::kServer, "server"},
                                 {ResultSource::kDevice, "device"}};
  int exitCode = kExitOk;
  for (int code : command.codes) {
    bool known = false;
    Json line = {{"code", code}};
    for (const Source& s : kSources) {
      const char* text = resultTextIn(s.source, code);
      known = known || text != nullptr;
      if (options.json) {
        line[s.name] = jsonText(text);
      } else if (text != nullptr) {
        std::printf("%d %s: %s\n", code, s.name, text);
      }
    }
    if (options.json) std::printf("%s\n", jsonLine(line).c_str());
    if (!known) {
      if (!options.json) std::printf("%d: unknown result code\n", code);
      exitCode = kExitFailed;
    }
  }
  return exitCode;
}

// Why a connect failed, in words, from the code of a connect (7037).
std::string connectFailure(const Options& options, int code) {
  switch (code) {
    case codes::kNoConnection:
      return "no access: the list of known servers denies " + options.server + ", or " +
             options.server + " does not share its VOLTWARD.INI (see VOLTWARD_SHARE_ROOT)";
    case codes::kNameUnresolved:
      return "name not found";
    case codes::kNameAmbiguous:
      return "name not found: " + options.server +
             " and its first label resolve to different addresses";
    case codes::kSocketConnectFailed:
      return "connection refused";
    case codes::kMalformedReply:
    case codes::kNothingReceived:
      return "no answer from the server (it accepted the connection but did not reply)";
    default:
      return resultText(code);
  }
}

// InitClient's 87 keeps the reason to itself: one more connect (7037) tells
// it. True when that connect succeeded after all; otherwise the failure is
// reported and false returned.
bool connectedOnSecondLook(const Options& options, int initResult) {
  if (initResult != codes::kInitClientFailed) {
    reportError(options, "connect to " + options.server, initResult);
    return false;
  }
  int code = VwdSet(codes::kConnect, options.server.c_str());
  if (code == 0) return true;
  std::string why = connectFailure(options, code);
  traxcomm::platform::MutexLock guard(&outputMutex);
  if (options.json) {
    Json line = {{"error", "connect to " + options.server},
                 {"code", initResult},
                 {"meaning", jsonText(resultText(initResult))},
                 {"reason", why},
                 {"reasonCode", code}};
    std::fprintf(stderr, "%s\n", jsonLine(line).c_str());
  } else {
    std::fprintf(stderr, "vwdctl: connect to %s: error %d: %s (error %d)\n", options.server.c_str(),
                 initResult, why.c_str(), code);
  }
  return false;
}

std::atomic<bool> stopRequested{false};

extern "C" void onSignal(int) { stopRequested = true; }

// Prints every event it receives, on the library's threads, and no more
// than `maxEvents` of them (0: no limit): one polling cycle delivers many
// events at once, faster than the watch can stop.
class EventPrinter final : public traxcomm::AttributeObject {
 public:
  // `notifier` (may be null) runs the --exec program for the events of the
  // codes `on` (empty: every event).
  EventPrinter(bool json, long maxEvents, vwdctl::ExecNotifier* notifier = nullptr,
               std::vector<int> on = {})
      : json_(json), maxEvents_(maxEvents), notifier_(notifier), on_(std::move(on)) {}

  int Update(traxcomm::EventRecord* event) override {
    // The server list's events name their entry by an address in this
    // process, of no use to a reader: their value is the server's name.
    const char* value = event->Text();
    if (event->Code() >= codes::kServerAdded && event->Code() <= codes::kServerChanged) {
      const traxcomm::CodedValue* name = event->Extra(1);
      value = name != nullptr ? name->text() : nullptr;
    }
    std::string extras;
    Json jsonExtras = Json::object();
    vwdctl::NotifiedEvent notified;
    const traxcomm::List* pairs = event->Extras();
    traxcomm::ListIterator it(pairs);
    for (int i = 0, n = pairs != nullptr ? pairs->count() : 0; i < n; ++i) {
      auto* pair = static_cast<const traxcomm::CodedValue*>(it.currentThenNext(0));
      notified.extras.emplace_back(pair->code, pair->text() ? pair->text() : "");
      if (json_) {
        jsonExtras[std::to_string(pair->code)] = jsonText(pair->text());
      } else {
        extras += " " + std::to_string(pair->code) + "=" + (pair->text() ? pair->text() : "");
      }
    }
    std::string label = eventLabel(event->Code(), event->Text());
    std::string time = timestamp();
    {
      traxcomm::platform::MutexLock guard(&outputMutex);
      if (maxEvents_ > 0 && count >= maxEvents_) return 0;
      if (json_) {
        Json line = {{"time", time},
                     {"code", event->Code()},
                     {"value", jsonText(value)},
                     {"extras", jsonExtras},
                     {"label", label.empty() ? Json(nullptr) : Json(label)}};
        std::printf("%s\n", jsonLine(line).c_str());
      } else {
        std::printf("%s %5d %-10s%s%s%s\n", time.c_str(), event->Code(),
                    value != nullptr ? value : "-", extras.c_str(), label.empty() ? "" : "  # ",
                    label.c_str());
      }
      std::fflush(stdout);
      ++count;
    }
    bool wanted = on_.empty();
    for (int code : on_) wanted = wanted || code == event->Code();
    if (notifier_ != nullptr && wanted) {
      notified.code = event->Code();
      notified.value = value != nullptr ? value : "";
      notified.label = label;
      notified.time = time;
      notifier_->Post(std::move(notified));
    }
    return 0;
  }

  // Events printed; written under outputMutex.
  std::atomic<long> count{0};

 private:
  bool json_;
  long maxEvents_;
  vwdctl::ExecNotifier* notifier_;
  std::vector<int> on_;
};

int commandWatch(const Options& options, const Command& command) {
  std::vector<int> codes = command.codes;
  if (codes.empty()) {
    for (const Reading& r : kReadings) codes.push_back(r.code);
    for (int c : kWatchedConditions) codes.push_back(c);
  }

  // A watch outlives a server restart: the library reconnects by itself and
  // carries the registrations over; 7008 shows each time it is back.
  if (command.reconnect) {
    int result = VwdSet(codes::kAutoReconnect, "1");
    if (result != 0) reportError(options, "watch: reconnecting", result);
    bool listed = false;
    for (int code : codes) listed = listed || code == codes::kConnected;
    if (!listed) codes.push_back(codes::kConnected);
  }
  // Declared before the printer, so that it goes after the printer has been
  // unregistered: no event is posted to a notifier that is gone.
  std::unique_ptr<vwdctl::ExecNotifier> notifier;
  if (!command.exec.empty()) {
    notifier = std::make_unique<vwdctl::ExecNotifier>(
        command.exec, options.server, command.execTimeout * 1000, static_cast<int>(command.execMax),
        [&options](const std::string& line) { logLine(options, "watch --exec", line); });
  }
  EventPrinter printer(options.json, command.maxEvents, notifier.get(), command.on);
  for (int code : codes) {
    int result = VwdRegisterEventCallBack(code, &printer);
    if (result != 0) reportError(options, "watch " + std::to_string(code), result);
  }
  if (!options.json) {
    std::string list;
    for (int code : codes) list += " " + std::to_string(code);
    traxcomm::platform::MutexLock guard(&outputMutex);
    std::printf("watching%s on %s; Ctrl-C stops\n", list.c_str(), options.server.c_str());
    std::fflush(stdout);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(command.seconds);
  while (!stopRequested && (command.maxEvents == 0 || printer.count < command.maxEvents) &&
         (command.seconds == 0 || std::chrono::steady_clock::now() < deadline)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Unregistering waits for a delivery in progress, so the printer may go.
  for (int code : codes) VwdUnRegisterEventCallBack(code, &printer);
  return kExitOk;
}

}  // namespace

namespace {

// vwdctl.exe has no HTTP server and no MQTT client: Debian has no MinGW
// build of the libraries they use.
bool commandBuilt(const std::string& name) {
#ifdef VWDCTL_WITHOUT_METRICS
  if (name == "serve-metrics") return false;
#endif
#ifdef VWDCTL_WITHOUT_MQTT
  if (name == "mqtt") return false;
#endif
  return !name.empty();
}

int run(int argc, char** argv) {
  Options options;
  if (const char* env = std::getenv("VWDCTL_SERVER")) options.server = env;
  if (options.server.empty()) options.server = "127.0.0.1";
  Command command;
  int done = parseCommandLine(argc, argv, &options, &command);
  if (done >= 0) return done;
  if (command.name == "explain") return commandExplain(options, command);
  if (!commandBuilt(command.name)) {
    logLine(options, command.name, "not built for Windows");
    return kExitNotBuilt;
  }

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  vwdctl::watchStopRequests(onSignal);

  // The server list and the local bindery need a session, not a server.
  if (command.name == "servers") {
    InitClient(nullptr);  // 87 at once: no name, no connect
    if (command.action == "watch") return commandWatch(options, command);
    if (!command.action.empty()) return commandEditServers(options, command);
    return commandServers(options);
  }

  std::vector<char> name(options.server.begin(), options.server.end());
  name.push_back('\0');
  int result = InitClient(name.data());
  if (result != 0 && !connectedOnSecondLook(options, result)) return kExitNoServer;
  if (command.name == "get") return commandGet(options, command);
  if (command.name == "set") return commandSet(options, command);
  if (command.name == "watch") return commandWatch(options, command);
  if (command.name == "serve-metrics" || command.name == "mqtt") {
    vwdctl::ExportContext context;
    context.server = options.server;
    context.json = options.json;
    context.log = [&options, &command](const std::string& what, const std::string& message) {
      logLine(options, command.name == "mqtt" ? "mqtt: " + what : what, message);
    };
    context.stop = [] { return stopRequested.load(); };
#if defined(VWDCTL_WITHOUT_METRICS) && defined(VWDCTL_WITHOUT_MQTT)
    return kExitNotBuilt;
#else
    const bool metrics = command.name == "serve-metrics";
    std::string error;
    void* entry =
        vwdctl::moduleFunction(vwdctl::kExportsModule, TRAXCOMM_VWDCTL_MODULE_DIR,
                               metrics ? "vwdctl_serve_metrics" : "vwdctl_publish_mqtt", &error);
    if (entry == nullptr) {
      std::fprintf(stderr, "vwdctl %s: cannot load its module: %s\n", command.name.c_str(),
                   error.c_str());
      return kExitFailed;
    }
    if (metrics) {
      const std::string listen = command.listen.empty() ? vwdctl::kDefaultListen : command.listen;
      return reinterpret_cast<vwdctl::ServeMetricsEntry>(entry)(&context, listen.c_str());
    }
    vwdctl::MqttSettings settings;
    if (!command.broker.empty()) settings.broker = command.broker;
    settings.topic = command.topic;
    if (!command.discoveryPrefix.empty()) settings.discoveryPrefix = command.discoveryPrefix;
    settings.intervalSeconds = command.interval;
    return reinterpret_cast<vwdctl::PublishMqttEntry>(entry)(&context, &settings);
#endif
  }
  return commandStatus(options);
}

}  // namespace

int main(int argc, char** argv) {
  // Out of memory, or a library that throws where it should not: one line
  // and a failure, not an abort.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vwdctl: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "vwdctl: unexpected failure\n");
  }
  return kExitFailed;
}
