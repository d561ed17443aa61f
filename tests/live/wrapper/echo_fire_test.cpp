/*
 * Tests how the wrapper starts an echo commune, in two ways. The first is a FIRE_ECHO_COMMUNE_NOW
 * line sent by Self. The second is the idle cadence driven by the idle sentinel in the psyche's
 * perch folder. The first tests call the pure helpers directly: the line parser, the short-pulse
 * clamp and the sentinel decision. The loop tests spool messages into the real-poll fixture and
 * call run(state_), or call fire_echo_commune_if_due directly. They then check which echo-commune
 * launches fires() recorded, which messages calls_with shows reached the psyche, and what log()
 * holds.
 */
#include "live/wrapper/echo_fire.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "live/wrapper/loop.hpp"
#include "live/wrapper/seams.hpp"
#include "live/wrapper/self_record.hpp"
#include "platform/fs.hpp"
#include "real_poll_wrapper.hpp"
#include "zelk/hook_idle.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using live::wrapper::EchoFireKind;
using live::wrapper::FireLine;
using live::wrapper::parse_fire_echo_commune_now;
using test_support::eventually;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A well-formed session id, used both as the parsed prior_session value and as the name of the
// transcript the loop tests write.
constexpr const char* kPriorSession = "12345678-1234-1234-1234-123456789012";

// Each case pairs a message with the FireLine it should parse to, or with nullopt for a refusal.
// Key order is free and the marker word matches in any case. Key names and values must match
// exactly: PRIOR_SESSION, yes and Clear are all refused. A repeated key takes its last value, so
// "source=clear source=compact" gives compact. A bad later value refuses the whole line, and a
// missing forward_to_self does too.
TEST(FireLineParse, ReadsTheThreeValuesAndRefusesAnyBadOne) {
  const std::string base = std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") + kPriorSession;
  struct Case {
    std::string msg;
    std::optional<FireLine> expected;
  };
  const Case cases[] = {
      {base + " forward_to_self=true source=clear", FireLine{kPriorSession, true, "clear"}},
      {base + " forward_to_self=false source=compact", FireLine{kPriorSession, false, "compact"}},
      {"<EVENT type=\"msg\" from=\"alpha\">" + base + " forward_to_self=true source=clear</EVENT>\n",
       FireLine{kPriorSession, true, "clear"}},
      {"fire_echo_commune_now prior_session=ABCDEF12-3456-789A-BCDE-F12345678901 source=clear forward_to_self=true",
       FireLine{"ABCDEF12-3456-789A-BCDE-F12345678901", true, "clear"}},
      // Unicode white space separates too; stray pieces and unknown keys are ignored.
      {base + "\u00a0forward_to_self=true\u0085 junk other=1 source=clear", FireLine{kPriorSession, true, "clear"}},
      {base + " forward_to_self=true source=clear source=compact", FireLine{kPriorSession, true, "compact"}},
      {base + " forward_to_self=true source=clear source=bogus", std::nullopt},
      {base + " forward_to_self=yes source=clear", std::nullopt},
      {base + " forward_to_self=true source=Clear", std::nullopt},
      {base + " source=clear", std::nullopt},
      {"FIRE_ECHO_COMMUNE_NOW prior_session=not-a-uuid forward_to_self=true source=clear", std::nullopt},
      {"FIRE_ECHO_COMMUNE_NOW prior_session=123456781-234-1234-1234-12345678901a forward_to_self=true source=clear",
       std::nullopt},
      {"FIRE_ECHO_COMMUNE_NOW PRIOR_SESSION=12345678-1234-1234-1234-123456789012 forward_to_self=true source=clear",
       std::nullopt},
      // The payload ends at the first "<": nothing behind a closing tag counts.
      {base + " forward_to_self=true</EVENT> source=clear", std::nullopt},
      {"no token here", std::nullopt},
  };
  // Streaming the message makes a failing expectation name its case.
  for (const auto& c : cases) EXPECT_EQ(parse_fire_echo_commune_now(c.msg), c.expected) << c.msg;
}

// The clamp gives whole seconds, rounds any fraction up, and raises the result to the floor, which
// is 60 unless a second argument sets it. For example, 2500ms with a 1s floor rounds up to 3, and
// 300s plus 1ns becomes 301.
TEST(EchoFireCadence, ShortPulseRoundsUpAndNeverGoesUnderTheFloor) {
  using live::wrapper::clamp_short_pulse;
  EXPECT_EQ(clamp_short_pulse(60s), 60u);
  EXPECT_EQ(clamp_short_pulse(300s), 300u);
  EXPECT_EQ(clamp_short_pulse(1s), 60u);
  EXPECT_EQ(clamp_short_pulse(0ns), 60u);
  EXPECT_EQ(clamp_short_pulse(300s + 1ns), 301u);  // waking a moment early would only set another pulse
  EXPECT_EQ(clamp_short_pulse(2500ms, 1s), 3u);
}

// A missing sentinel is SkipNoSentinel even with a zero window. A file just written is younger
// than a 900s window, so it gives SkipSentinelFresh with a remaining time in (0, 900s]. A zero
// window treats any age as old enough.
TEST(EchoFireCadence, TheSentinelIsAbsentYoungOrOfAge) {
  test_support::TempDir tmp;
  const fs::path sentinel = tmp / ".more-done";
  EXPECT_EQ(live::wrapper::echo_fire_decision(sentinel, 900s).kind, EchoFireKind::SkipNoSentinel);
  EXPECT_EQ(live::wrapper::echo_fire_decision(sentinel, 0s).kind, EchoFireKind::SkipNoSentinel);
  write_file(sentinel, "");
  const auto age = live::wrapper::sentinel_age(sentinel);
  ASSERT_TRUE(age);
  EXPECT_LT(*age, 5s);
  const auto fresh = live::wrapper::echo_fire_decision(sentinel, 900s);
  EXPECT_EQ(fresh.kind, EchoFireKind::SkipSentinelFresh);
  EXPECT_GT(fresh.remaining, 0s);
  EXPECT_LE(fresh.remaining, 900s);
  EXPECT_FALSE(live::wrapper::should_fire(sentinel, 900s));
  EXPECT_TRUE(live::wrapper::should_fire(sentinel, 0s));
}

// Adds helpers over the real-poll fixture, whose project_ is Self's project folder.
class FireLoop : public wrapper_test::RealPollWrapper {
 protected:
  // A transcript of `session` where Claude Code keeps those of Self's project.
  void transcript(const std::string& session) const {
    // Writes a one-line placeholder at transcript_path(project_, session), so that a line naming
    // this session passes the loop's transcript check.
    write_file(live::wrapper::transcript_path(project_, session), "{}\n");
  }
  // The canonical line, whose fields are the ones the dispatch log line is expected to echo.
  static std::string line(const std::string& session) {
    return "FIRE_ECHO_COMMUNE_NOW prior_session=" + session + " forward_to_self=true source=clear";
  }
};

// Alpha is Self here. spool_end closes the stream so that run returns once the spooled messages
// are handled.
TEST_F(FireLoop, ALineFromSelfStartsOneForcedEchoCommuneAndNeverReachesThePsyche) {
  transcript(kPriorSession);
  spool("alpha", line(kPriorSession));
  spool_end();
  live::wrapper::run(state_);
  // The launch is recorded asynchronously, so the test polls for up to 30s rather than checking
  // once.
  ASSERT_TRUE(eventually([&] { return fires().size() == 1; }, 30s)) << log();
  // A line from Self gives a forced launch that forwards to Self, with the prior session before
  // the names of Self and the psyche.
  EXPECT_THAT(fires()[0], ElementsAre("_echo-commune", "--force", "--forward-to-self", kPriorSession, "alpha", "alpha-psyche"));
  EXPECT_TRUE(calls_with("FIRE_ECHO_COMMUNE_NOW").empty());
  EXPECT_THAT(log(), HasSubstr(std::string("[FIRE-EC] dispatching: prior_session=") + kPriorSession +
                               " forward_to_self=true source=clear"));
}

// Each of the four lines fails a single check: the wrong sender, a session with no transcript, two
// spaces after the marker, and forward_to_self=maybe. All four must reach the psyche as plain
// text.
TEST_F(FireLoop, ALineThatIsNotSelfsOwnIsAnOrdinaryMessage) {
  transcript(kPriorSession);
  const std::string foreign = "abcdef12-1234-1234-1234-123456789012";  // another session, no transcript here
  spool("bob", line(kPriorSession));
  spool("alpha", line(foreign));
  spool("alpha", "FIRE_ECHO_COMMUNE_NOW  prior_session=" + std::string(kPriorSession) + " forward_to_self=true source=clear");
  spool("alpha", "FIRE_ECHO_COMMUNE_NOW prior_session=" + std::string(kPriorSession) + " forward_to_self=maybe source=clear");
  spool_end();
  live::wrapper::run(state_);
  EXPECT_EQ(calls_with("FIRE_ECHO_COMMUNE_NOW").size(), 4u) << log();
  // Bob's line arrives framed with from="bob", which shows it was forwarded as a normal event.
  EXPECT_THAT(calls_with("from=\"bob\">FIRE_ECHO_COMMUNE_NOW").size(), 1u);
  // An absence can only be checked after a wait, so the test pauses before looking at fires().
  std::this_thread::sleep_for(200ms);  // a launch would have been recorded by now
  EXPECT_TRUE(fires().empty());
  EXPECT_THAT(log(), HasSubstr("[FIRE-EC] not acted on: not a message from alpha"));
  EXPECT_THAT(log(), HasSubstr("[FIRE-EC] not acted on: no transcript of that session in alpha's project folder"));
  EXPECT_THAT(log(), HasSubstr("[FIRE-EC] payload parse failed (body_len="));
}

// `live start` run below the folder the session was started in (a `cd` in the session) records the
// subfolder, while Claude Code keeps the transcript under the session's own folder.
TEST_F(FireLoop, ALineFromSelfFiresWhenItsRecordNamesASubfolderOfTheSessionsFolder) {
  // The self record names a folder two levels below project_, while the transcript stays under
  // project_ itself.
  fs::create_directories(project_ / "sub" / "deeper");
  write_self_record(common::PidValue::number(platform::current_pid()), std::nullopt, wrapper_test::kSelfSession,
                    project_ / "sub" / "deeper");
  transcript(kPriorSession);
  spool("alpha", line(kPriorSession));
  spool_end();
  live::wrapper::run(state_);
  ASSERT_TRUE(eventually([&] { return fires().size() == 1; }, 30s)) << log();
  EXPECT_THAT(fires()[0], ElementsAre("_echo-commune", "--force", "--forward-to-self", kPriorSession, "alpha", "alpha-psyche"));
  EXPECT_THAT(log(), Not(HasSubstr("[FIRE-EC] not acted on")));
  EXPECT_TRUE(calls_with("FIRE_ECHO_COMMUNE_NOW").empty());
}

// The window is 2s, the floor 1s and period 0, so only the sentinel drives a wake. The first call
// sees a young sentinel and sets the override to the rounded-up remaining time, which is 1 or 2
// seconds. After about 2.1s in total, the sentinel is past the window. The call then fires without
// --force, removes the sentinel and clears the override.
TEST_F(FireLoop, TheCadenceFiresOncePerIdleSpellAndRemovesTheSentinel) {
  state_.timings.echo_commune_window = 2s;
  state_.timings.short_pulse_floor = 1s;
  state_.period = 0;
  // The sentinel lives in the psyche's perch folder, not in Self's.
  const fs::path sentinel = common::perch_dir("alpha-psyche") / live::wrapper::IDLE_SENTINEL;
  zelk::write_idle_sentinel("alpha");  // what Self's idle hook does
  ASSERT_TRUE(fs::exists(sentinel));

  live::wrapper::fire_echo_commune_if_due(state_);
  ASSERT_TRUE(state_.next_pulse_override);
  EXPECT_GE(*state_.next_pulse_override, 1u);
  EXPECT_LE(*state_.next_pulse_override, 2u);
  EXPECT_TRUE(fires().empty());

  // Idle again meanwhile: the sentinel is rewritten in place and keeps its age.
  std::this_thread::sleep_for(1s);
  zelk::write_idle_sentinel("alpha");
  std::this_thread::sleep_for(1100ms);
  // Cleared so that the test can see whether this call leaves an override behind.
  state_.next_pulse_override.reset();
  live::wrapper::fire_echo_commune_if_due(state_);
  ASSERT_TRUE(eventually([&] { return fires().size() == 1; }, 30s)) << log();
  EXPECT_THAT(fires()[0], ElementsAre("_echo-commune", wrapper_test::kSelfSession, "alpha", "alpha-psyche"));
  EXPECT_FALSE(fs::exists(sentinel));
  EXPECT_FALSE(state_.next_pulse_override);

  // The sentinel is gone now, so this call finds nothing due and fires no second time.
  live::wrapper::fire_echo_commune_if_due(state_);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fires().size(), 1u);
  EXPECT_THAT(log(), HasSubstr(std::string("[ECHO-FIRE] cadence fire session=") + wrapper_test::kSelfSession));
}

// With the fixture's window, a fresh sentinel sets the override to just under 900 seconds. A 30s
// window leaves less than 30s remaining, and the 60s floor raises that to exactly 60. A period of
// 20 already wakes sooner than that, so no override is set.
TEST_F(FireLoop, AYoungSentinelShortensOnePollToTheFloorAtLeast) {
  zelk::write_idle_sentinel("alpha");
  state_.period = 0;  // no pulses of its own
  live::wrapper::fire_echo_commune_if_due(state_);
  ASSERT_TRUE(state_.next_pulse_override);
  EXPECT_GT(*state_.next_pulse_override, 890u);
  EXPECT_LE(*state_.next_pulse_override, 900u);

  state_.next_pulse_override.reset();
  state_.timings.echo_commune_window = 30s;
  live::wrapper::fire_echo_commune_if_due(state_);
  EXPECT_EQ(state_.next_pulse_override, 60u);

  // A configured period that wakes sooner is left alone.
  state_.next_pulse_override.reset();
  state_.period = 20;
  live::wrapper::fire_echo_commune_if_due(state_);
  EXPECT_FALSE(state_.next_pulse_override);
  EXPECT_TRUE(fires().empty());
}

// The window is zero, so the fire would be due. With an empty session in Self's record nothing can
// fire, and the sentinel stays for a later pass.
TEST_F(FireLoop, NoSessionOfSelfKeepsTheSentinelAndFiresNothing) {
  zelk::write_idle_sentinel("alpha");
  write_self_record(common::PidValue::number(platform::current_pid()), std::nullopt, "");
  state_.timings.echo_commune_window = 0s;
  live::wrapper::fire_echo_commune_if_due(state_);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(fires().empty());
  EXPECT_TRUE(fs::exists(common::perch_dir("alpha-psyche") / live::wrapper::IDLE_SENTINEL));
}

}  // namespace
