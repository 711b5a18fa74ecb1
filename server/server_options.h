#ifndef TRAXCOMM_SERVER_SERVER_OPTIONS_H_
#define TRAXCOMM_SERVER_SERVER_OPTIONS_H_

#include <string>

#include "server/discovery_options.h"
#include "server/scenario.h"
#include "server/ups_model.h"

namespace voltward {

// How a misbehaving server spoils its replies (--malformed).
enum class MalformedMode {
  kNone,
  kHeader,   // a well-framed reply whose header lacks its type field
  kGarbage,  // text without a length prefix
};

// Everything voltwardd takes from its command line. The ports not given
// there come from the configuration (items 216 and 217).
struct ServerOptions {
  static constexpr int kPortFromConfiguration = -1;
  static constexpr int kDefaultMaxClients = 128;
  // Far above what a process holds by default: the descriptor limit is
  // the real bound, and voltwardd raises it as far as it may.
  static constexpr int kMaxMaxClients = 100000;
  // A message must be whole this long after its first byte came: the
  // library's own rest time for a message.
  static constexpr int kDefaultMessageTimeoutMs = 4000;
  // A request connection that sends no request for this long is closed:
  // fifteen of the library's 4 s polling cycles.
  static constexpr int kDefaultIdleTimeoutMs = 60000;
  static constexpr int kMaxTimeoutMs = 24 * 3600 * 1000;

  int request_port = kPortFromConfiguration;
  int alert_port = kPortFromConfiguration;
  // SPX (--no-spx turns it off): served on these socket numbers of this
  // machine's IPX address (items 219 and 220, 26547 and 26548) when the
  // SPX emulation can be used. Connections count towards max_clients with
  // the TCP ones of their kind.
  bool spx = true;
  int spx_request_port = kPortFromConfiguration;
  int spx_alert_port = kPortFromConfiguration;
  std::string bind_address = "127.0.0.1";
  // Connections served at once on each port. When the request port is full
  // a newcomer displaces a connection that has sent no request (or none for
  // a long time); when there is none, and always on the alert port, the
  // newcomer is closed at once.
  int max_clients = kDefaultMaxClients;
  // Time-outs of a request connection: the time a begun message (or a reply
  // going out) may take, and the time without a request after which it is
  // closed (0: never).
  int message_timeout_ms = kDefaultMessageTimeoutMs;
  int idle_timeout_ms = kDefaultIdleTimeoutMs;
  // When not empty, requests of another community are refused.
  std::string community;
  // The value of attribute 207.
  std::string link_state = "302";

  Scenario scenario;
  // False: the timetable waits for the control command "run".
  bool scenario_at_start = true;
  UpsModelSettings model;
  DiscoveryOptions discovery;
  // The named pipes served on this computer (items 43 and 44 unless the
  // configuration names others); --no-pipes serves none.
  bool pipes = true;
  std::string request_pipe = "\\PIPE\\SERVRCON";
  std::string alert_pipe = "\\PIPE\\ALERTS";
  // Serve ServerRpc on the local RPC endpoint (<rpc dir>/voltward).
  bool rpc = true;
  // The endpoint's name: the library's clients call "voltward"; tests
  // that serve in process name one of their own (the system's run time
  // has one namespace of endpoints per machine).
  std::string rpc_endpoint = "voltward";

  // Misbehaviour for tests.
  int delay_ms = 0;
  MalformedMode malformed = MalformedMode::kNone;
  int close_after = -1;  // -1: never; N: close after N replies
  bool no_reply = false;

  bool show_help = false;
  bool show_version = false;
};

// Parses argv[1..argc-1] into *out (which keeps its defaults for options not
// given). Options take their value as the next word or after "=". False with
// a message in *error for an unknown option or a bad value.
bool ParseServerOptions(int argc, const char* const* argv, ServerOptions* out, std::string* error);

// The text of --help.
std::string ServerUsage();

}  // namespace voltward

#endif  // TRAXCOMM_SERVER_SERVER_OPTIONS_H_
