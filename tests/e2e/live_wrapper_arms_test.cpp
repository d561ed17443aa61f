// The psyche wrapper's control arms in a running wrapper: drop files that Self's real listener
// announces, and the end of a wrapper whose Self has gone. `live start` spawns the wrapper; `claude`
// is the stand-in; real poll, real loopback, real git store.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/zelkery.hpp"
#include "support/stand_in_claude.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::BackgroundProcess;
using test_support::eventually;
using test_support::read_file;
using test_support::RunResult;
using test_support::StandInClaude;
using test_support::write_file;
using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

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

  // Starts the agent from the folder `from` (the project by default), from the Claude Code session
  // `session` when one is given.
  void start(const fs::path& from = {}, test_support::ClaudeStandIn* session = nullptr) {
    const fs::path dir = from.empty() ? repo_ : from;
    const auto argv = box_.argv({"live", "start", "alpha", "--period", "600"});
    std::vector<std::string> in_dir = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.string()};
    in_dir.insert(in_dir.end(), argv.begin(), argv.end());
    const auto r = session ? session->run(in_dir) : test_support::run_process(argv, "", box_.env(), dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    wrapper_pid_ = test_support::read_pid_file(box_.home() / "status" / ".psyche-wrapper-alpha.pid").value_or(0);
    ASSERT_TRUE(eventually([&] { return log_text().find("ready file exists: true") != std::string::npos; }, kArmsWait))
        << log_text();
  }

  // `live revive` after the wrapper was killed: the new wrapper has recovered what the old one left once
  // it polls.
  void revive() {
    const std::size_t before = log_text().size();
    const auto r = zelk({"live", "revive", "alpha", "--period", "600"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    wrapper_pid_ = test_support::read_pid_file(box_.home() / "status" / ".psyche-wrapper-alpha.pid").value_or(0);
    ASSERT_TRUE(eventually([&] { return log_text().find("ready file exists: true", before) != std::string::npos; },
                           kArmsWait))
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
  // The psyche runs whose input holds `text`, finished or not.
  std::vector<StandInClaude::Call> runs_with(const std::string& text) const {
    std::vector<StandInClaude::Call> out;
    for (auto& c : claude_.calls()) {
      if (c.stdin_text.find(text) != std::string::npos) out.push_back(c);
    }
    return out;
  }
  // Every hidden copy of a drop: claimed, or used and not yet removed.
  std::vector<std::string> hidden_copies() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(repo_ / ".claude")) {
      if (e.path().filename().string().starts_with(".alpha-")) out.push_back(e.path().filename().string());
    }
    return out;
  }
  std::vector<std::string> claimed_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(repo_ / ".claude")) {
      if (e.path().filename().string().find(".claimed.") != std::string::npos) out.push_back(e.path().filename().string());
    }
    return out;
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
  // Taken up from that session: from anywhere else the start would leave the agent to it.
  start({}, &*session);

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

// A wrapper that dies during a commune's psyche run leaves the drop claimed under its own pid; the next
// wrapper gives it back, and the context download folds it, once.
TEST_F(WrapperArms, ACommuneClaimedByAWrapperThatDiedIsFoldedOnceAfterTheRestart) {
  start();
  claude_.set_default(StandInClaude::Reply{.out = "noted\n", .delay = "60"});
  write_file(drop("commune"), "STRANDED-COMMUNE: the release moved to monday\n");
  self_listener_turn();
  ASSERT_TRUE(eventually([&] { return !runs_with("STRANDED-COMMUNE").empty(); }, kArmsWait)) << log_text();
  ASSERT_EQ(::kill(wrapper_pid_, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(wrapper_pid_); }, kArmsWait));
  for (const auto& run : runs_with("STRANDED-COMMUNE")) ::kill(-run.pid, SIGKILL);  // the run dies with it
  ASSERT_EQ(claimed_files().size(), 1u);
  EXPECT_FALSE(fs::exists(drop("commune")));

  claude_.set_default(StandInClaude::Reply{.out = "noted\n"});
  start();
  EXPECT_EQ(read_file(drop("commune")), "STRANDED-COMMUNE: the release moved to monday\n") << log_text();
  EXPECT_TRUE(claimed_files().empty());
  EXPECT_NE(log_text().find("[FILE-DROP] recovered kind=commune"), std::string::npos) << log_text();

  const auto first = zelk({"live", "psyche-download", "alpha"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(count_of(first.out, "STRANDED-COMMUNE"), 1u) << first.out;
  const auto second = zelk({"live", "psyche-download", "alpha"});
  EXPECT_EQ(count_of(second.out, "STRANDED-COMMUNE"), 1u) << "now part of the stored context: " << second.out;
  EXPECT_EQ(count_of(read_file(box_.home() / "psyches" / "tracked" / "agents" / "alpha" / "live_context.md"),
                     "STRANDED-COMMUNE"),
            1u);
  EXPECT_FALSE(fs::exists(drop("commune")));
  EXPECT_TRUE(claimed_files().empty());
}

// A kill can land between any two steps of a drop's use. Once its psyche run has ended, the drop is marked
// used before its claim goes: the revived wrapper removes it, and the psyche was fed it once. Killed while
// the run went on, the wrapper never finished with it: after the revive it is fed again, not lost.
TEST_F(WrapperArms, ADropIsFedOnceWhenTheWrapperIsKilledAfterItsRunAndAgainWhenKilledDuringIt) {
  struct Case {
    std::string kind;
    std::string text;
    bool killed_during_run;
  };
  const std::vector<Case> cases = {
      {"commune", "COMMUNE-USED-BEFORE-THE-KILL", false},
      {"signoff", "SIGNOFF-USED-BEFORE-THE-KILL", false},
      {"commune", "COMMUNE-CUT-OFF-BY-THE-KILL", true},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case begins with a wrapper that carries its fault, or, for a kill during the run, a slow psyche.
    if (c.killed_during_run) {
      claude_.set_default(StandInClaude::Reply{.out = "noted\n", .delay = "60"});
    } else {
      ASSERT_EQ(zelk({"live", "stop", "alpha"}).exit_code, 0);
      box_.env()["ZELK_TEST_FAULT"] = "drop-used:kill";
      revive();
      box_.env().erase("ZELK_TEST_FAULT");
    }
    write_file(drop(c.kind), c.text + "\n");
    self_listener_turn();
    if (c.killed_during_run) {
      ASSERT_TRUE(eventually([&] { return !runs_with(c.text).empty(); }, kArmsWait)) << log_text();
      ASSERT_EQ(::kill(wrapper_pid_, SIGKILL), 0);
      ASSERT_TRUE(eventually([&] { return !test_support::process_running(wrapper_pid_); }, kArmsWait));
      for (const auto& run : runs_with(c.text)) ::kill(-run.pid, SIGKILL);  // the run dies with it
      claude_.set_default(StandInClaude::Reply{.out = "noted\n"});
    } else {
      ASSERT_TRUE(eventually([&] { return !test_support::process_running(wrapper_pid_); }, kArmsWait)) << log_text();
      ASSERT_NE(log_text().find("[FAULT] killed at drop-used"), std::string::npos) << log_text();
      ASSERT_EQ(runs_with(c.text).size(), 1u);
      EXPECT_TRUE(runs_with(c.text)[0].finished);
    }
    EXPECT_FALSE(fs::exists(drop(c.kind)));
    ASSERT_EQ(hidden_copies().size(), 1u) << "the kill left the claim behind";

    revive();
    if (c.killed_during_run) {
      EXPECT_EQ(read_file(drop(c.kind)), c.text + "\n") << "given back under its name";
      self_listener_turn();
      ASSERT_TRUE(eventually([&] { return !fs::exists(drop(c.kind)) && runs_with(c.text).size() == 2; }, kArmsWait))
          << log_text();
      ASSERT_TRUE(eventually([&] { return runs_with(c.text)[1].finished; }, kArmsWait));
      EXPECT_FALSE(runs_with(c.text)[0].finished);
    } else {
      EXPECT_NE(log_text().find("[FILE-DROP] removed kind=" + c.kind), std::string::npos) << log_text();
      EXPECT_FALSE(fs::exists(drop(c.kind)));
      self_listener_turn();  // nothing left to announce
      EXPECT_EQ(runs_with(c.text).size(), 1u) << "not fed again";
    }
    EXPECT_TRUE(eventually([&] { return hidden_copies().empty(); }, kArmsWait)) << log_text();
    EXPECT_TRUE(test_support::process_running(wrapper_pid_));
  }
  // A context download finds nothing pending (the stand-in psyche stores nothing): each drop reached the
  // psyche, and only the psyche.
  const auto download = zelk({"live", "psyche-download", "alpha"});
  EXPECT_EQ(download.out.find("-THE-KILL"), std::string::npos) << download.out;
  EXPECT_EQ(download.err.find("-THE-KILL"), std::string::npos) << download.err;
}

// `live stop` during a commune's psyche run ends the run, and the drop goes back under its name at once.
TEST_F(WrapperArms, AStopDuringACommuneRunGivesTheDropBack) {
  start();
  claude_.set_default(StandInClaude::Reply{.out = "noted\n", .delay = "60"});
  write_file(drop("commune"), "COMMUNE-AT-STOP\n");
  self_listener_turn();
  ASSERT_TRUE(eventually([&] { return !runs_with("COMMUNE-AT-STOP").empty(); }, kArmsWait)) << log_text();
  const auto stopped = zelk({"live", "stop", "alpha"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_FALSE(test_support::process_running(wrapper_pid_));
  EXPECT_EQ(read_file(drop("commune")), "COMMUNE-AT-STOP\n");
  EXPECT_TRUE(claimed_files().empty());
  EXPECT_NE(log_text().find("[FILE-DROP] retained kind=commune"), std::string::npos) << log_text();
}

// With Self's listener in stream mode, a drop whose psyche run fails comes back, and is not run again
// at every reappearance.
TEST_F(WrapperArms, AFailingCommuneRunIsNotRepeatedAtEveryReappearance) {
  start();
  claude_.set_default(StandInClaude::Reply{.out = "", .exit_code = 1, .err = "Not logged in\n", .delay = "1"});
  BackgroundProcess listener(box_.argv({"poll", "alpha", "listen", "--live"}), box_.env(), repo_);
  write_file(drop("commune"), "FAILING-COMMUNE\n");
  ASSERT_TRUE(eventually([&] {
    const auto runs = runs_with("FAILING-COMMUNE");
    return !runs.empty() && runs[0].finished && fs::exists(drop("commune"));
  }, kArmsWait)) << log_text();
  std::this_thread::sleep_for(6s);  // the window: every reappearance would have started a run by now
  EXPECT_EQ(runs_with("FAILING-COMMUNE").size(), 1u) << log_text();
  EXPECT_EQ(count_of(log_text(), "[FILE-DROP] retained kind=commune"), 1u) << log_text();
  EXPECT_TRUE(fs::exists(drop("commune")));
}

// `live start` run below the folder the session started in: Self's record names the subfolder, Claude
// Code keeps the transcript under the session's folder, and Self's /clear still fires the commune.
TEST_F(WrapperArms, FireFromSelfWhenLiveStartRanInASubfolder) {
  fs::create_directories(repo_ / "sub");
  start(repo_ / "sub");
  const std::string session = "55555555-2222-4333-8444-555555555555";
  write_file(box_.root() / "claude-config" / "projects" / common::encode_project_path(repo_) / (session + ".jsonl"),
             "{}\n");
  const auto sent = zelk({"send", "alpha-psyche", "alpha"},
                         "FIRE_ECHO_COMMUNE_NOW prior_session=" + session + " forward_to_self=true source=clear");
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  ASSERT_TRUE(eventually([&] { return log_text().find("[FIRE-EC] dispatching: prior_session=" + session) !=
                                      std::string::npos; }, kArmsWait))
      << log_text();
  EXPECT_EQ(log_text().find("[FIRE-EC] not acted on"), std::string::npos);
  EXPECT_FALSE(call_with("FIRE_ECHO_COMMUNE_NOW"));
}

}  // namespace
