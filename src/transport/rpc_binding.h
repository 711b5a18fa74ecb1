#ifndef TRAXCOMM_TRANSPORT_RPC_BINDING_H_
#define TRAXCOMM_TRANSPORT_RPC_BINDING_H_

#include <traxcomm/base_object.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/rpc_client.h"

namespace traxcomm {

class NtMutex;
namespace platform {
class SystemRpcClient;
}  // namespace platform

// The process's binding to the local monitoring server's ServerRpc
// interface ("ncalrpc:[voltward]"), over the system's RPC run time where
// the platform has one (platform/system_rpc.h) and over the library's own
// otherwise, and its identity there: the client id
// "Voltwarden<pid>", which also names the status mutex that the process
// holds for the binding's life (so a server learns, when it is abandoned,
// that the client died) and the link's named events.
//
// Made by the client session's start and stored at index 2 of the object
// table; the RPC endpoints find it there.
class RpcBinding final : public BaseObject {
 public:
  RpcBinding();
  RpcBinding(const RpcBinding&) = delete;
  RpcBinding& operator=(const RpcBinding&) = delete;
  // Unlocks and closes the status mutex, then frees the binding.
  ~RpcBinding() override;

  // Null when the binding failed.
  const char* clientId() const { return clientId_.empty() ? nullptr : clientId_.c_str(); }
  const std::string& stringBinding() const { return stringBinding_; }
  // The library's run time's binding; null when making it failed or the
  // system's run time carries the calls. Any thread.
  platform::RpcClientBinding* handle() const { return handle_.get(); }
  // Whether either run time's binding was made.
  bool usable() const { return handle_ != nullptr || system_ != nullptr; }
  // ServerRpc's calls (server_rpc.h) over whichever run time the binding
  // uses; kNoServer when it is not usable(). Any thread.
  platform::RpcStatus callLong(std::uint16_t procedure, const char* clientId, const char* text,
                               std::int32_t* result);
  platform::RpcStatus callText(std::uint16_t procedure, const char* clientId, std::string* text,
                               bool* isNull);
  // The binding in the object table, or null.
  static RpcBinding* current();

 private:
  std::string stringBinding_;
  std::unique_ptr<platform::RpcClientBinding> handle_;
  std::unique_ptr<platform::SystemRpcClient> system_;
  std::unique_ptr<NtMutex> statusMutex_;  // held (locked) while it exists
  std::string clientId_;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_TRANSPORT_RPC_BINDING_H_
