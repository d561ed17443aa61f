#include "zelk/stop.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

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

TEST(Stop, OwnProcessAndIdZeroAreNeverOurs) {
  EXPECT_FALSE(zelk::is_own_program(0));
  EXPECT_FALSE(zelk::is_own_program(platform::current_pid()));
  EXPECT_FALSE(zelk::is_own_program(static_cast<std::uint32_t>(getppid())));
}

}  // namespace
