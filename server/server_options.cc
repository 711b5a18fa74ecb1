/*
 * Turns the command line into a ServerOptions and supplies the help text. Each option is
 * registered with a callback that checks its value and stores it in a working copy; the callbacks
 * run during the parse, and a refused value leaves it as an exception that becomes the error
 * message. The caller's options change only when everything was accepted.
 */
#include "server/server_options.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "core/text.h"

namespace voltward {
namespace {

bool ParseInt(const std::string& text, long low, long high, long* out) {
  return traxcomm::readDecimal(text.c_str(), low, high, out);
}

// Accepts a number from 0 to 100 that fills the whole text: "0.5" passes, while "0.5x", "-1" and
// "101" are refused. The output is written only on success.
bool ParseRate(const std::string& text, double* out) {
  if (text.empty()) return false;
  // strtod sets errno on a range error but never clears it, so an old value would look like a
  // failure.
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // Written as !(value >= 0.0) so that NaN, for which every comparison is false, is refused along
  // with negative numbers.
  if (errno != 0 || end == text.c_str() || *end != '\0' || !(value >= 0.0) || value > 100.0) {
    return false;
  }
  *out = value;
  return true;
}

// Texts that travel in TRAX fields may hold none of its separators.
bool IsFieldText(const std::string& text, std::size_t max_length) {
  // The length limit is inclusive and empty text passes; an option that needs a value tests for
  // that itself.
  return text.size() <= max_length && text.find_first_of("|~\t") == std::string::npos;
}

}  // namespace

bool ParseServerOptions(int argc, const char* const* argv, ServerOptions* out, std::string* error) {
  // Starts from the caller's values, so options not given keep them, and a failed parse leaves
  // *out untouched.
  ServerOptions options = *out;
  CLI::App app("voltwardd", "voltwardd");
  // --help and --version are answered by main with the texts of its own.
  app.set_help_flag();
  // An option given twice takes its last value; a flag takes no value.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.option_defaults()->disable_flag_override();

  // A value refused by its check: the message names the option and the value.
  auto bad_value = [](const std::string& name, const std::string& value) {
    // ValidationError derives from ParseError, so the handler around the parse catches it and
    // hands its text to the caller.
    return CLI::ValidationError("bad value \"" + value + "\" for " + name);
  };
  // An option whose value must be a whole number in [low, high].
  auto number_option = [&](const std::string& name, long low, long high, int* field) {
    // The callback runs only in app.parse, after this helper has returned, so it captures name,
    // bounds and field pointer by copy. The pointer leads into the local options, which outlive
    // the parse.
    app.add_option_function<std::string>(
        name,
        [=](const std::string& value) {
          long number = 0;
          if (!ParseInt(value, low, high, &number)) throw bad_value(name, value);
          *field = static_cast<int>(number);
        },
        "");
  };
  // An option whose value a check of its own takes or refuses.
  auto text_option = [&](const std::string& name,
                         const std::function<bool(const std::string&)>& take) {
    // Capturing by copy matters here too: `take` refers to a temporary std::function that is gone
    // once the registration ends.
    app.add_option_function<std::string>(
        name,
        [=](const std::string& value) {
          if (!take(value)) throw bad_value(name, value);
        },
        "");
  };
  auto flag = [&](const std::string& name, bool* field, bool value) {
    app.add_flag_callback(
        name, [=]() { *field = value; }, "");
  };

  // Help is just a flag among the others: a bad option beside it still fails the parse, and
  // show_help then does not reach the caller.
  flag("-h,--help", &options.show_help, true);
  flag("--version", &options.show_version, true);
  // The lower bound of 0 keeps -1, the kPortFromConfiguration marker, from being typed in. The SPX
  // numbers below start at 1 because 0 would mean any free socket.
  number_option("--request-port", 0, 65535, &options.request_port);
  number_option("--alert-port", 0, 65535, &options.alert_port);
  number_option("--spx-request-port", 1, 65535, &options.spx_request_port);
  number_option("--spx-alert-port", 1, 65535, &options.spx_alert_port);
  flag("--no-spx", &options.spx, false);
  flag("--no-pipes", &options.pipes, false);
  flag("--no-rpc", &options.rpc, false);
  text_option("--bind", [&](const std::string& value) {
    // Storing before checking does no harm, as a refused value discards the whole working copy.
    // Only emptiness is tested here, not the form of the address.
    options.bind_address = value;
    return !value.empty();
  });
  number_option("--max-clients", 1, ServerOptions::kMaxMaxClients, &options.max_clients);
  // At least 1 ms, whereas the idle time-out accepts 0, which switches it off.
  number_option("--message-timeout-ms", 1, ServerOptions::kMaxTimeoutMs,
                &options.message_timeout_ms);
  number_option("--idle-timeout-ms", 0, ServerOptions::kMaxTimeoutMs, &options.idle_timeout_ms);
  text_option("--community", [&](const std::string& value) {
    options.community = value;
    // Empty is refused because an empty community in the options means that requests of any
    // community are served.
    return !value.empty() && IsFieldText(value, 31);
  });
  text_option("--link-state", [&](const std::string& value) {
    options.link_state = value;
    return IsFieldText(value, 63);
  });
  // Registered directly rather than through text_option, so that the message from Scenario::Parse
  // is reported instead of the general "bad value" one.
  app.add_option_function<std::string>(
      "--scenario",
      [&](const std::string& value) {
        std::string why;
        if (!Scenario::Parse(value, &options.scenario, &why)) throw CLI::ValidationError(why);
      },
      "");
  text_option("--scenario-start", [&](const std::string& value) {
    // Anything but "startup" stores false, but only "control" gets past the check that follows.
    options.scenario_at_start = value == "startup";
    return value == "startup" || value == "control";
  });
  text_option("--drain-rate", [&](const std::string& value) {
    return ParseRate(value, &options.model.drain_per_second);
  });
  text_option("--charge-rate", [&](const std::string& value) {
    return ParseRate(value, &options.model.charge_per_second);
  });
  number_option("--delay-ms", 0, 3600 * 1000, &options.delay_ms);
  // The mode is optional, given only after "=": "--malformed" alone spoils
  // the header.
  std::string malformed;
  // Lifts the ban on flag values set in the defaults above, which would otherwise refuse
  // "--malformed=garbage".
  app.add_flag("--malformed{header}", malformed, "")->disable_flag_override(false);
  number_option("--close-after", 0, 1000000000, &options.close_after);
  flag("--no-reply", &options.no_reply, true);
  AddDiscoveryOptions(&app, &options.discovery);

  std::vector<std::string> words;
  // CLI11 expects a word vector in reverse order, since it takes words from the back. For
  // "voltwardd --bind X" it becomes {"X", "--bind"}; the program name is left out.
  for (int i = argc - 1; i >= 1; --i) words.emplace_back(argv[i]);
  try {
    // The callbacks fire in here. ExtrasError, raised for words that no option claimed, is itself
    // a ParseError, so its handler has to stand first to give the more specific message.
    app.parse(words);
  } catch (const CLI::ExtrasError& e) {
    *error = "unknown option " + app.remaining().front() + " (try --help)";
    return false;
  } catch (const CLI::ParseError& e) {
    *error = e.what();
    return false;
  }
  // The mode is checked after the parse, so a wrong one is reported here and not by a callback.
  // Without the flag the text stays empty and options.malformed is left alone.
  if (malformed == "header") {
    options.malformed = MalformedMode::kHeader;
  } else if (malformed == "garbage") {
    options.malformed = MalformedMode::kGarbage;
  } else if (!malformed.empty()) {
    *error = "bad value \"" + malformed + "\" for --malformed";
    return false;
  }
  *out = options;
  return true;
}

// The defaults and limits quoted here are typed out by hand, such as 128 connections or 4000 ms,
// so a change to a constant in ServerOptions has to be repeated in this text. The discovery
// options bring their own section through DiscoveryUsage.
std::string ServerUsage() {
  return "usage: voltwardd [options]\n"
         "Reference monitoring server with a simulated UPS, speaking TRAX over TCP.\n"
         "\n"
         "  --request-port N     request port (default: item 216 of VOLTWARD.INI, 6667);\n"
         "                       0 picks a free port\n"
         "  --alert-port N       alert port (default: item 217, 6668); 0 picks a free port\n"
         "  --bind ADDR          IPv4 address to listen on (default 127.0.0.1)\n"
         "  --spx-request-port N SPX socket number for requests (default: item 219,\n"
         "                       26547)\n"
         "  --spx-alert-port N   SPX socket number for alerts (default: item 220, 26548)\n"
         "  --no-spx             serve no SPX (by default SPX is served when this\n"
         "                       machine has an IPX address)\n"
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
         "  --no-pipes           serve no named pipes (default: the request pipe of item\n"
         "                       43, \\\\.\\PIPE\\SERVRCON, and the alert pipe of item 44,\n"
         "                       \\\\.\\PIPE\\ALERTS, in VOLTWARD_PIPE_DIR)\n"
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
