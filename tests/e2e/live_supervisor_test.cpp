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

constexpr auto kSupervisorWait = std::chrono::seconds(60);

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

// A spine "alpha" watching live agents; every loop it started is ended and checked gone afterwards.
class Spine : public LiveSupervisor {
 protected:
  Spine() { git_init(); }
  ~Spine() override {
    zelk({"live", "stop", "--all"});
    zelk({"stop", "alpha"});
    zelk({"stop", "alpha-touch"});
    for (const fs::path& f : {status() / ".spine-alpha.pid", status() / ".touch-alpha.pid"}) {
      if (auto pid = test_support::read_pid_file(f)) loops_.push_back(*pid);
    }
    // A loop looks at its ready file between polls: a stop that comes while the spine is starting its
    // next poll is seen once that poll's pulse (60 s) has passed.
    for (int pid : loops_) {
      if (!eventually([&] { return !test_support::process_running(pid); }, kSupervisorWait + std::chrono::seconds(60))) {
        ADD_FAILURE() << "loop " << pid << " still running";
        ::kill(pid, SIGKILL);
      }
    }
  }

  void git_init() {
    test_support::init_git_project(repo_);
  }
  fs::path status() const { return box_.home() / "status"; }
  fs::path wrapper_pid_file(const std::string& id) const { return status() / (".psyche-wrapper-" + id + ".pid"); }
  std::string spine_log() const { return read_file(zelkery() / "alpha" / "spine.log"); }

  void boot() {
    const auto r = zelk({"live", "boot-spine", "alpha"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto spine = test_support::read_pid_file(status() / ".spine-alpha.pid");
    ASSERT_TRUE(spine);
    loops_.push_back(*spine);
    EXPECT_EQ(r.out, "BOOT-SPINE: alpha spine_pid=" + std::to_string(*spine) + "\n");
    ASSERT_TRUE(eventually([&] { return test_support::read_pid_file(status() / ".touch-alpha.pid").has_value(); }, kSupervisorWait));
    loops_.push_back(*test_support::read_pid_file(status() / ".touch-alpha.pid"));
  }

  // Starts agent `id` and waits until its wrapper polls; gives the wrapper's pid.
  int start_agent(const std::string& id) {
    const auto r = zelk({"live", "start", id, "--period", "600"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto pid = test_support::read_pid_file(wrapper_pid_file(id)).value_or(0);
    EXPECT_TRUE(eventually([&] { return claude_.calls().size() >= 1; }, kSupervisorWait));
    return pid;
  }

  std::vector<int> loops_;
};

TEST_F(Spine, BootStartsSpineAndTouchWithTheirPerches) {
  boot();
  for (const auto& [id, state] : {std::pair{"alpha", "spine"}, std::pair{"alpha-touch", "touch"}}) {
    EXPECT_TRUE(fs::exists(zelkery() / id / "ready")) << id;
    EXPECT_NE(read_file(zelkery() / id / "info.json").find(std::string("\"state\":\"") + state + "\""),
              std::string::npos)
        << id;
  }
  const auto again = zelk({"live", "boot-spine", "alpha"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "BOOT-SPINE: alpha already running (spine pid " + std::to_string(loops_[0]) + ")\n");

  // Stopping the perches ends both loops by themselves.
  zelk({"stop", "alpha-touch"});
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(loops_[1]); }, kSupervisorWait));
  zelk({"stop", "alpha"});
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(loops_[0]); }, kSupervisorWait)) << spine_log();
  EXPECT_NE(spine_log().find("[SPINE] ready file gone, exiting"), std::string::npos) << spine_log();
}

// A Self that its Claude Code session still holds has its psyche brought back; once Self is gone, not.
TEST_F(Spine, KilledWrapperIsRevivedWhileSelfIsOnlineAndStoppedWhenSelfIsGone) {
  boot();
  test_support::ClaudeStandIn session(box_.env());
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", repo_.string()};
  for (const auto& a : box_.argv({"live", "start", "beta", "--period", "600"})) argv.push_back(a);
  ASSERT_EQ(session.run(argv).exit_code, 0);
  const int first = *test_support::read_pid_file(wrapper_pid_file("beta"));
  ::kill(first, SIGKILL);
  ASSERT_TRUE(eventually([&] {
    const auto now = test_support::read_pid_file(wrapper_pid_file("beta"));
    return now && *now != first && test_support::process_running(*now) &&
           spine_log().find("report beta-psyche from alpha-touch: revived") != std::string::npos;
  }, kSupervisorWait)) << spine_log();

  // Self gone: the psyche perch is taken out of service instead.
  ASSERT_EQ(zelk({"stop", "beta"}).exit_code, 0);
  const int second = *test_support::read_pid_file(wrapper_pid_file("beta"));
  ::kill(second, SIGKILL);
  // The spine logs its report after it takes the perch out of service: wait for both.
  ASSERT_TRUE(eventually([&] {
    return !fs::exists(zelkery() / "beta-psyche" / "ready") &&
           spine_log().find("report beta-psyche from alpha-touch: Self offline") != std::string::npos;
  }, kSupervisorWait)) << spine_log();
  EXPECT_EQ(test_support::read_pid_file(wrapper_pid_file("beta")), second);
}

// A Self whose session ended without a signoff still has its perch in service, but nobody holds it:
// the spine does not bring its psyche back (the next session's start takes the agent up).
TEST_F(Spine, KilledWrapperOfASelfWhoseSessionEndedIsNotRevived) {
  boot();
  auto session = std::make_unique<test_support::ClaudeStandIn>(box_.env());
  const int session_pid = session->pid();
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", repo_.string()};
  for (const auto& a : box_.argv({"live", "start", "beta", "--period", "600"})) argv.push_back(a);
  ASSERT_EQ(session->run(argv).exit_code, 0);
  const int wrapper = *test_support::read_pid_file(wrapper_pid_file("beta"));
  loops_.push_back(wrapper);
  session.reset();
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(session_pid); }, kSupervisorWait));
  ASSERT_TRUE(fs::exists(zelkery() / "beta" / "ready"));
  ::kill(wrapper, SIGKILL);
  // The spine logs its report after it takes the perch out of service: wait for both.
  ASSERT_TRUE(eventually([&] {
    return !fs::exists(zelkery() / "beta-psyche" / "ready") &&
           spine_log().find("report beta-psyche from alpha-touch: Self offline") != std::string::npos;
  }, kSupervisorWait)) << spine_log();
  EXPECT_EQ(test_support::read_pid_file(wrapper_pid_file("beta")), wrapper);
}

TEST_F(Spine, AQuotedMarkerFromAnotherSenderDoesNothing) {
  boot();
  // A psyche perch in service without a wrapper, whose Self is online: a report would revive it.
  ASSERT_EQ(zelk({"setup", "delta"}).exit_code, 0);
  ASSERT_EQ(zelk({"setup", "delta-psyche"}).exit_code, 0);
  ASSERT_EQ(zelk({"send", "alpha", "gamma"}, "look: PSYCHE_DEAD: delta-psyche").exit_code, 0);
  ASSERT_TRUE(eventually([&] { return spine_log().find("report delta-psyche") != std::string::npos; }, kSupervisorWait));
  EXPECT_NE(spine_log().find("report delta-psyche from gamma: ignored"), std::string::npos) << spine_log();
  EXPECT_FALSE(fs::exists(wrapper_pid_file("delta")));
  EXPECT_TRUE(claude_.calls().empty());
}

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

TEST_F(Spine, RebootStopsTheAgentAndStartsItCold) {
  const int first = start_agent("beta");
  const auto r = zelk({"reboot", "beta"});
  ASSERT_EQ(r.exit_code, 0) << r.err << read_file(zelkery() / "beta-psyche" / "wrapper.log");
  const auto second = test_support::read_pid_file(wrapper_pid_file("beta"));
  ASSERT_TRUE(second);
  EXPECT_NE(*second, first);
  EXPECT_FALSE(test_support::process_running(first));
  EXPECT_TRUE(r.out.starts_with("LIVE-STOP: beta stopped (wrapper pid " + std::to_string(first) + ")\n")) << r.out;
  EXPECT_NE(r.out.find("LIVE-START: beta gen=2 session=beta-psyche-2-"), std::string::npos) << r.out;
  // A cold start: a fresh session, not a resume of the first one.
  ASSERT_TRUE(eventually([&] { return claude_.calls().size() >= 2; }, kSupervisorWait));
  const auto calls = claude_.calls();
  EXPECT_EQ(calls[1].args[1], "--session-id");
  EXPECT_NE(calls[1].args[2], calls[0].args[2]);

  const auto bad = zelk({"reboot", "beta-psyche"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(bad.err.starts_with("REBOOT-INVALID: ")) << bad.err;
}

}  // namespace
