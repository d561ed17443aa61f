// The psyche wrapper's control arms in a running wrapper: drop files that Self's real listener
// announces, and the end of a wrapper whose Self has gone. `live start` spawns the wrapper; `claude`
// is the stand-in; real poll, real loopback, real git store.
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
using test_support::write_file;
using namespace std::chrono_literals;

constexpr auto kArmsWait = std::chrono::seconds(60);

class WrapperArms : public ::testing::Test {
 protected:
  WrapperArms() {
    box_.env()["PATH"] = claude_.path_value();
    box_.env()["COMPUTERNAME"] = "host1";
    test_support::init_git_project(repo_);
    fs::create_directories(repo_ / ".claude");
    repo_ = fs::canonical(repo_);
    claude_.set_default(StandInClaude::Reply{.out = "noted\n"});
  }

  ~WrapperArms() override {
    zelk({"live", "stop", "--all"});
    if (test_support::process_running(wrapper_pid_)) ::kill(wrapper_pid_, SIGKILL);
  }

  RunResult zelk(const std::vector<std::string>& args, const std::string& input = "") {
    return test_support::run_process(box_.argv(args), input, box_.env(), repo_);
  }

  fs::path psyche_dir() const { return box_.home() / "zelkery" / "alpha-psyche"; }
  std::string log_text() const { return read_file(psyche_dir() / "wrapper.log"); }
  fs::path drop(const std::string& kind) const { return repo_ / ".claude" / ("alpha-" + kind + ".md"); }

  void start() {
    ASSERT_EQ(zelk({"live", "start", "alpha", "--period", "600"}).exit_code, 0);
    wrapper_pid_ = test_support::read_pid_file(box_.home() / "status" / ".psyche-wrapper-alpha.pid").value_or(0);
    ASSERT_TRUE(eventually([&] { return log_text().find("ready file exists: true") != std::string::npos; }, kArmsWait))
        << log_text();
  }

  // One turn of Self's listener: it announces the drop files it finds, then ends at its pulse.
  void self_listener_turn() {
    const auto r = zelk({"poll", "alpha", "listen", "--live", "--pulse-interval", "1", "--once"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }

  std::optional<StandInClaude::Call> call_with(const std::string& text) const {
    for (auto& c : claude_.calls()) {
      if (c.finished && c.stdin_text.find(text) != std::string::npos) return c;
    }
    return std::nullopt;
  }

  test_support::ZelkSandbox box_;
  StandInClaude claude_{box_.root()};
  fs::path repo_ = box_.root() / "proj";
  int wrapper_pid_ = 0;
};

TEST_F(WrapperArms, DropsAnnouncedBySelfsListenerReachThePsycheAndASignoffDropEndsTheWrapper) {
  start();
  write_file(drop("commune"), "remember the plan");
  self_listener_turn();
  ASSERT_TRUE(eventually([&] { return !fs::exists(drop("commune")) && call_with("remember the plan"); }, kArmsWait))
      << log_text();
  EXPECT_NE(call_with("remember the plan")->stdin_text.find("<EVENT type=\"commune\" timestamp="), std::string::npos);
  EXPECT_FALSE(call_with("file_drop"));
  EXPECT_TRUE(test_support::process_running(wrapper_pid_));

  write_file(drop("signoff"), "goodbye for now");
  self_listener_turn();
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(wrapper_pid_); }, kArmsWait)) << log_text();
  const auto final_run = call_with("FINAL COMMUNE:<br>goodbye for now");
  ASSERT_TRUE(final_run) << log_text();
  EXPECT_EQ(final_run->args[1], "--resume");
  EXPECT_FALSE(fs::exists(drop("signoff")));
  EXPECT_FALSE(fs::exists(psyche_dir() / "ready"));
}

TEST_F(WrapperArms, AWrapperWhoseSelfSessionEndedSavesItAndEnds) {
  // Self's listener runs under a Claude Code session, which its record names.
  std::optional<test_support::ClaudeStandIn> session(std::in_place, box_.env());
  const auto turn = session->run({"/bin/sh", "-c", "cd " + repo_.string() + " && exec " + test_support::zelk_binary() +
                                                       " poll alpha listen --live --pulse-interval 1 --once"});
  ASSERT_EQ(turn.exit_code, 0) << turn.err;
  start();

  session.reset();  // the session ends without a signoff
  // The wrapper looks at Self between two polls: a message ends the current one.
  ASSERT_EQ(zelk({"send", "alpha-psyche"}, "anyone there?").exit_code, 0);
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(wrapper_pid_); }, kArmsWait)) << log_text();
  const std::string text = log_text();
  EXPECT_NE(text.find("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)"), std::string::npos);
  // The listener's own session id is no Claude session, so the commune refuses it; it ran all the same.
  EXPECT_NE(text.find("[ECHO-FIRE] orphan-path: exit="), std::string::npos) << text;
  EXPECT_NE(text.find("Self parent confirmed gone after grace period, delivering INIT_SIGNOFF"), std::string::npos);
  EXPECT_NE(text.find("orphan confirmed, breaking inner-poll loop"), std::string::npos);
  EXPECT_FALSE(fs::exists(psyche_dir() / "ready"));
}

}  // namespace
