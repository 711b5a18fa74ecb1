// The NDR of ServerRpc is one on both run times: the library's own PDUs and
// stubs (rpc_wire.h, server_rpc.h) sent to a server of rpcrt4 and the stubs
// that widl made from the IDL file, and its answers read back with the
// library's decoders. Wine's ncalrpc is a message-mode named pipe,
// "\\.\pipe\lrpc\ENDPOINT", so the test writes the PDUs into it; where
// ncalrpc is no pipe (Windows' ALPC) or there is no rpcrt4, it is skipped.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/rpc_wire.h"
#include "platform/system_rpc.h"
#include "transport/server_rpc.h"

// After the library's headers: it defines "interface".
#if defined(_WIN32)
#include <windows.h>
#endif

namespace traxcomm {
namespace {

namespace rpc = platform::rpc;

// Long procedures: 1000 + the procedure; text ones: the id and the text, or
// null for the id "null".
class Answers final : public platform::SystemRpcHandler {
 public:
  platform::SystemRpcResult call(const platform::SystemRpcCall& call) override {
    platform::SystemRpcResult result;
    result.value = 1000 + call.procedure;
    result.isNull = call.clientId == "null";
    if (!result.isNull) result.text = call.clientId + "|" + call.text;
    return result;
  }
};

#if defined(_WIN32)
class PipeClient {
 public:
  explicit PipeClient(const std::string& endpoint) {
    const std::string name = "\\\\.\\pipe\\lrpc\\" + endpoint;
    pipe_ = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr);
    if (pipe_ == INVALID_HANDLE_VALUE) return;
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(pipe_, &mode, nullptr, nullptr)) {
      CloseHandle(pipe_);
      pipe_ = INVALID_HANDLE_VALUE;
    }
  }
  ~PipeClient() {
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  }
  bool open() const { return pipe_ != INVALID_HANDLE_VALUE; }
  bool send(const std::vector<std::uint8_t>& pdu) {
    DWORD written = 0;
    return WriteFile(pipe_, pdu.data(), static_cast<DWORD>(pdu.size()), &written, nullptr) &&
           written == pdu.size();
  }
  // One PDU (one message).
  bool receive(std::vector<std::uint8_t>* pdu) {
    pdu->assign(65536, 0);
    DWORD got = 0;
    if (!ReadFile(pipe_, pdu->data(), static_cast<DWORD>(pdu->size()), &got, nullptr)) return false;
    pdu->resize(got);
    return true;
  }

 private:
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
};
#endif

TEST(ServerRpcOnRpcrt4, TheLibrarysStubsAndRpcrt4sAgree) {
#if !defined(_WIN32)
  GTEST_SKIP() << "rpcrt4 is Windows' run time";
#else
  Answers answers;
  char endpoint[64];
  std::snprintf(endpoint, sizeof endpoint, "traxcomm-test-wire-%ld",
                static_cast<long>(platform::processId()));
  ASSERT_EQ(platform::startSystemRpcServer(endpoint, &answers), 0);
  struct Stop {
    ~Stop() { platform::stopSystemRpcServer(); }
  } stop;
  PipeClient pipe(endpoint);
  if (!pipe.open()) GTEST_SKIP() << "ncalrpc is not a named pipe here";

  rpc::Bind bind;
  rpc::Bind::Context context;
  context.abstract = server_rpc::interfaceSyntax();
  context.transfers.push_back(rpc::ndrSyntax());
  bind.contexts.push_back(context);
  ASSERT_TRUE(pipe.send(rpc::encodeBind(1, bind)));
  std::vector<std::uint8_t> pdu;
  ASSERT_TRUE(pipe.receive(&pdu));
  rpc::BindAck ack;
  ASSERT_TRUE(rpc::decodeBindAck(pdu.data(), pdu.size(), &ack));
  ASSERT_EQ(ack.results.size(), 1u);
  EXPECT_EQ(ack.results[0].result, 0);

  const std::string longId(3000, 'i');
  struct Case {
    std::uint16_t procedure;
    const char* id;
    const char* text;
    const char* expected;  // the text result, "(null)", or the long in decimal
  };
  const Case cases[] = {
      {server_rpc::kOpenClient, "Voltwarden42", nullptr, "1000"},
      {server_rpc::kPutRequest, "Voltwarden42", "024|1|anyone|0|5|0|0|207~|", "1002"},
      {server_rpc::kGetResponse, "Voltwarden42", nullptr, "Voltwarden42|"},
      {server_rpc::kGetAlert, "null", nullptr, "(null)"},
      {server_rpc::kAbandonRequest, "x", nullptr, "1005"},
      {server_rpc::kProcedure6, longId.c_str(), nullptr, nullptr},
  };
  std::uint32_t callId = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.procedure);
    const std::string stub = server_rpc::encodeArguments(c.procedure, c.id, c.text);
    for (const auto& fragment : rpc::encodeRequest(callId, 0, c.procedure, stub, ack.maxRecv))
      ASSERT_TRUE(pipe.send(fragment));
    ++callId;
    ASSERT_TRUE(pipe.receive(&pdu));
    rpc::Fragment response;
    std::uint32_t fault = 0;
    ASSERT_TRUE(rpc::decodeResponse(pdu.data(), pdu.size(), &response))
        << "type " << (pdu.size() > 2 ? pdu[2] : -1) << " size " << pdu.size() << " fault "
        << (rpc::decodeFault(pdu.data(), pdu.size(), &fault) ? fault : 0);
    const std::string out(reinterpret_cast<const char*>(response.stub), response.stubSize);
    if (server_rpc::returnsText(c.procedure)) {
      std::string text;
      bool isNull = false;
      ASSERT_TRUE(server_rpc::decodeTextResult(out, &text, &isNull));
      const std::string expected = c.expected != nullptr ? c.expected : std::string(c.id) + "|";
      EXPECT_EQ(isNull ? "(null)" : text, expected);
    } else {
      std::int32_t value = 0;
      ASSERT_TRUE(server_rpc::decodeLongResult(out, &value));
      EXPECT_EQ(std::to_string(value), c.expected);
    }
  }
  // A null id is refused with the fault the library's server gives.
  const std::string nullId = server_rpc::encodeArguments(server_rpc::kOpenClient, nullptr, nullptr);
  for (const auto& fragment : rpc::encodeRequest(callId, 0, 0, nullId, ack.maxRecv))
    ASSERT_TRUE(pipe.send(fragment));
  ASSERT_TRUE(pipe.receive(&pdu));
  std::uint32_t status = 0;
  ASSERT_TRUE(rpc::decodeFault(pdu.data(), pdu.size(), &status));
  EXPECT_EQ(status, rpc::kFaultBadStubData);
#endif
}

}  // namespace
}  // namespace traxcomm
