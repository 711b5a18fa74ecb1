/*
 * Checks where the program looks for its installation directory and when a host counts as granting
 * access. The tests steer both answers through environment variables, a temporary share directory
 * and a replaceable network probe. The fixture resets the variables and the probe after each test
 * because they belong to the whole process.
 */
#include "config/install_location.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/environment.h"
#include "platform/process.h"
#include "platform/testing.h"
#include "support/temp_dir.h"

namespace traxcomm {
namespace {

bool withNetwork() { return true; }
bool withoutNetwork() { return false; }

class InstallLocationTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("VOLTWARD");
    unsetenv("VOLTWARD_SHARE_ROOT");
    platform::setNetworkProbe(nullptr);
  }
};

TEST_F(InstallLocationTest, VariableOverridesTheExecutablesDirectory) {
  std::string executable;
  ASSERT_TRUE(platform::executablePath(&executable));
  std::string executableDir = std::filesystem::path(executable).parent_path().string();

  // An empty variable counts as unset, so the directory of the running test program is used.
  setenv("VOLTWARD", "", 1);
  EXPECT_EQ(installDirectory(), executableDir);
  EXPECT_EQ(configFilePath(), executableDir + "/VOLTWARD.INI");

  setenv("VOLTWARD", "/srv/voltward/", 1);  // a trailing separator stays
  EXPECT_EQ(installDirectory(), "/srv/voltward/");
  setenv("VOLTWARD", "/srv/voltward", 1);
  EXPECT_EQ(configFilePath(), "/srv/voltward/VOLTWARD.INI");

  std::string longDir = "/" + std::string(300, 'd');  // longer than the old 127
  setenv("VOLTWARD", longDir.c_str(), 1);
  EXPECT_EQ(installDirectory(), longDir);
}

TEST_F(InstallLocationTest, HostGrantsAccessThroughItsShare) {
  testsupport::TempDir shares;
  setenv("VOLTWARD_SHARE_ROOT", shares.path().c_str(), 1);
  std::filesystem::create_directories(shares.file("granted/VOLTWARD"));
  testsupport::writeFile(shares.file("granted/VOLTWARD/VOLTWARD.INI"), "[Ups]\n");
  // A directory in the place of the INI file must not count as the file.
  std::filesystem::create_directories(shares.file("dironly/VOLTWARD/VOLTWARD.INI"));
  // A file outside the share root that an escaping name would reach.
  testsupport::writeFile(shares.file("VOLTWARD.INI"), "");

  struct Case {
    const char* host;
    bool networked;
    bool noNetwork;
  };
  // Without a network an acceptable host name is granted access unchecked, so "other" passes only
  // in the last column. Empty names and names with dot parts fail in both columns.
  const Case cases[] = {
      {"granted", true, true}, {"other", false, true},       {"dironly", false, true},
      {"", false, false},      {".", false, false},          {"..", false, false},
      {"../x", false, false},  {"granted/..", false, false},
  };
  for (const Case& c : cases) {
    platform::setNetworkProbe(withNetwork);
    EXPECT_EQ(hostGrantsAccess(c.host), c.networked) << "'" << c.host << "' networked";
    platform::setNetworkProbe(withoutNetwork);
    EXPECT_EQ(hostGrantsAccess(c.host), c.noNetwork) << "'" << c.host << "' without network";
  }
  EXPECT_FALSE(hostGrantsAccess(nullptr));
}

}  // namespace
}  // namespace traxcomm
