// Discovery source B: the named-pipe servers of the pipe directory.

#include "link/pipe_server_source.h"

#include <gtest/gtest.h>
#include <traxcomm/list.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/named_pipe.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "support/temp_dir.h"
#include "transport/address_list.h"
#include "transport/server_entry.h"

namespace traxcomm {
namespace {

class PipeServerSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VOLTWARD_PIPE_DIR", pipes_.path().c_str(), 1);
    ASSERT_TRUE(platform::computerName(&computer_));
  }
  void TearDown() override {
    for (platform::SocketId s : listeners_) platform::closeSocket(s);
    unsetenv("VOLTWARD_PIPE_DIR");
  }

  // Serves the request pipe in `directory` (the pipe directory itself, or
  // a host's directory below it, as a forwarder would).
  platform::SocketId serve(const std::string& directory) {
    setenv("VOLTWARD_PIPE_DIR", directory.c_str(), 1);
    platform::SocketId s = platform::kNoSocket;
    EXPECT_EQ(platform::listenPipe("\\\\.\\PIPE\\SERVRCON", 4, &s), 0);
    setenv("VOLTWARD_PIPE_DIR", pipes_.path().c_str(), 1);
    listeners_.push_back(s);
    return s;
  }

  std::vector<std::string> listed() {
    std::vector<std::string> out;
    AddressList* entries = source_.first();
    if (entries == nullptr) return out;
    ListIterator it(entries);
    for (BaseObject* b = entries->first(); b != nullptr; b = it.next()) {
      auto* e = static_cast<const ServerEntry*>(b);
      out.push_back(std::string(e->name()) + "/" + e->protocol() + "/" + e->address() + "/" +
                    e->access());
    }
    return out;
  }

  testsupport::TempDir pipes_;
  std::string computer_;
  std::vector<platform::SocketId> listeners_;
  PipeServerSource source_;
};

TEST_F(PipeServerSourceTest, ListsTheServedRequestPipesOfThisComputerAndForwardedHosts) {
  EXPECT_TRUE(listed().empty());
  serve(pipes_.path());
  EXPECT_EQ(listed(), (std::vector<std::string>{computer_ + "/NMP/\\\\.\\PIPE\\SERVRCON/Granted"}));

#if !defined(_WIN32)
  // Forwarded hosts are the POSIX backend's host directories (on Windows,
  // the servers the computer holds network connections to).
  // A host's forwarded pipes; a host directory without a served pipe, and
  // one whose socket nobody serves any more, list nothing.
  std::filesystem::create_directory(pipes_.file("upsroom"));
  std::filesystem::create_directory(pipes_.file("empty"));
  std::filesystem::create_directory(pipes_.file("gone"));
  serve(pipes_.file("upsroom"));
  platform::SocketId gone = serve(pipes_.file("gone"));
  platform::closeSocket(gone);  // its socket file stays, as after a kill -9
  listeners_.pop_back();
  std::vector<std::string> entries = listed();
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> expected = {computer_ + "/NMP/\\\\.\\PIPE\\SERVRCON/Granted",
                                       "upsroom/NMP/\\\\upsroom\\PIPE\\SERVRCON/Granted"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries, expected);
#endif
}

// One name is looked for as the list would give it: the same entry, in any
// letter case, and nothing for a pipe that is not served.
TEST_F(PipeServerSourceTest, FindsOneNameAsTheListHasIt) {
  auto found = [this](const std::string& name) {
    const ServerEntry* e = source_.findByName(name.c_str());
    return e == nullptr ? std::string("-")
                        : std::string(e->name()) + "/" + e->protocol() + "/" + e->address();
  };
  EXPECT_EQ(found(computer_), "-");
  serve(pipes_.path());
  std::string upper = computer_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(found(upper), computer_ + "/NMP/\\\\.\\PIPE\\SERVRCON");
  EXPECT_EQ(found("127.0.0.1"), "-");
  EXPECT_EQ(source_.findByName(nullptr), nullptr);
#if !defined(_WIN32)
  std::filesystem::create_directory(pipes_.file("upsroom"));
  std::filesystem::create_directory(pipes_.file("empty"));
  EXPECT_EQ(found("UPSROOM"), "-");
  serve(pipes_.file("upsroom"));
  EXPECT_EQ(found("UPSROOM"), "upsroom/NMP/\\\\upsroom\\PIPE\\SERVRCON");
  EXPECT_EQ(found("empty"), "-");
#endif
}

}  // namespace
}  // namespace traxcomm
