// What the POSIX backend does beyond the socket contract
// (tests/platform_contract/socket_contract_test.cc).

#include "platform/socket.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace traxcomm {
namespace platform {
namespace {

TEST(PosixSockets, ServicePortsComeFromEtcServices) {
  std::uint16_t port = 0;
  std::ifstream services("/etc/services");
  std::string line;
  bool listed = false;
  while (std::getline(services, line)) {
    if (line.rfind("ssh", 0) == 0 && line.find("22/tcp") != std::string::npos) listed = true;
  }
  if (!listed) GTEST_SKIP() << "no ssh entry in /etc/services";
  EXPECT_TRUE(servicePort("ssh", "tcp", &port));
  EXPECT_EQ(port, 22);
}

// Linux has no IPX: the emulation's sockets are Unix-domain sockets, and a
// kind of IPX socket it does not emulate cannot be made.
TEST(PosixSockets, OnlyTheEmulatedIpxSocketsCanBeMade) {
  SocketId s;
  EXPECT_EQ(createSocket(kFamilyIpx, kTypeStream, kProtocolSpx, &s), kSocketCreateFailed);
  EXPECT_EQ(s, kNoSocket);
  EXPECT_EQ(createSocket(kFamilyIpx, kTypeSeqPacket, kProtocolIpx, &s), kSocketCreateFailed);
  EXPECT_EQ(s, kNoSocket);
}

}  // namespace
}  // namespace platform
}  // namespace traxcomm
