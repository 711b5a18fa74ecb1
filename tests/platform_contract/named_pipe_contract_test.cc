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

TEST_F(NamedPipeContract, PipePathsMapIntoThePipeDirectory) {
  struct Case {
    const char* pipe;
    const char* socket;  // relative to the pipe directory; null: refused
  } cases[] = {
      {"\\\\.\\PIPE\\SERVRCON", "/servrcon"},
      {"\\\\.\\pipe\\Alerts", "/alerts"},
      {"\\\\UpsHost\\PIPE\\SERVRCON", "/upshost/servrcon"},
      {"//./PIPE/X", "/x"},
      {"\\\\.\\NOTPIPE\\X", nullptr},
      {"\\\\.\\PIPE\\", nullptr},
      {"\\\\.\\PIPE\\..", nullptr},
      {"\\\\..\\PIPE\\X", nullptr},
      {"\\\\.\\PIPE\\A\\B", nullptr},
      {"\\PIPE\\X", nullptr},
      {"", nullptr},
  };
  const std::string resolved = std::filesystem::canonical(dir_.path()).string();
  for (const Case& c : cases) {
    std::string path;
    int r = platform::pipeSocketPath(c.pipe, &path);
    if (c.socket == nullptr) {
      EXPECT_EQ(r, codes::kBadAddress) << c.pipe;
    } else {
      EXPECT_EQ(r, 0) << c.pipe;
      EXPECT_EQ(path, std::string(resolved) + c.socket) << c.pipe;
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
  namespace fs = std::filesystem;
  const fs::perms ownerAndGroup = fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::group_write;
  EXPECT_EQ(fs::status(dir_.file("echo")).permissions(), ownerAndGroup);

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

TEST_F(NamedPipeContract, HostDirectoriesAreListed) {
  ASSERT_TRUE(std::filesystem::create_directory(dir_.file("upsroom")));
  ASSERT_TRUE(std::filesystem::create_directory(dir_.file("Mixed")));  // no name the mapping makes
  std::vector<std::string> hosts = platform::pipeHosts();
  EXPECT_EQ(hosts, std::vector<std::string>{"upsroom"});
}

}  // namespace
}  // namespace traxcomm
