#ifndef TRAXCOMM_PLATFORM_SYSTEM_RPC_H_
#define TRAXCOMM_PLATFORM_SYSTEM_RPC_H_

// ServerRpc over the system's own RPC run time, where the backend has one
// (Windows: rpcrt4, with stubs that widl makes from
// src/platform/win32/server_rpc.idl, over "ncalrpc"). Where it has one, the
// library's ServerRpc calls and voltwardd's local RPC go through it instead
// of the library's own run time over local stream sockets (rpc_client.h,
// rpc_server.h); POSIX has none.
//
// The cut is at the level of ServerRpc's calls: a procedure number (the
// order of the IDL file: 0 SrvOpenClient ... 6 SrvProcedure6), the client
// id, the request text (procedure 2), and a long or text result. The
// procedures' meaning stays with their callers.
//
// Contract, for every backend that has it:
// - A client binding reaches the endpoint of this machine; making it does
//   not reach the server. Any thread may call; the calls of a process are
//   made one after the other (as on the socket run time's binding).
// - Every failure of a call is an RpcStatus other than kOk (the run time's
//   exception, caught around each call): kNoServer when nobody serves the
//   endpoint, kBindRefused when the server lacks the interface, kTimedOut,
//   kBroken, kBadReply, and kFault for a fault the server raised.
// - A server serves one endpoint per process; its handler is called on
//   the run time's threads, several at once, and must hand each call on
//   safely. stopSystemRpcServer returns when no call runs any more.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/rpc_client.h"

namespace traxcomm {
namespace platform {

// True when this backend carries ServerRpc over the system's run time.
bool systemRpcAvailable();

class SystemRpcClient final {
 public:
  // A binding to ServerRpc at the local endpoint `endpoint` (letters,
  // digits, "_", "-", "." as composeStringBinding takes them); a call waits
  // at most `callMs` where the run time lets that be set. valid() is false
  // when there is no such run time or the endpoint is refused.
  explicit SystemRpcClient(const char* endpoint, int callMs = RpcClientBinding::kDefaultCallMs);
  SystemRpcClient(const SystemRpcClient&) = delete;
  SystemRpcClient& operator=(const SystemRpcClient&) = delete;
  ~SystemRpcClient();

  bool valid() const { return binding_ != nullptr; }

  // Procedures 0, 1, 2 and 5: *result is valid only with kOk. `text` is the
  // request (procedure 2 only; null elsewhere).
  RpcStatus callLong(std::uint16_t procedure, const char* clientId, const char* text,
                     std::int32_t* result);
  // Procedures 3, 4 and 6: *isNull for a null result.
  RpcStatus callText(std::uint16_t procedure, const char* clientId, std::string* text,
                     bool* isNull);

 private:
  struct Binding;  // the backend's binding
  std::unique_ptr<Binding> binding_;
};

// One call as the server's run time took it.
struct SystemRpcCall {
  std::uint16_t procedure = 0;
  long callerPid = -1;  // the calling process, as the run time tells it; -1 unknown
  std::string clientId;
  std::string text;  // the request of procedure 2
};

// Its result: `value` for the long procedures, `text` (or null) for the
// text ones.
struct SystemRpcResult {
  std::int32_t value = 0;
  bool isNull = true;
  std::string text;
};

class SystemRpcHandler {
 public:
  virtual ~SystemRpcHandler() = default;
  // Called on the run time's threads.
  virtual SystemRpcResult call(const SystemRpcCall& call) = 0;
};

// Serves ServerRpc at `endpoint` of this machine, only to local callers;
// calls go to `handler` (not owned; it outlives the server). 0, or the
// socket layer's code: 127 when the endpoint cannot be used (a live server
// holds it, or another server of this process runs), 118 when the run time
// does not listen, 117 when there is no such run time.
int startSystemRpcServer(const char* endpoint, SystemRpcHandler* handler);
// Stops listening, waits for the calls that run, and unregisters. Nothing
// when none runs.
void stopSystemRpcServer();

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_SYSTEM_RPC_H_
