// voltwardd's named pipes as files: where they are, their modes, the
// configured names, --no-pipes, a clean stop and a socket a killed server
// left behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/voltwardd.h"

namespace traxcomm {
namespace {

using testsupport::Voltwardd;
namespace fs = std::filesystem;

// The pipes as files of a directory, which Windows' named pipes are not.
#ifdef _WIN32
#define SKIP_UNLESS_PIPES_ARE_FILES() GTEST_SKIP() << "Windows' named pipes are no files"
#else
// An expression that does nothing, so the call with its semicolon stays a valid statement. The
// other branch returns from the function it stands in, which is why this is a macro used in the
// test body and not a helper.
#define SKIP_UNLESS_PIPES_ARE_FILES() static_cast<void>(0)
#endif

class VoltwarddPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Voltwardd::BinaryPath().empty()) GTEST_SKIP() << "voltwardd was not built";
  }
};

TEST_F(VoltwarddPipeTest, PipesAreOwnerAndGroupOnlyAndGoAtACleanStop) {
  SKIP_UNLESS_PIPES_ARE_FILES();
  Voltwardd server;
  ASSERT_TRUE(server.Start()) << server.error();
  // The files are looked at only once the log reports the pipes; a true Start() is not taken as
  // proof that they exist.
  ASSERT_TRUE(server.WaitForLog("serving the pipes", 5000)) << server.log();
  // Mode 0660, compared for equality below: an extra bit for others fails the test just as a
  // missing group bit does.
  const fs::perms ownerAndGroup = fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::group_write;
  for (const char* name : {"servrcon", "alerts"}) {
    // A missing file gives the type not_found here instead of throwing, so it fails the type check
    // and the loop goes on.
    fs::file_status st = fs::status(server.pipe_dir() + "/" + name);
    EXPECT_EQ(st.type(), fs::file_type::socket) << name;
    EXPECT_EQ(st.permissions(), ownerAndGroup) << name;
  }
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_FALSE(fs::exists(server.pipe_dir() + "/servrcon"));
  EXPECT_FALSE(fs::exists(server.pipe_dir() + "/alerts"));
}

TEST_F(VoltwarddPipeTest, NoPipesServesNone) {
  Voltwardd server({"--no-pipes"});
  ASSERT_TRUE(server.Start()) << server.error();
  EXPECT_EQ(server.log().find("serving the pipes"), std::string::npos);
  EXPECT_FALSE(fs::exists(server.pipe_dir() + "/servrcon"));
}

TEST_F(VoltwarddPipeTest, TheConfigurationNamesThePipes) {
  SKIP_UNLESS_PIPES_ARE_FILES();
  Voltwardd::Options options;
  options.ini = "[LanManager]\nCLIENTADDRESS=\\PIPE\\Requests2\nALERTADDRESS=\\PIPE\\Alerts2\n";
  Voltwardd server(options);
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_TRUE(server.WaitForLog("serving the pipes", 5000)) << server.log();
  EXPECT_TRUE(fs::exists(server.pipe_dir() + "/requests2"));
  EXPECT_TRUE(fs::exists(server.pipe_dir() + "/alerts2"));
}

TEST_F(VoltwarddPipeTest, ASocketLeftByAKilledServerIsTakenOver) {
  SKIP_UNLESS_PIPES_ARE_FILES();
  Voltwardd first;
  ASSERT_TRUE(first.Start()) << first.error();
  ASSERT_TRUE(first.WaitForLog("serving the pipes", 5000));
  const std::string pipes = first.pipe_dir();
  first.Kill();
  // Without this leftover the second server would start in an empty directory and prove no
  // takeover.
  ASSERT_TRUE(fs::exists(pipes + "/servrcon"));  // left behind

  // A second server with the same pipe directory; a live one keeps it.
  setenv("VOLTWARD_PIPE_DIR", pipes.c_str(), 1);
  Voltwardd second;
  ASSERT_TRUE(second.Start()) << second.error();
  EXPECT_TRUE(second.WaitForLog("serving the pipes", 5000)) << second.log();
  // The second server is still running, so its socket is live: the third must start all the same,
  // but without pipes.
  Voltwardd third;
  ASSERT_TRUE(third.Start()) << third.error();
  EXPECT_TRUE(third.WaitForLog("serving TCP only", 5000)) << third.log();
  // The variable belongs to the whole process, so later tests would inherit this directory.
  unsetenv("VOLTWARD_PIPE_DIR");
}

}  // namespace
}  // namespace traxcomm
