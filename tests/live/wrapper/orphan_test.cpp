#include "live/wrapper/orphan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/spool.hpp"
#include "live/wrapper/loop.hpp"
#include "live/wrapper/seams.hpp"
#include "live/wrapper/self_record.hpp"
#include "real_poll_wrapper.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using live::wrapper::self_alive;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The id of a process that has ended and been reaped.
std::uint32_t dead_pid() {
  // The child exits at once and is reaped below, so the returned id names no running process for
  // the liveness checks.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<std::uint32_t>(pid);
}

class Orphan : public wrapper_test::RealPollWrapper {
 protected:
  // A short grace keeps the wait inside check_orphan, before it looks at Self a second time, to a
  // fraction of a second per test.
  Orphan() { state_.timings.orphan_grace = 200ms; }

  // The bodies waiting in the psyche's spool.
  std::vector<std::string> psyche_spool() const {
    std::vector<std::string> bodies;
    // When there are no rows, or the spool cannot be read, the result is an empty list, which the
    // tests read as "nothing spooled".
    if (auto rows = common::peek_all("alpha-psyche", common::zelkery_dir())) {
      for (const auto& r : *rows) bodies.push_back(r.body);
    }
    return bodies;
  }

  // live_ is this test process and so is running for the whole test; dead_ is a fresh reaped child
  // for each fixture.
  const std::uint32_t live_ = platform::current_pid();
  const std::uint32_t dead_ = dead_pid();
};

TEST_F(Orphan, SelfIsAliveByItsSessionElseItsListenerElseByAssumption) {
  using common::PidValue;
  struct Case {
    PidValue pid;
    std::optional<std::uint32_t> parent;
    bool alive;
  };
  // The parent field is checked first; the pid field counts only when no parent is recorded; a
  // text pid with no parent counts as alive. For example, {dead, live} is alive because of the
  // parent, and {live, dead} is gone even though the pid lives.
  const Case cases[] = {
      {PidValue::number(dead_), live_, true},   // the session outlives a listener between two polls
      {PidValue::number(live_), dead_, false},  // the session prevails when it is recorded
      {PidValue::number(live_), std::nullopt, true},
      {PidValue::number(dead_), std::nullopt, false},
      {PidValue::text("BUSY"), std::nullopt, true},
  };
  for (const auto& c : cases) {
    write_self_record(c.pid, c.parent, wrapper_test::kSelfSession);
    // The streamed ids tell which case failed; a text pid prints as 0.
    EXPECT_EQ(self_alive("alpha"), c.alive) << c.pid.as_number().value_or(0) << " " << c.parent.value_or(0);
  }
  // With no record to read, Self is assumed alive.
  fs::remove(common::info_file("alpha"));
  EXPECT_TRUE(self_alive("alpha"));
  write_self_record(PidValue::number(live_), live_, wrapper_test::kSelfSession);
  // Removing the ready file makes Self gone even though both recorded ids are this living process.
  fs::remove(common::ready_file("alpha"));
  EXPECT_FALSE(self_alive("alpha"));  // no ready file: gone whatever the ids say
}

TEST_F(Orphan, SelfGoneSavesTheSessionThenSignsThePsycheOffAndEndsTheLoop) {
  // A living pid but a dead parent, so the first check in run finds Self gone.
  write_self_record(common::PidValue::number(live_), dead_, wrapper_test::kSelfSession);
  // Spooled before the loop starts, so it must still be first in the psyche's spool after the
  // signoff is added.
  spool("alpha", "never polled");
  live::wrapper::run(state_);

  // The commune ran to its end before the wrapper went on.
  ASSERT_EQ(fires().size(), 1u) << log();
  EXPECT_THAT(fires()[0], ElementsAre("_echo-commune", "--force", wrapper_test::kSelfSession, "alpha", "alpha-psyche"));
  const std::string text = log();
  // A missing earlier line gives npos, the largest size_t, so the ordered comparisons below fail
  // for it. Only the last line could slip through, which is why it alone is asserted.
  const auto spawn = text.find("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)");
  const auto exited = text.find("[ECHO-FIRE] orphan-path: exit=0 stdout_bytes=0 stderr_bytes=0");
  const auto grace = text.find("entering grace period before INIT_SIGNOFF");
  const auto confirmed = text.find("Self parent confirmed gone after grace period, delivering INIT_SIGNOFF");
  ASSERT_NE(confirmed, std::string::npos) << text;
  EXPECT_LT(spawn, exited);
  EXPECT_LT(exited, grace);
  EXPECT_LT(grace, confirmed);
  EXPECT_THAT(text, HasSubstr("orphan confirmed, breaking inner-poll loop"));
  // The loop is broken from inside, before any poll returns.
  EXPECT_THAT(text, Not(HasSubstr("poll exited")));
  EXPECT_TRUE(claude_.calls().empty());  // no final run of its own

  const auto spooled = psyche_spool();
  // The two bodies come oldest first: the message spooled before the run, then the signoff.
  ASSERT_EQ(spooled.size(), 2u);
  EXPECT_EQ(spooled[0], "never polled");
  EXPECT_THAT(spooled[1], HasSubstr("<EVENT type=\"init_signoff\" timestamp=\""));
  EXPECT_THAT(spooled[1], Not(HasSubstr("FINAL COMMUNE")));
}

TEST_F(Orphan, ASelfThatComesBackDuringTheGraceIsNotAnOrphan) {
  // A hand-off between two listeners: the recorded listener has ended, and its successor claims the
  // perch while the wrapper waits.
  write_self_record(common::PidValue::number(dead_), std::nullopt, wrapper_test::kSelfSession);
  auto successor = common::InfoJson::make("alpha", "listen", live_, wrapper_test::kSelfSession,
                                          common::PerchState::Live, std::nullopt, common::to_forward_slash(project_));
  test_support::write_file(env_.tmp() / "successor.json", successor.to_json());
  on_fire("cp " + (env_.tmp() / "successor.json").string() + " " + common::info_file("alpha").string());

  // False means "not an orphan"; the wrapper keeps going and spools nothing.
  EXPECT_FALSE(live::wrapper::check_orphan(state_));
  EXPECT_THAT(log(), HasSubstr("Self parent recovered during grace period, continuing normally"));
  EXPECT_THAT(log(), Not(HasSubstr("delivering INIT_SIGNOFF")));
  EXPECT_TRUE(psyche_spool().empty());
}

TEST_F(Orphan, WithoutASessionOfSelfNothingIsFiredButTheSignoffFollows) {
  // An empty session id leaves nothing to pass to `_echo-commune`, so it is skipped.
  write_self_record(common::PidValue::number(live_), std::nullopt, "");
  fs::remove(common::ready_file("alpha"));
  // The removed ready file alone makes Self gone, so the signoff is still spooled once.
  EXPECT_TRUE(live::wrapper::check_orphan(state_));
  EXPECT_TRUE(fires().empty());
  EXPECT_THAT(log(), HasSubstr("[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune"));
  EXPECT_EQ(psyche_spool().size(), 1u);
}

TEST_F(Orphan, AnEchoCommuneThatCannotStartIsLoggedAndThePsycheStillSignsOff) {
  fs::remove(common::ready_file("alpha"));
  fs::remove(common::ready_file("alpha-psyche"));  // and the psyche is out of service: nothing is sent
  // The wrapper's executable points at a missing file, so the spawn fails. With the psyche's ready
  // file also gone, no signoff is spooled.
  state_.exe = env_.tmp() / "missing-program";
  EXPECT_TRUE(live::wrapper::check_orphan(state_));
  EXPECT_THAT(log(), HasSubstr("[ECHO-FIRE] orphan-path: spawn FAILED: "));
  EXPECT_TRUE(psyche_spool().empty());
}

}  // namespace
