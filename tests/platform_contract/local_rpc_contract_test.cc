// The local stream sockets and the local RPC run time, through the platform
// headers only: a listener and its peers, and a client binding calling a
// server session over them with calls larger than one fragment each way.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "contract_support.h"
#include "platform/local_stream.h"
#include "platform/poller.h"
#include "platform/process.h"
#include "platform/rpc_client.h"
#include "platform/rpc_server.h"
#include "platform/rpc_wire.h"
#include "platform/socket.h"
#include "support/temp_dir.h"

namespace traxcomm {
namespace {

namespace rpc = platform::rpc;

// Builds the version 1 interface id that client and server compare. It returns a value and so
// cannot use ASSERT; a malformed UUID is recorded as a test failure and the function goes on.
rpc::Syntax interfaceOf(const char* uuid) {
  rpc::Syntax s;
  EXPECT_TRUE(rpc::parseUuid(uuid, s.uuid));
  s.major = 1;
  return s;
}

TEST(LocalStream, AListenerTakesPeersTellsTheirProcessAndRefusesASecondListener) {
  if (!platform::localStreamsAvailable()) GTEST_SKIP() << "this system has no local stream sockets";
  ::testsupport::TempDir dir;
  // The temporary directory has no "sub" yet, so listening must create the missing parent itself.
  const std::string path = dir.path() + "/sub/endpoint";
  platform::SocketId listener;
  ASSERT_EQ(platform::listenLocalStream(path, 4, &listener), 0);

  platform::SocketId client;
  // The connection is complete as soon as it stands in the listener's queue. That is why one
  // thread can connect first and accept afterwards without blocking.
  ASSERT_EQ(platform::connectLocalStream(path, &client), 0);
  ASSERT_EQ(platform::waitReadable(listener, 2000, nullptr), platform::WaitResult::kReady);
  platform::SocketId served;
  ASSERT_EQ(platform::acceptReady(listener, &served), 0);
  long pid = 0;
  ASSERT_TRUE(platform::peerProcessId(served, &pid));
  // Both ends are in this process, so the peer's number must be our own.
  EXPECT_EQ(pid, platform::processId());
  ASSERT_EQ(platform::sendAll(client, "ping", 4), 0);
  ASSERT_EQ(platform::waitReadable(served, 2000, nullptr), platform::WaitResult::kReady);
  char buffer[8];
  std::size_t got = 0;
  ASSERT_EQ(platform::receiveSome(served, buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "ping");
  platform::closeSocket(served);
  platform::closeSocket(client);
  // A live listener keeps its path.
  platform::SocketId second;
  EXPECT_EQ(platform::listenLocalStream(path, 4, &second), platform::kSocketBindFailed);
  platform::closeSocket(listener);

  // The file of a listener that is gone is taken over by the next one.
  ASSERT_EQ(platform::listenLocalStream(path, 4, &listener), 0);
  platform::closeSocket(listener);
  // Closing the listener leaves its file in place, which is why the takeover above has something
  // to take over. Removing the file is a separate step.
  platform::removeLocalStream(path);
  EXPECT_EQ(platform::connectLocalStream(path, &client), platform::kSocketConnectFailed);
  // A local socket address has room for a short path, about a hundred bytes on common systems. A
  // name of 200 characters must fail as a whole and not be cut to one that might belong to another
  // endpoint.
  EXPECT_EQ(platform::connectLocalStream(dir.path() + "/" + std::string(200, 'x'), &client),
            platform::kSocketConnectFailed);
}

TEST(LocalRpc, StringBindingsAreComposedForNcalrpcOnly) {
  std::string binding;
  EXPECT_TRUE(platform::composeStringBinding("ncalrpc", "voltward", &binding));
  EXPECT_EQ(binding, "ncalrpc:[voltward]");
  // An endpoint becomes a file name in the RPC directory, so separators could lead out of it. A
  // leading dot and a blank are refused along with them.
  for (const char* endpoint : {"", "../up", "a/b", ".hidden", "sp ace"}) {
    EXPECT_FALSE(platform::composeStringBinding("ncalrpc", endpoint, &binding)) << endpoint;
  }
  EXPECT_FALSE(platform::composeStringBinding("ncacn_ip_tcp", "voltward", &binding));
  // The client checks the endpoint again when it takes a binding apart, so a string that did not
  // come from composeStringBinding gets no further. valid() tells this without a connection. The
  // next line lacks the brackets around the endpoint.
  EXPECT_FALSE(platform::RpcClientBinding("ncalrpc:[a/b]", rpc::ndrSyntax()).valid());
  EXPECT_FALSE(platform::RpcClientBinding("ncalrpc:voltward", rpc::ndrSyntax()).valid());
}

// Answers procedure 1 with its stub reversed, faults every other one.
class Reverser final : public platform::RpcCallHandler {
 public:
  // Reversing needs the complete stub in its right order, so a lost, repeated or swapped fragment
  // in either direction shows up in the answer.
  platform::RpcAnswer call(std::uint16_t opnum, const std::string& stub) override {
    platform::RpcAnswer answer;
    if (opnum != 1) {
      answer.fault = true;
      answer.status = rpc::kFaultOpRangeError;
      return answer;
    }
    answer.stub.assign(stub.rbegin(), stub.rend());
    return answer;
  }
};

// One connection at a time, served until the listener is closed.
class SessionServer {
 public:
  SessionServer(const std::string& path, const rpc::Syntax& interface) : interface_(interface) {
    // The listener is open before the thread starts and before the constructor returns, so a
    // client made right afterwards finds the endpoint without retrying.
    EXPECT_EQ(platform::listenLocalStream(path, 4, &listener_), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SessionServer() {
    // The order matters: set the flag, wait for the thread, and close the listener last. Closing
    // it earlier would take the socket away while Serve may still be waiting on it.
    stop_ = true;
    thread_.join();
    platform::closeSocket(listener_);
  }

 private:
  void Serve() {
    Reverser handler;
    while (!stop_) {
      // The short wait bounds how long the destructor has to join: an idle thread looks at stop_
      // again after at most about 50 ms. The inner loop does the same for an open connection.
      if (platform::waitReadable(listener_, 50, nullptr) != platform::WaitResult::kReady) continue;
      platform::SocketId peer;
      if (platform::acceptReady(listener_, &peer) != 0) continue;
      // Each connection gets a fresh session, so a bind or half a request from one client does not
      // carry over to the next.
      platform::RpcServerSession session(interface_, "test");
      std::string out;
      bool open = true;
      while (open && !stop_) {
        if (platform::waitReadable(peer, 50, nullptr) != platform::WaitResult::kReady) continue;
        std::uint8_t chunk[4096];
        std::size_t got = 0;
        if (platform::receiveReady(peer, chunk, sizeof chunk, &got) != 0) break;
        // A chunk is whatever has arrived and need not match the message borders. The session
        // keeps the bytes and decides in next() whether they make up a whole message.
        session.append(chunk, got);
        for (;;) {
          out.clear();
          auto next = session.next(handler, &out);
          // Output is sent before `next` is examined, so an answer that comes together with kClose
          // still reaches the client. kOutput means there may be more to fetch from the bytes
          // already appended; other results end the loop, to read on or to close.
          if (!out.empty()) open = platform::sendAll(peer, out.data(), out.size()) == 0;
          if (next != platform::RpcServerSession::Next::kOutput) {
            if (next == platform::RpcServerSession::Next::kClose) open = false;
            break;
          }
        }
      }
      platform::closeSocket(peer);
    }
  }

  rpc::Syntax interface_;
  platform::SocketId listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(LocalRpc, CallsLargerThanAFragmentFaultsAndARefusedBind) {
  if (!platform::localStreamsAvailable()) GTEST_SKIP() << "this system has no local stream sockets";
  ::testsupport::TempDir dir;
  // The client looks up endpoint "ep" in this directory, where the server puts its socket, so the
  // variable must be set before the first call.
  contract::setVariable("VOLTWARD_RPC_DIR", dir.path().c_str());
  const rpc::Syntax served = interfaceOf("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  SessionServer server(dir.path() + "/ep", served);

  auto binding = std::make_unique<platform::RpcClientBinding>("ncalrpc:[ep]", served, 2000);
  ASSERT_TRUE(binding->valid());
  std::string big;
  // 20000 bytes need at least five reads of the server's 4096-byte chunk. The alphabet repeats
  // every 26 characters, so the text differs from its reverse and an unreversed echo would be
  // noticed.
  for (int i = 0; i < 20000; ++i) big.push_back(static_cast<char>('a' + i % 26));
  std::string out;
  ASSERT_EQ(binding->call(1, big, &out), platform::RpcStatus::kOk);
  EXPECT_EQ(out, std::string(big.rbegin(), big.rend()));
  std::uint32_t status = 0;
  // The result says that the call faulted, and the code chosen by the handler arrives separately
  // through `status`.
  EXPECT_EQ(binding->call(9, "x", &out, &status), platform::RpcStatus::kFault);
  EXPECT_EQ(status, rpc::kFaultOpRangeError);
  // A fault leaves the connection up.
  ASSERT_EQ(binding->call(1, "abc", &out), platform::RpcStatus::kOk);
  EXPECT_EQ(out, "cba");
  binding.reset();  // the server takes one connection at a time

  platform::RpcClientBinding stranger("ncalrpc:[ep]",
                                      interfaceOf("00000000-0000-0000-0000-000000000001"), 2000);
  // The endpoint answers but does not serve this interface, which is reported as kBindRefused by
  // the first call. The binding below finds no listener at all and gets kNoServer, so callers can
  // tell the two apart.
  EXPECT_EQ(stranger.call(1, "abc", &out), platform::RpcStatus::kBindRefused);
  platform::RpcClientBinding nobody("ncalrpc:[none]", served, 2000);
  EXPECT_EQ(nobody.call(1, "abc", &out), platform::RpcStatus::kNoServer);
  contract::unsetVariable("VOLTWARD_RPC_DIR");
}

TEST(RpcWire, NdrStringsAreRefusedWhenTheirCountsLie) {
  rpc::NdrWriter ok;
  ok.putStringPointer("Voltwarden42");
  ok.putStringPointer(nullptr);
  const std::string& bytes = ok.bytes();
  rpc::NdrReader reader(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  std::string text;
  bool isNull = true;
  ASSERT_TRUE(reader.getStringPointer(&text, &isNull));
  EXPECT_FALSE(isNull);
  EXPECT_EQ(text, "Voltwarden42");
  ASSERT_TRUE(reader.getStringPointer(&text, &isNull));
  EXPECT_TRUE(isNull);
  // The null pointer and the padded string must have used up exactly the bytes written. A reader
  // that is off by some padding would stop short or run over.
  EXPECT_TRUE(reader.atEnd());

  struct Case {
    const char* name;
    std::uint32_t maximum, offset, actual;
    std::string data;
  };
  // After the pointer come three counts: the maximum, the offset and the actual number of
  // characters including the final NUL. The first row claims 16 MiB with three bytes present, so a
  // count has to be checked against what is left before it is used. The "no NUL" row has matching
  // counts but ends in "b", and an empty string still needs a count of 1 for its NUL.
  const Case cases[] = {
      {"16 MiB claimed", 0x01000000, 0, 0x01000000, std::string("ab\0", 3)},
      {"offset", 3, 1, 3, std::string("ab\0", 3)},
      {"actual above maximum", 2, 0, 3, std::string("ab\0", 3)},
      {"no NUL", 2, 0, 2, "ab"},
      {"a NUL inside", 3, 0, 3, std::string("a\0\0", 3)},
      {"empty", 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stub;
    // The nonzero first word marks the pointer as not null, so the reader has to go on to the
    // counts. The loop writes each word lowest byte first: 0x00020000 becomes 00 00 02 00.
    for (std::uint32_t v : {0x00020000u, c.maximum, c.offset, c.actual}) {
      for (int i = 0; i < 4; ++i) stub.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    stub += c.data;
    rpc::NdrReader bad(reinterpret_cast<const std::uint8_t*>(stub.data()), stub.size());
    EXPECT_FALSE(bad.getStringPointer(&text, &isNull));
  }
}

}  // namespace
}  // namespace traxcomm
