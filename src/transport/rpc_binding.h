#ifndef TRAXCOMM_TRANSPORT_RPC_BINDING_H_
#define TRAXCOMM_TRANSPORT_RPC_BINDING_H_

#include <traxcomm/base_object.h>

#include <memory>
#include <string>

namespace traxcomm {

class NtMutex;
namespace platform {
class RpcClientBinding;
}  // namespace platform

// The process's binding to the local monitoring server's ServerRpc
// interface ("ncalrpc:[voltward]") and its identity there: the client id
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
  // The run time's binding; null when making it failed. Any thread.
  platform::RpcClientBinding* handle() const { return handle_.get(); }
  // The binding in the object table, or null.
  static RpcBinding* current();

 private:
  std::string stringBinding_;
  std::unique_ptr<platform::RpcClientBinding> handle_;
  std::unique_ptr<NtMutex> statusMutex_;  // held (locked) while it exists
  std::string clientId_;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_TRANSPORT_RPC_BINDING_H_
