// The named-pipe service: pipe paths, opening (not found at once, busy and
// its wait), message boundaries both ways, messages larger than the read
// buffer, the server's listener and its permissions.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_pipe.h"
#include "platform/poller.h"
#include "platform/socket.h"
#include "platform_contract/contract_support.h"
#include "support/temp_dir.h"

#if defined(_WIN32)
// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on
#endif

namespace traxcomm {
namespace {

using platform::PipeEnd;
using platform::PipeOpen;

long long msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

class NamedPipeContract : public ::testing::Test {
 protected:
  void SetUp() override { contract::setVariable("VOLTWARD_PIPE_DIR", dir_.path().c_str()); }
  void TearDown() override { contract::unsetVariable("VOLTWARD_PIPE_DIR"); }

  // Accepts one waiting connection, waiting up to a second for it.
  platform::SocketId acceptOne(platform::SocketId listener) {
    platform::SocketId s = platform::kNoSocket;
    for (int i = 0; i < 200 && s == platform::kNoSocket; ++i) {
      if (platform::acceptReady(listener, &s) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return s;
  }

  // The next message on a server's connection, waiting up to a second.
  std::string serverReceive(platform::SocketId s) {
    EXPECT_EQ(platform::waitReadable(s, 1000, nullptr), platform::WaitResult::kReady);
    std::size_t size = 0;
    EXPECT_EQ(platform::nextPipeMessageSize(s, &size), 0);
    std::string out(size, '\0');
    std::size_t got = 0;
    EXPECT_EQ(platform::receivePipeMessage(s, &out[0], out.size(), &got), 0);
    out.resize(got);
    return out;
  }

  testsupport::TempDir dir_;
};

// The backend's own names: POSIX maps pipes into the pipe directory,
// Windows names them as the system does.
TEST_F(NamedPipeContract, PipePathsMapToTheBackendsNames) {
  struct Case {
    const char* pipe;
    const char* socket;  // POSIX: relative to the pipe directory; null: refused
    // Windows: the system's pipe name; this computer's relative to the
    // namespace that the pipe directory gives.
    const char* windows;
  } cases[] = {
      {"\\\\.\\PIPE\\SERVRCON", "/servrcon", "\\servrcon"},
      {"\\\\.\\pipe\\Alerts", "/alerts", "\\alerts"},
      {"\\\\UpsHost\\PIPE\\SERVRCON", "/upshost/servrcon", "\\\\upshost\\pipe\\servrcon"},
      {"//./PIPE/X", "/x", "\\x"},
      {"\\\\.\\NOTPIPE\\X", nullptr, nullptr},
      {"\\\\.\\PIPE\\", nullptr, nullptr},
      {"\\\\.\\PIPE\\..", nullptr, nullptr},
      {"\\\\..\\PIPE\\X", nullptr, nullptr},
      {"\\\\.\\PIPE\\A\\B", nullptr, nullptr},
      {"\\PIPE\\X", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
#if defined(_WIN32)
  std::string local;
  ASSERT_EQ(platform::pipeHostDirectory(".", &local), 0);
  EXPECT_EQ(local.rfind("\\\\.\\pipe\\voltward-", 0), 0u) << local;
#else
  const std::string resolved = std::filesystem::canonical(dir_.path()).string();
#endif
  for (const Case& c : cases) {
    std::string path;
    int r = platform::pipeSocketPath(c.pipe, &path);
    if (c.socket == nullptr) {
      EXPECT_EQ(r, codes::kBadAddress) << c.pipe;
    } else {
      EXPECT_EQ(r, 0) << c.pipe;
#if defined(_WIN32)
      EXPECT_EQ(path, c.windows[1] == '\\' ? std::string(c.windows) : local + c.windows) << c.pipe;
#else
      EXPECT_EQ(path, std::string(resolved) + c.socket) << c.pipe;
#endif
    }
  }
}

TEST_F(NamedPipeContract, AMissingPipeIsNotFoundAtOnce) {
  PipeEnd end;
  auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(end.open("\\\\.\\PIPE\\NOBODY", 5000), PipeOpen::kNotFound);
  EXPECT_LT(msSince(t), 1000);
  EXPECT_FALSE(platform::pipeServed("\\\\.\\PIPE\\NOBODY"));
}

TEST_F(NamedPipeContract, MessagesKeepTheirBoundariesBothWays) {
  platform::SocketId listener;
  ASSERT_EQ(platform::listenPipe("\\\\.\\PIPE\\ECHO", 16, &listener), 0);
  EXPECT_TRUE(platform::pipeServed("\\\\.\\PIPE\\echo"));
#if !defined(_WIN32)
  // POSIX: the socket file is the server's user's and group's alone (on
  // Windows the instances' DACL says the same; docs/platform.md).
  namespace fs = std::filesystem;
  const fs::perms ownerAndGroup = fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::group_write;
  EXPECT_EQ(fs::status(dir_.file("echo")).permissions(), ownerAndGroup);
#endif

  PipeEnd client;
  ASSERT_EQ(client.open("\\\\.\\pipe\\Echo", 5000), PipeOpen::kOpened);
  platform::SocketId server = acceptOne(listener);
  ASSERT_NE(server, platform::kNoSocket);

  // Three writes are three messages, an empty one among them.
  ASSERT_EQ(client.write("first", 5, 1000), 0);
  ASSERT_EQ(client.write("", 0, 1000), 0);
  ASSERT_EQ(client.write("third", 5, 1000), 0);
  EXPECT_EQ(serverReceive(server), "first");
  EXPECT_EQ(serverReceive(server), "");
  EXPECT_EQ(serverReceive(server), "third");

  // A message larger than the reader's buffer comes in parts; the next
  // message is not mixed into it.
  std::string big(20000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::size_t sent = 0;
  ASSERT_EQ(platform::sendReady(server, big.data(), big.size(), &sent), 0);
  ASSERT_EQ(sent, big.size());
  ASSERT_EQ(platform::sendReady(server, "next", 4, &sent), 0);
  std::string assembled;
  std::vector<std::size_t> parts;
  char buffer[8192];
  for (;;) {
    std::size_t got = 0;
    bool more = false;
    ASSERT_EQ(client.read(buffer, sizeof buffer, &got, &more, 1000, nullptr), 0);
    assembled.append(buffer, got);
    parts.push_back(got);
    if (!more) break;
  }
  EXPECT_EQ(assembled, big);
  EXPECT_EQ(parts, (std::vector<std::size_t>{8192, 8192, 3616}));
  std::size_t got = 0;
  bool more = true;
  ASSERT_EQ(client.read(buffer, sizeof buffer, &got, &more, 1000, nullptr), 0);
  EXPECT_EQ(std::string(buffer, got), "next");
  EXPECT_FALSE(more);

  // Nothing more: the wait runs out; the server's close ends the pipe.
  EXPECT_EQ(client.read(buffer, sizeof buffer, &got, &more, 50, nullptr),
            platform::kSocketTimedOut);
  platform::closeSocket(server);
  EXPECT_EQ(client.read(buffer, sizeof buffer, &got, &more, 1000, nullptr),
            platform::kSocketPeerClosed);
  EXPECT_NE(client.write("late", 4, 1000), 0);
  platform::closeSocket(listener);
  platform::removePipe("\\\\.\\PIPE\\ECHO");
  EXPECT_FALSE(platform::pipeServed("\\\\.\\PIPE\\ECHO"));
}

// A server waits on its pipes with the poller that holds its sockets: the
// listener is readable while a client waits to be accepted, a connection
// while a message or the client's close is there, and writable while it
// takes more.
TEST_F(NamedPipeContract, AServersPipesWaitInThePollerBesideSockets) {
  platform::Poller poller;
  ASSERT_TRUE(poller.valid());
  platform::SocketId listener;
  ASSERT_EQ(platform::listenPipe("\\\\.\\PIPE\\POLLED", 4, &listener), 0);
  int listenerTag = 0;
  int connectionTag = 0;
  ASSERT_EQ(poller.watch(listener, platform::kPollReadable, &listenerTag), 0);
  // Waits up to a second for `tag` to be reported with one of `wanted`.
  auto waitFor = [&poller](void* tag, unsigned wanted) {
    auto start = std::chrono::steady_clock::now();
    while (msSince(start) < 1000) {
      platform::PollEvent events[8];
      int count = 0;
      if (poller.wait(100, events, 8, &count) != 0) return 0u;
      for (int i = 0; i < count; ++i) {
        if (events[i].tag == tag && (events[i].events & wanted) != 0) return events[i].events;
      }
    }
    return 0u;
  };
  platform::PollEvent events[8];
  int count = -1;
  ASSERT_EQ(poller.wait(0, events, 8, &count), 0);
  EXPECT_EQ(count, 0);

  PipeEnd client;
  ASSERT_EQ(client.open("\\\\.\\PIPE\\POLLED", 5000), PipeOpen::kOpened);
  ASSERT_NE(waitFor(&listenerTag, platform::kPollReadable), 0u);
  platform::SocketId server = acceptOne(listener);
  ASSERT_NE(server, platform::kNoSocket);
  ASSERT_EQ(poller.watch(server, platform::kPollReadable | platform::kPollWritable, &connectionTag),
            0);
  EXPECT_NE(waitFor(&connectionTag, platform::kPollWritable), 0u);
  ASSERT_EQ(poller.change(server, platform::kPollReadable, &connectionTag), 0);

  ASSERT_EQ(client.write("request", 7, 1000), 0);
  ASSERT_NE(waitFor(&connectionTag, platform::kPollReadable), 0u);
  // Level-triggered: still reported until the message is taken.
  EXPECT_NE(waitFor(&connectionTag, platform::kPollReadable), 0u);
  std::size_t size = 0;
  ASSERT_EQ(platform::nextPipeMessageSize(server, &size), 0);
  EXPECT_EQ(size, 7u);
  char buffer[16];
  std::size_t got = 0;
  ASSERT_EQ(platform::receivePipeMessage(server, buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "request");
  EXPECT_EQ(platform::nextPipeMessageSize(server, &size), platform::kSocketTimedOut);
  ASSERT_EQ(poller.wait(50, events, 8, &count), 0);
  for (int i = 0; i < count; ++i) EXPECT_NE(events[i].tag, &connectionTag);

  // The client's close is a hang-up, and the next receive says so.
  client.close();
  EXPECT_NE(waitFor(&connectionTag, platform::kPollReadable | platform::kPollHangUp), 0u);
  EXPECT_EQ(platform::nextPipeMessageSize(server, &size), platform::kSocketPeerClosed);
  poller.forget(server);
  poller.forget(listener);
  platform::closeSocket(server);
  platform::closeSocket(listener);
}

TEST_F(NamedPipeContract, AnInterrupterEndsAWaitingRead) {
  platform::SocketId listener;
  ASSERT_EQ(platform::listenPipe("\\\\.\\PIPE\\QUIET", 4, &listener), 0);
  PipeEnd client;
  ASSERT_EQ(client.open("\\\\.\\PIPE\\QUIET", 5000), PipeOpen::kOpened);
  platform::Interrupter stop;
  ASSERT_TRUE(stop.valid());
  std::thread raiser([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.raise();
  });
  char buffer[16];
  std::size_t got = 0;
  bool more = false;
  auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(client.read(buffer, sizeof buffer, &got, &more, -1, &stop), platform::kSocketTimedOut);
  EXPECT_LT(msSince(t), 5000);
  raiser.join();
  platform::closeSocket(listener);
}

TEST_F(NamedPipeContract, EveryInstanceBusyWaitsThenGivesUpOrGetsIn) {
  platform::SocketId listener;
  ASSERT_EQ(platform::listenPipe("\\\\.\\PIPE\\BUSY", 0, &listener), 0);
  // Fill the backlog: connections nobody accepts.
  std::vector<std::unique_ptr<PipeEnd>> waiting;
  PipeOpen r = PipeOpen::kOpened;
  for (int i = 0; i < 64 && r == PipeOpen::kOpened; ++i) {
    waiting.push_back(std::make_unique<PipeEnd>());
    r = waiting.back()->connect("\\\\.\\PIPE\\BUSY");
  }
  ASSERT_EQ(r, PipeOpen::kBusy);
  waiting.pop_back();

  PipeEnd late;
  auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(late.open("\\\\.\\PIPE\\BUSY", 300), PipeOpen::kBusy);
  EXPECT_GE(msSince(t), 300);

  // An instance that comes free within the wait lets the opener in.
  std::thread server([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    platform::SocketId s = acceptOne(listener);
    platform::closeSocket(s);
  });
  EXPECT_EQ(late.open("\\\\.\\PIPE\\BUSY", 5000), PipeOpen::kOpened);
  server.join();
  platform::closeSocket(listener);
}

TEST_F(NamedPipeContract, AListenerReplacesADeadSocketButNotALiveOne) {
  platform::SocketId first;
  ASSERT_EQ(platform::listenPipe("\\\\.\\PIPE\\ONE", 4, &first), 0);
  platform::SocketId second;
  EXPECT_EQ(platform::listenPipe("\\\\.\\PIPE\\ONE", 4, &second), platform::kSocketBindFailed);
  // Closed without removing its file, as a killed server leaves it.
  platform::closeSocket(first);
  EXPECT_FALSE(platform::pipeServed("\\\\.\\PIPE\\ONE"));
  PipeEnd end;
  EXPECT_EQ(end.open("\\\\.\\PIPE\\ONE", 5000), PipeOpen::kNotFound);
  ASSERT_EQ(platform::listenPipe("\\\\.\\PIPE\\ONE", 4, &second), 0);
  EXPECT_TRUE(platform::pipeServed("\\\\.\\PIPE\\ONE"));
  // Another host's pipe is never served here.
  platform::SocketId other;
  EXPECT_EQ(platform::listenPipe("\\\\HOST\\PIPE\\ONE", 4, &other), codes::kBadAddress);
  platform::closeSocket(second);
}

#if defined(_WIN32)
// Windows: the server's instances let its user and its primary group in,
// nobody else (Everyone least of all).
TEST_F(NamedPipeContract, TheInstancesLetTheServersUserAndGroupInAndNobodyElse) {
  platform::SocketId listener;
  ASSERT_EQ(platform::listenPipe("\\\\.\\PIPE\\GUARDED", 4, &listener), 0);
  std::string name;
  ASSERT_EQ(platform::pipeSocketPath("\\\\.\\PIPE\\GUARDED", &name), 0);
  HANDLE pipe = CreateFileA(name.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  char user[256];
  char group[256];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
  ASSERT_TRUE(GetTokenInformation(token, TokenPrimaryGroup, group, sizeof group, &size));
  CloseHandle(token);
  PSID userSid = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
  PSID groupSid = reinterpret_cast<TOKEN_PRIMARY_GROUP*>(group)->PrimaryGroup;
  bool userIn = false;
  bool groupIn = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    PSID sid = &allowed->SidStart;
    const bool isUser = EqualSid(sid, userSid) != 0;
    const bool isGroup = EqualSid(sid, groupSid) != 0;
    EXPECT_TRUE(isUser || isGroup) << "an entry for somebody else";
    userIn = userIn || isUser;
    groupIn = groupIn || isGroup;
    // The group reads and writes; it does not control the pipe.
    const ACCESS_MASK readWrite =
        GENERIC_READ | GENERIC_WRITE | FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    if (!isUser) {
      EXPECT_EQ(allowed->Mask & ~readWrite, 0u) << std::hex << allowed->Mask;
    }
  }
  EXPECT_TRUE(userIn);
  EXPECT_TRUE(groupIn);
  LocalFree(descriptor);
  CloseHandle(pipe);
  platform::closeSocket(listener);
}
#endif

#if !defined(_WIN32)
// POSIX: other hosts are the pipe directory's subdirectories (on Windows,
// the network neighbourhood's servers).
TEST_F(NamedPipeContract, HostDirectoriesAreListed) {
  ASSERT_TRUE(std::filesystem::create_directory(dir_.file("upsroom")));
  ASSERT_TRUE(std::filesystem::create_directory(dir_.file("Mixed")));  // no name the mapping makes
  std::vector<std::string> hosts = platform::pipeHosts();
  EXPECT_EQ(hosts, std::vector<std::string>{"upsroom"});
}
#endif

}  // namespace
}  // namespace traxcomm
