#ifndef TRAXCOMM_PLATFORM_RPC_CLIENT_H_
#define TRAXCOMM_PLATFORM_RPC_CLIENT_H_

// The client half of the local RPC run time: a binding to one interface at
// one local endpoint, over which calls go one at a time.
//
// Contract, for every backend:
// - A binding connects and binds on its first call (and again on the call
//   after a failure that ended the connection). Any thread may call; calls
//   of several threads are made one after the other on the one connection.
// - A call waits at most the binding's call time for each PDU of the
//   answer. Every failure is an RpcStatus other than kOk, the form in which
//   this run time raises what the RPC world calls an exception: a failed
//   connect, a refused bind, a fault, a broken connection, an answer that
//   does not parse or that did not come in time. No C++ exception leaves.
// - The string binding is "ncalrpc:[ENDPOINT]"; the endpoint is the socket
//   `<rpc dir>/<ENDPOINT>` (rpcDirectory()).

#include <cstdint>
#include <memory>
#include <string>

#include "platform/mutex.h"
#include "platform/rpc_wire.h"
#include "platform/socket.h"

namespace traxcomm {
namespace platform {

enum class RpcStatus {
  kOk,
  kNoServer,     // the connect failed: nobody serves the endpoint
  kBindRefused,  // bind_nak, or a bind_ack that accepted no context
  kFault,        // the server answered the call with a fault PDU
  kBroken,       // the connection failed or ended
  kBadReply,     // a PDU that does not parse, or out of turn
  kTimedOut,     // no answer within the call time
};

// "ncalrpc:[ENDPOINT]" from the protocol sequence and endpoint; false (and
// *out untouched) for another protocol sequence or an endpoint that is
// empty, longer than 64 characters, or holds anything but letters, digits,
// "_", "-" and ".".
bool composeStringBinding(const char* protocolSequence, const char* endpoint, std::string* out);

class RpcClientBinding final {
 public:
  // The most a call waits for each PDU of its answer by default.
  static constexpr int kDefaultCallMs = 10000;

  // A binding for `stringBinding` (as composeStringBinding makes it) to
  // `interface`; valid() is false when the text does not parse.
  RpcClientBinding(const std::string& stringBinding, const rpc::Syntax& interface,
                   int callMs = kDefaultCallMs);
  RpcClientBinding(const RpcClientBinding&) = delete;
  RpcClientBinding& operator=(const RpcClientBinding&) = delete;
  ~RpcClientBinding();

  bool valid() const { return !path_.empty(); }
  // The socket path the binding reaches (empty when not valid).
  const std::string& path() const { return path_; }

  // Calls procedure `opnum` with the NDR stub `in`; *out receives the
  // answer's stub. *faultStatus (may be null) receives the status of a
  // fault. A fault leaves the connection up; every other failure closes it.
  RpcStatus call(std::uint16_t opnum, const std::string& in, std::string* out,
                 std::uint32_t* faultStatus = nullptr);

 private:
  RpcStatus connectAndBind() TRAXCOMM_REQUIRES(mutex_);
  RpcStatus sendPdu(const std::vector<std::uint8_t>& pdu) TRAXCOMM_REQUIRES(mutex_);
  // Reads one whole PDU into buffer_.
  RpcStatus readPdu(rpc::Header* header) TRAXCOMM_REQUIRES(mutex_);
  void drop() TRAXCOMM_REQUIRES(mutex_);

  const rpc::Syntax interface_;
  const int callMs_;
  std::string path_;
  Mutex mutex_;
  SocketId socket_ TRAXCOMM_GUARDED_BY(mutex_);
  std::uint32_t nextCallId_ TRAXCOMM_GUARDED_BY(mutex_) = 1;
  std::uint16_t maxXmit_ TRAXCOMM_GUARDED_BY(mutex_) = rpc::kMaxFragment;
  std::vector<std::uint8_t> buffer_ TRAXCOMM_GUARDED_BY(mutex_);
};

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_RPC_CLIENT_H_
