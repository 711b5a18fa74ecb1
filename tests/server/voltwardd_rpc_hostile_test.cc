// voltwardd's local RPC endpoint against PDUs that break the protocol: each
// hostile connection is refused or closed (or answered with a fault) while
// a well-behaved client that was there before goes on being served.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/rpc_client.h"
#include "platform/rpc_wire.h"
#include "platform/sync.h"
#include "support/temp_dir.h"
#include "support/voltwardd.h"
#include "transport/server_rpc.h"

namespace traxcomm {
namespace {

namespace rpc = platform::rpc;
using testsupport::Voltwardd;
using Bytes = std::vector<std::uint8_t>;

int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the server sends until it closes or `ms` pass; *closed tells which.
Bytes readAll(int fd, int ms, bool* closed) {
  Bytes out;
  *closed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return out;
    std::uint8_t buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      *closed = true;
      return out;
    }
    out.insert(out.end(), buffer, buffer + n);
  }
}

Bytes bindPdu(bool ourInterface = true) {
  rpc::Bind bind;
  rpc::Bind::Context context;
  context.abstract = server_rpc::interfaceSyntax();
  if (!ourInterface) context.abstract.uuid[15] ^= 1;
  context.transfers.push_back(rpc::ndrSyntax());
  bind.contexts.push_back(context);
  return rpc::encodeBind(1, bind);
}

Bytes join(std::vector<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes requestPdu(std::uint16_t opnum, const std::string& stub, std::uint32_t callId = 2) {
  return rpc::encodeRequest(callId, 0, opnum, stub, rpc::kMaxFragment).front();
}

std::string openStub(const std::string& id) {
  rpc::NdrWriter ndr;
  ndr.putStringPointer(id.c_str());
  return ndr.bytes();
}

// The PDU types in what the server sent.
std::vector<int> typesOf(const Bytes& bytes) {
  std::vector<int> types;
  std::size_t at = 0;
  while (bytes.size() - at >= rpc::kHeaderSize) {
    rpc::Header h;
    if (rpc::parseHeader(bytes.data() + at, bytes.size() - at, &h) != rpc::HeaderCheck::kOk) break;
    types.push_back(h.type);
    at += h.fragLength;
  }
  return types;
}

class RpcHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Voltwardd::BinaryPath().empty()) GTEST_SKIP() << "voltwardd was not built";
    setenv("VOLTWARD_RPC_DIR", (dir_.path() + "/rpc").c_str(), 1);
    server_ = std::make_unique<Voltwardd>(
        std::vector<std::string>{"--message-timeout-ms", "500", "--max-clients", "16"});
    ASSERT_TRUE(server_->Start()) << server_->error();
    path_ = dir_.path() + "/rpc/voltward";
    std::string binding;
    ASSERT_TRUE(platform::composeStringBinding("ncalrpc", "voltward", &binding));
    good_ =
        std::make_unique<platform::RpcClientBinding>(binding, server_rpc::interfaceSyntax(), 5000);
    id_ = "Voltwarden" + std::to_string(getpid());
    // Held for the client's life, as the library's binding holds it: the
    // server releases a client whose status mutex it finds free, and one
    // left by an earlier process of this pid may be there.
    status_ = platform::createNamedMutex((id_ + "_Status_Mutex").c_str());
    ASSERT_NE(status_, nullptr);
    platform::WaitResult held = platform::lockMutex(status_, -1);
    if (held == platform::WaitResult::kAbandoned) held = platform::lockMutex(status_, -1);
    ASSERT_EQ(held, platform::WaitResult::kSignalled);
    std::int32_t opened = 0;
    ASSERT_EQ(server_rpc::callLong(*good_, server_rpc::kOpenClient, id_.c_str(), nullptr, &opened),
              platform::RpcStatus::kOk);
    ASSERT_EQ(opened, 1);
  }

  void TearDown() override {
    // A clean exit with its clients and connections still there (under
    // ASan: nothing leaked).
    good_.reset();
    if (server_ != nullptr) {
      EXPECT_EQ(server_->Stop(), 0) << server_->log();
    }
    ReleaseStatusMutex();
  }

  void ReleaseStatusMutex() {
    if (status_ == nullptr) return;
    (void)platform::unlockMutex(status_);
    platform::closeMutex(status_);
    status_ = nullptr;
  }

  // The good client is still answered: a read of 207 goes in and its reply
  // comes out.
  void ExpectGoodClientServed() {
    std::int32_t taken = -1;
    ASSERT_EQ(server_rpc::callLong(*good_, server_rpc::kPutRequest, id_.c_str(),
                                   "024|1|anyone|0|5|0|0|207~|", &taken),
              platform::RpcStatus::kOk);
    EXPECT_EQ(taken, 0);
    std::string reply;
    bool isNull = true;
    ASSERT_EQ(server_rpc::callText(*good_, server_rpc::kGetResponse, id_.c_str(), &reply, &isNull),
              platform::RpcStatus::kOk);
    EXPECT_FALSE(isNull);
    EXPECT_NE(reply.find("207~302"), std::string::npos) << reply;
  }

  ::testsupport::TempDir dir_;
  std::unique_ptr<Voltwardd> server_;
  std::string path_;
  std::unique_ptr<platform::RpcClientBinding> good_;
  std::string id_;
  platform::MutexHandle* status_ = nullptr;  // owned
};

TEST_F(RpcHostile, TheEndpointIsForTheServersUserAlone) {
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_.path() + "/rpc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(RpcHostile, BrokenPdusAreRefusedAndTheOthersServed) {
  Bytes truncatedHeader = bindPdu();
  truncatedHeader.resize(10);
  Bytes wrongVersion = bindPdu();
  wrongVersion[0] = 4;
  Bytes bigEndian = bindPdu();
  bigEndian[4] = 0x00;
  Bytes shortLength = bindPdu();
  shortLength[8] = 8;
  shortLength[9] = 0;
  Bytes withAuth = bindPdu();
  withAuth[10] = 8;
  // A request carrying a string whose counts claim 16 MiB: a fault, not an
  // allocation, and the connection stays.
  std::string huge;
  for (std::uint32_t v : {0x00020000u, 0x01000000u, 0u, 0x01000000u}) {
    huge.append(reinterpret_cast<const char*>(&v), 4);
  }
  huge += "Voltwarden1";
  Bytes hugeRequest = requestPdu(server_rpc::kOpenClient, huge);
  hugeRequest[16] = 0x00;  // alloc_hint 16 MiB as well
  hugeRequest[17] = 0x00;
  hugeRequest[18] = 0x00;
  hugeRequest[19] = 0x01;
  // Fragments of one call beyond the largest call stub.
  Bytes manyFragments;
  std::string piece(4096, 'x');
  for (int i = 0; i < 40; ++i) {
    Bytes f = rpc::encodeRequest(7, 0, 0, piece, rpc::kMaxFragment).front();
    f[3] = i == 0 ? rpc::kFirstFragment : 0;
    manyFragments.insert(manyFragments.end(), f.begin(), f.end());
  }
  Bytes cutBind = bindPdu();
  cutBind.resize(30);  // its length says 72
  struct Case {
    const char* name;
    Bytes bytes;
    bool closed;              // the server ends the connection
    std::vector<int> answer;  // the PDU types it sends first
  };
  const Case cases[] = {
      {"truncated header, then silence", truncatedHeader, true, {}},
      {"wrong version", wrongVersion, true, {rpc::kBindNak}},
      {"big-endian data representation", bigEndian, true, {}},
      {"fragment length below the header", shortLength, true, {}},
      {"authentication", withAuth, true, {}},
      {"request before bind", requestPdu(0, openStub(id_)), true, {rpc::kFault}},
      {"response sent to the server",
       join({bindPdu(), rpc::encodeResponse(2, 0, "", 5840)[0]}),
       true,
       {rpc::kBindAck}},
      {"second bind", join({bindPdu(), bindPdu()}), true, {rpc::kBindAck}},
      {"another interface", bindPdu(false), true, {rpc::kBindNak}},
      {"16 MiB string", join({bindPdu(), hugeRequest}), false, {rpc::kBindAck, rpc::kFault}},
      {"call beyond the largest stub",
       join({bindPdu(), manyFragments}),
       true,
       {rpc::kBindAck, rpc::kFault}},
      {"unknown procedure",
       join({bindPdu(), requestPdu(99, openStub(id_))}),
       false,
       {rpc::kBindAck, rpc::kFault}},
      {"fragment length beyond the data", join({bindPdu(), cutBind}), true, {rpc::kBindAck}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTo(path_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    bool closed = false;
    // Long enough for the 500 ms allowed to a PDU that never comes whole.
    Bytes answer = readAll(fd, c.closed ? 3000 : 500, &closed);
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(typesOf(answer), c.answer);
    ::close(fd);
    ExpectGoodClientServed();
  }
}

TEST_F(RpcHostile, AFloodOfBindsIsBoundedAndLeavesTheClientServed) {
  // More connections than the server takes, each bound: those beyond the
  // limit are closed at once, and the client that was there goes on.
  std::vector<int> flood;
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    int fd = connectTo(path_);
    if (fd < 0) {
      ++refused;
      continue;
    }
    Bytes bind = bindPdu();
    (void)::send(fd, bind.data(), bind.size(), MSG_NOSIGNAL);
    flood.push_back(fd);
  }
  int acked = 0;
  for (int fd : flood) {
    bool closed = false;
    Bytes answer = readAll(fd, 300, &closed);
    if (typesOf(answer) == std::vector<int>{rpc::kBindAck}) ++acked;
    if (closed) ++refused;
  }
  EXPECT_LE(acked, 15);  // 16 connections at most, the good client's among them
  EXPECT_GE(refused, 40 - 15);
  ExpectGoodClientServed();
  for (int fd : flood) ::close(fd);
  ExpectGoodClientServed();
}

TEST_F(RpcHostile, AClientWhoseStatusMutexIsAbandonedOrFreeIsReleased) {
  // The client opened in SetUp is closed and its status mutex let go; the
  // id is opened again once its mutex is held by a thread that ends holding
  // it, as a dying client's is.
  std::int32_t result = 0;
  ASSERT_EQ(server_rpc::callLong(*good_, server_rpc::kCloseClient, id_.c_str(), nullptr, &result),
            platform::RpcStatus::kOk);
  ASSERT_EQ(result, 1);
  ReleaseStatusMutex();
  const std::string name = id_ + "_Status_Mutex";
  platform::MutexHandle* mutex = platform::createNamedMutex(name.c_str());
  ASSERT_NE(mutex, nullptr);
  // (A process that had this pid before may have left it abandoned: that
  // first lock leaves it free, the next takes it.)
  std::thread holder([&] {
    platform::WaitResult r = platform::lockMutex(mutex, -1);
    if (r == platform::WaitResult::kAbandoned) r = platform::lockMutex(mutex, -1);
    ASSERT_EQ(r, platform::WaitResult::kSignalled);
  });
  holder.join();
  ASSERT_EQ(server_rpc::callLong(*good_, server_rpc::kOpenClient, id_.c_str(), nullptr, &result),
            platform::RpcStatus::kOk);
  ASSERT_EQ(result, 1);
  auto waitForLog = [&](const std::string& text) {
    for (int i = 0; i < 60 && server_->log().find(text) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return server_->log().find(text) != std::string::npos;
  };
  EXPECT_TRUE(waitForLog(id_ + " released: its process ended holding its status mutex"))
      << server_->log();
  // Released: the id is not open any more, and the names the dead client
  // left are gone.
  ASSERT_EQ(server_rpc::callLong(*good_, server_rpc::kPutRequest, id_.c_str(),
                                 "024|1|anyone|0|5|0|0|207~|", &result),
            platform::RpcStatus::kOk);
  EXPECT_EQ(result, 46);
  platform::MutexHandle* left = platform::openNamedMutex(name.c_str());
  EXPECT_EQ(left, nullptr);
  if (left != nullptr) platform::closeMutex(left);
  platform::closeMutex(mutex);

  // A client whose mutex is there but free (it let its binding go without
  // closing) is released too.
  mutex = platform::createNamedMutex(name.c_str());
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(server_rpc::callLong(*good_, server_rpc::kOpenClient, id_.c_str(), nullptr, &result),
            platform::RpcStatus::kOk);
  ASSERT_EQ(result, 1);
  EXPECT_TRUE(waitForLog(id_ + " released: its status mutex is no longer held")) << server_->log();
  platform::closeMutex(mutex);
}

}  // namespace
}  // namespace traxcomm
