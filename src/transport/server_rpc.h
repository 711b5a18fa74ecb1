#ifndef TRAXCOMM_TRANSPORT_SERVER_RPC_H_
#define TRAXCOMM_TRANSPORT_SERVER_RPC_H_

// The ServerRpc interface: its identity, its seven procedures, and the NDR
// of their arguments and results, for both the library's client stubs and
// a server (voltwardd). docs/rpc-wire.md shows the bytes.

#include <cstdint>
#include <string>

#include "platform/rpc_client.h"
#include "platform/rpc_wire.h"

namespace traxcomm {
namespace server_rpc {

// Procedure numbers.
enum Procedure : std::uint16_t {
  kOpenClient = 0,
  kCloseClient = 1,
  kPutRequest = 2,
  kGetResponse = 3,
  kGetAlert = 4,
  kAbandonRequest = 5,
  kProcedure6 = 6,
};
constexpr std::uint16_t kProcedureCount = 7;

// a33bc0b0-c483-11cf-9d43-0000c06304b8 version 1.0.
const platform::rpc::Syntax& interfaceSyntax();
// The endpoint, "voltward".
constexpr const char* kEndpoint = "voltward";

// Whether a procedure answers a long (0, 1, 2, 5) or a text (3, 4, 6).
bool returnsText(std::uint16_t procedure);

// Client stubs. The status is the RPC exception (anything but kOk); the
// result is valid only with kOk. `text` is the request message (procedure
// 2 only; null elsewhere).
platform::RpcStatus callLong(platform::RpcClientBinding& binding, std::uint16_t procedure,
                             const char* clientId, const char* text, std::int32_t* result);
// *isNull for a null result.
platform::RpcStatus callText(platform::RpcClientBinding& binding, std::uint16_t procedure,
                             const char* clientId, std::string* text, bool* isNull);

// Server side: the arguments of `procedure` from its request stub (the
// text only for procedure 2). False when the stub does not hold exactly
// them, or a pointer is null.
bool decodeArguments(std::uint16_t procedure, const std::string& stub, std::string* clientId,
                     std::string* text);
std::string encodeLongResult(std::int32_t result);
// A null `text` encodes the null pointer.
std::string encodeTextResult(const std::string* text);

// The request stub of `procedure` (the text only for procedure 2), and the
// results back from a response stub: false when it does not hold exactly
// one. A server that takes its calls from another run time goes through
// these to answer them as the socket's calls.
std::string encodeArguments(std::uint16_t procedure, const char* clientId, const char* text);
bool decodeLongResult(const std::string& stub, std::int32_t* result);
bool decodeTextResult(const std::string& stub, std::string* text, bool* isNull);

}  // namespace server_rpc
}  // namespace traxcomm

#endif  // TRAXCOMM_TRANSPORT_SERVER_RPC_H_
