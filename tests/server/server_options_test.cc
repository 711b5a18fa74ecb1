/*
 * Checks how the server's settings come together from the command line and the INI file.
 * ParseServerOptions fills a ServerOptions first; ResolvePorts then replaces a port still at
 * kPortFromConfiguration with the configured one, or with 6667 and 6668 when nothing is
 * configured. A port given explicitly is kept. Both functions report a failure by returning false
 * with a text in the error string.
 */
#include "server/server_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config_manager.h"
#include "server/server_config.h"

namespace voltward {
namespace {

// Puts a program name in front, as main would receive it, so the tests list just the options. The
// array has no null pointer after its last element, so the parser has to stop at the count; a case
// such as a final "--alert-port" without its value depends on that.
bool Parse(std::vector<const char*> args, ServerOptions* options, std::string* error) {
  args.insert(args.begin(), "voltwardd");
  return ParseServerOptions(static_cast<int>(args.size()), args.data(), options, error);
}

TEST(ServerOptionsTest, DefaultsLeaveThePortsToTheConfiguration) {
  ServerOptions options;
  std::string error;
  ASSERT_TRUE(Parse({}, &options, &error));
  // The marker has to differ from 0, because 0 is itself a port that can be asked for and must not
  // be replaced from the configuration.
  EXPECT_EQ(options.request_port, ServerOptions::kPortFromConfiguration);
  EXPECT_EQ(options.alert_port, ServerOptions::kPortFromConfiguration);
  EXPECT_EQ(options.bind_address, "127.0.0.1");
  EXPECT_EQ(options.link_state, "302");
  EXPECT_TRUE(options.scenario.empty());
  EXPECT_EQ(options.malformed, MalformedMode::kNone);
  EXPECT_EQ(options.close_after, -1);
  EXPECT_FALSE(options.no_reply);
  EXPECT_EQ(options.message_timeout_ms, 4000);
  EXPECT_EQ(options.idle_timeout_ms, 60000);
}

TEST(ServerOptionsTest, ReadsEveryOptionInBothForms) {
  ServerOptions options;
  std::string error;
  // Values come either as the next argument or after "=", mixed here so that reading one form
  // can't swallow the option that follows it.
  ASSERT_TRUE(Parse({"--request-port",
                     "0",
                     "--alert-port=7000",
                     "--bind",
                     "0.0.0.0",
                     "--max-clients=3",
                     "--community",
                     "ops",
                     "--link-state",
                     "301",
                     "--scenario",
                     "fail@1s,return@2s",
                     "--scenario-start=control",
                     "--drain-rate",
                     "2.5",
                     "--charge-rate=0",
                     "--delay-ms",
                     "250",
                     "--malformed=garbage",
                     "--close-after",
                     "4",
                     "--no-reply",
                     "--message-timeout-ms",
                     "250",
                     "--idle-timeout-ms=0"},
                    &options, &error))
      << error;
  EXPECT_EQ(options.request_port, 0);
  EXPECT_EQ(options.alert_port, 7000);
  EXPECT_EQ(options.bind_address, "0.0.0.0");
  EXPECT_EQ(options.max_clients, 3);
  EXPECT_EQ(options.community, "ops");
  EXPECT_EQ(options.link_state, "301");
  EXPECT_EQ(options.scenario.ToString(), "fail@1000,return@2000");
  EXPECT_FALSE(options.scenario_at_start);
  EXPECT_DOUBLE_EQ(options.model.drain_per_second, 2.5);
  EXPECT_DOUBLE_EQ(options.model.charge_per_second, 0.0);
  EXPECT_EQ(options.delay_ms, 250);
  EXPECT_EQ(options.malformed, MalformedMode::kGarbage);
  EXPECT_EQ(options.close_after, 4);
  EXPECT_TRUE(options.no_reply);
  EXPECT_EQ(options.message_timeout_ms, 250);
  EXPECT_EQ(options.idle_timeout_ms, 0);

  // Without "=" the option takes its default mode. The same object still holds kGarbage from the
  // parse above, so kHeader can't be a leftover.
  ASSERT_TRUE(Parse({"--malformed"}, &options, &error));
  EXPECT_EQ(options.malformed, MalformedMode::kHeader);
}

TEST(ServerOptionsTest, RefusesBadOptionsAndChangesNothing) {
  // Several cases sit just past an edge: 65536 is one above the highest port number, and a message
  // timeout of 0 is refused although an idle timeout of 0 is accepted above. "nan" needs its own
  // check, since it compares false with any bound. "|" and "~" separate the fields of a message,
  // so a community or link state can't contain them.
  const std::vector<std::vector<const char*>> bad = {
      {"--request-port", "65536"},
      {"--request-port", "-1"},
      {"--alert-port", "12x"},
      {"--alert-port"},
      {"--max-clients", "0"},
      {"--max-clients", "100001"},
      {"--community", "a|b"},
      {"--community", ""},
      {"--link-state", "30~2"},
      {"--scenario", "boom@1"},
      {"--scenario-start", "x"},
      {"--drain-rate", "-1"},
      {"--drain-rate", "nan"},
      {"--delay-ms", "-5"},
      {"--malformed=bits"},
      {"--close-after", "many"},
      {"--message-timeout-ms", "0"},
      {"--message-timeout-ms", "86400001"},
      {"--idle-timeout-ms", "-1"},
      {"--idle-timeout-ms"},
      {"--no-reply=yes"},
      {"--frobnicate"},
      {"extra"},
  };
  for (const auto& args : bad) {
    ServerOptions options;
    // Set beforehand so that a refused command line which reset or partly filled the options would
    // show, most directly in the "--delay-ms -5" case.
    options.delay_ms = 7;
    std::string error;
    EXPECT_FALSE(Parse(args, &options, &error)) << args[0];
    EXPECT_FALSE(error.empty()) << args[0];
    EXPECT_EQ(options.delay_ms, 7) << args[0];
  }
}

// Gives a test its own directory for INI files and removes it with its contents afterwards. The
// test's name is part of the path, which keeps tests of this fixture from reading each other's
// file.
class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ =
        std::filesystem::temp_directory_path() /
        ("voltward-config-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string WriteIni(const std::string& text) {
    std::string path = (directory_ / "VOLTWARD.INI").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a ConfigManager opens it. A second call in the same test replaces the earlier
    // text.
    std::ofstream(path) << text;
    return path;
  }

  std::filesystem::path directory_;
};

TEST_F(ServerConfigTest, PortsComeFromItems216And217UnlessGiven) {
  std::string path =
      WriteIni("[NetWork]\nNETTCPSOCKETADDRESSPOLL=7101\nNETTCPSOCKETADDRESSALERT=7102\n");
  traxcomm::ConfigManager configuration(path.c_str());
  ServerOptions options;
  std::string error;
  ASSERT_TRUE(ResolvePorts(&configuration, &options, &error)) << error;
  EXPECT_EQ(options.request_port, 7101);
  EXPECT_EQ(options.alert_port, 7102);

  ServerOptions given;
  // An explicit 0 survives while the request port, left at its marker, is still filled with 7101:
  // the two ports are resolved independently.
  given.alert_port = 0;
  ASSERT_TRUE(ResolvePorts(&configuration, &given, &error));
  EXPECT_EQ(given.request_port, 7101);
  EXPECT_EQ(given.alert_port, 0);
}

TEST_F(ServerConfigTest, MissingFileOrNoConfigurationGivesTheDefaultPorts) {
  // SetUp creates the directory but no file, so loading ends with status 45; the object can still
  // be passed to ResolvePorts and leads to the same defaults as a null pointer.
  traxcomm::ConfigManager configuration((directory_ / "VOLTWARD.INI").string().c_str());
  EXPECT_EQ(configuration.status, 45);
  // The casts give both pointers one type, without which the braced list could not be deduced for
  // the loop.
  for (const traxcomm::Configuration* source :
       {static_cast<const traxcomm::Configuration*>(&configuration),
        static_cast<const traxcomm::Configuration*>(nullptr)}) {
    ServerOptions options;
    std::string error;
    ASSERT_TRUE(ResolvePorts(source, &options, &error));
    EXPECT_EQ(options.request_port, 6667);
    EXPECT_EQ(options.alert_port, 6668);
  }
}

// A bad entry must stop the start-up instead of quietly giving way to 6668. The file sets no
// request port, so the alert entry alone can cause the refusal, and the error has to name its
// item, 217.
TEST_F(ServerConfigTest, AConfiguredValueThatIsNoPortIsRefused) {
  for (const char* value : {"66x", "70000", "-3"}) {
    std::string path = WriteIni(std::string("[NetWork]\nNETTCPSOCKETADDRESSALERT=") + value + "\n");
    traxcomm::ConfigManager configuration(path.c_str());
    ServerOptions options;
    std::string error;
    EXPECT_FALSE(ResolvePorts(&configuration, &options, &error)) << value;
    EXPECT_NE(error.find("217"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace voltward
