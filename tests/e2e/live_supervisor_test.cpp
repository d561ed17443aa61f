// The commands around running live agents: `live pulse-wait` on the caller's own live perch,
// `gsd-setup`, the spine/touch supervisor pair of `live boot-spine`, and `reboot`. Real binary, real
// poll and loopback delivery, a stand-in `claude`.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/stand_in_claude.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::eventually;
using test_support::read_file;
using test_support::RunResult;
using test_support::StandInClaude;
using namespace std::chrono_literals;

constexpr auto kWait = std::chrono::seconds(60);

class LiveSupervisor : public ::testing::Test {
 protected:
  LiveSupervisor() {
    box_.env()["PATH"] = claude_.path_value();
    fs::create_directories(repo_);
    claude_.set_default(StandInClaude::Reply{.out = "noted\n"});
  }

  RunResult zelk(const std::vector<std::string>& args, const std::string& input = "") {
    return test_support::run_process(box_.argv(args), input, box_.env(), repo_);
  }

  fs::path zelkery() const { return box_.home() / "zelkery"; }

  // A live perch of the session "sess-1", with no poll behind it afterwards.
  void make_own_live_perch(const std::string& id) {
    const auto r = zelk({"poll", id, "listen", "--live", "--once", "--session-id", "sess-1", "--pulse-interval", "0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    box_.env()["ZELK_SESSION_ID"] = "sess-1";
  }

  test_support::ZelkSandbox box_;
  StandInClaude claude_{box_.root()};
  fs::path repo_ = box_.root() / "proj";
};

TEST_F(LiveSupervisor, PulseWaitPrintsTheFirstMessageOrAPulse) {
  make_own_live_perch("alpha");
  ASSERT_EQ(zelk({"send", "alpha", "beta"}, "first").exit_code, 0);
  ASSERT_EQ(zelk({"send", "alpha", "beta"}, "second").exit_code, 0);

  // One message per wait, oldest first; the rest keep waiting.
  const auto one = zelk({"live", "pulse-wait", "2"});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_TRUE(one.out.starts_with("<EVENT ")) << one.out;
  EXPECT_NE(one.out.find("first"), std::string::npos) << one.out;
  EXPECT_EQ(one.out.find("second"), std::string::npos) << one.out;
  const auto two = zelk({"live", "pulse-wait", "0"});
  EXPECT_NE(two.out.find("second"), std::string::npos) << two.out;

  // Nothing waiting: the pulse once the seconds pass (0 checks once).
  for (const std::string seconds : {"0", "1"}) {
    const auto pulse = zelk({"live", "pulse-wait", seconds});
    EXPECT_EQ(pulse.exit_code, 0) << pulse.err;
    EXPECT_EQ(pulse.out, "PULSE_TRIGGER\n");
  }
}

TEST_F(LiveSupervisor, PulseWaitWithoutAnOwnLivePerchIsRefused) {
  // No perch at all; then a perch of the session that is a plain listener, not a live agent's.
  const auto none = zelk({"live", "pulse-wait", "1"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "PULSE-WAIT-INVALID: no live perch for this session\n");

  ASSERT_EQ(zelk({"poll", "gamma", "listen", "--once", "--session-id", "sess-1", "--pulse-interval", "0"}).exit_code, 0);
  box_.env()["ZELK_SESSION_ID"] = "sess-1";
  const auto listener = zelk({"live", "pulse-wait", "1"});
  EXPECT_EQ(listener.exit_code, 1);
  EXPECT_EQ(listener.err, "PULSE-WAIT-INVALID: no live perch for this session\n");
}

TEST_F(LiveSupervisor, GsdSetupPreparesOnceAndThenFindsEverything) {
  const auto first = zelk({"gsd-setup"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const std::string home = box_.home().string();
  const std::string expected_first = "created zelkery: " + home + "/zelkery\n" + "created status: " + home +
                                     "/status\n" + "created pulses: " + home + "/pulses\n" +
                                     "created psyches/tracked: " + home + "/psyches/tracked\n" + "created seed: " +
                                     home + "/psyches/tracked/seed\n" + "created .claude: " +
                                     (repo_ / ".claude").string() + "\n" + "ok claude: " +
                                     (claude_.bin_dir() / "claude").string() + "\n";
  EXPECT_EQ(first.out, expected_first);

  const auto second = zelk({"gsd-setup"});
  EXPECT_EQ(second.exit_code, 0);
  std::string expected_second = expected_first;
  for (std::size_t at; (at = expected_second.find("created ")) != std::string::npos;) {
    expected_second.replace(at, 8, "ok ");
  }
  EXPECT_EQ(second.out, expected_second);

  claude_.uninstall("claude");
  const auto missing = zelk({"gsd-setup"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.out.find("FAILED claude: not on PATH"), std::string::npos) << missing.out;
}

}  // namespace
