// The local bindery file: its format, its changes, how entries of servers
// that died are told from live ones, and that a rewrite killed at any moment
// leaves a whole file.

#include "transport/local_bindery.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config_manager.h"
#include "platform/process.h"
#include "platform/process_identity.h"
#include "support/temp_dir.h"

namespace traxcomm {
namespace {

BinderyRecord manual(const std::string& name, const std::string& protocol,
                     const std::string& address) {
  BinderyRecord r;
  r.name = name;
  r.protocol = protocol;
  r.address = address;
  r.access = "Granted";
  return r;
}

BinderyRecord ownRecord(const std::string& name) {
  BinderyRecord r = manual(name, "TCP", "127.0.0.1:7001:7002");
  r.pid = platform::processId();
  r.identity = platform::ownIdentity();
  return r;
}

class LocalBinderyTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("BINDERY.DAT"); }
  std::vector<BinderyRecord> read() const {
    std::vector<BinderyRecord> records;
    EXPECT_EQ(LocalBindery(path()).Read(&records), 0);
    return records;
  }
  ::testsupport::TempDir dir_;
};

TEST_F(LocalBinderyTest, FormatAndParseRoundTripAndAMissingFileListsNothing) {
  EXPECT_TRUE(read().empty());
  std::vector<BinderyRecord> records = {manual("alpha", "TCP", "10.0.0.1:6667:6668"),
                                        manual("beta", "NMP", ""), ownRecord("gamma")};
  records[1].access = "Denied";
  std::string text = LocalBindery::Format(records);
  EXPECT_EQ(text.substr(0, text.find('\n')), "VOLTWARD BINDERY 1");
  EXPECT_EQ(LocalBindery::Parse(text), records);
  EXPECT_EQ(LocalBindery(path()).Add(records), 0);
  EXPECT_EQ(::testsupport::readFile(path()), text);
  EXPECT_EQ(read(), records);
}

TEST_F(LocalBinderyTest, LinesThatBreakTheFormatAreSkipped) {
  const char* const kBroken[] = {
      "",                                      // empty
      "# a comment|TCP|x|Granted|0|",          // comment
      "VOLTWARD BINDERY 1",                    // header
      "name|TCP|addr|Granted|0",               // too few fields
      "name|TCP|addr|Granted|0||extra",        // too many
      "|TCP|addr|Granted|0|",                  // no name
      "two words|TCP|addr|Granted|0|",         // blank in the name
      "name|IPX|addr|Granted|0|",              // no such protocol
      "name|tcp|addr|Granted|0|",              // protocol not written upper case
      "name|TCP|addr|Maybe|0|",                // no such access
      "name|TCP|addr|Granted|-4|",             // negative pid
      "name|TCP|addr|Granted|12x|id",          // pid not a number
      "name|TCP|addr|Granted|12|",             // a process without identity
      "name|TCP|addr|Granted|0|id",            // an identity without process
      "name|TCP|addr|Granted|99999999999|id",  // pid out of range
      "name\x01|TCP|addr|Granted|0|",          // control character
  };
  std::string text = "VOLTWARD BINDERY 1\n";
  for (const char* line : kBroken) text += std::string(line) + "\n";
  text += std::string(LocalBindery::kMaxName + 1, 'n') + "|TCP||Granted|0|\n";  // name too long
  text += std::string(600, 'x') + "\n";                                         // line too long
  text += "good|TCP|127.0.0.1|Granted|0|\r\n";                                  // CR LF is fine
  std::vector<BinderyRecord> records = LocalBindery::Parse(text);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], manual("good", "TCP", "127.0.0.1"));
}

TEST_F(LocalBinderyTest, AddReplacesTheSameNameAndProtocolAndRemoveTakesWhatItNames) {
  LocalBindery bindery(path());
  ASSERT_EQ(bindery.Add({manual("alpha", "TCP", "a"), manual("alpha", "NMP", "")}), 0);
  ASSERT_EQ(bindery.Add({manual("ALPHA", "TCP", "b")}), 0);
  std::vector<BinderyRecord> records = read();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].address, "b");
  EXPECT_EQ(bindery.Add({manual("bad|name", "TCP", "")}), LocalBindery::kInvalidRecord);
  EXPECT_EQ(bindery.Remove("alpha", "SPX"), LocalBindery::kNotListed);
  EXPECT_EQ(bindery.Remove("alpha", "tcp"), 0);
  ASSERT_EQ(read().size(), 1u);
  EXPECT_EQ(read()[0].protocol, "NMP");
  EXPECT_EQ(bindery.Remove("Alpha", ""), 0);
  EXPECT_TRUE(read().empty());
  EXPECT_EQ(bindery.Remove("alpha", ""), LocalBindery::kNotListed);
}

TEST_F(LocalBinderyTest, AServerThatDiedIsNotOfferedAndGoesWithTheNextChange) {
  // A process that has ended, one that ended but was not collected yet (a
  // zombie), and a live process of another run (a reused pid) are dead.
  pid_t reaped = fork();
  if (reaped == 0) _exit(0);
  ASSERT_GT(reaped, 0);
  ASSERT_EQ(waitpid(reaped, nullptr, 0), reaped);
  pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  ASSERT_GT(zombie, 0);
  while (platform::processIdentity(zombie) != "")
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  BinderyRecord dead = ownRecord("dead");
  dead.pid = reaped;
  BinderyRecord undead = ownRecord("zombie");
  undead.pid = zombie;
  BinderyRecord reused = ownRecord("reused");
  reused.identity = "another-run";
  BinderyRecord live = ownRecord("live");
  BinderyRecord byHand = manual("byhand", "TCP", "10.1.1.1");
  std::vector<BinderyRecord> all = {dead, undead, reused, live, byHand};
  ::testsupport::writeFile(path(), LocalBindery::Format(all));

  EXPECT_FALSE(LocalBindery::IsAlive(dead));
  EXPECT_FALSE(LocalBindery::IsAlive(undead));
  EXPECT_FALSE(LocalBindery::IsAlive(reused));
  EXPECT_TRUE(LocalBindery::IsAlive(live));
  EXPECT_TRUE(LocalBindery::IsAlive(byHand));
  std::vector<BinderyRecord> alive;
  ASSERT_EQ(LocalBindery(path()).ReadAlive(&alive), 0);
  EXPECT_EQ(alive, (std::vector<BinderyRecord>{live, byHand}));
  EXPECT_EQ(read().size(), 5u);  // still in the file...
  ASSERT_EQ(LocalBindery(path()).RemoveProcess(12345678), 0);
  EXPECT_EQ(read(), (std::vector<BinderyRecord>{live, byHand}));  // ...until the next change
  ASSERT_EQ(LocalBindery(path()).RemoveProcess(platform::processId()), 0);
  EXPECT_EQ(read(), (std::vector<BinderyRecord>{byHand}));
  waitpid(zombie, nullptr, 0);
}

TEST_F(LocalBinderyTest, ARewriteKilledAtAnyMomentLeavesTheOldOrTheNewFile) {
  // Two versions of a bindery of 200 servers that differ in every address;
  // a child rewrites the file from one to the other without end and is
  // killed at a random moment, 200 times.
  std::vector<BinderyRecord> first;
  std::vector<BinderyRecord> second;
  for (int i = 0; i < 200; ++i) {
    std::string name = "server" + std::to_string(i);
    first.push_back(manual(name, "TCP", "10.0.0." + std::to_string(i % 250) + ":6667:6668"));
    second.push_back(manual(name, "TCP", "10.9.9." + std::to_string(i % 250) + ":16667:16668"));
  }
  const std::string firstText = LocalBindery::Format(first);
  const std::string secondText = LocalBindery::Format(second);
  ASSERT_EQ(LocalBindery(path()).Add(first), 0);

  std::mt19937 random(20261221);
  std::uniform_int_distribution<int> delayUs(0, 4000);
  int sawFirst = 0;
  int sawSecond = 0;
  for (int round = 0; round < 200; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // One whole rewrite, then word to the parent, then rewrites without
      // end: the kill falls among them however slowly the child started.
      close(ready[0]);
      LocalBindery bindery(path());
      bool flip = (round % 2) == 0;
      bindery.Add(flip ? second : first);
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) _exit(1);
      for (;;) {
        flip = !flip;
        bindery.Add(flip ? second : first);
      }
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    std::string text = ::testsupport::readFile(path());
    ASSERT_TRUE(text == firstText || text == secondText)
        << "round " << round << ": a torn file of " << text.size() << " bytes";
    (text == firstText ? sawFirst : sawSecond)++;
  }
  // Both versions were seen: the kills fell in the middle of the work.
  // (Each child's first rewrite gives the version of its round's parity.)
  EXPECT_GT(sawFirst, 0);
  EXPECT_GT(sawSecond, 0);
  // The lock taken by a killed writer went with it.
  EXPECT_EQ(LocalBindery(path()).Remove("server0", "TCP"), 0);
}

TEST(LocalBinderyPath, ConfiguredPathKeepsAbsolutePathsAndPutsAnyOtherInTheInstallation) {
  ::testsupport::TempDir install;
  setenv("VOLTWARD", install.path().c_str(), 1);
  std::string expected = install.path() + "/BINDERY.DAT";
  EXPECT_EQ(LocalBindery::ConfiguredPath(nullptr), expected);  // the default c:\VOLTWARD\...
  struct Case {
    const char* value;
    std::string path;
  } cases[] = {
      {"c:\\VOLTWARD\\BINDERY.DAT", expected},
      {"d:OTHER.DAT", install.path() + "/OTHER.DAT"},
      {"relative/LIST.DAT", install.path() + "/LIST.DAT"},
      {"/var/lib/voltward/BINDERY.DAT", "/var/lib/voltward/BINDERY.DAT"},
  };
  for (const Case& c : cases) {
    ::testsupport::writeFile(install.file("VOLTWARD.INI"),
                             std::string("[LanManager]\nLOCALBINDERYADDRESS=") + c.value + "\n");
    ConfigManager configuration(install.file("VOLTWARD.INI").c_str());
    EXPECT_EQ(LocalBindery::ConfiguredPath(&configuration), c.path) << c.value;
  }
  unsetenv("VOLTWARD");
}

TEST(TcpEndpointTest, HostWithOrWithoutBothPorts) {
  TcpEndpoint e;
  ASSERT_TRUE(parseTcpEndpoint("127.0.0.1:41000:41001", &e));
  EXPECT_EQ(e.host, "127.0.0.1");
  EXPECT_EQ(e.requestPort, 41000);
  EXPECT_EQ(e.alertPort, 41001);
  EXPECT_EQ(formatTcpEndpoint(e), "127.0.0.1:41000:41001");
  ASSERT_TRUE(parseTcpEndpoint("vm", &e));
  EXPECT_EQ(e.requestPort, 0);
  EXPECT_EQ(formatTcpEndpoint(e), "vm");
  for (const char* bad : {"", ":1:2", "h:1", "h:0:2", "h:1:65536", "h:1:2:3", "h:+1:2", "h: 1:2"}) {
    EXPECT_FALSE(parseTcpEndpoint(bad, &e)) << bad;
  }
  EXPECT_FALSE(parseTcpEndpoint(nullptr, &e));
}

}  // namespace
}  // namespace traxcomm
