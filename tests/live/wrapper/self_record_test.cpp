#include "live/wrapper/self_record.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/types.hpp"
#include "common/zelkery.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using common::PidValue;
using live::wrapper::held_by_a_session;
using live::wrapper::held_by_another_session;
using live::wrapper::holding_process;

// A pid that no process can have: liveness checks treat ids above the signed 32-bit range as dead.
constexpr std::uint32_t kDeadPid = 4294967295u;
constexpr const char* kTheirs = "11111111-2222-4333-8444-000000000001";
constexpr const char* kOurs = "11111111-2222-4333-8444-000000000002";

// Processes that the records below name: a Claude Code session (by its name), a poll of the perch by
// this program (a process that carries this test binary's name and runs `poll alpha`), and an unrelated
// process, as one that took the id of an ended session or listener after a restart.
struct Holders {
  test_support::TempDir dir;
  std::unique_ptr<test_support::BackgroundProcess> claude;
  std::unique_ptr<test_support::BackgroundProcess> poll;
  std::unique_ptr<test_support::BackgroundProcess> stranger;

  bool start() {
    const auto self = platform::self_executable_path();
    if (!self) return false;
    claude = std::make_unique<test_support::BackgroundProcess>(test_support::idle_command_named(dir.path(), "claude"),
                                                               test_support::EnvMap{});
    // The shell runs the script `poll` from its folder, so its command line is `<name> poll alpha`.
    fs::create_symlink("/bin/sh", dir / self->filename());
    test_support::write_file(dir / "poll", "sleep 60\nexit 0\n");
    poll = std::make_unique<test_support::BackgroundProcess>(
        std::vector<std::string>{(dir / self->filename()).string(), "poll", "alpha"}, test_support::EnvMap{}, dir.path());
    stranger = std::make_unique<test_support::BackgroundProcess>(test_support::idle_command(), test_support::EnvMap{});
    // Until it has exec'd, a child still carries this binary's name.
    return test_support::eventually([&] {
      return common::is_claude_process(id(claude)) &&
             platform::process_command_line(id(poll)) ==
                 std::optional<std::vector<std::string>>({(dir / self->filename()).string(), "poll", "alpha"});
    });
  }
  static std::uint32_t id(const std::unique_ptr<test_support::BackgroundProcess>& p) {
    return static_cast<std::uint32_t>(p->pid());
  }
};

// Whether a session holds Self, and whether that is another session than the caller's, is one rule:
// the one by which a start says the agent is held elsewhere and the one by which it leaves Self's
// record to its holder, or takes it up. A record that names no process at all shows no session, and
// neither does one whose process ids belong to other processes by now.
TEST(SelfRecord, WhoHoldsSelfIsOneRule) {
#ifdef _WIN32
  GTEST_SKIP() << "the listener is a symbolic link to sh that runs a script";
#endif
  test_support::TempDir home;
  test_support::ScopedEnv qev("QEV_HOME", home.path().string());
  Holders holders;
  ASSERT_TRUE(holders.start());
  const std::uint32_t claude = Holders::id(holders.claude);
  const std::uint32_t poll = Holders::id(holders.poll);
  const std::uint32_t stranger = Holders::id(holders.stranger);
  const fs::path perch = common::perch_dir("alpha");
  fs::create_directories(perch);

  struct Case {
    const char* what;
    bool ready;
    PidValue pid;
    std::optional<std::uint32_t> parent;
    std::optional<std::string> our_session;
    std::optional<std::uint32_t> our_process;
    std::optional<std::uint32_t> holder;  // by holding_process
    std::optional<std::uint32_t> other;   // by held_by_another_session
    bool written_before = false;          // the record was written before any of the processes began
  };
  const PidValue busy = PidValue::text("BUSY");
  for (const auto& c : std::vector<Case>{
           {"a living session, no listener", true, busy, claude, kOurs, kDeadPid, claude, claude},
           {"a living session with its listener", true, PidValue::number(poll), claude, std::nullopt, std::nullopt,
            claude, claude},
           {"the caller's session, by its id", true, busy, claude, kTheirs, std::nullopt, claude, std::nullopt},
           {"the caller's session, by its process", true, busy, claude, kOurs, claude, claude, std::nullopt},
           {"an ended session", true, busy, kDeadPid, kOurs, std::nullopt, std::nullopt, std::nullopt},
           {"an ended session whose poll runs on", true, PidValue::number(poll), kDeadPid, kOurs, std::nullopt,
            std::nullopt, std::nullopt},
           {"a living session whose listener died", true, PidValue::number(kDeadPid), claude, kOurs, std::nullopt,
            std::nullopt, std::nullopt},
           {"no session process, a living listener", true, PidValue::number(poll), std::nullopt, kOurs, std::nullopt,
            poll, poll},
           {"no session process, a dead listener", true, PidValue::number(kDeadPid), std::nullopt, kOurs,
            std::nullopt, std::nullopt, std::nullopt},
           {"the session's id taken since by an unrelated process", true, busy, stranger, kOurs, std::nullopt,
            std::nullopt, std::nullopt},
           {"the listener's id taken since by an unrelated process", true, PidValue::number(stranger), std::nullopt,
            kOurs, std::nullopt, std::nullopt, std::nullopt},
           {"a process that is no Claude Code (a terminal's shell), and a living listener", true,
            PidValue::number(poll), stranger, kOurs, std::nullopt, poll, poll},
           {"no process named at all", true, busy, std::nullopt, kOurs, kDeadPid, std::nullopt, std::nullopt},
           {"out of service", false, busy, claude, kOurs, std::nullopt, std::nullopt, std::nullopt},
           {"the session's id taken since by another Claude Code session", true, busy, claude, kOurs, std::nullopt,
            std::nullopt, std::nullopt, true},
           {"the session's id taken since by another Claude Code session, a poll of the perch running", true,
            PidValue::number(poll), claude, kOurs, std::nullopt, std::nullopt, std::nullopt, true},
           {"a listener written before the record, and no session process", true, PidValue::number(poll),
            std::nullopt, kOurs, std::nullopt, poll, poll, true},
       }) {
    SCOPED_TRACE(c.what);
    auto record = common::InfoJson::make("alpha", "listen", 0, kTheirs, common::PerchState::Live, c.parent,
                                         std::nullopt);
    record.pid = c.pid;
    test_support::write_file(common::info_file("alpha"), record.to_json());
    if (c.written_before) {
      fs::last_write_time(common::info_file("alpha"), fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    if (c.ready) {
      test_support::write_file(common::ready_file("alpha"), "");
    } else {
      fs::remove(common::ready_file("alpha"));
    }
    EXPECT_EQ(holding_process(perch, record), c.holder);
    EXPECT_EQ(held_by_a_session(perch, record), c.holder.has_value());
    EXPECT_EQ(held_by_a_session("alpha"), c.holder.has_value());
    EXPECT_EQ(held_by_another_session(perch, record, c.our_session, c.our_process), c.other);
  }
}

}  // namespace
