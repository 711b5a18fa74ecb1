// vwdctl servers: the merged list without a server, the local bindery
// edited by hand, and a listed server reached by its name.

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"
#include "support/voltwardd.h"
#include "support/vwdctl_process.h"

namespace {

using traxcomm::testsupport::Voltwardd;

// Server and client share one bindery file outside both installations.
std::string binderyIni(const std::string& path) {
  return "[LanManager]\nLOCALBINDERYADDRESS=" + path + "\n";
}

// The steps share one bindery file and depend on their order: two entries go in, refused commands
// must leave them alone, and the removals empty the list again. No voltwardd runs, so this test
// has no skip for a missing binary.
TEST(VwdctlServers, ListsWithoutAnyServerAndEditsTheLocalBindery) {
  ::testsupport::TempDir shared;
  std::string bindery = shared.file("BINDERY.DAT");
  traxtest::Vwdctl vwdctl;
  vwdctl.WriteIni(binderyIni(bindery));  // no server listens anywhere

  traxtest::Outcome run = vwdctl({"servers"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "no known servers\n");

  // The protocol is typed in lower case and no access is given; the JSON listing below shows the
  // entry as TCP and Granted.
  run = vwdctl({"servers", "add", "ups-room", "tcp", "10.0.0.7:6667:6668"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "added ups-room\n");
  run = vwdctl({"servers", "add", "locked", "TCP", "10.0.0.8", "deny"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  run = vwdctl({"--json", "servers"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The whole text is compared, so the order of adding counts too: ups-room before locked.
  EXPECT_EQ(run.out,
            "[{\"name\":\"ups-room\",\"address\":\"10.0.0.7:6667:6668\",\"protocol\":\"TCP\","
            "\"access\":\"Granted\"},{\"name\":\"locked\",\"address\":\"10.0.0.8\","
            "\"protocol\":\"TCP\",\"access\":\"Denied\"}]\n");
  // A denied entry is refused before anything is sent.
  run = vwdctl({"-s", "locked", "get", "6"});
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_NE(run.err.find("no access"), std::string::npos) << run.err;

  struct Refused {
    std::vector<std::string> args;
    int exitCode;
    const char* text;
  } refused[] = {
      {{"servers", "add", "two words", "TCP"}, 1, "error 180"},
      {{"servers", "add", "name", "IPX"}, 1, "error 180"},
      {{"servers", "add", "name", "TCP", "a|b"}, 1, "error 180"},
      {{"servers", "add", "name", "TCP", "addr", "maybe"}, 1, "error 180"},
      {{"servers", "remove", "nobody"}, 1, "error 181"},
      {{"servers", "remove", "ups-room", "SPX"}, 1, "error 181"},
      {{"servers", "add", "name"}, 2, "servers add needs"},
      {{"servers", "remove"}, 2, "servers remove needs"},
      {{"servers", "list"}, 2, "takes no arguments"},
  };
  // Exit code 1 goes with a numbered error, 2 with a usage message. The steps after the loop also
  // show that nothing was changed: an entry "name" let in by mistake would still be listed at the
  // end, and a ups-room lost to the SPX row would make its own removal fail.
  for (const Refused& r : refused) {
    run = vwdctl(r.args);
    EXPECT_EQ(run.exitCode, r.exitCode) << r.args.back() << ": " << run.err;
    EXPECT_NE(run.err.find(r.text), std::string::npos) << run.err;
  }

  // The name matches whatever its case, and without a protocol the name alone is enough.
  run = vwdctl({"servers", "remove", "UPS-ROOM"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  run = vwdctl({"servers", "remove", "locked", "tcp"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(vwdctl({"--json", "servers"}).out, "[]\n");
  // Removing the last entry leaves the file in place with just its header line.
  EXPECT_EQ(::testsupport::readFile(bindery), "VOLTWARD BINDERY 1\n");
}

TEST(VwdctlServers, AListedNameReachesItsServerOverTheEntrysProtocol) {
  if (Voltwardd::BinaryPath().empty()) GTEST_SKIP() << "voltwardd was not built";
  ::testsupport::TempDir shared;
  std::string bindery = shared.file("BINDERY.DAT");
  Voltwardd::Options options;
  options.ini = binderyIni(bindery);
  options.args = {"--server-name", "upsroom"};
  Voltwardd server(options);
  ASSERT_TRUE(server.Start()) << server.error();
  // The entry may come after Start() returns, so the log line is awaited before vwdctl reads the
  // file.
  ASSERT_TRUE(server.WaitForLog("in the local bindery", 10000)) << server.log();

  traxtest::Vwdctl vwdctl;
  vwdctl.WriteIni(binderyIni(bindery));  // the default ports: only the entry names the server's
  traxtest::Outcome run = vwdctl({"servers"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::string address = "127.0.0.1:" + std::to_string(server.request_port()) + ":" +
                        std::to_string(server.alert_port());
  EXPECT_NE(run.out.find("upsroom"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(address), std::string::npos) << run.out;
  run = vwdctl({"-s", "upsroom", "get", "207"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "207 302\n");

  // The stop must come before the last listing, which expects the server's entry to have gone with
  // it.
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(vwdctl({"servers"}).out, "no known servers\n");
}

}  // namespace
