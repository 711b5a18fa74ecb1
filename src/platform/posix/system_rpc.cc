#include "platform/system_rpc.h"

#include "platform/socket.h"

namespace traxcomm {
namespace platform {

// POSIX has no RPC run time of its own: ServerRpc goes through the
// library's run time over local stream sockets (rpc_client.h, rpc_server.h).

bool systemRpcAvailable() { return false; }

// Never made: there is no run time to bind.
struct SystemRpcClient::Binding {};

SystemRpcClient::SystemRpcClient(const char*, int) {}

SystemRpcClient::~SystemRpcClient() = default;

RpcStatus SystemRpcClient::callLong(std::uint16_t, const char*, const char*, std::int32_t*) {
  return RpcStatus::kNoServer;
}

RpcStatus SystemRpcClient::callText(std::uint16_t, const char*, std::string*, bool*) {
  return RpcStatus::kNoServer;
}

int startSystemRpcServer(const char*, SystemRpcHandler*) { return kSocketCreateFailed; }

void stopSystemRpcServer() {}

}  // namespace platform
}  // namespace traxcomm
