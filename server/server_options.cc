#include "server/server_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/text.h"

namespace voltward {
namespace {

bool ParseInt(const std::string& text, long low, long high, long* out) {
  return traxcomm::readDecimal(text.c_str(), low, high, out);
}

bool ParseRate(const std::string& text, double* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || end == text.c_str() || *end != '\0' || !(value >= 0.0) || value > 100.0) {
    return false;
  }
  *out = value;
  return true;
}

// Texts that travel in TRAX fields may hold none of its separators.
bool IsFieldText(const std::string& text, std::size_t max_length) {
  return text.size() <= max_length && text.find_first_of("|~\t") == std::string::npos;
}

}  // namespace

bool ParseServerOptions(int argc, const char* const* argv, ServerOptions* out, std::string* error) {
  ServerOptions options = *out;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    std::string name = word;
    std::string value;
    bool has_value = false;
    std::size_t equals = word.find('=');
    if (word.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = word.substr(0, equals);
      value = word.substr(equals + 1);
      has_value = true;
    }
    // Fetches the option's value: after "=", or the next word.
    auto take_value = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) {
        *error = "option " + name + " needs a value";
        return false;
      }
      value = argv[++i];
      return true;
    };
    auto bad_value = [&]() {
      *error = "bad value \"";
      *error += value;
      *error += "\" for ";
      *error += name;
      return false;
    };
    auto no_value = [&]() -> bool {
      if (!has_value) return true;
      *error = "option " + name + " takes no value";
      return false;
    };

    long number = 0;
    if (name == "--help" || name == "-h") {
      if (!no_value()) return false;
      options.show_help = true;
    } else if (name == "--version") {
      if (!no_value()) return false;
      options.show_version = true;
    } else if (name == "--request-port" || name == "--alert-port") {
      if (!take_value()) return false;
      if (!ParseInt(value, 0, 65535, &number)) return bad_value();
      (name == "--request-port" ? options.request_port : options.alert_port) =
          static_cast<int>(number);
    } else if (name == "--bind") {
      if (!take_value()) return false;
      if (value.empty()) return bad_value();
      options.bind_address = value;
    } else if (name == "--max-clients") {
      if (!take_value()) return false;
      if (!ParseInt(value, 1, ServerOptions::kMaxMaxClients, &number)) return bad_value();
      options.max_clients = static_cast<int>(number);
    } else if (name == "--message-timeout-ms") {
      if (!take_value()) return false;
      if (!ParseInt(value, 1, ServerOptions::kMaxTimeoutMs, &number)) return bad_value();
      options.message_timeout_ms = static_cast<int>(number);
    } else if (name == "--idle-timeout-ms") {
      if (!take_value()) return false;
      if (!ParseInt(value, 0, ServerOptions::kMaxTimeoutMs, &number)) return bad_value();
      options.idle_timeout_ms = static_cast<int>(number);
    } else if (name == "--community") {
      if (!take_value()) return false;
      if (value.empty() || !IsFieldText(value, 31)) return bad_value();
      options.community = value;
    } else if (name == "--link-state") {
      if (!take_value()) return false;
      if (!IsFieldText(value, 63)) return bad_value();
      options.link_state = value;
    } else if (name == "--scenario") {
      if (!take_value()) return false;
      std::string why;
      if (!Scenario::Parse(value, &options.scenario, &why)) {
        *error = why;
        return false;
      }
    } else if (name == "--scenario-start") {
      if (!take_value()) return false;
      if (value == "startup") {
        options.scenario_at_start = true;
      } else if (value == "control") {
        options.scenario_at_start = false;
      } else {
        return bad_value();
      }
    } else if (name == "--drain-rate" || name == "--charge-rate") {
      if (!take_value()) return false;
      double rate = 0;
      if (!ParseRate(value, &rate)) return bad_value();
      (name == "--drain-rate" ? options.model.drain_per_second : options.model.charge_per_second) =
          rate;
    } else if (name == "--delay-ms") {
      if (!take_value()) return false;
      if (!ParseInt(value, 0, 3600 * 1000, &number)) return bad_value();
      options.delay_ms = static_cast<int>(number);
    } else if (name == "--malformed") {
      // The mode is optional: "--malformed" alone spoils the header.
      if (!has_value) {
        options.malformed = MalformedMode::kHeader;
      } else if (value == "header") {
        options.malformed = MalformedMode::kHeader;
      } else if (value == "garbage") {
        options.malformed = MalformedMode::kGarbage;
      } else {
        return bad_value();
      }
    } else if (name == "--close-after") {
      if (!take_value()) return false;
      if (!ParseInt(value, 0, 1000000000, &number)) return bad_value();
      options.close_after = static_cast<int>(number);
    } else if (name == "--no-rpc") {
      if (!no_value()) return false;
      options.rpc = false;
    } else if (name == "--no-reply") {
      if (!no_value()) return false;
      options.no_reply = true;
    } else if (int handled = ParseDiscoveryOption(
                   name, has_value,
                   [&](std::string* taken) {
                     if (!take_value()) return false;
                     *taken = value;
                     return true;
                   },
                   &options.discovery, error)) {
      if (handled < 0) {
        *error = "unknown option " + word + " (try --help)";
        return false;
      }
    } else {
      return false;
    }
  }
  *out = options;
  return true;
}

std::string ServerUsage() {
  return "usage: voltwardd [options]\n"
         "Reference monitoring server with a simulated UPS, speaking TRAX over TCP.\n"
         "\n"
         "  --request-port N     request port (default: item 216 of VOLTWARD.INI, 6667);\n"
         "                       0 picks a free port\n"
         "  --alert-port N       alert port (default: item 217, 6668); 0 picks a free port\n"
         "  --bind ADDR          IPv4 address to listen on (default 127.0.0.1)\n"
         "  --max-clients N      connections served at once on each port, up to 100000\n"
         "                       (default 128)\n"
         "  --message-timeout-ms N\n"
         "                       time a begun request may take to arrive, and a reply\n"
         "                       to be taken (default 4000)\n"
         "  --idle-timeout-ms N  close a request connection after N ms without a\n"
         "                       request (default 60000; 0: never)\n"
         "  --community NAME     refuse requests of any other community (default: any)\n"
         "  --link-state TEXT    value of attribute 207 (default 302)\n"
         "  --no-rpc             do not serve local RPC (ncalrpc:[voltward] at\n"
         "                       $VOLTWARD_RPC_DIR/voltward)\n"
         "  --scenario SPEC      timetable, e.g. fail@2s,low@6s,return@9000; \"demo\" is\n"
         "                       fail@5s,low@15s,return@25s\n"
         "  --scenario-start W   startup (default) or control: wait for the control\n"
         "                       command \"run\"\n"
         "  --drain-rate P       battery percent lost per second on battery (default 0.5)\n"
         "  --charge-rate P      battery percent regained per second on line (default 0.25)\n"
         "\n"
         "Misbehaviour, for tests:\n"
         "  --delay-ms N         wait N ms before each reply\n"
         "  --malformed[=MODE]   spoil every reply: header (default) or garbage\n"
         "  --close-after N      close a request connection after N replies\n"
         "  --no-reply           read requests and never answer\n"
         "\n" +
         DiscoveryUsage() +
         "\n"
         "  --help, --version\n"
         "\n"
         "On start-up one line \"voltwardd listening request=N alert=M\" goes to standard\n"
         "output (followed by \" rpc=PATH\" when local RPC is served); the log goes to\n"
         "standard error. SIGINT or SIGTERM stop the server.\n";
}

}  // namespace voltward
