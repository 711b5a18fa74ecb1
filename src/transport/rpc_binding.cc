#include "transport/rpc_binding.h"

#include <cstdio>

#include "core/nt_sync.h"
#include "core/object_table.h"
#include "platform/process.h"
#include "platform/rpc_client.h"
#include "platform/sync.h"
#include "platform/system_rpc.h"
#include "transport/server_rpc.h"

namespace traxcomm {

namespace {
// A client id is this text and the process's id.
constexpr char kClientIdPrefix[] = "Voltwarden";
}  // namespace

RpcBinding::RpcBinding() {
  if (!platform::composeStringBinding("ncalrpc", server_rpc::kEndpoint, &stringBinding_)) return;
  if (platform::systemRpcAvailable()) {
    auto system = std::make_unique<platform::SystemRpcClient>(server_rpc::kEndpoint);
    if (!system->valid()) return;
    system_ = std::move(system);
  } else {
    auto handle =
        std::make_unique<platform::RpcClientBinding>(stringBinding_, server_rpc::interfaceSyntax());
    if (!handle->valid()) return;
    handle_ = std::move(handle);
  }
  // Processes that ended without closing left their ids' objects behind;
  // each new binding takes away those of ended processes, so they do not
  // pile up until the machine restarts.
  platform::removeNamedObjectsOfEndedProcesses(kClientIdPrefix);
  char id[48];
  std::snprintf(id, sizeof id, "%s%ld", kClientIdPrefix, static_cast<long>(platform::processId()));
  clientId_ = id;
  statusMutex_ = std::make_unique<NtMutex>((clientId_ + "_Status_Mutex").c_str());
  // Held until the binding goes: a server that finds it abandoned knows
  // that this process ended without closing. A process that had this id
  // before (process ids are reused) may have died holding it: that lock
  // reports the abandoned mutex and leaves it free, and the next one takes
  // it.
  if (statusMutex_->lock() != 0) (void)statusMutex_->lock();
}

RpcBinding::~RpcBinding() {
  handle_.reset();
  system_.reset();
  if (statusMutex_ != nullptr) (void)statusMutex_->unlock();
  statusMutex_.reset();
}

platform::RpcStatus RpcBinding::callLong(std::uint16_t procedure, const char* clientId,
                                         const char* text, std::int32_t* result) {
  if (system_ != nullptr) return system_->callLong(procedure, clientId, text, result);
  if (handle_ != nullptr) return server_rpc::callLong(*handle_, procedure, clientId, text, result);
  return platform::RpcStatus::kNoServer;
}

platform::RpcStatus RpcBinding::callText(std::uint16_t procedure, const char* clientId,
                                         std::string* text, bool* isNull) {
  if (system_ != nullptr) return system_->callText(procedure, clientId, text, isNull);
  if (handle_ != nullptr) return server_rpc::callText(*handle_, procedure, clientId, text, isNull);
  return platform::RpcStatus::kNoServer;
}

RpcBinding* RpcBinding::current() { return dynamic_cast<RpcBinding*>(objectAt(kRpcBindingIndex)); }

}  // namespace traxcomm
