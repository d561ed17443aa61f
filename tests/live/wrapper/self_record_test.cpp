#include "live/wrapper/self_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/types.hpp"
#include "common/zelkery.hpp"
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

// Whether a session holds Self, and whether that is another session than the caller's, is one rule:
// the one by which a start says the agent is held elsewhere and the one by which it leaves Self's
// record to its holder, or takes it up. A record that names no process at all shows no session.
TEST(SelfRecord, WhoHoldsSelfIsOneRule) {
  test_support::TempDir home;
  test_support::ScopedEnv qev("QEV_HOME", home.path().string());
  const std::uint32_t live = platform::current_pid();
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
  };
  const PidValue busy = PidValue::text("BUSY");
  for (const auto& c : std::vector<Case>{
           {"a living session, no listener", true, busy, live, kOurs, kDeadPid, live, live},
           {"a living session with its listener", true, PidValue::number(live), live, std::nullopt, std::nullopt,
            live, live},
           {"the caller's session, by its id", true, busy, live, kTheirs, std::nullopt, live, std::nullopt},
           {"the caller's session, by its process", true, busy, live, kOurs, live, live, std::nullopt},
           {"an ended session", true, busy, kDeadPid, kOurs, std::nullopt, std::nullopt, std::nullopt},
           {"a living session whose listener died", true, PidValue::number(kDeadPid), live, kOurs, std::nullopt,
            std::nullopt, std::nullopt},
           {"no session process, a living listener", true, PidValue::number(live), std::nullopt, kOurs, std::nullopt,
            live, live},
           {"no session process, a dead listener", true, PidValue::number(kDeadPid), std::nullopt, kOurs,
            std::nullopt, std::nullopt, std::nullopt},
           {"no process named at all", true, busy, std::nullopt, kOurs, kDeadPid, std::nullopt, std::nullopt},
           {"out of service", false, busy, live, kOurs, std::nullopt, std::nullopt, std::nullopt},
       }) {
    SCOPED_TRACE(c.what);
    auto record = common::InfoJson::make("alpha", "listen", 0, kTheirs, common::PerchState::Live, c.parent,
                                         std::nullopt);
    record.pid = c.pid;
    test_support::write_file(common::info_file("alpha"), record.to_json());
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
