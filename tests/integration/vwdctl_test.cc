// vwdctl's output and exit codes against a running voltwardd.

#include <gtest/gtest.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "support/voltwardd.h"
#include "support/vwdctl_process.h"

namespace {

using traxcomm::testsupport::Voltwardd;

using traxtest::lines;
using traxtest::Outcome;
using traxtest::slurp;
using traxtest::Vwdctl;

// The first event of a document tells whether its root is an object or an
// array; the reader's own checks do the rest.
struct JsonRoot : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonRoot> {
  bool Default() { return Seen(false); }
  bool StartObject() { return Seen(true); }
  bool StartArray() { return Seen(true); }
  bool Seen(bool isContainer) {
    if (!started) container = isContainer;
    started = true;
    return true;
  }
  bool started = false;
  bool container = false;
};

// Every line of `text` is a JSON object or array, as RapidJSON's reader
// takes it (strict JSON, the UTF-8 checked, nothing after the value): a
// parser of its own, not the library vwdctl writes with, and no process to
// start, so the check runs alike on Linux and under Wine.
::testing::AssertionResult AllLinesAreJson(const std::string& text) {
  std::size_t start = 0;
  for (int n = 1; start < text.size(); ++n) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // The reader takes a NUL for the end of its input.
    if (line.find('\0') != std::string::npos) {
      return ::testing::AssertionFailure() << "line " << n << " holds a NUL in:\n" << text;
    }
    JsonRoot root;
    rapidjson::Reader reader;
    rapidjson::StringStream stream(line.c_str());
    rapidjson::ParseResult parsed =
        reader.Parse<rapidjson::kParseValidateEncodingFlag>(stream, root);
    if (parsed.IsError()) {
      return ::testing::AssertionFailure()
             << "line " << n << ": " << rapidjson::GetParseError_En(parsed.Code()) << " (at "
             << parsed.Offset() << ") in:\n"
             << text;
    }
    if (!root.container) {
      return ::testing::AssertionFailure() << "line " << n << " is no object or array in:\n"
                                           << text;
    }
  }
  return ::testing::AssertionSuccess();
}

// The check itself, on what python3's json module refuses too.
TEST(JsonLines, TheCheckRefusesWhatIsNoJsonObjectOrArrayOnALine) {
  EXPECT_TRUE(AllLinesAreJson(""));
  EXPECT_TRUE(AllLinesAreJson("{\"a\":[1,2.5e3,null,true]}\n[]\n"));
  EXPECT_TRUE(AllLinesAreJson("{\"text\":\"\\u00e9\\\"\"}\r\n"));
  for (const char* bad :
       {"\n", "{}\n\n", "42\n", "\"text\"\n", "{} {}\n", "{\"a\":1,}\n", "[NaN]\n", "{'a':1}\n",
        "{\"a\":\"\xff\"}\n", "plain words\n", "{\"a\":\n1}"}) {
    EXPECT_FALSE(AllLinesAreJson(bad)) << bad;
  }
  EXPECT_FALSE(AllLinesAreJson(std::string("{}\0garbage\n", 11)));
}

class VwdctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Voltwardd::BinaryPath().empty()) GTEST_SKIP() << "voltwardd was not built";
    ASSERT_TRUE(server_.Start()) << server_.error();
    vwdctl_.PointAt(server_.request_port(), server_.alert_port());
  }

  Voltwardd server_;
  Vwdctl vwdctl_;
};

TEST_F(VwdctlTest, GetPrintsCodeAndValue) {
  Outcome run = vwdctl_({"get", "207", "6"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> out = lines(run.out);
  ASSERT_EQ(out.size(), 2u) << run.out;
  EXPECT_EQ(out[0], "207 302");
  EXPECT_EQ(out[1].rfind("6 ", 0), 0u);

  run = vwdctl_({"--json", "get", "207"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "{\"code\":207,\"value\":\"302\"}\n");
}

TEST_F(VwdctlTest, SetThenGetAndRefusals) {
  Outcome run = vwdctl_({"set", "2026", "north wing"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  run = vwdctl_({"get", "2026"});
  EXPECT_EQ(run.out, "2026 north wing\n");

  // A value holding a separator never reaches the server.
  run = vwdctl_({"set", "2026", "a|b"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("error 147"), std::string::npos) << run.err;
  EXPECT_EQ(lines(run.err).size(), 1u);

  run = vwdctl_({"--json", "set", "2026", "a~b"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err.rfind("{\"error\":\"set 2026\",\"code\":147,\"meaning\":", 0), 0u) << run.err;
}

TEST_F(VwdctlTest, StatusShowsTheMainReadings) {
  Outcome run = vwdctl_({"status"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("Battery capacity"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Link state"), std::string::npos);
  EXPECT_NE(run.out.find("302"), std::string::npos);

  run = vwdctl_({"status", "--json"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  ASSERT_EQ(lines(run.out).size(), 1u);
  EXPECT_NE(run.out.find("\"207\":\"302\""), std::string::npos) << run.out;
}

TEST_F(VwdctlTest, WatchPrintsEventsAndStopsCleanly) {
  Outcome run = vwdctl_({"--json", "watch", "--count", "2", "6"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> out = lines(run.out);
  ASSERT_GE(out.size(), 2u) << run.out;
  for (const std::string& line : out) {
    EXPECT_EQ(line.rfind("{\"time\":", 0), 0u) << line;
    EXPECT_NE(line.find("\"code\":6,"), std::string::npos) << line;
  }

  // Ctrl-C ends it with exit code 0 once it has printed something.
  pid_t pid = vwdctl_.Start({"watch", "6"});
  ASSERT_GT(pid, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (lines(slurp(vwdctl_.OutPath())).size() < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  vwdctl_.Interrupt(pid);
  run = vwdctl_.Finish(pid);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("Battery capacity"), std::string::npos) << run.out;
}

TEST_F(VwdctlTest, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {{"bogus"}, 2},
      {{"get"}, 2},
      {{"get", "x6"}, 2},
      {{"set", "6"}, 2},
      {{"watch", "--count"}, 2},
      {{"-s"}, 2},
      {{"--server"}, 2},
      {{"--help"}, 0},
      {{"get", "--help"}, 0},
      {{"watch", "--help"}, 0},
  };
  for (const Case& c : cases) {
    Outcome run = vwdctl_(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args[0] << " " << run.err;
    if (c.exitCode == 0) {
      EXPECT_NE(run.out.find("usage: vwdctl"), std::string::npos);
    }
  }
  // An option without its value says so.
  Outcome run = vwdctl_({"-s"});
  EXPECT_NE(run.err.find("option -s needs a value"), std::string::npos) << run.err;
}

TEST_F(VwdctlTest, NoServerExitsWith3AndSaysWhy) {
  int port = server_.request_port();
  server_.Kill();
  vwdctl_.PointAt(port, port);
  Outcome run = vwdctl_({"get", "6"});
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_NE(run.err.find("error 87"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("connection refused"), std::string::npos) << run.err;

  run = vwdctl_({"-s", "no-such-host.invalid", "get", "6"});
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_NE(run.err.find("name not found"), std::string::npos) << run.err;

  run = vwdctl_({"--json", "get", "6"});
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_NE(run.err.find("\"reason\":\"connection refused\",\"reasonCode\":128"), std::string::npos)
      << run.err;

  // This computer's own name is granted by its installation's VOLTWARD.INI;
  // without one, a machine with a network refuses it.
  if (traxcomm::platform::hasNetwork()) {
    vwdctl_.RemoveIni();
    run = vwdctl_({"-s", "localhost", "get", "6"});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_NE(run.err.find("no access: "), std::string::npos) << run.err;
  }
}

TEST_F(VwdctlTest, AWatchWithoutReconnectingStaysDownAfterARestart) {
  Voltwardd::Options options;
  options.free_ports = false;
  options.args = {"--request-port", std::to_string(server_.request_port()), "--alert-port",
                  std::to_string(server_.alert_port())};
  pid_t pid = vwdctl_.Start({"--json", "watch", "--no-reconnect", "6", "207"});
  ASSERT_GT(pid, 0);
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (const std::string& line : lines(slurp(vwdctl_.OutPath()))) {
      n += line.find(what) != std::string::npos ? 1 : 0;
    }
    return n;
  };
  auto waitFor = [&](const std::string& what, size_t n, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (count(what) < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return count(what) >= n;
  };
  ASSERT_TRUE(waitFor("\"code\":6,", 1, 15));
  server_.Kill();
  Voltwardd again(options);
  ASSERT_TRUE(again.Start()) << again.error();
  ASSERT_TRUE(waitFor("\"value\":\"381\"", 1, 15));
  size_t polled = count("\"code\":6,");
  std::this_thread::sleep_for(std::chrono::seconds(6));  // past the first attempts and a poll
  EXPECT_EQ(count("\"code\":7008,"), 0u);
  EXPECT_EQ(count("\"code\":6,"), polled);
  vwdctl_.Interrupt(pid);
  Outcome run = vwdctl_.Finish(pid);
  EXPECT_EQ(run.exitCode, 0) << run.err;
}

// What a user meets, one row per command line: with the fixture's server,
// with a server of another community, or with none at all (usage errors are
// found before any connect, so they come at once, as 2).
TEST_F(VwdctlTest, CommandLineTable) {
  enum Peer { kServer, kOtherCommunity, kNone };
  struct Case {
    Peer peer;
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // a part of standard output ("" checks nothing)
    std::string err;  // a part of standard error
    int outLines;     // lines of standard output, -1 any
  } cases[] = {
      // 6 from the server: the value was read (a status register).
      {kServer, {"get", "210", "211"}, 0, "210 8\n211 316\n", "", 2},
      {kServer, {"--json", "get", "210"}, 0, "{\"code\":210,\"value\":\"8\"}\n", "", 1},
      // The server's results in the server's words; device refusals known.
      {kServer,
       {"get", "9999"},
       1,
       "",
       "get 9999: server error 32: the server has no attribute",
       0},
      {kServer, {"get", "10"}, 1, "", "server error 26: the device refused the action", 0},
      {kServer, {"--json", "set", "6", "1"}, 1, "", "\"code\":160,", 0},
      {kOtherCommunity, {"get", "6"}, 1, "", "server error 46: the request's community", 0},
      {kServer, {"set", "2026", "a|b"}, 1, "", "set 2026: error 147: a text", 0},
      {kServer, {"--json", "servers"}, 0, "[]\n", "", 1},
      {kServer, {"servers"}, 0, "no known servers\n", "", 1},
      // A count stops at its number, though one poll delivers many events.
      {kServer, {"--json", "watch", "--count", "3", "6", "14", "9", "18"}, 0, "", "", 3},
      {kServer,
       {"watch", "--count", "1"},
       0,
       "watching 14 15 16 13 17 18 6 11 9 12 210 207 201 202 203 204 205 206 209 211 220 225 7008 "
       "on",
       "",
       2},
      // A status bit that neither is set nor has just cleared: unchanged.
      {kServer,
       {"watch", "--count", "1", "201"},
       0,
       "   201 08          # unchanged; status register 08: on line\n",
       "",
       2},
      {kNone, {"get", "abc"}, 2, "", "not an attribute code: abc", 0},
      {kNone, {"set", "2026"}, 2, "", "set needs CODE VALUE", 0},
      {kNone, {"watch", "--count", "0"}, 2, "", "--count needs a positive number", 0},
      {kNone, {"watch", "6", "--seconds"}, 2, "", "--seconds needs a positive number", 0},
      {kNone, {"status", "6"}, 2, "", "status takes no arguments", 0},
      {kNone, {"get", "6", "7009"}, 2, "", "'vwdctl servers'", 0},
      {kNone,
       {"--json", "get", "abc"},
       2,
       "",
       "{\"error\":\"usage\",\"message\":\"not an attribute code: abc\"}\n",
       0},
      {kNone,
       {"--json", "bogus"},
       2,
       "",
       "{\"error\":\"usage\",\"message\":\"unknown command bogus\"}",
       0},
      {kNone, {"explain", "46"}, 0, "46 server: the request's community", "", 2},
      {kNone,
       {"--json", "explain", "19", "7"},
       0,
       "\"device\":\"the device refused the action",
       "",
       2},
  };

  Voltwardd other({"--community", "other"});
  ASSERT_TRUE(other.Start()) << other.error();
  Vwdctl toOther;
  toOther.PointAt(other.request_port(), other.alert_port());
  Voltwardd gone;
  ASSERT_TRUE(gone.Start()) << gone.error();
  Vwdctl toNone;
  toNone.PointAt(gone.request_port(), gone.alert_port());
  gone.Kill();

  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE("vwdctl" + line);
    Vwdctl& vwdctl = c.peer == kServer ? vwdctl_ : c.peer == kOtherCommunity ? toOther : toNone;
    Outcome run = vwdctl(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    if (c.outLines >= 0) {
      EXPECT_EQ(lines(run.out).size(), static_cast<size_t>(c.outLines)) << run.out;
    }
    if (c.args[0] == "--json") {
      EXPECT_TRUE(AllLinesAreJson(run.out));
      EXPECT_TRUE(AllLinesAreJson(run.err));
    }
  }
}

// Every code of every table of docs/result-codes.md, ranges and lists
// included, has a meaning in vwdctl's table, under the table it stands in.
TEST(VwdctlResultTable, KnowsEveryCodeOfTheDocument) {
  std::ifstream doc(std::string(TRAXCOMM_SOURCE_DIR) + "/docs/result-codes.md");
  ASSERT_TRUE(doc.good());
  std::set<std::pair<int, std::string>> wanted;
  std::string source = "library";
  const std::regex row(R"(^\| ([0-9][0-9, to]*) \|)");
  const std::regex part(R"(([0-9]+)(?: to ([0-9]+))?)");
  for (std::string text; std::getline(doc, text);) {
    if (text.rfind("## ", 0) == 0) {
      source = text.find("erver") != std::string::npos ? "server" : "device";
      continue;
    }
    std::smatch cell;
    if (!std::regex_search(text, cell, row)) continue;
    std::string codes = cell[1];
    for (std::sregex_iterator it(codes.begin(), codes.end(), part), end; it != end; ++it) {
      int first = std::stoi((*it)[1]);
      int last = (*it)[2].matched ? std::stoi((*it)[2]) : first;
      for (int code = first; code <= last; ++code) wanted.insert({code, source});
    }
  }
  ASSERT_GT(wanted.size(), 60u);
  EXPECT_TRUE(wanted.count({20, "device"}));  // from the row "14 to 21, 26, 35"

  std::vector<std::string> args = {"explain"};
  for (const auto& w : wanted) args.push_back(std::to_string(w.first));
  Vwdctl vwdctl;
  Outcome run = vwdctl(args);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  std::set<std::pair<int, std::string>> told;
  const std::regex said(R"(^([0-9]+) (library|server|device): .+)");
  for (const std::string& text : lines(run.out)) {
    std::smatch m;
    if (std::regex_match(text, m, said)) told.insert({std::stoi(m[1]), m[2]});
  }
  for (const auto& w : wanted) {
    EXPECT_TRUE(told.count(w)) << w.first << " has no " << w.second << " meaning:\n" << run.out;
  }
}

}  // namespace
