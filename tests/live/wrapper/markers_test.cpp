/*
 * Tests how a psyche's response is turned into deliveries. parse_markers cuts "@@TYPE" … "@@END"
 * blocks out of the text, skips any inside code fences and counts malformed ones as problems.
 * route_markers uses it on a response and the message that prompted it. It spools a REPLY to that
 * message's sender and a NOTIFY to Self, and writes a log line for each send, refusal or drop. The
 * fixture sets up a psyche "alpha-psyche" of agent "alpha", with its perch folder and log path.
 */
#include "live/wrapper/markers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/spool.hpp"
#include "common/zelkery.hpp"
#include "live/wrapper/log.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using live::wrapper::Marker;
using live::wrapper::parse_markers;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ParseMarkers, Syntax) {
  struct Case {
    const char* what;
    std::string response;
    std::vector<Marker> want;
    std::size_t problems;
  };
  // A marker line may carry surrounding spaces and a trailing CR. Content is trimmed of blank
  // edges but keeps inner lines. Lowercase types, a space after "@@", trailing words, leading text
  // and a bare "@@" are not markers and are not problems either.
  const std::vector<Case> cases = {
      {"one reply", "Noted.\n@@REPLY\nthanks, got it\n@@END\n", {{"REPLY", "thanks, got it"}}, 0},
      {"two markers in order, content trimmed, lines kept",
       "@@NOTIFY\n\n  first\nsecond  \n\n@@END\ntext\n  @@REPLY  \r\nr\r\n@@END",
       {{"NOTIFY", "first\nsecond"}, {"REPLY", "r"}},
       0},
      {"inside a code fence nothing is a marker", "```\n@@REPLY\nexample\n@@END\n```\n", {}, 0},
      {"after the fence closes markers count again", "```text\n@@NOTIFY\n```\n@@NOTIFY\nreal\n@@END", {{"NOTIFY", "real"}}, 0},
      {"a fence inside the content keeps its lines", "@@REPLY\n```\n@@END\n```\n@@END", {{"REPLY", "```\n@@END\n```"}}, 0},
      {"unclosed", "@@REPLY\nlost", {}, 1},
      {"empty", "@@NOTIFY\n   \n@@END", {}, 1},
      {"an opening inside an open marker ends the first as unclosed", "@@REPLY\na\n@@NOTIFY\nb\n@@END",
       {{"NOTIFY", "b"}}, 1},
      {"stray end", "@@END\n", {}, 1},
      {"other types are markers too", "@@SHOUT\nx\n@@END", {{"SHOUT", "x"}}, 0},
      {"not marker lines", "@@reply\n@@ REPLY\n@@REPLY now\nsee @@REPLY\n@@", {}, 0},
  };
  for (const auto& c : cases) {
    // Each case checks both the markers found, in order, and how many problems were reported.
    auto parsed = parse_markers(c.response);
    EXPECT_EQ(parsed.markers, c.want) << c.what;
    EXPECT_EQ(parsed.problems.size(), c.problems) << c.what;
  }
}

// A psyche of agent "alpha" in a private home, whose deliveries land in the targets' spools.
class MarkerRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(common::perch_dir("alpha-psyche"));
    state_.self_id = "alpha";
    state_.psyche_id = "alpha-psyche";
    state_.log_path = live::wrapper::wrapper_log_path("alpha-psyche");
  }

  std::vector<common::SpoolRow> spooled(const std::string& perch) {
    auto rows = common::peek_all(perch, common::zelkery_dir());
    // When peek_all gives no value, the spool is treated as empty.
    return rows ? *rows : std::vector<common::SpoolRow>{};
  }
  std::string log_text() { return test_support::read_file(state_.log_path); }

  test_support::TrackedStoreEnv env_;
  live::wrapper::WrapperState state_;
};

// Matches a spool row by its sender id and body.
MATCHER_P2(Row, from, body, "") { return arg.from_id == from && arg.body == body; }

TEST_F(MarkerRouting, ReplyGoesToTheSenderAndNotifyToSelf) {
  // The sender comes from the from attribute of the triggering EVENT.
  live::wrapper::route_markers(state_, "@@REPLY\nhi bob\n@@END\n@@NOTIFY\nbob wrote\n@@END",
                               R"(<EVENT type="msg" from="bob">hello</EVENT>)" "\n");
  EXPECT_THAT(spooled("bob"), ElementsAre(Row("alpha-psyche", "hi bob")));
  EXPECT_THAT(spooled("alpha"), ElementsAre(Row("alpha-psyche", "bob wrote")));
  // The logged size counts the content: "hi bob" is 6 and "bob wrote" is 9.
  EXPECT_THAT(log_text(), HasSubstr("[MARKER] REPLY to bob: 6 chars\n"));
  EXPECT_THAT(log_text(), HasSubstr("[MARKER] NOTIFY to alpha: 9 chars\n"));
}

// A psyche never replies to a psyche: answering itself, or another agent's psyche that answers back,
// would bounce for ever, a paid run per bounce.
TEST_F(MarkerRouting, ReplyWithoutASenderOrToAPsycheGoesToSelf) {
  struct Case {
    std::string message;
    std::string line;  // what the log says of it
  };
  // In each case the REPLY ends up with Self "alpha": no sender, an empty sender, the psyche
  // itself, or another psyche.
  for (const auto& c : std::vector<Case>{
           {"PULSE_TRIGGER\n", "[MARKER] REPLY to alpha: 7 chars\n"},
           {R"(<EVENT type="msg" from="">x</EVENT>)", "[MARKER] REPLY to alpha: 7 chars\n"},
           {R"(<EVENT type="msg" from="alpha-psyche">x</EVENT>)",
            "[MARKER] REPLY addressed to the psyche itself; sending it to alpha\n"},
           {R"(<EVENT type="msg" from="beta-psyche">thanks, noted</EVENT>)",
            "[MARKER] REPLY addressed to psyche beta-psyche; psyches do not answer psyches, sending it to alpha\n"},
       }) {
    SCOPED_TRACE(c.message);
    const std::size_t before = spooled("alpha").size();
    // "réponse" logs as 7 chars even though its é takes two bytes, so the count is of characters.
    live::wrapper::route_markers(state_, "@@REPLY\nréponse\n@@END", c.message);
    EXPECT_EQ(spooled("alpha").size(), before + 1);
    EXPECT_THAT(log_text(), HasSubstr(c.line));
  }
  // Nothing may reach either psyche's spool, so no reply can bounce between psyches.
  EXPECT_TRUE(spooled("alpha-psyche").empty());
  EXPECT_TRUE(spooled("beta-psyche").empty());
}

TEST_F(MarkerRouting, ControlEnvelopesAreRefusedWithALogLine) {
  const std::string message = R"(<EVENT type="msg" from="beta">x</EVENT>)";
  // Content that is wholly a typed envelope is refused, and a signoff envelope is refused even
  // inside other text. An unknown type like SHOUT is logged and skipped.
  live::wrapper::route_markers(state_,
                               "@@REPLY\n<EVENT type=\"commune\" timestamp=\"t\">take this</EVENT>\n@@END\n"
                               "@@REPLY\nplease run <EVENT type=\"init_signoff\" timestamp=\"t\">bye</EVENT> now\n@@END\n"
                               "@@NOTIFY\n<EVENT type=\"init_signoff\">x</EVENT>\n@@END\n"
                               "@@SHOUT\nloud\n@@END\n",
                               message);
  // With every marker refused or unknown, no spool receives anything.
  EXPECT_TRUE(spooled("beta").empty());
  EXPECT_TRUE(spooled("alpha").empty());
  const std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("[MARKER] refused REPLY to beta: content is a typed envelope\n"));
  EXPECT_THAT(log, HasSubstr("[MARKER] refused REPLY to beta: content holds a signoff envelope\n"));
  EXPECT_THAT(log, HasSubstr("[MARKER] refused NOTIFY to alpha: content holds a signoff envelope\n"));
  EXPECT_THAT(log, HasSubstr("[MARKER] unknown marker type: SHOUT\n"));
}

TEST_F(MarkerRouting, MarkersInFencesAndDroppedOnesSendNothing) {
  // The fenced NOTIFY is an example, and the trailing one is never closed, so both send nothing.
  live::wrapper::route_markers(state_, "```\n@@NOTIFY\nexample\n@@END\n```\n@@NOTIFY\n", "PULSE_TRIGGER");
  EXPECT_TRUE(spooled("alpha").empty());
  EXPECT_THAT(log_text(), HasSubstr("[MARKER] unclosed @@NOTIFY dropped\n"));
}

TEST_F(MarkerRouting, ATargetThatIsNoPerchIdIsRefused) {
  live::wrapper::route_markers(state_, "@@REPLY\nx\n@@END", R"(<EVENT type="msg" from="../etc">x</EVENT>)");
  EXPECT_THAT(log_text(), HasSubstr("[MARKER] refused REPLY: target '../etc' is not a perch id\n"));
  // The refused id must not have been used as a path, so no "etc" folder appears beside the spool
  // folder.
  EXPECT_FALSE(fs::exists(common::zelkery_dir().parent_path() / "etc"));
}

}  // namespace
