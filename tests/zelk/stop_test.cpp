#include "zelk/stop.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <fmt/core.h>

#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "platform/fs.hpp"
#include "zelk/perch_hold.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

// A process that carries this test binary's own name, which is all that makes a process "ours".
std::unique_ptr<test_support::BackgroundProcess> start_namesake(const test_support::TempDir& dir) {
  auto self = platform::self_executable_path();
  if (!self) return nullptr;
  fs::path link = dir / self->filename();
  fs::create_symlink("/bin/sleep", link);
  return std::make_unique<test_support::BackgroundProcess>(std::vector<std::string>{link.string(), "60"},
                                                           test_support::EnvMap{});
}

common::InfoJson record_with_pid(common::PidValue pid) {
  common::InfoJson info = common::InfoJson::make("alpha", "listen", 0, "", common::PerchState::Listener, std::nullopt,
                                                 std::nullopt);
  info.pid = std::move(pid);
  return info;
}

TEST(Stop, EndsOnlyALiveProcessOfThisProgram) {
  test_support::TempDir dir;
  auto self = platform::self_executable_path();
  ASSERT_TRUE(self);
  auto ours = start_namesake(dir);
  ASSERT_TRUE(ours);
  ASSERT_TRUE(test_support::eventually([&] {
    return platform::process_argv0_name(static_cast<std::uint32_t>(ours->pid())) == self->filename().string();
  }));
  test_support::BackgroundProcess other({"/bin/sleep", "60"}, {});
  // Until it has exec'd, a child still carries this binary's name and would count as ours.
  ASSERT_TRUE(test_support::eventually(
      [&] { return platform::process_name(static_cast<std::uint32_t>(other.pid())) == "sleep"; }));
  test_support::BackgroundProcess exited({"/bin/true"}, {});
  ASSERT_TRUE(exited.wait());

  struct Case {
    const char* name;
    common::PidValue pid;
    zelk::ListenerEnd want;
  };
  for (const auto& c : std::vector<Case>{
           {"busy", common::PidValue::text("BUSY"), zelk::ListenerEnd::None},
           {"zero", common::PidValue::number(0), zelk::ListenerEnd::None},
           {"max", common::PidValue::number(4294967295u), zelk::ListenerEnd::None},
           {"self", common::PidValue::number(platform::current_pid()), zelk::ListenerEnd::None},
           {"exited", common::PidValue::number(static_cast<std::uint32_t>(exited.pid())), zelk::ListenerEnd::None},
           {"other program", common::PidValue::number(static_cast<std::uint32_t>(other.pid())),
            zelk::ListenerEnd::NotOurs},
           // This program, but no poll of the perch: a pid the record names may have been taken since.
           {"ours, not polling", common::PidValue::number(static_cast<std::uint32_t>(ours->pid())),
            zelk::ListenerEnd::NotOurs},
       }) {
    EXPECT_EQ(zelk::end_listener(record_with_pid(c.pid)), c.want) << c.name;
  }
  EXPECT_TRUE(platform::is_process_alive(static_cast<std::uint32_t>(ours->pid())));
  EXPECT_TRUE(platform::is_process_alive(static_cast<std::uint32_t>(other.pid())));
}

// A pid is a poll of a perch only when its command line runs `poll` for exactly that perch.
TEST(Stop, CommandLinePollsOnlyTheNamedPerch) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* name;
    Args args;
    bool polls_alpha;
  };
  for (const auto& c : std::vector<Case>{
           {"plain", {"/x/zelk", "poll", "alpha"}, true},
           {"with mode and flags", {"zelk", "poll", "alpha", "listen", "--live"}, true},
           {"options first", {"zelk", "poll", "--timeout", "100", "--session-id", "alpha-s", "alpha"}, true},
           {"option with =", {"zelk", "poll", "--timeout=100", "alpha"}, true},
           {"after --", {"zelk", "poll", "--psyche", "--", "alpha"}, true},
           {"global flag first", {"zelk", "--quiet", "poll", "alpha"}, true},
           {"another perch", {"zelk", "poll", "bob"}, false},
           {"the id only as an option's value", {"zelk", "poll", "--session-id", "alpha", "bob"}, false},
           {"a perch named after the id's prefix", {"zelk", "poll", "alphabet"}, false},
           {"another command", {"zelk", "send", "alpha", "bob"}, false},
           {"a send to a perch called poll", {"zelk", "send", "poll", "alpha"}, false},
           {"no id", {"zelk", "poll"}, false},
           {"program only", {"zelk"}, false},
           {"empty", {}, false},
       }) {
    EXPECT_EQ(zelk::command_line_polls(c.args, "alpha"), c.polls_alpha) << c.name;
  }
  EXPECT_TRUE(zelk::command_line_polls({"zelk", "poll", "poll"}, "poll"));
  EXPECT_TRUE(zelk::command_line_polls({"zelk", "poll", "--", "--setup"}, "--setup"));
}

// The spool's judge of a claim: a running process of this program under a ring perch's pid reads that
// perch's spool, unless it began after the claim was made; then the pid is a reused one and the claimed
// row waits again.
TEST(Stop, ARingClaimerThatStartedAfterTheClaimHoldsNothing) {
  test_support::TempDir dir;
  test_support::TempDir base;
  const std::int64_t before_start =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto ours = start_namesake(dir);
  ASSERT_TRUE(ours);
  const auto pid = static_cast<std::uint32_t>(ours->pid());
  ASSERT_TRUE(test_support::eventually([&] { return zelk::is_own_program(pid); }));
  const auto started = platform::process_start_time(pid);
  ASSERT_TRUE(started);
  const std::int64_t after_start =
      std::chrono::duration_cast<std::chrono::seconds>(started->time_since_epoch()).count() + 2;
  common::set_claim_holder_check(&zelk::claim_holder_reads);
  struct ResetCheck {  // also when an assertion ends the test early: later tests judge claims without it
    ~ResetCheck() { common::set_claim_holder_check(nullptr); }
  } reset_check;
  const std::string perch = fmt::format("ring-{}", pid);
  struct Case {
    const char* what;
    std::int64_t claimed_at;
    std::int64_t waiting;
  };
  for (const Case& c : {Case{"claimed before it began", before_start - 30, 1},
                        Case{"claimed after it began", after_start, 0},
                        Case{"claimed with no time kept", 0, 0}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(common::pending_count(perch, base.path()));
    auto db = common::Db::open(base / perch / "spool.db", 5000);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("DELETE FROM messages"));
    ASSERT_TRUE(db->exec("DELETE FROM claim_times"));
    ASSERT_TRUE(db->exec(
        fmt::format("INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('a', 'claimed', 1, -{})", pid)
            .c_str()));
    // A claim that kept its time writes it over the row the spool's trigger gave it.
    if (c.claimed_at > 0) {
      ASSERT_TRUE(db->exec(
          fmt::format("INSERT OR REPLACE INTO claim_times (id, claimed_at) SELECT id, {} FROM messages", c.claimed_at)
              .c_str()));
    }
    EXPECT_EQ(common::pending_count(perch, base.path()).value(), c.waiting);
  }
}

TEST(Stop, OwnProcessAndIdZeroAreNeverOurs) {
  EXPECT_FALSE(zelk::is_own_program(0));
  EXPECT_FALSE(zelk::is_own_program(platform::current_pid()));
  EXPECT_FALSE(zelk::is_own_program(static_cast<std::uint32_t>(getppid())));
}

}  // namespace
