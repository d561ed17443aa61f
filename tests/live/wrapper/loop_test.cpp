#include "live/wrapper/loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/spool.hpp"
#include "common/zelkery.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/undelivered.hpp"
#include "live/wrapper/log.hpp"
#include "support/stand_in_claude.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using live::wrapper::WrapperState;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::StandInClaude;
using test_support::write_file;
using ::testing::HasSubstr;

int count_of(const platform::EnvVars& env, const std::string& name) {
  int n = 0;
  for (const auto& [k, v] : env) n += k == name ? 1 : 0;
  return n;
}

int count_lines_with(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

std::string value_of(const platform::EnvVars& env, const std::string& name) {
  for (const auto& [k, v] : env) {
    if (k == name) return v;
  }
  return "<absent>";
}

TEST(WrapperPulsePeriod, OverrideAppliesToOnePollOnly) {
  WrapperState state;
  state.period = 1200;
  state.next_pulse_override = 120;
  EXPECT_EQ(live::wrapper::select_pulse_period(state), 120u);
  EXPECT_FALSE(state.next_pulse_override);
  EXPECT_EQ(live::wrapper::select_pulse_period(state), 1200u);
}

TEST(WrapperInnerPoll, EnvironmentMarksTheWrapperOnceAndStopsHandOffRequestsAfterAFailure) {
  ScopedEnv under("ZELK_UNDER_WRAPPER", "0");
  ScopedEnv child("ZELK_HANDOFF_CHILD", std::nullopt);
  WrapperState state;
  auto env = live::wrapper::inner_poll_environment(state);
  EXPECT_EQ(count_of(env, "ZELK_UNDER_WRAPPER"), 1);
  EXPECT_EQ(value_of(env, "ZELK_UNDER_WRAPPER"), "1");
  EXPECT_EQ(count_of(env, "ZELK_HANDOFF_CHILD"), 0);

  state.handoff_failed_at = std::chrono::steady_clock::now();
  env = live::wrapper::inner_poll_environment(state);
  EXPECT_EQ(value_of(env, "ZELK_HANDOFF_CHILD"), "1");
  EXPECT_EQ(count_of(env, "ZELK_UNDER_WRAPPER"), 1);
}

// A wrapper whose inner poll is a script answering from a list of (exit code, output) pairs, one per
// poll, and whose `claude` is the stand-in. The session is taken as handed over, so nothing is launched.
class WrapperLoop : public ::testing::Test {
 protected:
  WrapperLoop() {
    fs::create_directories(common::perch_dir("alpha-psyche"));
    write_file(common::ready_file("alpha-psyche"), "");
    // Self is there (a ready perch without a record counts as alive), so no orphan check ends the loop.
    write_file(common::ready_file("alpha"), "");
    state_.self_id = "alpha";
    state_.psyche_id = "alpha-psyche";
    state_.session_uuid = "11111111-2222-4333-8444-555555555555";
    state_.hydrated_from_handoff = true;
    state_.period = 600;
    state_.log_path = live::wrapper::wrapper_log_path("alpha-psyche");
    state_.last_fresh_launch = std::chrono::steady_clock::now();
    state_.exe = env_.tmp() / "fake-poll";
  }

  // Each poll prints the next answer; past the list it prints nothing and exits 0.
  void polls(const std::vector<std::pair<int, std::string>>& answers) {
    const fs::path dir = env_.tmp() / "answers";
    for (std::size_t i = 0; i < answers.size(); ++i) {
      write_file(dir / std::to_string(i + 1) / "code", std::to_string(answers[i].first));
      write_file(dir / std::to_string(i + 1) / "out", answers[i].second);
    }
    test_support::write_script(state_.exe, "#!/bin/sh\n"
                                           "d=" + env_.tmp().path().string() + "\n"
                                           "n=1; while ! mkdir \"$d/polls/$n\" 2>/dev/null; do n=$((n+1)); done\n"
                                           "env > \"$d/polls/$n/env\"\n"
                                           "[ -f \"$d/answers/$n/out\" ] && cat \"$d/answers/$n/out\"\n"
                                           "exit $(cat \"$d/answers/$n/code\" 2>/dev/null || echo 0)\n");
    fs::create_directories(env_.tmp() / "polls");
  }

  int poll_count() const {
    int n = 0;
    while (fs::exists(env_.tmp() / "polls" / std::to_string(n + 1))) ++n;
    return n;
  }
  std::string log() const { return read_file(state_.log_path); }

  // The manifest names a newer install that holds a file of our name that cannot be run; its path.
  fs::path install_unrunnable_newer() const {
    const fs::path install = env_.tmp() / "install";
    const fs::path newer = install / fs::path(ZELK_UNIT_BINARY).filename();
    write_file(newer, "not a program");
    write_file(env_.tmp() / "config" / "plugins" / "installed_plugins.json",
               R"({"plugins": {"qev@vantrel": [{"installPath": ")" + install.string() + R"("}]}})");
    return newer;
  }

  test_support::TrackedStoreEnv env_;
  StandInClaude claude_{env_.tmp().path()};
  ScopedEnv path_{"PATH", claude_.path_value()};
  ScopedEnv config_{"CLAUDE_CONFIG_DIR", (env_.tmp() / "config").string()};
  WrapperState state_;
};

TEST_F(WrapperLoop, OutputResetsTheBlankCountAndThreeBlanksInARowEndTheLoop) {
  polls({{0, ""}, {0, "  \n"}, {0, "<EVENT type=\"msg\">hi</EVENT>\n"}, {0, ""}, {1, ""}, {0, ""}});
  live::wrapper::run(state_);
  EXPECT_EQ(poll_count(), 6);
  ASSERT_EQ(claude_.calls().size(), 1u);
  EXPECT_THAT(claude_.calls()[0].stdin_text, HasSubstr("<EVENT type=\"msg\">hi</EVENT>\n"));
  EXPECT_THAT(log(), HasSubstr("poll returned empty stdout too many times in a row"));
  EXPECT_FALSE(fs::exists(common::ready_file("alpha-psyche")));  // cleaned up
}

TEST_F(WrapperLoop, ABlankPollWithTheReadyFileGoneEndsAtOnce) {
  polls({});
  // The poll itself takes the perch out of service, as a teardown does while the poll waits.
  test_support::write_script(state_.exe, "#!/bin/sh\nrm -f " + common::ready_file("alpha-psyche").string() +
                                             "\nmkdir -p " + (env_.tmp() / "polls" / "1").string() + "\n");
  live::wrapper::run(state_);
  EXPECT_EQ(poll_count(), 1);
  EXPECT_THAT(log(), HasSubstr("ready file gone after empty poll, exiting"));
}

TEST_F(WrapperLoop, DeferWithoutANewerExecutableNeverCountsAsBlank) {
  // Polls that keep asking for a hand-off the wrapper cannot see (another version's rule) do not end
  // the psyche; after the first, polls are told to stay.
  polls({{2, ""}, {2, ""}, {2, ""}, {2, ""}, {0, "<EVENT type=\"msg\">still here</EVENT>\n"}, {0, ""}, {0, ""}, {0, ""}});
  live::wrapper::run(state_);
  EXPECT_EQ(poll_count(), 8);
  EXPECT_THAT(log(), HasSubstr("handoff_available now None — race? continuing"));
  ASSERT_EQ(claude_.calls().size(), 1u);
  EXPECT_THAT(claude_.calls()[0].stdin_text, HasSubstr("still here"));
  EXPECT_THAT(read_file(env_.tmp() / "polls" / "1" / "env"), ::testing::Not(HasSubstr("ZELK_HANDOFF_CHILD")));
  EXPECT_THAT(read_file(env_.tmp() / "polls" / "2" / "env"), HasSubstr("ZELK_HANDOFF_CHILD=1"));
  // Blank polls that asked for nothing still end the loop after three.
  EXPECT_THAT(log(), HasSubstr("poll returned empty stdout too many times in a row"));
}

TEST_F(WrapperLoop, APollThatCannotStartHandsOverWhenANewerInstallIsCurrent) {
  // Our own file went with its install folder; the current install's executable takes over.
  const fs::path newer = install_unrunnable_newer();
  state_.exe = env_.tmp() / "gone" / "zelk";
  // A recent failed try keeps the check before the poll quiet: only the failed start asks.
  state_.handoff_failed_at = std::chrono::steady_clock::now();
  live::wrapper::run(state_);
  EXPECT_THAT(log(), ::testing::Not(HasSubstr("HANDOFF wrapper: new target=")));
  EXPECT_THAT(log(), HasSubstr("poll spawn FAILED"));
  EXPECT_THAT(log(), HasSubstr("HANDOFF wrapper (poll not started): target=" + newer.string()));
  EXPECT_THAT(log(), HasSubstr("HANDOFF wrapper: spawn_detached returned err"));
}

TEST_F(WrapperLoop, ASuccessorThatCannotStartDoesNotEndThePsyche) {
  install_unrunnable_newer();
  polls({{2, ""}, {2, ""}, {2, ""}, {2, ""}, {0, "<EVENT type=\"msg\">still here</EVENT>\n"}});
  live::wrapper::run(state_);

  EXPECT_THAT(log(), HasSubstr("HANDOFF wrapper: spawn failed, continuing as self"));
  EXPECT_THAT(log(), HasSubstr("HANDOFF wrapper: spawn_detached returned err"));
  ASSERT_EQ(claude_.calls().size(), 1u);
  EXPECT_THAT(claude_.calls()[0].stdin_text, HasSubstr("still here"));
  // After the failure every poll is told to leave the newer executable alone.
  EXPECT_THAT(read_file(env_.tmp() / "polls" / "1" / "env"), HasSubstr("ZELK_HANDOFF_CHILD=1"));
  // The state was written for the successor that never came; it still names the session.
  EXPECT_THAT(read_file(common::perch_dir("alpha-psyche") / "wrapper-state.json"), HasSubstr(state_.session_uuid));
}

TEST_F(WrapperLoop, ASignoffEndsTheLoopBeforeAnyOtherArm) {
  polls({{0, "<EVENT type=\"init_signoff\" timestamp=\"t\">bye PULSE_TRIGGER</EVENT>"}, {0, "never read"}});
  live::wrapper::run(state_);
  EXPECT_EQ(poll_count(), 1);
  ASSERT_EQ(claude_.calls().size(), 1u);
  EXPECT_THAT(log(), HasSubstr("Final psyche invocation complete, wrapper exiting"));
}

TEST_F(WrapperLoop, PollArgumentsLeaveOutAZeroInterval) {
  test_support::write_script(state_.exe, "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > " +
                                             (env_.tmp() / "argv").string() + "\n");
  state_.period = 0;
  ASSERT_TRUE(live::wrapper::poll_psyche(state_));
  EXPECT_EQ(read_file(env_.tmp() / "argv"), "poll|alpha-psyche|listen|--psyche|--once|");
  state_.period = 1200;
  ASSERT_TRUE(live::wrapper::poll_psyche(state_));
  EXPECT_EQ(read_file(env_.tmp() / "argv"), "poll|alpha-psyche|listen|--psyche|--pulse-interval|1200|--once|");
}

// Kept messages go to the psyche once more, each in a run of its own (a reply reaches its own sender),
// oldest first, before the next poll; one that fails again stays, and the rest wait for a run that
// answers.
TEST_F(WrapperLoop, KeptMessagesAreOfferedAgainOnceInOrderWhileThePsycheAnswers) {
  const std::string one = R"(<EVENT type="msg" from="bob">one</EVENT>)";
  const std::string offered = R"(<EVENT type="msg" from="carol">offered before</EVENT>)";
  const std::string three = R"(<EVENT type="msg" from="dan">three</EVENT>)";
  const std::string four = R"(<EVENT type="msg" from="erin">four</EVENT>)";
  live::wrapper::keep_undelivered(state_, one, "exit=1");
  live::wrapper::keep_undelivered(state_, offered, "exit=1", true);
  live::wrapper::keep_undelivered(state_, three, "exit=1");
  live::wrapper::keep_undelivered(state_, four, "exit=1");
  claude_.queue({.out = "@@REPLY\nabout one\n@@END\n"});
  claude_.queue({.out = "", .exit_code = 1});
  polls({});
  live::wrapper::run(state_);

  const auto calls = claude_.calls();
  ASSERT_EQ(calls.size(), 2u) << log();
  EXPECT_THAT(calls[0].stdin_text, HasSubstr(one));
  EXPECT_THAT(calls[1].stdin_text, HasSubstr(three));
  EXPECT_EQ(poll_count(), 3) << "the offers come before the polls";
  const auto to_bob = common::peek_all("bob", common::zelkery_dir()).value();
  ASSERT_EQ(to_bob.size(), 1u);
  EXPECT_EQ(to_bob[0].body, "about one");
  // Three failed again and is not offered a third time; four waits for a run that answers.
  const std::string left = read_file(common::perch_dir("alpha-psyche") / live::wrapper::UNDELIVERED_FILE);
  EXPECT_EQ(left.find("bob"), std::string::npos);
  EXPECT_THAT(left, HasSubstr("carol"));
  EXPECT_THAT(left, HasSubstr("erin"));
  EXPECT_EQ(live::wrapper::take_kept_message(state_)->message, four);
  EXPECT_EQ(live::wrapper::take_kept_message(state_), std::nullopt) << "dan's is marked as offered now";
}

TEST_F(WrapperLoop, AfterAFailedRunKeptMessagesWaitForOneThatAnswers) {
  const std::string kept = R"(<EVENT type="msg" from="bob">kept</EVENT>)";
  live::wrapper::keep_undelivered(state_, kept, "exit=1");
  state_.last_run_failed = true;
  polls({{0, "<EVENT type=\"msg\" from=\"carol\">new</EVENT>\n"}});
  live::wrapper::run(state_);
  const auto calls = claude_.calls();
  ASSERT_EQ(calls.size(), 2u) << log();
  EXPECT_THAT(calls[0].stdin_text, HasSubstr("new</EVENT>"));
  EXPECT_THAT(calls[1].stdin_text, HasSubstr(kept));
  EXPECT_FALSE(fs::exists(common::perch_dir("alpha-psyche") / live::wrapper::UNDELIVERED_FILE));
  EXPECT_THAT(log(), HasSubstr("[PSYCHE] offering a kept message again (kept "));
}

// Where the system names no owner of a connection, every inner poll says so; the wrapper logs it once.
TEST_F(WrapperLoop, TheNoticeOfUnknownOwnersIsLoggedOnceNotByEveryPoll) {
  test_support::write_script(state_.exe, "#!/bin/sh\n"
                                         "d=" + env_.tmp().path().string() + "\n"
                                         "n=1; while ! mkdir \"$d/polls/$n\" 2>/dev/null; do n=$((n+1)); done\n"
                                         "echo 'before' >&2\n"
                                         "echo '[zelk] dropped a wake connection whose owner cannot be told' >&2\n"
                                         "echo 'after' >&2\n");
  fs::create_directories(env_.tmp() / "polls");
  live::wrapper::run(state_);
  EXPECT_EQ(poll_count(), 3);
  const std::string text = log();
  const auto first = text.find("whose owner cannot be told");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("whose owner cannot be told", first + 1), std::string::npos) << text;
  // The rest of what each poll said is still logged.
  EXPECT_NE(text.rfind("stderr=before\nafter"), std::string::npos) << text;
}

// A run that could not even be started (the CLI being replaced, a passing failure of the system) does
// not leave its message waiting for the next one: it is offered again after a short pause.
TEST_F(WrapperLoop, AMessageWhoseRunCouldNotStartIsOfferedAgainWithoutWaitingForAnother) {
  const std::string message = R"(<EVENT type="msg" from="bob">are you there</EVENT>)";
  const fs::path kept = common::perch_dir("alpha-psyche") / live::wrapper::UNDELIVERED_FILE;
  state_.timings.start_retry_pause = std::chrono::seconds(1);
  claude_.uninstall("claude");
  // The CLI is back as soon as the message is kept.
  std::jthread reinstall([&] {
    test_support::eventually([&] { return fs::exists(kept); }, std::chrono::seconds(60));
    claude_.install_as("claude");
  });
  polls({{0, message + "\n"}});
  live::wrapper::run(state_);
  reinstall.join();

  const auto calls = claude_.calls();
  ASSERT_EQ(calls.size(), 1u) << log();
  EXPECT_THAT(calls[0].stdin_text, HasSubstr(message));
  const std::string text = log();
  const auto offered = text.find("[PSYCHE] offering a kept message again (kept ");
  ASSERT_NE(offered, std::string::npos) << text;
  EXPECT_THAT(text.substr(0, offered), HasSubstr("could not be started"));
  EXPECT_EQ(text.substr(0, offered).find("poll iteration 3 "), std::string::npos) << "offered before the next poll";
  EXPECT_FALSE(fs::exists(kept));
}

// Should the CLI stay away, the message is offered that once, and then waits like any other.
TEST_F(WrapperLoop, AMessageWhoseRunCannotStartIsOfferedAgainOnlyOnce) {
  const std::string message = R"(<EVENT type="msg" from="bob">are you there</EVENT>)";
  state_.timings.start_retry_pause = std::chrono::milliseconds(0);
  claude_.uninstall("claude");
  polls({{0, message + "\n"}});
  live::wrapper::run(state_);
  const std::string text = log();
  const auto offered = text.find("[PSYCHE] offering a kept message again");
  ASSERT_NE(offered, std::string::npos) << text;
  EXPECT_EQ(text.find("[PSYCHE] offering a kept message again", offered + 1), std::string::npos) << text;
  EXPECT_EQ(poll_count(), 4);
  EXPECT_THAT(read_file(common::perch_dir("alpha-psyche") / live::wrapper::UNDELIVERED_FILE),
              HasSubstr("\"offered\":true"));
}

// Messages that fail seconds after Self was told of an earlier one are told a notice gap later, though
// no message and no pulse comes to wake the loop: its poll comes back for the notice by a pulse of its
// own, which is not fed to the psyche.
TEST_F(WrapperLoop, MessagesKeptSoonAfterANoticeAreToldWithoutAnotherMessageComing) {
  state_.period = 0;
  state_.timings.undelivered_notice_gap = std::chrono::seconds(3);
  claude_.set_default({.out = "", .exit_code = 1});
  const std::vector<std::string> messages = {R"(<EVENT type="msg" from="bob1">kept-1</EVENT>)",
                                             R"(<EVENT type="msg" from="bob2">kept-2</EVENT>)",
                                             R"(<EVENT type="msg" from="bob3">kept-3</EVENT>)"};
  polls({{0, messages[0] + "\n"}, {0, messages[1] + "\n"}, {0, messages[2] + "\n"}});
  // Past the list a poll prints nothing, but a pulse it is asked for comes when due, as from the real one.
  test_support::write_script(state_.exe, "#!/bin/sh\n"
                                         "d=" + env_.tmp().path().string() + "\n"
                                         "n=1; while ! mkdir \"$d/polls/$n\" 2>/dev/null; do n=$((n+1)); done\n"
                                         "if [ -f \"$d/answers/$n/out\" ]; then cat \"$d/answers/$n/out\"; exit 0; fi\n"
                                         "i=; p=; for a in \"$@\"; do [ \"$p\" = --pulse-interval ] && i=$a; p=$a; done\n"
                                         "if [ -n \"$i\" ]; then sleep \"$i\"; echo PULSE_TRIGGER; fi\n");
  live::wrapper::run(state_);

  EXPECT_EQ(claude_.calls().size(), 3u) << "a run for each message, none for the wake";
  const auto notices = common::peek_all("alpha", common::zelkery_dir()).value();
  ASSERT_EQ(notices.size(), 2u) << log();
  EXPECT_THAT(notices[0].body, ::testing::StartsWith("psyche could not take 1 message(s): "));
  EXPECT_THAT(notices[1].body, ::testing::StartsWith("psyche could not take 3 message(s): "));
  // Told while the loop ran, not only as the wrapper ended.
  const std::string text = log();
  const auto told = text.find("[PSYCHE] Self told of 3 kept message(s)");
  ASSERT_NE(told, std::string::npos) << text;
  EXPECT_LT(told, text.find("poll returned empty stdout")) << text;
  EXPECT_EQ(count_lines_with(read_file(common::perch_dir("alpha-psyche") / live::wrapper::UNDELIVERED_FILE),
                             "\"told\":true"),
            3);
}

}  // namespace
