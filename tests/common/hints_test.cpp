#include "common/hints.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Claude copies the command a hint names. Named `zelk`, one allow rule covers the copy; a command that
// starts with a variable ($ZELK, $LIVE) is put to the user every time, whatever the rules say.
TEST(Hints, NameTheProgramAsTheSessionsShellFindsIt) {
  struct Case {
    const char* what;
    std::string text;
    const char* command;
  };
  const std::vector<Case> cases = {
      {"worker notice", common::hints::worker_perch_notice("alpha-w1", "alpha"), "zelk send <target> alpha-w1"},
      {"perch busy, holder known", common::hints::perch_busy("alpha", 4242), "zelk stop alpha"},
      {"perch busy, holder unknown", common::hints::perch_busy("alpha", std::nullopt), "zelk stop alpha"},
      {"message cut", common::hints::message_cut_note(9000, 12000, "bob"), "zelk poll bob --once"},
      {"message cut, reader unknown", common::hints::message_cut_note(9000, 12000, ""), "zelk poll <perch id> --once"},
      {"listen lead", common::hints::listen_lead("alpha"), "zelk poll alpha listen --live"},
      {"context lead", common::hints::context_lead("alpha"), "zelk live psyche-download alpha"},
      {"failed start", common::hints::live_start_failed("alpha", "the psyche's first claude run failed", "/l/w.log"),
       "zelk live start alpha"},
      {"held start", common::hints::live_start_held("alpha", 4242), "zelk live fork alpha <new id>"},
      {"alarm of a worker's perch", common::hints::alarm_needs_agent("alpha-w1", "a worker's", "alpha"),
       "zelk new-alarm alpha ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(c.text, HasSubstr(c.command));
    EXPECT_THAT(c.text, Not(HasSubstr("$ZELK")));
    EXPECT_THAT(c.text, Not(HasSubstr("$LIVE")));
  }
}

TEST(Hints, TheWorkerNoticeOpensWithItsMarker) {
  // The hooks show a message that holds the marker as informational, and poll drops one from another perch.
  const std::string notice = common::hints::worker_perch_notice("alpha-w3", "alpha");
  EXPECT_TRUE(notice.starts_with("[WORKING_PERCH_NOTICE] Your perch is alpha-w3 (a working perch of alpha)"));
}

TEST(Hints, AHeldStartKeepsTheLineScriptsMatch) {
  // The plugin's commands and users' scripts match what comes before the next step.
  EXPECT_TRUE(common::hints::live_start_held("alpha", 4242)
                  .starts_with("LIVE-START-HELD: alpha is live in another session (pid 4242); not taken up"));
}

}  // namespace
