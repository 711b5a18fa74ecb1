#ifndef TRAXCOMM_TRANSPORT_RPC_ENDPOINT_H_
#define TRAXCOMM_TRANSPORT_RPC_ENDPOINT_H_

#include <cstdint>
#include <string>

#include "transport/transport_channel.h"

namespace traxcomm {

// A channel of the RPC link: its messages are the arguments and results of
// ServerRpc calls, made with the process's RpcBinding (object table index
// 2). Every operation answers 140 when there is no binding. A call that
// fails in the run time (no server, a refused bind, a fault, a broken
// connection, an answer that does not parse) is caught here and becomes
// the operation's result; nothing is thrown.
//
// There is no byte stream to read: receive and the first operation answer
// 8. Texts come whole through fetch.
class RpcEndpoint : public TransportChannel {
 public:
  // kind 0 request, 1 alert; `clientId` is copied.
  RpcEndpoint(int kind, const char* clientId);
  ~RpcEndpoint() override = default;

  int reserved() override;
  [[nodiscard]] int receive(char* buffer, std::uint16_t* length, int timeoutMs) override;
  // The next text of this endpoint: 0 with *text set to a malloc'd copy
  // that the caller frees with free; 11 when the server had none or the call
  // failed; 140.
  [[nodiscard]] virtual int fetch(char** text) = 0;

  int kind() const { return kind_; }
  const std::string& clientId() const { return clientId_; }

 protected:
  const int kind_;
  const std::string clientId_;
};

class RpcRequestEndpoint final : public RpcEndpoint {
 public:
  explicit RpcRequestEndpoint(const char* clientId) : RpcEndpoint(0, clientId) {}

  // SrvOpenClient: 0; 87 refused or the call failed; 140.
  [[nodiscard]] int open() override;
  // SrvPutRequest: its result unchanged (0 taken); 10 the call failed; 140.
  [[nodiscard]] int send(const char* text) override;
  // SrvCloseClient: 0; 86 refused or the call failed (still open); 140.
  int close() override;
  // SrvGetResponse.
  [[nodiscard]] int fetch(char** text) override;
  // SrvAbandonRequest, its result and failure ignored: 0, or 140.
  int abandon();
};

class RpcAlertEndpoint final : public RpcEndpoint {
 public:
  explicit RpcAlertEndpoint(const char* clientId) : RpcEndpoint(1, clientId) {}

  // Both check the binding only: 0 or 140.
  [[nodiscard]] int open() override;
  int close() override;
  // 8: alerts only come in.
  [[nodiscard]] int send(const char* text) override;
  // SrvGetAlert.
  [[nodiscard]] int fetch(char** text) override;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_TRANSPORT_RPC_ENDPOINT_H_
