// The contract of platform/environment.h, platform/message_box.h and the
// network seam of platform/testing.h, for every backend: only their
// interfaces are used.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "platform/testing.h"
#include "platform_contract/contract_support.h"

namespace traxcomm {
namespace platform {
namespace {

// Every row goes through the same states: variable unset, set to an empty string, set to a value,
// unset again. The first two must give the fallback. The value "/some/where/" must come back with
// its final slash, so settingValue hands out the text as it stands, and code that joins paths has
// to cope with a trailing separator itself.
TEST(EnvironmentTest, EverySettingHasItsNameAndDefault) {
  struct Case {
    Setting setting;
    const char* name;
    const char* fallback;
  };
  const Case cases[] = {
      {Setting::kVoltward, "VOLTWARD", ""},
      {Setting::kPipeDir, "VOLTWARD_PIPE_DIR", "/run/voltward/pipe"},
      {Setting::kRpcDir, "VOLTWARD_RPC_DIR", "/run/voltward/rpc"},
      {Setting::kSpxDir, "VOLTWARD_SPX_DIR", "/run/voltward/spx"},
      {Setting::kIpxNetwork, "VOLTWARD_IPX_NETWORK", "00000000"},
      {Setting::kShareRoot, "VOLTWARD_SHARE_ROOT", "/net"},
      {Setting::kCommunity, "VOLTWARD_COMMUNITY", "anyone"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(settingName(c.setting), c.name);
    EXPECT_STREQ(settingDefault(c.setting), c.fallback);
    // The environment belongs to the whole process, so a value inherited from the shell or set by
    // an earlier test could still be there. Clearing it first makes the default check independent
    // of both.
    contract::unsetVariable(c.name);
    EXPECT_EQ(settingValue(c.setting), c.fallback) << c.name;
    contract::setVariable(c.name, "");
    EXPECT_EQ(settingValue(c.setting), c.fallback) << c.name << " empty counts as unset";
    contract::setVariable(c.name, "/some/where/");
    EXPECT_EQ(settingValue(c.setting), "/some/where/") << c.name;
    contract::unsetVariable(c.name);
  }
  contract::setVariable("VOLTWARD_PIPE_DIR", "/p");
  contract::setVariable("VOLTWARD_SHARE_ROOT", "/s");
  EXPECT_EQ(pipeDirectory(), "/p");
  EXPECT_EQ(shareRoot(), "/s");
}

TEST(EnvironmentTest, InstallDirectoryPrefersTheVariableThenTheExecutable) {
  std::string executable;
  ASSERT_TRUE(executablePath(&executable));
  // lastSeparator gives the index of the separator and substr stops just before it, so "/x/bin/t"
  // with its last separator at 6 yields "/x/bin", without a trailing slash.
  std::string expected = executable.substr(0, lastSeparator(executable.c_str()));

  contract::unsetVariable("VOLTWARD");
  EXPECT_EQ(installDirectory(), expected);
  contract::setVariable("VOLTWARD", "");
  EXPECT_EQ(installDirectory(), expected);
  contract::setVariable("VOLTWARD", "/opt/other/");
  EXPECT_EQ(installDirectory(), "/opt/other/");
  // A value from the variable is neither made absolute nor has its backslashes turned round.
  contract::setVariable("VOLTWARD", "relative\\dir");
  EXPECT_EQ(installDirectory(), "relative\\dir");
  contract::unsetVariable("VOLTWARD");
}

TEST(EnvironmentTest, SharePathStaysUnderTheShareRoot) {
  contract::setVariable("VOLTWARD_SHARE_ROOT", "/mnt/hosts");
  std::string path;
  ASSERT_TRUE(sharePath("upshost", &path));
  EXPECT_EQ(path, "/mnt/hosts/upshost/VOLTWARD/VOLTWARD.INI");
  // The root now ends in a slash. The join must not add a second one, so the expected path still
  // has a single slash before the host name.
  contract::setVariable("VOLTWARD_SHARE_ROOT", "/mnt/hosts/");
  ASSERT_TRUE(sharePath("UPS-2.local", &path));
  EXPECT_EQ(path, "/mnt/hosts/UPS-2.local/VOLTWARD/VOLTWARD.INI");
  contract::unsetVariable("VOLTWARD_SHARE_ROOT");
  ASSERT_TRUE(sharePath("h", &path));
  EXPECT_EQ(path, "/net/h/VOLTWARD/VOLTWARD.INI");

  // The host must be one plain path component. "x..y" holds no separator and is refused all the
  // same, while "UPS-2.local" above passes, so single dots inside a name are fine but two in a row
  // are not.
  for (const char* bad : {"", ".", "..", "../etc", "a/b", "/etc", "x..y", "a/../b"}) {
    // The output is filled beforehand so that finding it empty proves a refusal clears it, and a
    // caller that ignores the result cannot go on with an old path.
    path = "unchanged";
    EXPECT_FALSE(sharePath(bad, &path)) << bad;
    EXPECT_TRUE(path.empty());
  }
  EXPECT_FALSE(sharePath(nullptr, &path));
}

bool noNetwork() { return false; }
bool network() { return true; }

TEST(EnvironmentTest, NetworkProbeCanBeReplaced) {
  // The setter returns the probe it replaces, and nullptr here means none was installed. The last
  // call of the test passes nullptr to put that state back, which the first expectation relies on
  // if the test is repeated in one process.
  EXPECT_EQ(setNetworkProbe(noNetwork), nullptr);
  EXPECT_FALSE(hasNetwork());
  EXPECT_EQ(setNetworkProbe(network), noNetwork);
  EXPECT_TRUE(hasNetwork());
  EXPECT_EQ(setNetworkProbe(nullptr), network);
}

std::string lastCaption;
std::string lastText;
// The handler is a plain function, so what it receives is kept in the two strings above. Assigning
// a null pointer to a std::string is undefined, so this depends on showMessageBox turning a null
// text into "" before it calls a handler.
void recordMessage(const char* caption, const char* text) {
  lastCaption = caption;
  lastText = text;
}

TEST(MessageBoxTest, DefaultWritesToStandardErrorAndCanBeReplaced) {
  ::testing::internal::CaptureStderr();
  showMessageBox("Message from Voltwarden", "Cannot find configuration file");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Message from Voltwarden\nCannot find configuration file\n");

  EXPECT_EQ(setMessageBoxHandler(recordMessage), defaultMessageBox);
  showMessageBox("caption", nullptr);
  EXPECT_EQ(lastCaption, "caption");
  EXPECT_EQ(lastText, "");
  // Passing nullptr brings the default handler back rather than leaving none, which the second
  // capture of standard error confirms.
  EXPECT_EQ(setMessageBoxHandler(nullptr), recordMessage);

  ::testing::internal::CaptureStderr();
  showMessageBox("again", "text");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "again\ntext\n");
}

}  // namespace
}  // namespace platform
}  // namespace traxcomm
