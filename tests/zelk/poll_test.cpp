#include "zelk/poll.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using zelk::DropFile;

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
  const std::string base = fs::canonical(dir.path()).string();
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
  for (const char* value : {"1", "", "anything"}) {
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
  EXPECT_THAT(info->session_id, ::testing::MatchesRegex("[0-9]+-[0-9]+"));
  EXPECT_EQ(info->pid, common::PidValue::text("BUSY"));
  EXPECT_FALSE(zelk::register_perch({.id = "../out", .pid = common::PidValue::number(1)}));
  EXPECT_FALSE(fs::exists(tmp.path() / "out"));
}

}  // namespace
