// Source D end to end: a voltwardd that serves SPX answers the IPX
// bindery, and a client whose configuration turns the IPX bindery on lists
// it as an "SPX" entry and reaches it over SPX by its name, through the
// exports and through vwdctl.

#include <gtest/gtest.h>
#include <traxcomm/traxcomm.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ipx.h"
#include "support/temp_dir.h"
#include "support/voltwardd.h"
#include "support/vwdctl_process.h"

namespace traxcomm {
namespace {

using testsupport::Voltwardd;

constexpr char kClientIni[] =
    "[Discovery]\nIpxDiscovery=Yes\nQueryIntervalMs=500\nAnswerWaitMs=1500\n";

class IpxDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Voltwardd::BinaryPath().empty()) GTEST_SKIP() << "voltwardd was not built";
    setenv("VOLTWARD_SPX_DIR", spx_.path().c_str(), 1);
    setenv("VOLTWARD_IPX_NETWORK", "0000a1b2", 1);
    platform::SocketAddress local;
    if (platform::localIpxAddress(&local) != 0) GTEST_SKIP() << "no IPX address on this machine";
    address_ = platform::ipxAddressText(local);
    // The UDP bindery of the server stays on a port of its own.
    server_ = std::make_unique<Voltwardd>(std::vector<std::string>{
        "--server-name", "ipxups", "--no-announce", "--no-bindery", "--discovery-port", "0"});
    ASSERT_TRUE(server_->Start()) << server_->error();
    ASSERT_TRUE(server_->WaitForLog("IPX bindery on socket 26549 as ipxups", 5000))
        << server_->log();
  }

  ::testsupport::TempDir spx_;
  ::testsupport::TempDir client_;
  std::string address_;
  std::unique_ptr<Voltwardd> server_;
};

TEST_F(IpxDiscovery, TheListedNameConnectsOverSpx) {
  ::testsupport::writeFile(client_.file("VOLTWARD.INI"), kClientIni);
  setenv("VOLTWARD", client_.path().c_str(), 1);
  std::vector<char> name = {'i', 'p', 'x', 'u', 'p', 's', '\0'};
  ASSERT_EQ(InitClient(name.data()), 0);
  char value[TRAXCOMM_MAX_VALUE];
  ASSERT_EQ(VwdGet(6, value), 0);
  EXPECT_STREQ(value, "100.0");
  EXPECT_NE(server_->log().find("SPX request client"), std::string::npos) << server_->log();
}

TEST_F(IpxDiscovery, VwdctlListsTheServerAndReachesItByName) {
  traxtest::Vwdctl vwdctl;
  vwdctl.WriteIni(kClientIni);
  traxtest::Outcome listed = vwdctl({"servers", "--json"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"ipxups\""), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(address_), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\"SPX\""), std::string::npos) << listed.out;
  traxtest::Outcome read = vwdctl({"-s", "ipxups", "get", "6"});
  EXPECT_EQ(read.exitCode, 0) << read.err;
  EXPECT_EQ(read.out, "6 100.0\n");
}

}  // namespace
}  // namespace traxcomm
