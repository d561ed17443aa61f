#include "zelk/poll.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/event.hpp"
#include "common/types.hpp"
#include "common/zelkery.hpp"
#include "support/test_support.hpp"
#include "zelk/new_alarm.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedCwd;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;
using zelk::DropAnnouncer;
using zelk::DropFile;
using zelk::DropVersion;
using zelk::ScannedDrop;

TEST(DropFiles, ScanFindsCommuneThenSignoffWithForwardSlashes) {
  TempDir dir;
  EXPECT_TRUE(zelk::scan_drop_files(dir.path(), "ada").empty());  // no .claude at all
  fs::create_directories(dir / ".claude");
  write_file(dir / ".claude" / "other-commune.md", "x");
  EXPECT_TRUE(zelk::scan_drop_files(dir.path(), "ada").empty());

  write_file(dir / ".claude" / "ada-signoff.md", "");  // empty files count too
  write_file(dir / ".claude" / "ada-commune.md", "notes");
  const auto found = zelk::scan_drop_files(dir.path() / ".", "ada");
  ASSERT_EQ(found.size(), 2u);
  const std::string base = common::to_forward_slash(fs::canonical(dir.path()));
  EXPECT_EQ(found[0], (DropFile{"commune", base + "/.claude/ada-commune.md"}));
  EXPECT_EQ(found[1], (DropFile{"signoff", base + "/.claude/ada-signoff.md"}));
}

TEST(DropFiles, DedupeAnnouncesOncePerAppearance) {
  const DropFile commune{"commune", "/p/.claude/a-commune.md"};
  const DropFile signoff{"signoff", "/p/.claude/a-signoff.md"};
  std::set<std::string> seen;
  EXPECT_EQ(zelk::dedupe_drops(seen, {commune}), (std::vector<DropFile>{commune}));
  EXPECT_TRUE(zelk::dedupe_drops(seen, {commune}).empty());
  EXPECT_TRUE(zelk::dedupe_drops(seen, {}).empty());
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(zelk::dedupe_drops(seen, {commune, signoff, commune}), (std::vector<DropFile>{commune, signoff}));
  EXPECT_EQ(zelk::dedupe_drops(seen, {signoff}), std::vector<DropFile>{});
  EXPECT_EQ(zelk::dedupe_drops(seen, {commune, signoff}), (std::vector<DropFile>{commune}));
}

TEST(DropAnnouncer, ThePauseDoublesFromThirtySecondsUpToHalfAnHour) {
  EXPECT_EQ(zelk::drop_retry_pause(1), 30s);
  EXPECT_EQ(zelk::drop_retry_pause(2), 60s);
  EXPECT_EQ(zelk::drop_retry_pause(3), 120s);
  EXPECT_EQ(zelk::drop_retry_pause(6), 960s);
  EXPECT_EQ(zelk::drop_retry_pause(7), 1800s);
  EXPECT_EQ(zelk::drop_retry_pause(40), 1800s);
  EXPECT_EQ(zelk::drop_retry_pause(4000000000U), 1800s);
}

// One listener's scans, each at a time (seconds from the start) with what it found of the commune
// drop: nothing, or a version of it; and whether that scan announced it.
TEST(DropAnnouncer, ADropThatComesBackUnchangedIsAnnouncedAgainOnlyAfterAGrowingPause) {
  const DropFile commune{"commune", "/p/.claude/a-commune.md"};
  const DropVersion v1{std::filesystem::file_time_type(1s), 5};
  const DropVersion v2{std::filesystem::file_time_type(2s), 5};
  struct Scan {
    int at;
    std::optional<DropVersion> found;
    bool announced;
  };
  const Scan scans[] = {
      {0, v1, true},      // written by Self
      {1, v1, false},     // still there: announced once
      {2, std::nullopt, false},  // taken for the psyche's run
      {3, v1, false},     // given back unchanged: the run failed
      {29, v1, false},
      {30, v1, true},     // 30 s after the first announcement
      {31, std::nullopt, false},
      {32, v1, false},    // failed again
      {89, v1, false},
      {90, v1, true},     // 60 s after the second
      {91, std::nullopt, false},
      {300, v1, true},    // back after more than the pause (120 s): at once
      {301, std::nullopt, false},
      {302, v2, true},    // consumed, and Self wrote a new one: at once
      {303, std::nullopt, false},
      {304, v2, false},   // the new one's run failed: its own pauses from the first
      {331, v2, false},
      {332, v2, true},
      {335, std::nullopt, false},
      {336, v2, false},
      {340, v1, true},    // rewritten while it waited
  };
  DropAnnouncer announcer;
  const auto start = DropAnnouncer::Clock::time_point{} + 1000s;
  for (const auto& scan : scans) {
    std::vector<ScannedDrop> found;
    if (scan.found) found.push_back(ScannedDrop{commune, scan.found});
    const auto due = announcer.due(found, start + std::chrono::seconds(scan.at));
    EXPECT_EQ(due, scan.announced ? std::vector<DropFile>{commune} : std::vector<DropFile>{}) << "at " << scan.at;
  }
}

// A run that fails faster than the listener scans gives the drop back before it is seen gone: it is
// announced again after the same pauses.
TEST(DropAnnouncer, ADropNeverSeenGoneIsAnnouncedAgainAfterThePause) {
  const DropFile commune{"commune", "/p/.claude/a-commune.md"};
  const DropVersion v1{std::filesystem::file_time_type(1s), 5};
  DropAnnouncer announcer;
  const auto start = DropAnnouncer::Clock::time_point{} + 1000s;
  std::vector<int> announced_at;
  for (int at = 0; at <= 100; ++at) {
    if (!announcer.due({ScannedDrop{commune, v1}}, start + std::chrono::seconds(at)).empty()) {
      announced_at.push_back(at);
    }
  }
  EXPECT_EQ(announced_at, (std::vector<int>{0, 30, 90}));
}

TEST(DropAnnouncer, KindsAreAnnouncedInScanOrderAndAnUnknownVersionCountsAsNew) {
  const DropFile commune{"commune", "/p/.claude/a-commune.md"};
  const DropFile signoff{"signoff", "/p/.claude/a-signoff.md"};
  const DropVersion v{std::filesystem::file_time_type(1s), 1};
  DropAnnouncer announcer;
  const auto t = DropAnnouncer::Clock::time_point{} + 1000s;
  EXPECT_EQ(announcer.due({{commune, v}, {signoff, std::nullopt}}, t), (std::vector<DropFile>{commune, signoff}));
  EXPECT_TRUE(announcer.due({{commune, v}, {signoff, std::nullopt}}, t + 1s).empty());
  EXPECT_TRUE(announcer.due({}, t + 2s).empty());
  // Unchanged but unreadable: never taken for the same text, so never held back.
  EXPECT_EQ(announcer.due({{commune, v}, {signoff, std::nullopt}}, t + 3s), (std::vector<DropFile>{signoff}));
}

TEST(DropFiles, FileDropEnvelopeIsATypedEnvelopeWithEscapedValues) {
  EXPECT_EQ(zelk::compose_file_drop_event("commune", "C:/p/.claude/a-commune.md", "a"),
            R"(<EVENT type="file_drop" kind="commune" path="C:/p/.claude/a-commune.md" from="a"></EVENT>)");
  const auto odd = zelk::compose_file_drop_event("signoff", R"(/p/<x>&"y".md)", "a&b");
  EXPECT_EQ(
      odd,
      R"(<EVENT type="file_drop" kind="signoff" path="/p/&lt;x&gt;&amp;&quot;y&quot;.md" from="a&amp;b"></EVENT>)");
  EXPECT_TRUE(common::body_is_typed_event_envelope(odd));
  // It reaches the psyche unchanged, whoever polls.
  EXPECT_EQ(common::assemble_event_line("a-psyche", "a", odd), odd);
  EXPECT_EQ(zelk::parse_event_from_attr(odd), "a&b");
}

TEST(ParseFromAttr, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {R"(<EVENT type="msg" from="&lt;weird&gt;&amp;co">x</EVENT>)", "<weird>&co"},
           {R"(<EVENT type="msg" from="bob">hi</EVENT>)", "bob"},
           {R"(noise <EVENT type="msg" from="&amp;lt;">x</EVENT>)", "&lt;"},  // &amp; is undone last
           {R"(<EVENT type="msg" from="&quot;q&quot;">x</EVENT>)", "\"q\""},
           // A control character in a sender's id comes back from its reference, and only such one.
           {R"(<EVENT type="msg" from="ev&#x1B;il&#x9B;">x</EVENT>)", "ev\x1Bil\xC2\x9B"},
           {R"(<EVENT type="msg" from="&#x41;&amp;#x1B;&#x1b;">x</EVENT>)", "&#x41;&#x1B;&#x1b;"},
           {R"(<EVENT type="msg">say from="x" here</EVENT>)", "x"},  // the search runs past the tag
           {"no event here from=\"x\"", std::nullopt},
           {R"(<EVENT type="msg" from="">x</EVENT>)", std::nullopt},
           {R"(<EVENT type="msg" from="open)", std::nullopt},
           {R"(<EVENT type="alarm" target-time="t" current-time="c">m</EVENT>)", std::nullopt},
           {R"(<EVENTfrom="x")", std::nullopt},
       }) {
    EXPECT_EQ(zelk::parse_event_from_attr(c.text), c.want) << c.text;
  }
}

TEST(LoopDeadline, PulseOrEarlierAlarm) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    std::uint64_t pulse_ms;
    std::optional<std::int64_t> alarm_ahead_s;  // relative to now_secs()
    std::chrono::milliseconds want;             // from now
  };
  for (const auto& c : std::vector<Case>{{500, std::nullopt, 500ms},
                                         {500, 2, 500ms},
                                         {5000, 0, 0ms},
                                         {5000, -30, 0ms},
                                         {60000, 1, 1000ms},
                                         {0, std::nullopt, 0ms}}) {
    const auto before = Clock::now();
    const auto alarm = c.alarm_ahead_s ? std::optional(zelk::now_secs() + *c.alarm_ahead_s) : std::nullopt;
    const auto got = zelk::compute_loop_deadline(c.pulse_ms, alarm);
    const auto after = Clock::now();
    // An alarm counts in whole seconds from the second it is read in, so allow one second below.
    const auto slack = c.alarm_ahead_s && *c.alarm_ahead_s > 0 ? 1000ms : 0ms;
    EXPECT_GE(got, before + c.want - slack) << c.pulse_ms;
    EXPECT_LE(got, after + c.want) << c.pulse_ms;
  }
}

TEST(LoopDeadline, HugeIntervalsSaturateInsteadOfWrapping) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_GT(zelk::compute_loop_deadline(UINT64_MAX, std::nullopt), now + std::chrono::hours(24 * 365 * 100));
  EXPECT_GT(zelk::compute_loop_deadline(UINT64_MAX, INT64_MAX), now + std::chrono::hours(24 * 365 * 100));
}

TEST(HandOver, ChildIsKnownByItsVariable) {
  {
    ScopedEnv unset("ZELK_HANDOFF_CHILD", std::nullopt);
    EXPECT_FALSE(zelk::is_handoff_child());
  }
  // A Windows environment holds no empty value: setting one removes the variable.
  for (const char* value : {"1", "anything"}) {
    ScopedEnv set("ZELK_HANDOFF_CHILD", std::string(value));
    EXPECT_TRUE(zelk::is_handoff_child()) << value;
  }
}

TEST(Registration, WritesRecordReadyAndInbox) {
  TempDir tmp;
  ScopedEnv home("QEV_HOME", tmp.path().string());
  ScopedCwd cwd(tmp.path());
  struct Case {
    bool live, psyche;
    common::PerchState state;
    bool has_cwd;
  };
  for (const auto& c : std::vector<Case>{{false, false, common::PerchState::Listener, false},
                                         {true, false, common::PerchState::Live, true},
                                         {false, true, common::PerchState::Psyche, false},
                                         {true, true, common::PerchState::Psyche, false}}) {
    const std::string id = std::string("p-") + common::perch_state_name(c.state).data() + (c.live ? "-l" : "");
    ASSERT_TRUE(zelk::register_perch({.id = id,
                                      .mode = "working",
                                      .state = zelk::perch_state_for(c.live, c.psyche),
                                      .session_id = "sid-1",
                                      .pid = common::PidValue::number(77)}));
    EXPECT_TRUE(fs::is_directory(common::inbox_dir(id)));
    EXPECT_TRUE(fs::exists(common::ready_file(id)));
    auto info = common::InfoJson::from_json(read_file(common::info_file(id)));
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->zelk_id, id);
    EXPECT_EQ(info->mode, "working");
    EXPECT_EQ(info->pid, common::PidValue::number(77));
    EXPECT_EQ(info->session_id, "sid-1");
    EXPECT_EQ(info->state, c.state);
    EXPECT_EQ(info->cwd.has_value(), c.has_cwd);
    if (c.has_cwd) {
      EXPECT_EQ(*info->cwd, common::to_forward_slash(fs::current_path()));
    }
  }
  // Without a session id one is made up: nanoseconds, a hyphen, the pid.
  ASSERT_TRUE(zelk::register_perch({.id = "gen", .pid = common::PidValue::text("BUSY")}));
  auto info = common::InfoJson::from_json(read_file(common::info_file("gen")));
  ASSERT_TRUE(info);
  EXPECT_TRUE(std::regex_match(info->session_id, std::regex("[0-9]+-[0-9]+"))) << info->session_id;
  EXPECT_EQ(info->pid, common::PidValue::text("BUSY"));
  EXPECT_FALSE(zelk::register_perch({.id = "../out", .pid = common::PidValue::number(1)}));
  EXPECT_FALSE(fs::exists(tmp.path() / "out"));
}

}  // namespace
