// The session and the connection without a server: construction from the
// configuration, routing of registrations, and the answers before a link.

#include "api/client_session.h"

#include <gtest/gtest.h>
#include <traxcomm/traxcomm.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/client_connection.h"
#include "config/config_manager.h"
#include "core/object_table.h"
#include "core/observer_registry.h"
#include "link/server_connection.h"
#include "link/server_list.h"
#include "log/error_log.h"
#include "platform/message_box.h"
#include "support/temp_dir.h"

namespace traxcomm {
namespace {

// Filled by recordMessage in place of a real message box. It is shared by the whole process, so
// SetUp empties it and a test counts only its own messages.
std::vector<std::string> shownMessages;

void recordMessage(const char* caption, const char* text) {
  shownMessages.push_back(std::string(caption) + "|" + text);
}

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed
// content check in the caller.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A callback without behaviour: the tests only count registrations, so all they need is objects
// with distinct addresses.
class Nothing : public AttributeObject {};

// Prepares the environment only. Each test builds its ClientSession itself, after WriteIni where
// it wants a file, because the session reads its configuration while it is constructed.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VOLTWARD", dir_.path().c_str(), 1);
    // Pipe and SPX directories of the session's own: a server running on
    // this machine must not show up in its server list.
    setenv("VOLTWARD_PIPE_DIR", pipes_.path().c_str(), 1);
    setenv("VOLTWARD_SPX_DIR", spx_.path().c_str(), 1);
    shownMessages.clear();
    // The handler must be in place before a session exists: a missing configuration is reported
    // from the constructor. The old handler is kept for TearDown.
    previous_ = platform::setMessageBoxHandler(recordMessage);
  }
  void TearDown() override {
    platform::setMessageBoxHandler(previous_);
    unsetenv("VOLTWARD_PIPE_DIR");
    unsetenv("VOLTWARD_SPX_DIR");
  }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a session can read it.
  void WriteIni(const std::string& text) { std::ofstream(dir_.path() + "/VOLTWARD.INI") << text; }

  ::testsupport::TempDir dir_;
  ::testsupport::TempDir pipes_;
  ::testsupport::TempDir spx_;
  platform::MessageBoxHandler previous_ = nullptr;
};

TEST_F(SessionTest, AMissingConfigurationLogsOnceShowsOnceAndStillWorks) {
  ClientSession session;
  EXPECT_EQ(session.status, 45);
  std::string path = dir_.path() + "/VOLTWARD.INI";
  std::string text = "Voltwarden exiting.  Cannot find configuration file: " + path;
  ASSERT_EQ(shownMessages.size(), 1u);
  EXPECT_EQ(shownMessages[0], "Message from Voltwarden|" + text);

  std::string log = slurp(dir_.path() + "/voltward.err");
  // rfind with position 0 can match only at the start, so this checks that the log begins with the
  // heading.
  EXPECT_EQ(log.rfind("Date     Time     Error\n=======================\n\n", 0), 0u) << log;
  size_t at = log.find(text);
  ASSERT_NE(at, std::string::npos) << log;
  // Searching again from at + 1 finds a second copy anywhere later in the log; npos therefore
  // means that the message was written once.
  EXPECT_EQ(log.find(text, at + 1), std::string::npos);  // one line

  // Still usable: it starts, and answers without a server.
  EXPECT_EQ(session.Start(1, 0), 0);
  char value[TRAXCOMM_MAX_VALUE];
  // Start succeeded, yet a read gives 46: a started session is not a connected one.
  EXPECT_EQ(session.Get(6, value), 46);
}

// The file sets only the poll port. Item 216 therefore returns 0 with "7100", while item 217
// returns 44 with its default "6668".
TEST_F(SessionTest, ConfiguredValuesAreReadByCode) {
  WriteIni("[NetWork]\nNETTCPSOCKETADDRESSPOLL=7100\n");
  ClientSession session;
  EXPECT_EQ(session.status, 0);
  EXPECT_TRUE(shownMessages.empty());
  ASSERT_EQ(configManager(), session.configuration());
  char value[256];
  EXPECT_EQ(configManager()->getValueByCode(216, value), 0);
  EXPECT_STREQ(value, "7100");
  EXPECT_EQ(configManager()->getValueByCode(217, value), 44);  // the default
  EXPECT_STREQ(value, "6668");
  EXPECT_EQ(objectAt(kErrorLogIndex), session.errorLog());
}

// Code 7025 is counted in the server list's registry, code 7008 in that of the server connection.
// For 7008 there are two levels: the ClientConnection's registry holds the callbacks, and the
// connection registers itself once with the server.
TEST_F(SessionTest, RegistrationsGoToTheServerListOrTheServerConnection) {
  WriteIni("[NetWork]\n");
  ClientSession session;
  Nothing callback, other;
  // Before Start there is no connection: nothing is registered.
  EXPECT_EQ(session.Register(7025, &callback), 0);
  EXPECT_EQ(session.registry(), nullptr);
  // Unregistering what was never registered is answered with 0 too, so the result does not tell
  // whether anything was removed.
  EXPECT_EQ(session.Unregister(7025, &callback), 0);

  ASSERT_EQ(session.Start(1, 0), 0);
  ClientConnection* connection = session.connection();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(session.Register(7025, &callback), 0);
  EXPECT_EQ(session.Register(7008, &callback), 0);
  EXPECT_EQ(session.Register(7008, &other), 0);
  ASSERT_NE(connection->serverList()->registry(), nullptr);
  EXPECT_EQ(connection->serverList()->registry()->ObserverCount(7025), 1);
  EXPECT_EQ(connection->server()->registry()->ObserverCount(7025), 0);
  // The connection stands once for all callbacks of a code.
  EXPECT_EQ(connection->server()->registry()->ObserverCount(7008), 1);
  EXPECT_EQ(connection->registry()->ObserverCount(7008), 2);

  // One callback leaving keeps the connection registered for the other.
  EXPECT_EQ(session.Unregister(7008, &callback), 0);
  // The count falls from 2 to 1; the server-side registration has to last until the remaining
  // callback leaves as well.
  EXPECT_EQ(connection->registry()->ObserverCount(7008), 1);
  EXPECT_EQ(session.Unregister(7025, &callback), 0);
  EXPECT_EQ(connection->serverList()->registry()->ObserverCount(7025), 0);
  EXPECT_EQ(session.Unregister(7008, &other), 0);
}

TEST_F(SessionTest, AnswersBeforeALinkExists) {
  WriteIni("[NetWork]\n");
  ClientSession session;
  ASSERT_EQ(session.Start(1, 0), 0);
  void* list = &session;  // overwritten with the (absent) list
  // The list starts out non-null, so the null found afterwards proves that Get wrote to it. For
  // this code the value argument is the address of a pointer, not a text buffer.
  EXPECT_EQ(session.Get(7009, &list), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(session.Set(7009, "flush"), 0);
  char value[TRAXCOMM_MAX_VALUE];
  EXPECT_EQ(session.Get(6, value), 46);
  EXPECT_EQ(session.Set(1028, "4Bx"), 46);
  Transaction transaction(0);
  EXPECT_EQ(session.GetGroup(&transaction), 46);
  EXPECT_EQ(session.SetGroup(&transaction), 46);
  // The missing name is reported as 144, not as the 46 that the other calls get for want of a
  // link.
  EXPECT_EQ(session.Set(7037, nullptr), 144);  // a connect needs a name
}

// These codes hold only while InitClient has not been called in this process. The test therefore
// stands ahead of NullArgumentsGetACode, which calls it.
TEST(Exports, BeforeInitClient) {
  Nothing callback;
  char value[TRAXCOMM_MAX_VALUE];
  Transaction transaction(0);
  EXPECT_EQ(VwdGet(6, value), 46);
  EXPECT_EQ(VwdGetBounded(6, value, sizeof value), 46);
  EXPECT_EQ(VwdSet(6, "x"), 46);
  EXPECT_EQ(VwdGetGroup(&transaction), 46);
  EXPECT_EQ(VwdSetGroup(&transaction), 46);
  EXPECT_EQ(VwdRegisterEventCallBack(6, &callback), 142);
  EXPECT_EQ(VwdUnRegisterEventCallBack(6, &callback), 143);
}

TEST(Exports, NullArgumentsGetACode) {
  ::testsupport::TempDir dir;
  setenv("VOLTWARD", dir.path().c_str(), 1);
  std::ofstream(dir.path() + "/VOLTWARD.INI") << "[NetWork]\nNETTCPSOCKETADDRESSPOLL=1\n";
  // A writable array, because InitClient takes a char* and may change the name when it succeeds.
  char name[] = "127.0.0.1";
  ASSERT_EQ(InitClient(name), 87);  // nobody on port 1
  // No server is connected here either, but the answer is 4 and not 46: the argument is judged
  // before the link.
  EXPECT_EQ(VwdGet(6, nullptr), 4);
  EXPECT_EQ(VwdGetBounded(6, nullptr, 10), 4);
  char value[4];
  // A size of zero counts as a bad argument like a null pointer, since not even the terminating
  // NUL would fit.
  EXPECT_EQ(VwdGetBounded(6, value, 0), 4);
  EXPECT_EQ(VwdSet(6, nullptr), 4);
  EXPECT_EQ(VwdGetGroup(nullptr), 4);
  EXPECT_EQ(VwdSetGroup(nullptr), 4);
  EXPECT_EQ(InitClient(nullptr), 87);  // the connect rejects a null name
}

}  // namespace
}  // namespace traxcomm
