// What the POSIX backend does beyond the socket contract
// (tests/platform_contract/socket_contract_test.cc).

#include "platform/socket.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/posix/services_file.h"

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

// The services file is read by the backend itself, as the C library's
// files source reads it: name or alias, exact protocol, the first line wins.
TEST(PosixSockets, ServicesTextIsReadAsTheFilesSourceReadsIt) {
  const std::string text =
      "# comment line VoltWardTcpS 1/tcp\n"
      "VoltWardTcpS\t7001/tcp\t\tvwds  # the request port\n"
      "VoltWardTcpS 7002/tcp\n"
      "VoltWardUdp 7003/udp\n"
      "VoltWardSpxS 99999/spx\n"
      "VoltWardSpxS 7004x/spx\n"
      "VoltWardSpxS 7005/spx\r\n"
      "   \n"
      "/tcp\n"
      "VoltWardIpx 7006/ipx";
  struct Case {
    const char* service;
    const char* protocol;
    bool found;
    std::uint16_t port;
  } cases[] = {
      {"VoltWardTcpS", "tcp", true, 7001}, {"vwds", "tcp", true, 7001},
      {"voltwardtcps", "tcp", false, 0},   {"VoltWardTcpS", "udp", false, 0},
      {"VoltWardUdp", "udp", true, 7003},  {"VoltWardSpxS", "spx", true, 7005},
      {"VoltWardIpx", "ipx", true, 7006},  {"comment", "tcp", false, 0},
      {"VoltWardTcpA", "tcp", false, 0},
  };
  for (const Case& c : cases) {
    std::uint16_t port = 0;
    EXPECT_EQ(backend::portInServicesText(text, c.service, c.protocol, &port), c.found)
        << c.service << "/" << c.protocol;
    if (c.found) {
      EXPECT_EQ(port, c.port) << c.service;
    }
  }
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
