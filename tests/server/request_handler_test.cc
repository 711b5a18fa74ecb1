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

TEST(FieldSafeTest, SeparatorsBecomeUnderscores) {
  EXPECT_EQ(FieldSafe("a|b~c\td"), "a_b_c_d");
  EXPECT_EQ(FieldSafe("118.0"), "118.0");
}

}  // namespace
}  // namespace voltward
