// The local RPC server's side of a connection, fed with untrusted bytes:
// the PDU decoder, the bind and request handling, fragment reassembly and
// the NDR of the ServerRpc arguments. Whatever arrives, nothing may read
// or allocate beyond what the PDU lengths allow.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/rpc_server.h"
#include "platform/rpc_wire.h"
#include "transport/server_rpc.h"

namespace {

// Decodes the arguments as voltwardd does and answers a long or a text.
class Handler final : public traxcomm::platform::RpcCallHandler {
 public:
  traxcomm::platform::RpcAnswer call(std::uint16_t opnum, const std::string& stub) override {
    traxcomm::platform::RpcAnswer answer;
    std::string id, text;
    if (!traxcomm::server_rpc::decodeArguments(opnum, stub, &id, &text)) {
      answer.fault = true;
      answer.status = traxcomm::platform::rpc::kFaultBadStubData;
      return answer;
    }
    answer.stub = traxcomm::server_rpc::returnsText(opnum)
                      ? traxcomm::server_rpc::encodeTextResult(&text)
                      : traxcomm::server_rpc::encodeLongResult(static_cast<int>(id.size()));
    return answer;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rpc = traxcomm::platform::rpc;
  // The client's decoders of what a server sends.
  rpc::BindAck ack;
  (void)rpc::decodeBindAck(data, size, &ack);
  std::uint16_t reason = 0;
  (void)rpc::decodeBindNak(data, size, &reason);
  std::uint32_t status = 0;
  (void)rpc::decodeFault(data, size, &status);
  rpc::Fragment fragment;
  (void)rpc::decodeResponse(data, size, &fragment);
  rpc::NdrReader ndr(data, size);
  std::string text;
  bool isNull = false;
  (void)ndr.getStringPointer(&text, &isNull);

  // A server session: the bytes in pieces, as a socket may deliver them.
  traxcomm::platform::RpcServerSession session(traxcomm::server_rpc::interfaceSyntax(), "voltward");
  Handler handler;
  std::string out;
  std::size_t at = 0;
  while (at < size) {
    std::size_t piece = 1 + (data[at] % 97);
    if (piece > size - at) piece = size - at;
    if (piece > session.room()) piece = session.room();
    session.append(data + at, piece);
    at += piece;
    for (;;) {
      out.clear();
      auto next = session.next(handler, &out);
      if (next == traxcomm::platform::RpcServerSession::Next::kOutput) continue;
      if (next == traxcomm::platform::RpcServerSession::Next::kClose) return 0;
      break;
    }
  }
  return 0;
}
