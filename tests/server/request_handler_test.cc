// TRAX requests answered in process, text in and text out.

#include "server/request_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/server_attributes.h"
#include "server/server_log.h"
#include "server/ups_model.h"
#include "support/trax_socket.h"

namespace voltward {
namespace {

using traxcomm::testsupport::TraxSocket;

class FakeControl : public ServerControl {
 public:
  int Control(const std::string& command, std::string* state) override {
    commands.push_back(command);
    *state = "controlled";
    return command == "bad" ? kValueRefused : 0;
  }
  std::string ControlState() const override { return "idle"; }
  std::vector<std::string> commands;
};

class RequestHandlerTest : public ::testing::Test {
 protected:
  RequestHandlerTest() : attributes_(nullptr) {
    SetLogQuiet(true);
    context_.model = &model_;
    context_.attributes = &attributes_;
    context_.control = &control_;
  }

  // The reply body (from the first "|") to the request body `body`, after
  // checking the reply's length prefix.
  std::string Ask(const std::string& body) {
    return Body(Handler().Answer(TraxSocket::Frame(body)));
  }

  static std::string Body(const std::string& message) {
    std::size_t bar = message.find('|');
    EXPECT_NE(bar, std::string::npos) << message;
    if (bar == std::string::npos) return message;
    EXPECT_EQ(std::stoul(message.substr(0, bar)), message.size()) << message;
    return message.substr(bar);
  }

  RequestHandler& Handler() {
    if (handler_ == nullptr) handler_ = std::make_unique<RequestHandler>(context_);
    return *handler_;
  }

  UpsModel model_;
  ServerAttributes attributes_;
  FakeControl control_;
  HandlerContext context_;
  std::unique_ptr<RequestHandler> handler_;
};

TEST_F(RequestHandlerTest, ReadsGiveConvertedDeviceValuesAndTheLinkState) {
  EXPECT_EQ(Ask("|1|anyone|0|5|0|0|6~|"), "|1|anyone|0|5|0|0|6~100.0|");
  EXPECT_EQ(Ask("|1|anyone|0|9|0|0|207~|"), "|1|anyone|0|9|0|0|207~302|");
  EXPECT_EQ(Ask("|1|anyone|0|10|0|0|9~|14~|13~|41~|"),
            "|1|anyone|0|10|0|0|9~5400|14~118.0|13~60.00|41~313|");
  // The community comes back as it was sent.
  EXPECT_EQ(Ask("|1|ops|0|11|0|0|6~|"), "|1|ops|0|11|0|0|6~100.0|");
}

TEST_F(RequestHandlerTest, ConfiguredLinkStateIsWhat207Reads) {
  context_.link_state = "301";
  EXPECT_EQ(Ask("|1|anyone|0|1|0|0|207~|"), "|1|anyone|0|1|0|0|207~301|");
}

TEST_F(RequestHandlerTest, StatusReadsRaiseResult6AndRefusalsWin) {
  // 210's conversion raises events: the value comes with result 6.
  EXPECT_EQ(Ask("|1|anyone|0|1|0|0|210~|6~|"), "|1|anyone|0|1|6|0|210~8|6~100.0|");
  // A refusal anywhere is the result, the first one met.
  EXPECT_EQ(Ask("|1|anyone|0|2|0|0|210~|10~|1~|"), "|1|anyone|0|2|26|0|210~8|10~(C)VWSIM|1~|");
  EXPECT_EQ(Ask("|1|anyone|0|3|0|0|6~|400~|"), "|1|anyone|0|3|32|0|6~100.0|400~|");
}

TEST_F(RequestHandlerTest, ItemsOfATypeEightReadAreReadToo) {
  EXPECT_EQ(Ask("|1|anyone|8|4|0|0|166\t155~\t156~~|"),
            "|1|anyone|8|4|0|0|166\t155~118.0\t156~118.0~0.0|");
  EXPECT_EQ(Ask("|1|anyone|8|5|0|0|6~|161\t162~\t999~x~|"),
            "|1|anyone|8|5|32|0|6~100.0|161\t162~0.0\t999~~118.0|");
}

TEST_F(RequestHandlerTest, WritesOfSettingsAreCheckedAndKept) {
  // An allowed value of the right width is taken and read back.
  EXPECT_EQ(Ask("|1|anyone|1|1|0|0|25~135|"), "|1|anyone|1|1|0|0|25~135|");
  EXPECT_EQ(Ask("|1|anyone|0|2|0|0|25~|"), "|1|anyone|0|2|0|0|25~135|");
  // Not an allowed value, the wrong width: refused, the old value stays.
  EXPECT_EQ(Ask("|1|anyone|1|3|0|0|25~133|"), "|1|anyone|1|3|161|0|25~135|");
  EXPECT_EQ(Ask("|1|anyone|1|4|0|0|26~97|"), "|1|anyone|1|4|161|0|26~103|");
  EXPECT_EQ(Ask("|1|anyone|1|5|0|0|29~L|"), "|1|anyone|1|5|0|0|29~L|");
  EXPECT_EQ(Ask("|1|anyone|1|6|0|0|29~X|"), "|1|anyone|1|6|161|0|29~L|");
  // A setting without a list takes any text of its width.
  EXPECT_EQ(Ask("|1|anyone|1|7|0|0|21~SERVER01|"), "|1|anyone|1|7|0|0|21~SERVER01|");
  EXPECT_EQ(Ask("|1|anyone|1|8|0|0|21~SHORT|"), "|1|anyone|1|8|161|0|21~SERVER01|");
}

TEST_F(RequestHandlerTest, TheAllowedListIsTheServerAttributeBehindIt) {
  EXPECT_EQ(Ask("|1|anyone|0|1|0|0|82~|"), "|1|anyone|0|1|0|0|82~129,132,135,138|");
  EXPECT_EQ(Ask("|1|anyone|1|2|0|0|82~129,133|"), "|1|anyone|1|2|0|0|82~129,133|");
  EXPECT_EQ(Ask("|1|anyone|1|3|0|0|25~133|"), "|1|anyone|1|3|0|0|25~133|");
}

TEST_F(RequestHandlerTest, WritesOfReadingsAndUnknownCodesAreRefused) {
  EXPECT_EQ(Ask("|1|anyone|1|1|0|0|6~50.0|"), "|1|anyone|1|1|160|0|6~|");
  EXPECT_EQ(Ask("|1|anyone|1|2|0|0|207~381|"), "|1|anyone|1|2|160|0|207~302|");
  EXPECT_EQ(Ask("|1|anyone|1|3|0|0|400~1|"), "|1|anyone|1|3|32|0|400~|");
  EXPECT_EQ(model_.Answer("f"), "100.0");
}

TEST_F(RequestHandlerTest, WritingAnActionCarriesItOut) {
  EXPECT_EQ(Ask("|1|anyone|1|1|0|0|401~|"), "|1|anyone|1|1|0|0|401~SM|");
  EXPECT_EQ(Ask("|1|anyone|1|2|0|0|220~|"), "|1|anyone|1|2|0|0|220~BYP|");
  EXPECT_EQ(model_.Register('~'), UpsModel::kBypassByCommand);
  model_.FailPower();
  EXPECT_EQ(Ask("|1|anyone|1|3|0|0|409~|"), "|1|anyone|1|3|19|0|409~NA|");
  // Read, an action is not carried out and is not available.
  EXPECT_EQ(Ask("|1|anyone|0|4|0|0|402~|"), "|1|anyone|0|4|15|0|402~NA|");
}

TEST_F(RequestHandlerTest, TypeNineWritesItemsToo) {
  EXPECT_EQ(Ask("|1|anyone|9|1|0|0|25\t26~106\t29~M~138|"),
            "|1|anyone|9|1|0|0|25\t26~106\t29~M~138|");
  EXPECT_EQ(model_.Answer("u"), "138");
  EXPECT_EQ(model_.Answer("l"), "106");
  EXPECT_EQ(model_.Answer("s"), "M");
}

TEST_F(RequestHandlerTest, KeptAttributesAreStored) {
  EXPECT_EQ(Ask("|1|anyone|0|1|0|0|2026~|"), "|1|anyone|0|1|0|0|2026~|");
  EXPECT_EQ(Ask("|1|anyone|1|2|0|0|2026~hello|"), "|1|anyone|1|2|0|0|2026~hello|");
  EXPECT_EQ(Ask("|1|anyone|0|3|0|0|2026~|"), "|1|anyone|0|3|0|0|2026~hello|");
}

TEST_F(RequestHandlerTest, TheControlAttributeReachesTheServer) {
  EXPECT_EQ(Ask("|1|anyone|0|1|0|0|9100~|"), "|1|anyone|0|1|0|0|9100~idle|");
  EXPECT_EQ(Ask("|1|anyone|1|2|0|0|9100~fail|"), "|1|anyone|1|2|0|0|9100~controlled|");
  EXPECT_EQ(Ask("|1|anyone|1|3|0|0|9100~bad|"), "|1|anyone|1|3|161|0|9100~controlled|");
  EXPECT_EQ(control_.commands, (std::vector<std::string>{"fail", "bad"}));

  // Without a control, the attribute does not exist.
  context_.control = nullptr;
  handler_.reset();
  EXPECT_EQ(Ask("|1|anyone|1|4|0|0|9100~fail|"), "|1|anyone|1|4|32|0|9100~|");
}

TEST_F(RequestHandlerTest, OtherMessageTypes) {
  EXPECT_EQ(Ask("|1|anyone|2|7|0|0|6~|"), "|1|anyone|2|7|162|0|6~|");
  EXPECT_EQ(Ask("|1|anyone|3|ServerName|8|"), "|1|anyone|3|ServerName|8|");
  EXPECT_EQ(Ask("|1|anyone|5|"), "|1|anyone|5|");
}

TEST_F(RequestHandlerTest, ACommunityWhenConfiguredMustMatch) {
  context_.community = "ops";
  EXPECT_EQ(Ask("|1|ops|0|1|0|0|6~|"), "|1|ops|0|1|0|0|6~100.0|");
  EXPECT_EQ(Ask("|1|anyone|1|2|0|0|25~138|"), "|1|anyone|1|2|46|0|25~138|");
  EXPECT_EQ(model_.Answer("u"), "132");
  // A refused server-name request still gets its own number back, which
  // is what its reply is matched by.
  EXPECT_EQ(Ask("|1|anyone|3|ServerName|9|"), "|1|anyone|3|ServerName|9|");
}

TEST_F(RequestHandlerTest, RequestsThatDoNotDecodeGetResult5) {
  const std::vector<std::string> bad = {
      TraxSocket::Frame("|2|anyone|0|1|0|0|6~|"),  // another version
      TraxSocket::Frame("|1|anyone|"),             // no type
      TraxSocket::Frame("|1||0|1|0|0|6~|"),        // an empty community
      "garbage",
  };
  for (const std::string& request : bad) {
    EXPECT_EQ(Body(Handler().Answer(request)), "|1|anyone|0|0|5|0|") << request;
  }
}

TEST_F(RequestHandlerTest, ALongCommunityIsAnsweredInTheDefaultOne) {
  std::string community(40, 'c');
  EXPECT_EQ(Ask("|1|" + community + "|0|1|0|0|6~|"), "|1|anyone|0|1|147|0|6~100.0|");
}

// Two handlers, each over its own simulated device, so that writes and
// actions reach both alike: one answers as voltwardd does, the other always
// through a decoded transaction.
struct HandlerPair {
  explicit HandlerPair(const std::string& community)
      : attributes(nullptr), decoded_attributes(nullptr) {
    context = {&model, &attributes, &control, "302", community};
    decoded_context = {&decoded_model, &decoded_attributes, &decoded_control, "302", community};
    handler = std::make_unique<RequestHandler>(context);
    decoded = std::make_unique<RequestHandler>(decoded_context);
  }
  UpsModel model, decoded_model;
  ServerAttributes attributes, decoded_attributes;
  FakeControl control, decoded_control;
  HandlerContext context, decoded_context;
  std::unique_ptr<RequestHandler> handler, decoded;
};

TEST(RequestHandlerInPlaceTest, ReadsAnsweredInPlaceGiveTheDecodedRepliesByteForByte) {
  SetLogQuiet(true);
  struct Case {
    std::string request;  // framed unless it starts with "!"
    bool in_place;
  };
  const std::string many =
      "|1|anyone|0|77|0|0|1~|2~|3~|4~|5~|6~|7~|8~|9~|10~|11~|12~|13~|14~|"
      "15~|16~|17~|18~|19~|20~|21~|22~|23~|24~|25~|26~|27~|28~|29~|30~|"
      "31~|32~|";
  const std::vector<Case> cases = {
      {"|1|anyone|0|5|0|0|6~|", true},
      {"|1|anyone|0|123456789|0|0|207~|", true},
      {"|1|anyone|0|10|0|0|9~|14~|13~|41~|", true},
      {"|1|anyone|0|1|0|0|210~|6~|", true},         // result 6
      {"|1|anyone|0|2|0|0|210~|10~|1~|", true},     // the first refusal wins
      {"|1|anyone|0|3|0|0|400~|0~|6~|", true},      // unknown codes
      {"|1|ops|0|4|17|-3|9100~|6~ignored|", true},  // result, aux and texts not kept
      {"|1|anyone|0|5|0|0|402~|", true},            // an action, read
      {"|1|anyone|0|6|0|0|2026~|", true},           // a kept attribute
      {many, true},                                 // 32 codes
      {"|1|anyone|1|7|0|0|2026~hello|", false},     // a set
      {"|1|anyone|0|8|0|0|2026~|82~|25~|", true},   // read back after the set
      {"|1|anyone|1|9|0|0|25~135|26~97|", false},
      {"|1|anyone|9|10|0|0|25\t26~106\t29~M~138|", false},
      {"|1|anyone|1|11|0|0|401~|", false},              // an action
      {"|1|anyone|0|12|0|0|9~|14~|6~|", true},          // after it
      {"|1|anyone|1|13|0|0|9100~fail|", false},         // a control command
      {"|1|anyone|8|14|0|0|166\t155~\t156~~|", false},  // items
      {"|1|anyone|0|15|0|0|166\t155~~|", false},
      {"|1|anyone|0|16|0|0|2006~pc|2007~GetSetAlert|2008~N/A|", false},  // registration
      {"|1|anyone|0|17|0|0|2007~other|", false},
      {"|1|anyone|0|18|0|0|6~|6~|", false},                // a repeated code
      {many.substr(0, many.size() - 1) + "|33~|", false},  // 33 codes
      {"|1|anyone|0|19|0|0|", false},                      // no groups
      {"|1|anyone|2|20|0|0|6~|", false},
      {"|1|anyone|5|", false},
      {"|1|" + std::string(40, 'c') + "|0|22|0|0|6~|", false},  // a community too long
      {"|1|a~b|0|23|0|0|6~|", false},
      {"|1|anyone|0|007|0|0|6~|", false},  // numbers not as written
      {"|1|anyone|0| 24|0|0|6~|", false},
      {"|1|anyone|0|-25|0|0|6~|", false},
      {"|1|anyone|0|9999999999|0|0|6~|", false},
      {"|1|anyone|0|26|0|0|06~|", false},
      {"|1|anyone|0|27|0|0|+6~|", false},
      {"|1|anyone|0|28|0|0|6~|x", false},  // malformed groups
      {"|1|anyone|0|29|0|0|6|", false},
      {"|1|anyone|0|30|0|0|6~a~b|", false},
      {"|1|anyone|0|31|0|0|6~\t|", false},
      {"|1|anyone|0|32||0|6~|", false},  // malformed headers
      {"|1|anyone|0|33|0||6~|", false},
      {"|1|anyone|0|34|0|0", false},
      {"|2|anyone|0|35|0|0|6~|", false},
      {"|1||0|36|0|0|6~|", false},
      {"|1|anyone|", false},
      {"!garbage", false},
      {"!", false},
      {"!21|1|anyone|0|37|0|0|6~|", false},  // a prefix of two digits
      {"!0000000000000000|1|anyone|0|38|0|0|6~|", false},
      {std::string("|1|anyone|0|39|0|0|6~|\0", 23) + "14~|", true},  // read up to a NUL
  };
  for (const std::string& community : {std::string(), std::string("ops")}) {
    HandlerPair pair(community);
    for (const Case& c : cases) {
      std::string request =
          c.request[0] == '!' ? c.request.substr(1) : TraxSocket::Frame(c.request);
      std::string reply = "left from before";
      std::string expected;
      // A configured community that does not match is refused the decoded way.
      bool in_place = c.in_place && (community.empty() || c.request.rfind("|1|ops|", 0) == 0);
      EXPECT_EQ(pair.handler->AnswerPlainRead(request, &reply), in_place)
          << community << " " << request;
      if (!in_place) pair.handler->AnswerDecoded(request, &reply);
      pair.decoded->AnswerDecoded(request, &expected);
      EXPECT_EQ(reply, expected) << community << " " << request;
      // And Answer, the way voltwardd takes, gives the same bytes again.
      std::string again;
      if (in_place) {
        pair.handler->Answer(request, &again);
        pair.decoded->AnswerDecoded(request, &expected);
        EXPECT_EQ(again, expected) << community << " " << request;
      }
    }
  }
}

TEST(FieldSafeTest, SeparatorsBecomeUnderscores) {
  EXPECT_EQ(FieldSafe("a|b~c\td"), "a_b_c_d");
  EXPECT_EQ(FieldSafe("118.0"), "118.0");
}

}  // namespace
}  // namespace voltward
