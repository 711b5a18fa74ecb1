/*
 * Turns channel operations into ServerRpc calls over the process's binding and folds their
 * outcomes into result codes. Each operation that needs the binding looks it up afresh, so an
 * endpoint keeps no connection of its own. The request operations get a long back through
 * callLong, while both fetch methods share fetchText, which hands out a copy. The alert endpoint's
 * open and close make no call: they test the binding and set closed_.
 */
#include "transport/rpc_endpoint.h"

#include <cstdlib>
#include <cstring>

#include "transport/rpc_binding.h"
#include "transport/server_rpc.h"
#include "traxcomm/codes.h"

namespace traxcomm {

namespace {

// A binding object with neither run time behind it counts as none, so callers need one null test
// only.
RpcBinding* bindingHandle() {
  RpcBinding* binding = RpcBinding::current();
  return binding != nullptr && binding->usable() ? binding : nullptr;
}

// A text result copied into memory of its own (malloc), which the caller
// frees: 0, or 11 for none.
int fetchText(std::uint16_t procedure, const std::string& clientId, char** text) {
  *text = nullptr;
  RpcBinding* handle = bindingHandle();
  if (handle == nullptr) return codes::kNoRpcBinding;
  std::string result;
  bool isNull = true;
  // A failed call and a null answer give the same code. An empty text that is not null passes and
  // becomes a copy of one byte, the terminator.
  if (handle->callText(procedure, clientId.c_str(), &result, &isNull) != platform::RpcStatus::kOk ||
      isNull)
    return codes::kNothingReceived;
  char* copy = static_cast<char*>(std::malloc(result.size() + 1));
  if (copy == nullptr) return codes::kNothingReceived;
  std::memcpy(copy, result.c_str(), result.size() + 1);
  *text = copy;
  return 0;
}

}  // namespace

RpcEndpoint::RpcEndpoint(int kind, const char* clientId)
    : kind_(kind), clientId_(clientId != nullptr ? clientId : "") {}

int RpcEndpoint::reserved() { return codes::kNotSupported; }

int RpcEndpoint::receive(char*, std::uint16_t* length, int) {
  if (length != nullptr) *length = 0;
  return codes::kNotSupported;
}

int RpcRequestEndpoint::open() {
  RpcBinding* handle = bindingHandle();
  if (handle == nullptr) return codes::kNoRpcBinding;
  std::int32_t accepted = 0;
  // The answer is a yes or no here: 0 means refused. closed_ is cleared only when the call went
  // through and the server accepted.
  if (handle->callLong(server_rpc::kOpenClient, clientId_.c_str(), nullptr, &accepted) !=
          platform::RpcStatus::kOk ||
      accepted == 0)
    return codes::kRpcOpenFailed;
  closed_ = 0;
  return 0;
}

int RpcRequestEndpoint::send(const char* text) {
  RpcBinding* handle = bindingHandle();
  if (handle == nullptr) return codes::kNoRpcBinding;
  std::int32_t result = 0;
  // Unlike in open and close, the long is itself the result code, so 0 means success. A null text
  // goes out as an empty one, because decodeArguments refuses a null pointer.
  if (handle->callLong(server_rpc::kPutRequest, clientId_.c_str(), text != nullptr ? text : "",
                       &result) != platform::RpcStatus::kOk)
    return codes::kSendFailed;
  return result;
}

int RpcRequestEndpoint::close() {
  RpcBinding* handle = bindingHandle();
  if (handle == nullptr) return codes::kNoRpcBinding;
  std::int32_t released = 0;
  if (handle->callLong(server_rpc::kCloseClient, clientId_.c_str(), nullptr, &released) !=
          platform::RpcStatus::kOk ||
      released == 0)
    return codes::kRpcCloseFailed;
  // Reached only after the server released the client; a refusal leaves closed_ as it was.
  closed_ = 1;
  return 0;
}

int RpcRequestEndpoint::fetch(char** text) {
  return fetchText(server_rpc::kGetResponse, clientId_, text);
}

int RpcRequestEndpoint::abandon() {
  RpcBinding* handle = bindingHandle();
  if (handle == nullptr) return codes::kNoRpcBinding;
  std::int32_t ignored = 0;
  (void)handle->callLong(server_rpc::kAbandonRequest, clientId_.c_str(), nullptr, &ignored);
  return 0;
}

int RpcAlertEndpoint::open() {
  if (bindingHandle() == nullptr) return codes::kNoRpcBinding;
  closed_ = 0;
  return 0;
}

int RpcAlertEndpoint::close() {
  if (bindingHandle() == nullptr) return codes::kNoRpcBinding;
  closed_ = 1;
  return 0;
}

int RpcAlertEndpoint::send(const char*) { return codes::kNotSupported; }

int RpcAlertEndpoint::fetch(char** text) {
  return fetchText(server_rpc::kGetAlert, clientId_, text);
}

}  // namespace traxcomm
