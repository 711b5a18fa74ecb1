// InitClient against a scripted server in this process: what counts as
// connected.

#include <gtest/gtest.h>
#include <traxcomm/traxcomm.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "support/trax_peer.h"

namespace traxcomm {
namespace {

// A server that takes the connection and answers the link-state read with
// what is no reply is not connected to: InitClient retries and gives 87, no
// link is kept, and a later connect reports why.
TEST(InitClient, AServerThatAnswersGarbageIsNotConnected) {
  traxtest::TraxPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.setValue(207, "302");
  peer.setResponder(
      [](const traxtest::Request&) { return traxtest::Script{traxtest::sendBytes("garbage!!")}; });
  ::testsupport::TempDir dir;
  std::ofstream(dir.path() + "/VOLTWARD.INI")
      << "[NetWork]\nNETTCPSOCKETADDRESSPOLL=" << peer.requestPort()
      << "\nNETTCPSOCKETADDRESSALERT=" << peer.alertPort() << "\n";
  setenv("VOLTWARD", dir.path().c_str(), 1);

  char name[] = "127.0.0.1";
  EXPECT_EQ(InitClient(name), 87);
  EXPECT_STREQ(name, "127.0.0.1");  // changed only on success
  EXPECT_GE(peer.requestConnections(), 4);
  char value[TRAXCOMM_MAX_VALUE];
  EXPECT_EQ(VwdGet(6, value), 46);
  EXPECT_EQ(VwdSet(20, "1"), 46);
  EXPECT_EQ(VwdSet(7037, "127.0.0.1"), 11);

  // Once it answers, the same server is connected to.
  peer.setResponder(nullptr);
  EXPECT_EQ(VwdSet(7037, "127.0.0.1"), 0);
  EXPECT_EQ(VwdGet(207, value), 0);
  EXPECT_STREQ(value, "302");
  EXPECT_EQ(VwdSet(7037, "no-such-host.invalid"), 145);
}

}  // namespace
}  // namespace traxcomm
