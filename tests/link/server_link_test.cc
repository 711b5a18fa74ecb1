// The server link core over a TCP link to a scripted peer on loopback: the
// exchange behind Get, Set, GetGroup and SetGroup, message framing and its
// faults, the link state, and registration into the polling transaction.

#include <gtest/gtest.h>
#include <traxcomm/event_record.h>
#include <traxcomm/transaction.h>
#include <traxcomm/traxcomm.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/tcp_link.h"
#include "log/error_log.h"
#include "support/case_name.h"
#include "support/link_environment.h"
#include "support/temp_dir.h"
#include "support/trax_peer.h"
#include "support/trax_socket.h"
#include "support/voltwardd.h"
#include "transport/networking.h"
#include "transport/transport_channel.h"

namespace traxcomm {
namespace {

using traxtest::LinkEnvironment;
using traxtest::RecordingObserver;
using traxtest::TraxPeer;

class ServerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.ok());
    startNetworking();
    peer_.setValue(207, "302");
    link_.reset(new TcpLink(nullptr, "127.0.0.1", timings_));
    link_->Register(207, &lost_);
  }
  void TearDown() override {
    link_.reset();
    stopNetworking();
  }

  // Connects and leaves only requests made after it in the peer's record.
  void connect() {
    ASSERT_EQ(link_->Connect(), 0);
    ASSERT_EQ(link_->state(), LinkCore::kEstablished);
    baseline_ = peer_.requestCount();
  }
  int requestsSinceConnect() const { return peer_.requestCount() - baseline_; }

  // The reply wait and the rest of a message in milliseconds (1,000 for
  // the rest: a reply in pieces 100 ms apart must still be in time).
  const LinkTimings timings_ = traxtest::testTimings();
  TraxPeer peer_;
  LinkEnvironment environment_{peer_};
  RecordingObserver lost_;
  LinkPtr<TcpLink> link_;
  int baseline_ = 0;
};

// The product's link timings, which every link and connection uses unless a
// test gives others; the tests below run with shorter ones and show that
// the link waits what it is given.
TEST(LinkTimingsTest, TheDefaultsAreTheProductsTimings) {
  const LinkTimings product;
  EXPECT_EQ(product.replyWaitMs, 10000);
  EXPECT_EQ(product.restOfMessageMs, 4000);
  EXPECT_EQ(product.pollIntervalMs, 4000);
  EXPECT_EQ(product.downCheckMs, 5000);
  EXPECT_EQ(product.alertPauseMs, 1000);
  EXPECT_EQ(product.firstReopenPauseMs, 1000);
  EXPECT_EQ(product.longestReopenPauseMs, 5000);
  EXPECT_EQ(product.firstReconnectDelayMs, 1000);
  EXPECT_EQ(product.maxReconnectDelayMs, 30000);
  TcpLink link(nullptr, "127.0.0.1");
  EXPECT_EQ(link.timings().replyWaitMs, 10000);
  EXPECT_EQ(link.timings().pollIntervalMs, 4000);
}

TEST_F(ServerLinkTest, GetSetAndGroupsExchangeWithTheServer) {
  peer_.setValue(6, "100.0");
  peer_.setValue(11, "230.5");
  connect();

  char value[TRAXCOMM_MAX_VALUE] = {};
  EXPECT_EQ(link_->Get(6, value), 0);
  EXPECT_STREQ(value, "100.0");

  EXPECT_EQ(link_->Set(20, "7"), 0);
  EXPECT_EQ(peer_.value(20), "7");
  std::vector<traxtest::Request> requests = peer_.requests();
  EXPECT_EQ(requests.back().type, 1);
  EXPECT_EQ(requests.back().codes, std::vector<int>{20});

  Transaction read(kReadItemsMessage);
  for (int code : {6, 11}) {
    auto* g = new TransactionGroup(kReadMessage, code, nullptr);
    ASSERT_EQ(read.AddGroup(g), 0);
  }
  EXPECT_EQ(link_->GetGroup(&read), 0);
  EXPECT_STREQ(read.FindGroup(6)->Text(), "100.0");
  EXPECT_STREQ(read.FindGroup(11)->Text(), "230.5");

  Transaction write(kWriteItemsMessage);
  ASSERT_EQ(write.AddGroup(new TransactionGroup(kWriteMessage, 21, "abc")), 0);
  EXPECT_EQ(link_->SetGroup(&write), 0);
  EXPECT_EQ(peer_.value(21), "abc");
  EXPECT_EQ(requestsSinceConnect(), 4);
  EXPECT_EQ(lost_.eventsOf(207).size(), 0u);
}

TEST_F(ServerLinkTest, ServerResultsReachTheCaller) {
  connect();
  peer_.setResponder([](const traxtest::Request& r) {
    traxtest::Groups groups;
    for (int code : r.codes) groups.emplace_back(code, "partial");
    return traxtest::Script{traxtest::sendBytes(traxtest::message(r.type, r.serial, 6, groups))};
  });
  char value[TRAXCOMM_MAX_VALUE] = {};
  // Result 6 still carries the value.
  EXPECT_EQ(link_->Get(6, value), 6);
  EXPECT_STREQ(value, "partial");
  EXPECT_EQ(link_->Set(20, "1"), 6);

  peer_.setResponder([](const traxtest::Request& r) {
    return traxtest::Script{traxtest::sendBytes(traxtest::message(r.type, r.serial, 9, {}))};
  });
  std::strcpy(value, "untouched");
  EXPECT_EQ(link_->Get(6, value), 9);
  EXPECT_STREQ(value, "untouched");
}

TEST_F(ServerLinkTest, GetNeverWritesPastTheCallersBuffer) {
  peer_.setValue(6, std::string(3000, 'v'));
  connect();
  // Get writes at most TRAXCOMM_MAX_VALUE bytes.
  std::vector<char> big(TRAXCOMM_MAX_VALUE + 64, '#');
  EXPECT_EQ(link_->Get(6, big.data()), 0);
  EXPECT_EQ(std::strlen(big.data()), static_cast<std::size_t>(TRAXCOMM_MAX_VALUE - 1));
  EXPECT_EQ(big[TRAXCOMM_MAX_VALUE], '#');

  char small[8];
  std::memset(small, '#', sizeof small);
  EXPECT_EQ(link_->GetBounded(6, small, 5), 0);
  EXPECT_STREQ(small, "vvvv");
  EXPECT_EQ(small[5], '#');
}

// Reads reuse a kept request per code: more codes than are kept, values
// that grow and shrink, and two threads reading at once each get their own
// answer, and every request goes out as a fresh read with its own serial.
TEST_F(ServerLinkTest, RepeatedReadsOfManyCodesSendFreshRequestsAndGetTheirOwnValues) {
  const std::vector<int> codes = {6, 8, 9, 11, 12, 13, 14};
  connect();
  for (int round = 0; round < 3; ++round) {
    for (int code : codes) {
      std::string expected = std::to_string(code) + std::string(round == 1 ? 40 : round, 'x');
      peer_.setValue(code, expected);
      char value[TRAXCOMM_MAX_VALUE] = {};
      ASSERT_EQ(link_->Get(code, value), 0) << code;
      EXPECT_EQ(std::string(value), expected) << code;
    }
  }
  std::vector<traxtest::Request> requests = peer_.requests();
  ASSERT_GE(requests.size(), 3 * codes.size());
  std::set<int> serials;
  for (std::size_t i = requests.size() - 3 * codes.size(); i < requests.size(); ++i) {
    const traxtest::Request& r = requests[i];
    EXPECT_EQ(r.type, kReadMessage);
    ASSERT_EQ(r.codes.size(), 1u);
    EXPECT_EQ(r.codes[0], codes[(i - (requests.size() - 3 * codes.size())) % codes.size()]);
    EXPECT_EQ(r.values.at(r.codes[0]), "") << r.text;
    serials.insert(r.serial);
  }
  EXPECT_EQ(serials.size(), 3 * codes.size());

  std::atomic<int> wrong{0};
  auto reader = [this, &wrong](int code) {
    const std::string expected = peer_.value(code);
    for (int i = 0; i < 50; ++i) {
      char value[TRAXCOMM_MAX_VALUE] = {};
      if (link_->Get(code, value) != 0 || expected != value) ++wrong;
    }
  };
  std::thread a(reader, 6);
  std::thread b(reader, 11);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(lost_.eventsOf(207).size(), 0u);
}

TEST_F(ServerLinkTest, LongRepliesEnlargeTheBufferAndPiecesAreJoined) {
  connect();
  std::string longValue(4980, 'x');
  peer_.setValue(6, longValue);
  std::vector<char> value(6000);
  EXPECT_EQ(link_->GetBounded(6, value.data(), value.size()), 0);
  EXPECT_EQ(std::string(value.data()), longValue);

  peer_.setValue(6, "short");
  EXPECT_EQ(link_->GetBounded(6, value.data(), value.size()), 0);
  EXPECT_STREQ(value.data(), "short");

  // A reply that arrives in three pieces is completed.
  peer_.setResponder([](const traxtest::Request& r) {
    std::string reply = traxtest::message(r.type, r.serial, 0, {{6, std::string(3000, 'p')}});
    return traxtest::Script{traxtest::sendBytes(reply.substr(0, 7)), traxtest::pause(100),
                            traxtest::sendBytes(reply.substr(7, 1000)), traxtest::pause(100),
                            traxtest::sendBytes(reply.substr(1007))};
  });
  EXPECT_EQ(link_->GetBounded(6, value.data(), value.size()), 0);
  EXPECT_EQ(std::string(value.data()), std::string(3000, 'p'));
  EXPECT_EQ(lost_.eventsOf(207).size(), 0u);
}

// The link reads what has arrived: two replies in one chunk are two
// messages read in turn, and however the stream is cut into pieces (the
// length prefix itself included) the same messages come out. The second
// answers the same request, as a server answering twice would.
TEST_F(ServerLinkTest, RepliesAreFramedHoweverTheStreamIsCut) {
  connect();
  const std::string first = traxtest::message(0, 5, 0, {{6, "first"}});
  const std::string second = traxtest::message(0, 5, 0, {{6, std::string(200, 's')}});
  const std::string stream = first + second;
  struct Cut {
    const char* name;
    std::vector<std::size_t> at;  // where the peer's sends end, in the stream
  };
  const std::vector<Cut> cuts = {
      {"both in one chunk", {}},
      {"the second begun with the first", {first.size() + 5}},
      {"a prefix in two pieces", {2, first.size() + 1}},
      {"the first in pieces", {7, 20, first.size()}},
  };
  TransportChannel* channel = link_->requestChannel();
  MessageBuffer buffer;
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    peer_.setResponder([&stream, &cut](const traxtest::Request&) {
      traxtest::Script script;
      std::size_t from = 0;
      for (std::size_t to : cut.at) {
        script.push_back(traxtest::sendBytes(stream.substr(from, to - from)));
        script.push_back(traxtest::pause(30));
        from = to;
      }
      script.push_back(traxtest::sendBytes(stream.substr(from)));
      return script;
    });
    ASSERT_EQ(channel->send(traxtest::message(0, 5, 0, {{6, ""}}).c_str()), 0);
    std::uint16_t length = 0;
    ASSERT_EQ(link_->ReadMessage(channel, buffer, length), 0);
    EXPECT_EQ(length, first.size());
    EXPECT_STREQ(buffer.data.get(), first.c_str());
    ASSERT_EQ(link_->ReadMessage(channel, buffer, length), 0);
    EXPECT_EQ(length, second.size());
    EXPECT_STREQ(buffer.data.get(), second.c_str());
    EXPECT_EQ(buffer.held, 0u);
  }
  // Both in one chunk through an exchange: the reply is taken, the second
  // copy is held and then discarded as no answer to the next request.
  peer_.setResponder([](const traxtest::Request& r) {
    std::string reply = traxtest::message(r.type, r.serial, 0, {{6, "twice"}});
    return traxtest::Script{traxtest::sendBytes(reply + reply)};
  });
  char value[TRAXCOMM_MAX_VALUE];
  EXPECT_EQ(link_->Get(6, value), 0);
  EXPECT_STREQ(value, "twice");
  peer_.setResponder({});
  peer_.setValue(6, "after");
  EXPECT_EQ(link_->Get(6, value), 0);
  EXPECT_STREQ(value, "after");
  EXPECT_EQ(lost_.eventsOf(207).size(), 0u);
}

TEST_F(ServerLinkTest, StateEventsBlockAndReenableRequests) {
  connect();
  char value[TRAXCOMM_MAX_VALUE];
  std::strcpy(value, "junk");
  EXPECT_EQ(link_->Get(382, value), 0);
  EXPECT_STREQ(value, "");
  EXPECT_EQ(requestsSinceConnect(), 0);

  EventRecord lost(207, "381");
  link_->Update(&lost);
  EXPECT_EQ(link_->down(), 1);
  EXPECT_EQ(link_->state(), LinkCore::kLost);
  std::strcpy(value, "junk");
  EXPECT_EQ(link_->Get(382, value), 34);
  EXPECT_STREQ(value, "");
  EXPECT_EQ(link_->Get(6, value), 34);
  EXPECT_EQ(link_->Set(20, "1"), 34);
  Transaction t(kReadMessage);
  EXPECT_EQ(link_->GetGroup(&t), 34);
  EXPECT_EQ(link_->SetGroup(&t), 34);
  // While lost, even 401 is refused by the exchange without being sent.
  EXPECT_EQ(link_->Set(401, "1"), 3);
  EXPECT_EQ(requestsSinceConnect(), 0);

  // Another known state keeps the link down, but 401 goes out.
  EventRecord other(207, "301");
  link_->Update(&other);
  EXPECT_EQ(link_->state(), LinkCore::kOtherState);
  EXPECT_EQ(link_->down(), 1);
  EXPECT_EQ(link_->Set(401, "1"), 0);
  EXPECT_EQ(requestsSinceConnect(), 1);
  EXPECT_EQ(link_->Get(6, value), 34);

  EventRecord unknown(207, "999");
  link_->Update(&unknown);
  EXPECT_EQ(link_->state(), LinkCore::kOtherState);

  EventRecord up(207, "302");
  link_->Update(&up);
  EXPECT_EQ(link_->down(), 0);
  EXPECT_EQ(link_->state(), LinkCore::kEstablished);
  EXPECT_EQ(link_->Get(6, value), 0);
}

TEST_F(ServerLinkTest, ConnectReadsTheLinkState) {
  peer_.setValue(207, "337");
  EXPECT_EQ(link_->Connect(), 0);
  EXPECT_EQ(link_->state(), LinkCore::kOtherState);
  EXPECT_EQ(link_->down(), 0);
}

TEST(ServerLinkNoServerTest, ConnectFailsWhenNobodyListens) {
  startNetworking();
  // The ports of a peer that has gone again.
  auto peer = std::make_unique<TraxPeer>();
  LinkEnvironment environment(*peer);
  peer.reset();
  {
    RecordingObserver lost;
    LinkPtr<TcpLink> link(new TcpLink(nullptr, "127.0.0.1"));
    EXPECT_EQ(link->Connect(), 128);
    char value[TRAXCOMM_MAX_VALUE];
    // The request channel never connected: sending fails, and the link
    // reports itself lost.
    link->Register(207, &lost);
    EXPECT_EQ(link->Get(6, value), 10);
    EXPECT_EQ(lost.count(207, "381"), 1);
  }
  stopNetworking();
}

// A reply the link cannot use, what the caller gets, and whether the link
// reports itself lost.
struct Fault {
  const char* name;
  traxtest::TraxPeer::Responder responder;
  int result;
  bool lost;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

std::string validReply(const traxtest::Request& r) {
  return traxtest::message(r.type, r.serial, 0, {{6, "1.0"}});
}

std::vector<Fault> faults() {
  using traxtest::pause;
  using traxtest::Script;
  using traxtest::sendBytes;
  return {
      {"closes", [](const traxtest::Request&) { return Script{traxtest::closeConnection()}; }, 11,
       true},
      {"no bar in the first chunk",
       [](const traxtest::Request&) { return Script{sendBytes("garbage text without bars")}; }, 11,
       true},
      {"prefix of ten digits",
       [](const traxtest::Request&) { return Script{sendBytes("1234567890|1|x")}; }, 11, true},
      {"prefix above the largest message",
       [](const traxtest::Request&) { return Script{sendBytes("70000|1|anyone|0|1|0|0|")}; }, 11,
       true},
      {"prefix shorter than the first chunk",
       [](const traxtest::Request&) { return Script{sendBytes("5|1|anyone|0|1|0|0|")}; }, 11, true},
      {"prefix that is no number",
       [](const traxtest::Request&) { return Script{sendBytes("0x2|1|anyone|0|1|0|0|")}; }, 11,
       true},
      {"a NUL in the message",
       [](const traxtest::Request& r) {
         std::string reply = validReply(r);
         reply[12] = '\0';
         return Script{sendBytes(reply)};
       },
       11, true},
      {"garbage behind a good prefix",
       [](const traxtest::Request&) { return Script{sendBytes(traxtest::withPrefix("|@@@"))}; }, 5,
       false},
      // Half as long again as the rest may take (the fixture's 1,000 ms;
      // 4,000 ms in the product).
      {"the rest after more than the rest of a message may take",
       [](const traxtest::Request& r) {
         std::string reply = validReply(r);
         return Script{sendBytes(reply.substr(0, 10)), pause(1500), sendBytes(reply.substr(10))};
       },
       11, true},
      {"never answers", [](const traxtest::Request&) { return Script{}; }, 11, true},
      {"stops after the prefix",
       [](const traxtest::Request& r) { return Script{sendBytes(validReply(r).substr(0, 10))}; },
       11, true},
  };
}

class ServerLinkFaultTest : public ServerLinkTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(ServerLinkFaultTest, BadRepliesGiveAResultAndOneLossReport) {
  connect();
  peer_.setResponder(GetParam().responder);
  char value[TRAXCOMM_MAX_VALUE];
  std::strcpy(value, "before");
  EXPECT_EQ(link_->Get(6, value), GetParam().result);
  EXPECT_STREQ(value, "before");
  EXPECT_EQ(lost_.count(207, "381"), GetParam().lost ? 1 : 0);
  EXPECT_EQ(link_->down(), GetParam().lost ? 1 : 0);
  if (GetParam().lost) {
    // Down now: the next request is refused without another report.
    EXPECT_EQ(link_->Get(6, value), 34);
    EXPECT_EQ(lost_.count(207, "381"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, ServerLinkFaultTest, ::testing::ValuesIn(faults()),
                         traxtest::CaseName());

TEST_F(ServerLinkTest, FailureOnAClosedChannelReportsNothing) {
  connect();
  ASSERT_EQ(link_->requestChannel()->close(), 0);
  char value[TRAXCOMM_MAX_VALUE];
  EXPECT_NE(link_->Get(6, value), 0);
  EXPECT_EQ(lost_.count(207, "381"), 0);
  EXPECT_EQ(link_->down(), 0);
}

TEST_F(ServerLinkTest, AWriteOfATextTheMessageCannotCarryIsRefused) {
  connect();
  EXPECT_EQ(link_->Set(20, "a|b"), 147);
  EXPECT_EQ(requestsSinceConnect(), 0);
}

TEST_F(ServerLinkTest, ARequestLongerThanAMessageMayBeIsRefusedAndTheLinkStays) {
  connect();
  EXPECT_EQ(link_->Set(20, std::string(70000, 'v').c_str()), 148);
  Transaction many(kReadMessage);
  for (int code = 0; code < 9000; ++code) {
    ASSERT_EQ(many.AddGroup(new TransactionGroup(kReadMessage, code, "0123456789")), 0);
  }
  EXPECT_EQ(link_->GetGroup(&many), 148);
  EXPECT_EQ(requestsSinceConnect(), 0);
  EXPECT_EQ(link_->down(), 0);
  EXPECT_EQ(lost_.count(207, "381"), 0);
  EXPECT_EQ(link_->Set(20, "7"), 0);
  EXPECT_EQ(peer_.value(20), "7");
}

// A server that sends replies that are not the answer to the request in
// flight, and how it numbers its replies. After the first exchange (the
// connect's read of 207, echoed or not), three reads must each get their
// own value.
struct Matching {
  const char* name;
  // Given the request and how many the peer has answered before it.
  std::function<traxtest::Script(TraxPeer&, const traxtest::Request&, int)> answer;
  int serialEcho;      // what the link learns
  int discardedLines;  // "Reply discarded" lines in the error log
};

void PrintTo(const Matching& m, std::ostream* out) { *out << m.name; }

std::vector<Matching> matchings() {
  using traxtest::Request;
  using traxtest::Script;
  using traxtest::sendBytes;
  auto withSerial = [](TraxPeer& peer, const Request& r, int serial) {
    traxtest::Groups groups;
    for (int code : r.codes) groups.emplace_back(code, peer.value(code));
    return traxtest::message(r.type, serial, 0, groups);
  };
  return {
      {"echoes", [](TraxPeer& peer, const Request& r, int) { return peer.defaultAnswer(r); }, 1, 0},
      {"answers the second request twice",
       [](TraxPeer& peer, const Request& r, int n) {
         Script s = peer.defaultAnswer(r);
         if (n == 1) s.push_back(s.front());
         return s;
       },
       1, 1},
      {"first a reply with another serial",
       [withSerial](TraxPeer& peer, const Request& r, int n) {
         Script s = peer.defaultAnswer(r);
         if (n == 1) s.insert(s.begin(), sendBytes(withSerial(peer, r, r.serial + 1)));
         return s;
       },
       1, 1},
      {"first a reply for other groups",
       [](TraxPeer& peer, const Request& r, int n) {
         Script s = peer.defaultAnswer(r);
         if (n == 2)
           s.insert(s.begin(), sendBytes(traxtest::message(r.type, r.serial, 0, {{99, "x"}})));
         return s;
       },
       1, 1},
      {"numbers replies its own way",
       [withSerial](TraxPeer& peer, const Request& r, int n) {
         return Script{sendBytes(withSerial(peer, r, n + 1))};
       },
       2, 0},
      {"numbers its own way and answers one twice",
       [withSerial](TraxPeer& peer, const Request& r, int n) {
         Script s{sendBytes(withSerial(peer, r, n + 1))};
         if (n == 1) s.push_back(s.front());
         return s;
       },
       2, 1},
  };
}

class ServerLinkMatchingTest : public ServerLinkTest,
                               public ::testing::WithParamInterface<Matching> {
 protected:
  ::testsupport::TempDir logDirectory_;
  std::string logPath_ = logDirectory_.file("voltward.err");
};

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST_P(ServerLinkMatchingTest, EachReadGetsTheAnswerToItsOwnRequest) {
  ErrorLog log(nullptr, std::make_unique<ErrorLogFile>(logPath_.c_str(), 1000000, 20));
  peer_.setValue(6, "50.0");
  peer_.setValue(11, "230.0");
  peer_.setValue(12, "231.0");
  std::atomic<int> answered{0};
  peer_.setResponder([this, &answered](const traxtest::Request& r) {
    return GetParam().answer(peer_, r, answered++);
  });
  connect();
  char value[TRAXCOMM_MAX_VALUE] = {};
  for (const auto& expected : std::vector<std::pair<int, const char*>>{
           {6, "50.0"}, {11, "230.0"}, {12, "231.0"}, {6, "50.0"}}) {
    EXPECT_EQ(link_->Get(expected.first, value), 0) << expected.first;
    EXPECT_STREQ(value, expected.second);
  }
  EXPECT_EQ(link_->serialEcho(), GetParam().serialEcho);
  EXPECT_EQ(lost_.eventsOf(207).size(), 0u);
  EXPECT_EQ(occurrences(fileText(logPath_), "Reply discarded"), GetParam().discardedLines)
      << fileText(logPath_);
  link_.reset();  // before the error log goes
}

INSTANTIATE_TEST_SUITE_P(Replies, ServerLinkMatchingTest, ::testing::ValuesIn(matchings()),
                         traxtest::CaseName());

TEST_F(ServerLinkTest, RepliesThatNeverAnswerEndInTheTimeOutAndALostLink) {
  ::testsupport::TempDir directory;
  std::string path = directory.file("voltward.err");
  ErrorLog log(nullptr, std::make_unique<ErrorLogFile>(path.c_str(), 1000000, 20));
  connect();
  // Answers for another group only, many of them: bounded in time and in
  // log lines.
  peer_.setResponder([](const traxtest::Request& r) {
    traxtest::Script s;
    for (int i = 0; i < 20; ++i) {
      s.push_back(traxtest::sendBytes(traxtest::message(r.type, r.serial, 0, {{99, "x"}})));
    }
    return s;
  });
  char value[TRAXCOMM_MAX_VALUE];
  std::strcpy(value, "before");
  EXPECT_EQ(link_->Get(6, value), 11);
  EXPECT_STREQ(value, "before");
  EXPECT_EQ(lost_.count(207, "381"), 1);
  EXPECT_EQ(occurrences(fileText(path), "Reply discarded"), 8);
  link_.reset();  // before the error log goes
}

// The server decodes requests with the same codec: a serial too long for
// its buffer is a request that does not decode, not one that asks for
// nothing.
TEST(ServerLinkVoltwarddTest, ARequestWithASerialPastItsBufferIsMalformed) {
  testsupport::Voltwardd server;
  ASSERT_TRUE(server.Start()) << server.error();
  testsupport::TraxSocket client;
  ASSERT_TRUE(client.Connect(server.request_port()));
  std::string reply;
  ASSERT_TRUE(client.Exchange(
      testsupport::TraxSocket::Frame("|1|anyone|0|" + std::string(64, '1') + "|0|0|6~|"), &reply));
  EXPECT_EQ(reply, "021|1|anyone|0|0|5|0|");
  ASSERT_TRUE(client.Exchange(
      testsupport::TraxSocket::Frame("|1|anyone|0|" + std::string(63, '1') + "|0|0|6~|"), &reply));
  EXPECT_NE(reply.find("|6~100.0|"), std::string::npos) << reply;
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ServerLinkTest, AServersCouldNotReadAnswerIsStillTheAnswer) {
  connect();
  // Serial 0, result 5, no groups: what voltwardd answers to a request it
  // cannot decode.
  peer_.setResponder([](const traxtest::Request&) {
    return traxtest::Script{traxtest::sendBytes("021|1|anyone|0|0|5|0|")};
  });
  char value[TRAXCOMM_MAX_VALUE];
  EXPECT_EQ(link_->Get(6, value), 5);
  EXPECT_EQ(link_->down(), 0);
}

// The polling transaction holds one group per observed polled code.
std::vector<int> polledCodes(ServerLink* link) {
  std::vector<int> codes;
  Transaction* t = link->pollingTransaction();
  if (t == nullptr) return codes;
  for (TransactionGroup* g = t->FirstGroup(); g != nullptr; g = t->NextGroup()) {
    codes.push_back(g->Id());
  }
  return codes;
}

TEST_F(ServerLinkTest, RegistrationFillsThePollingTransaction) {
  RecordingObserver a;
  RecordingObserver b;
  TcpLink link(nullptr, "127.0.0.1");  // outlived by the observers
  EXPECT_EQ(polledCodes(&link), std::vector<int>{});
  EXPECT_EQ(link.pollingTransaction(), nullptr);

  EXPECT_EQ(link.Register(6, &a), 0);
  EXPECT_EQ(link.Register(6, &b), 0);
  EXPECT_EQ(link.Register(6, &b), 0);  // already there: still 0, still one group
  EXPECT_EQ(link.Register(11, &a), 0);
  EXPECT_EQ(link.Register(3, &a), 0);     // in the dictionary, not polled
  EXPECT_EQ(link.Register(7001, &a), 0);  // no dictionary entry
  EXPECT_EQ(polledCodes(&link), (std::vector<int>{6, 11}));
  // The transaction is encoded, ready to send.
  MessageEnvelope* envelope = link.pollingTransaction()->Envelope();
  ASSERT_NE(envelope, nullptr);
  EXPECT_NE(std::strstr(envelope->RequestText(), "|6~0|11~0|"), nullptr);

  EXPECT_EQ(link.Unregister(6, &a), 0);
  EXPECT_EQ(polledCodes(&link), (std::vector<int>{6, 11}));
  EXPECT_EQ(link.Unregister(6, &b), 0);
  EXPECT_EQ(polledCodes(&link), std::vector<int>{11});
  EXPECT_EQ(std::strstr(link.pollingTransaction()->Envelope()->RequestText(), "6~"), nullptr);
  EXPECT_EQ(link.Unregister(11, &a), 0);
  EXPECT_EQ(polledCodes(&link), std::vector<int>{});
  EXPECT_EQ(link.Register(11, &b), 0);
  EXPECT_EQ(polledCodes(&link), std::vector<int>{11});
}

TEST_F(ServerLinkTest, QueuedEventsAreDeliveredOnceAndAlertsBecomeEvents) {
  RecordingObserver seen;
  TcpLink link(nullptr, "127.0.0.1");  // outlived by the observer
  link.Register(7001, &seen);
  link.Register(166, &seen);
  EXPECT_EQ(link.DeliverQueued(), 0);

  // A refused group (items in a plain read message) is dropped; the others
  // become events, items as extras.
  std::string alert = traxtest::withPrefix("|1|anyone|8|4|0|0|7001~on|166\t155~120.0\t156~0.0~x|");
  EXPECT_EQ(link.DeliverAlert(alert.c_str()), 0);
  std::string plain = traxtest::withPrefix("|1|anyone|0|5|0|0|7001~off|166\t155~1~y|");
  EXPECT_EQ(link.DeliverAlert(plain.c_str()), 0);
  // Malformed alerts deliver nothing and say so.
  EXPECT_EQ(link.DeliverAlert("not a message"), 5);
  std::string longSerial =
      traxtest::withPrefix("|1|anyone|0|" + std::string(64, '1') + "|0|0|7001~lost|");
  EXPECT_EQ(link.DeliverAlert(longSerial.c_str()), 5);

  std::vector<traxtest::SeenEvent> events = seen.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].code, 7001);
  EXPECT_EQ(events[0].text, "on");
  EXPECT_EQ(events[1].code, 166);
  EXPECT_EQ(events[1].text, "x");
  EXPECT_EQ(events[1].extras,
            (std::vector<std::pair<int, std::string>>{{155, "120.0"}, {156, "0.0"}}));
  EXPECT_EQ(events[2].code, 7001);
  EXPECT_EQ(events[2].text, "off");
}

}  // namespace
}  // namespace traxcomm
