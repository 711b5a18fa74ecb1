#ifndef TRAXCOMM_PLATFORM_RPC_SERVER_H_
#define TRAXCOMM_PLATFORM_RPC_SERVER_H_

// The server half of the local RPC run time, without the sockets: one
// connection's conversation, fed with the bytes that arrive and giving the
// bytes to send. The server's event loop owns the socket; this only parses
// and answers, so a loop can serve many connections without a thread each.
//
// Portable: standard C++ only. Every input is untrusted: a PDU's length is
// checked before anything is held for it, and a call's stub is bounded by
// rpc::kMaxCallStub.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/rpc_wire.h"

namespace traxcomm {
namespace platform {

// What a call is answered with: a response stub, or a fault status.
struct RpcAnswer {
  bool fault = false;
  std::uint32_t status = 0;
  std::string stub;
};

// The procedures of one interface, as a server gives them.
class RpcCallHandler {
 public:
  virtual ~RpcCallHandler() = default;
  virtual RpcAnswer call(std::uint16_t opnum, const std::string& stub) = 0;
};

class RpcServerSession final {
 public:
  // Input held at most: one whole PDU of the longest frag_length and one
  // read's worth behind it.
  static constexpr std::size_t kMaxHeld = 65535 + 16384;

  enum class Next {
    kNeedMore,  // nothing to send; read more
    kOutput,    // something was appended to the output: send it, then call again
    kClose,     // the peer broke the protocol: send the output (if any), then close
  };

  // Serves `interface` over NDR 2.0; `secondaryAddress` goes into bind_acks.
  RpcServerSession(const rpc::Syntax& interface, std::string secondaryAddress);

  // Room for more input (read at most this much).
  std::size_t room() const { return kMaxHeld - input_.size(); }
  // Takes received bytes; at most room() of them are kept.
  void append(const std::uint8_t* data, std::size_t size);
  // Handles held PDUs until one yields output (appended to *out), more
  // input is needed, or the connection must end. Calls go to `handler`.
  Next next(RpcCallHandler& handler, std::string* out);

  bool bound() const { return bound_; }
  // Why the last kClose came (for a log line).
  const char* closeReason() const { return closeReason_; }

 private:
  Next onBind(const rpc::Header& header, const std::uint8_t* pdu, std::string* out);
  Next onRequest(const rpc::Header& header, const std::uint8_t* pdu, RpcCallHandler& handler,
                 std::string* out);
  Next fail(const char* why);

  const rpc::Syntax interface_;
  const std::string secondaryAddress_;
  std::vector<std::uint8_t> input_;
  bool bound_ = false;
  std::uint16_t context_ = 0;
  std::uint16_t maxXmit_ = rpc::kMaxFragment;  // what the client receives at most
  rpc::CallAssembler assembler_;
  const char* closeReason_ = "";
};

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_RPC_SERVER_H_
