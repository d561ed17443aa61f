// Live agents run: `live start` spawns the psyche wrapper, which polls the psyche perch with a real
// `poll`, feeds messages to a stand-in `claude` and routes its markers; `live stop`, `revive`, `list`
// and `fork` act on it; a newer executable takes over a running wrapper. Real git store, real loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/hints.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/zelkery.hpp"
#include "support/stand_in_claude.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::eventually;
using test_support::git_out;
using ::testing::HasSubstr;
using test_support::read_file;
using test_support::RunResult;
using test_support::StandInClaude;
using test_support::write_file;
using namespace std::chrono_literals;

constexpr auto kWait = std::chrono::seconds(60);

std::string cmdline(int pid) { return read_file(fs::path("/proc") / std::to_string(pid) / "cmdline"); }

class LiveAgents : public ::testing::Test {
 protected:
  LiveAgents() {
    box_.env()["PATH"] = claude_.path_value();
    box_.env()["COMPUTERNAME"] = "host1";
    fs::create_directories(repo_);
    test_support::init_git_project(repo_);
    claude_.set_default(StandInClaude::Reply{.out = "noted\n"});
  }

  ~LiveAgents() override {
    zelk({"live", "stop", "--all"});
    for (int pid : extra_pids_) {
      if (test_support::process_running(pid)) ::kill(pid, SIGKILL);
    }
  }

  RunResult zelk(const std::vector<std::string>& args, const std::string& input = "") {
    return test_support::run_process(box_.argv(args), input, box_.env(), repo_);
  }
  std::unique_ptr<test_support::BackgroundProcess> background(const std::vector<std::string>& args) {
    return std::make_unique<test_support::BackgroundProcess>(box_.argv(args), box_.env(), repo_);
  }

  fs::path zelkery() const { return box_.home() / "zelkery"; }
  fs::path psyche_dir(const std::string& id) const { return zelkery() / (id + "-psyche"); }
  fs::path pid_file(const std::string& id) const { return box_.home() / "status" / (".psyche-wrapper-" + id + ".pid"); }
  fs::path agent_dir(const std::string& id) const { return box_.home() / "psyches" / "tracked" / "agents" / id; }
  std::string log_text(const std::string& id) const { return read_file(psyche_dir(id) / "wrapper.log"); }
  // The transcript Claude Code keeps of `session` in the project, and one user message written to it.
  fs::path transcript_of(const std::string& session) const {
    return box_.root() / "claude-config" / "projects" / common::encode_project_path(repo_) / (session + ".jsonl");
  }
  void write_transcript(const std::string& session, const std::string& said) const {
    write_file(transcript_of(session),
               R"({"timestamp":"2024-04-20T08:00:01.250Z","type":"user","message":{"content":")" + said + "\"}}\n");
  }

  std::string session_uuid(const std::string& id) const {
    const auto text = read_file(psyche_dir(id) / "wrapper-state.json");
    auto j = nlohmann::json::parse(text, nullptr, false);
    return j.is_object() ? j.value("session_uuid", "") : "";
  }

  // The wrapper's inner poll holds the psyche perch: its record names a live process.
  bool psyche_listening(const std::string& id) const {
    auto j = nlohmann::json::parse(read_file(psyche_dir(id) / "info.json"), nullptr, false);
    return j.is_object() && j["pid"].is_number() && test_support::process_running(j["pid"].get<int>()) &&
           log_text(id).find("ready file exists: true") != std::string::npos;
  }

  int start(const std::string& id, const std::string& period = "600") {
    const auto r = zelk({"live", "start", id, "--period", period});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto pid = test_support::read_pid_file(pid_file(id));
    EXPECT_TRUE(pid.has_value());
    if (pid) extra_pids_.push_back(*pid);
    return pid.value_or(0);
  }

  // Starts the agent and kills its wrapper outright (SIGKILL): the inner poll it leaves behind, whose pid
  // goes to `inner_poll`, still holds the psyche perch.
  void start_then_kill_wrapper(const std::string& id, int& inner_poll) {
    const int pid = start(id);
    ASSERT_TRUE(eventually([&] { return psyche_listening(id); }, kWait));
    inner_poll = nlohmann::json::parse(read_file(psyche_dir(id) / "info.json"))["pid"].get<int>();
    extra_pids_.push_back(inner_poll);
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !test_support::process_running(pid); }, kWait));
    ASSERT_TRUE(test_support::process_running(inner_poll));
  }

  // The stand-in call whose standard input holds `text`, once it has answered.
  std::optional<StandInClaude::Call> call_with(const std::string& text) const {
    for (auto& c : claude_.calls()) {
      if (c.finished && c.stdin_text.find(text) != std::string::npos) return c;
    }
    return std::nullopt;
  }

  // The calls whose standard input holds `text`, answered or not.
  std::vector<StandInClaude::Call> calls_with(const std::string& text) const {
    std::vector<StandInClaude::Call> found;
    for (auto& c : claude_.calls()) {
      if (c.stdin_text.find(text) != std::string::npos) found.push_back(c);
    }
    return found;
  }

  // Runs zelk as a command of a Claude Code session, the stand-in, in the project.
  RunResult in_session(test_support::ClaudeStandIn& session, const std::vector<std::string>& args,
                       const test_support::EnvMap& extra_env = {}) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", repo_.string()};
    for (const auto& a : box_.argv(args)) argv.push_back(a);
    return session.run(argv, "", extra_env);
  }

  // A session starts the agent and signs it off at once with `words`, and its psyche ends: the agent has
  // a stored context, and no session holds it.
  void start_and_sign_off(const std::string& id, const std::string& session, const std::string& words) {
    test_support::ClaudeStandIn self(box_.env());
    ASSERT_EQ(in_session(self, {"live", "start", id, "--period", "600"}, {{"ZELK_SESSION_ID", session}}).exit_code, 0);
    const int wrapper = test_support::read_pid_file(pid_file(id)).value_or(0);
    extra_pids_.push_back(wrapper);
    const auto signed_off = in_session(self, {"live", "signoff", id, "-m", "<live-context>" + words + "</live-context>"},
                                       {{"ZELK_SESSION_ID", session}});
    ASSERT_EQ(signed_off.exit_code, 0) << signed_off.err;
    ASSERT_TRUE(eventually([&] { return !test_support::process_running(wrapper); }, kWait)) << log_text(id);
  }

  // The Claude Code process that Self's record names.
  std::optional<int> self_parent(const std::string& id) const {
    auto j = nlohmann::json::parse(read_file(zelkery() / id / "info.json"), nullptr, false);
    if (!j.is_object() || !j.contains("parent_pid") || !j["parent_pid"].is_number()) return std::nullopt;
    return j["parent_pid"].get<int>();
  }

  // What waits undelivered in a perch's spool.
  std::vector<common::SpoolRow> waiting(const std::string& perch) const {
    auto rows = common::peek_all(perch, zelkery());
    return rows ? *rows : std::vector<common::SpoolRow>{};
  }

  std::vector<nlohmann::json> session_rows(const std::string& id) const {
    std::vector<nlohmann::json> rows;
    std::string text = read_file(agent_dir(id) / "sessions.log");
    std::size_t at = 0;
    for (std::size_t lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1) {
      auto j = nlohmann::json::parse(text.substr(at, lf - at), nullptr, false);
      if (j.is_object()) rows.push_back(j);
    }
    return rows;
  }

  test_support::ZelkSandbox box_;
  StandInClaude claude_{box_.root()};
  fs::path repo_ = box_.root() / "proj";
  std::vector<int> extra_pids_;
};

TEST_F(LiveAgents, StartRunsOneDetachedWrapperAndRecordsTheBoot) {
  const auto r = zelk({"live", "start", "alpha", "--period", "600"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto pid = test_support::read_pid_file(pid_file("alpha"));
  ASSERT_TRUE(pid);
  extra_pids_.push_back(*pid);
  EXPECT_TRUE(r.out.starts_with("LIVE-START: alpha gen=1 session=alpha-psyche-1-")) << r.out;
  EXPECT_NE(r.out.find(" wrapper_pid=" + std::to_string(*pid) + " period=600\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("LISTEN: zelk poll alpha listen --live\n"), std::string::npos) << r.out;
  EXPECT_TRUE(test_support::process_running(*pid));
  EXPECT_NE(cmdline(*pid).find(std::string("_psyche-wrapper\0alpha\0" "600\0" "1\0", 26)), std::string::npos);
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait)) << log_text("alpha");

  // The fresh launch ran with the session the boot row names.
  const std::string uuid = session_uuid("alpha");
  ASSERT_EQ(uuid.size(), 36u);
  const auto calls = claude_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[1], "--session-id");
  EXPECT_EQ(calls[0].args[2], uuid);
  const auto rows = session_rows("alpha");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["trigger"], "boot");
  EXPECT_EQ(rows[0]["session_uuid"], uuid);
  const auto status = nlohmann::json::parse(read_file(box_.home() / "status" / "alpha.json"));
  EXPECT_EQ(status["generation"], 1);
  const auto registry = nlohmann::json::parse(read_file(repo_ / ".claude" / "LIVE_AGENT_IDS.json"));
  EXPECT_EQ(registry["last_used"], "alpha");
  // Self's perch records the project it was started in, so the repository's listings find it.
  const auto self = nlohmann::json::parse(read_file(zelkery() / "alpha" / "info.json"));
  ASSERT_TRUE(self["project_history"].is_array()) << self.dump();
  EXPECT_EQ(self["project_history"][0]["name"], "proj");
  EXPECT_EQ(self["project_history"][0]["branch"], "main");
  EXPECT_EQ(zelk({"live", "list", "--here"}).out, "LIVE:alpha\n");

  // A second start finds the wrapper and starts nothing; it still leads its session to the listener.
  const auto again = zelk({"live", "start", "alpha"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "LIVE-START: alpha already running (wrapper pid " + std::to_string(*pid) +
                           ")\nLISTEN: zelk poll alpha listen --live\n");
  EXPECT_EQ(test_support::read_pid_file(pid_file("alpha")), pid);
  EXPECT_EQ(claude_.calls().size(), 1u);
}

TEST_F(LiveAgents, ConcurrentStartsStartOneWrapper) {
  auto a = background({"live", "start", "alpha", "--period", "600"});
  auto b = background({"live", "start", "alpha", "--period", "600"});
  ASSERT_EQ(a->wait(kWait), 0);
  ASSERT_EQ(b->wait(kWait), 0);
  const auto pid = test_support::read_pid_file(pid_file("alpha"));
  ASSERT_TRUE(pid);
  extra_pids_.push_back(*pid);
  std::string outs = a->next_line(1s).value_or("") + "\n" + b->next_line(1s).value_or("");
  EXPECT_NE(outs.find("already running (wrapper pid " + std::to_string(*pid) + ")"), std::string::npos) << outs;
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait));
  EXPECT_EQ(claude_.calls().size(), 1u);
}

TEST_F(LiveAgents, RefusedIdsStartNothing) {
  for (const std::string id : {"alpha-psyche", "alpha-w1", "../x", "a/b"}) {
    const auto r = zelk({"live", "start", id});
    EXPECT_EQ(r.exit_code, 1) << id;
    EXPECT_TRUE(r.err.starts_with("LIVE-START-INVALID: ")) << r.err;
  }
  // Every fresh launch runs claude: the fallback CLI alone cannot start a psyche.
  for (const bool with_fallback : {false, true}) {
    claude_.uninstall("claude");
    if (with_fallback) claude_.install_as("ccs");
    const auto r = zelk({"live", "start", "alpha"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "LIVE-START-INVALID: claude is not on PATH; every psyche session starts with it (install Claude "
                     "Code or put it on PATH)\n");
    EXPECT_FALSE(fs::exists(zelkery() / "alpha-psyche"));
    EXPECT_FALSE(fs::exists(pid_file("alpha")));
  }
}

TEST_F(LiveAgents, MessageResumesThePsycheAndItsReplyReachesSelf) {
  auto self = background({"poll", "alpha", "listen", "--live"});
  ASSERT_TRUE(eventually([&] { return fs::exists(zelkery() / "alpha" / "ready"); }, kWait));
  claude_.queue({.out = "READY\n"});
  claude_.queue({.out = "Seen.\n@@REPLY\nhello self\n@@END\n"});
  start("alpha");
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait)) << log_text("alpha");

  ASSERT_EQ(zelk({"send", "alpha-psyche"}, "ping from nobody").exit_code, 0);
  const auto line = self->next_line(kWait);
  ASSERT_TRUE(line) << log_text("alpha");
  EXPECT_EQ(*line, "<EVENT type=\"msg\" from=\"alpha-psyche\">hello self</EVENT>");

  const auto resume = call_with("ping from nobody");
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->args[1], "--resume");
  EXPECT_EQ(resume->args[2], session_uuid("alpha"));
  ASSERT_TRUE(eventually([&] {
    auto rows = session_rows("alpha");
    return rows.size() == 2 && rows[1]["trigger"] == "pulse";
  }, kWait));
}

TEST_F(LiveAgents, PulsesFireAtThePeriodWithoutAMessage) {
  start("alpha", "1");
  // The bare trigger line follows the time line (the fresh launch's instructions only mention it).
  ASSERT_TRUE(eventually([&] { return call_with("]\nPULSE_TRIGGER").has_value(); }, kWait)) << log_text("alpha");
  EXPECT_EQ(call_with("]\nPULSE_TRIGGER")->args[1], "--resume");
}

TEST_F(LiveAgents, SignoffEnvelopeRunsTheFinalSessionAndEndsTheWrapper) {
  const int pid = start("alpha");
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait));
  const std::string envelope =
      "<EVENT type=\"init_signoff\" timestamp=\"2026-01-01 00:00:00 PST\">Signoff initiated by Self</EVENT>";
  ASSERT_EQ(zelk({"send", "alpha-psyche", "alpha"}, envelope).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(pid); }, kWait)) << log_text("alpha");
  const auto final_run = call_with("Signoff initiated by Self");
  ASSERT_TRUE(final_run);
  EXPECT_EQ(final_run->args[1], "--resume");
  EXPECT_FALSE(fs::exists(psyche_dir("alpha") / "ready"));
  EXPECT_FALSE(fs::exists(pid_file("alpha")));
  EXPECT_NE(log_text("alpha").find("Final psyche invocation complete, wrapper exiting"), std::string::npos);
}

TEST_F(LiveAgents, LiveSignoffRunsTheFinalSessionAndCommitsTheContext) {
  const int pid = start("alpha");
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait));
  const std::string uuid = session_uuid("alpha");
  const auto r = zelk({"live", "signoff", "alpha", "-m", "<live-context>final words</live-context>"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "SIGNED_OFF: alpha\n");

  ASSERT_TRUE(eventually([&] { return !test_support::process_running(pid); }, kWait)) << log_text("alpha");
  const auto final_run = call_with("FINAL COMMUNE:");
  ASSERT_TRUE(final_run);
  EXPECT_EQ(final_run->args[1], "--resume");
  EXPECT_EQ(final_run->args[2], uuid);
  EXPECT_FALSE(fs::exists(psyche_dir("alpha") / "ready"));
  EXPECT_FALSE(fs::exists(zelkery() / "alpha" / "ready"));
  EXPECT_EQ(read_file(agent_dir("alpha") / "live_context.md"), "final words");
  EXPECT_EQ(git_out({"status", "--porcelain", "live_context.md"}, agent_dir("alpha")), "");
  bool signoff_row = false;
  for (const auto& row : session_rows("alpha")) signoff_row |= row["trigger"] == "signoff" && row["session_uuid"] == uuid;
  EXPECT_TRUE(signoff_row);
}

// The signoff lands while the psyche answers a message: Self's perch is out of service before the wrapper
// looks again, and the envelope waits in the psyche's spool. The wrapper ends through the final run, not
// as an orphan (no echo of its own, no grace, no second envelope).
TEST_F(LiveAgents, ASignoffThatLandsWhileThePsycheAnswersEndsInTheFinalRun) {
  const fs::path go = box_.root() / "go";
  claude_.queue({.out = "READY\n"});
  claude_.queue({.out = "answered\n", .run = fmt::format("while [ ! -e '{}' ]; do sleep 0.05; done", go.string())});
  const int pid = start("alpha");
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait));
  ASSERT_EQ(zelk({"send", "alpha-psyche"}, "a message").exit_code, 0);
  ASSERT_TRUE(eventually([&] { return claude_.calls().size() == 2; }, kWait)) << log_text("alpha");

  const auto r = zelk({"live", "signoff", "alpha", "-m", "<live-context>final words</live-context>"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "SIGNED_OFF: alpha\n");
  write_file(go, "");

  ASSERT_TRUE(eventually([&] { return !test_support::process_running(pid); }, kWait)) << log_text("alpha");
  ASSERT_TRUE(call_with("FINAL COMMUNE:<br><live-context>final words")) << log_text("alpha");
  const std::string log = log_text("alpha");
  EXPECT_EQ(log.find("orphan"), std::string::npos) << log;
  EXPECT_EQ(claude_.calls().size(), 3u);
  EXPECT_TRUE(waiting("alpha-psyche").empty());
}

TEST_F(LiveAgents, StopEndsTheWrapperAndReviveContinuesTheSession) {
  test_support::BackgroundProcess bystander({"/bin/sleep", "600"}, box_.env());
  const int pid = start("alpha");
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait));
  const std::string uuid = session_uuid("alpha");
  auto info = nlohmann::json::parse(read_file(psyche_dir("alpha") / "info.json"));
  const int inner_poll = info["pid"].get<int>();

  const auto listed = zelk({"live", "list"});
  EXPECT_EQ(listed.out, "LIVE:alpha\n") << listed.err;
  const auto verbose = zelk({"live", "list", "--verbose"});
  EXPECT_NE(verbose.out.find("  psyche: wrapper_pid=" + std::to_string(pid) + " alive=true gen=1 session_uuid=" +
                             uuid + "\n"),
            std::string::npos)
      << verbose.out;

  const auto stopped = zelk({"live", "stop", "alpha"});
  EXPECT_EQ(stopped.out, "LIVE-STOP: alpha stopped (wrapper pid " + std::to_string(pid) + ")\n") << stopped.err;
  EXPECT_FALSE(test_support::process_running(pid));
  EXPECT_TRUE(eventually([&] { return !test_support::process_running(inner_poll); }, kWait));
  EXPECT_TRUE(test_support::process_running(bystander.pid()));
  EXPECT_FALSE(fs::exists(psyche_dir("alpha") / "ready"));
  EXPECT_FALSE(fs::exists(pid_file("alpha")));
  EXPECT_EQ(zelk({"live", "stop", "alpha"}).out, "LIVE-STOP: alpha not running\n");

  const std::size_t calls_before = claude_.calls().size();
  const auto revived = zelk({"live", "revive", "alpha", "--period", "600"});
  ASSERT_EQ(revived.exit_code, 0) << revived.err;
  EXPECT_NE(revived.out.find("(session continued; no claude run tried yet)"), std::string::npos) << revived.out;
  const auto new_pid = test_support::read_pid_file(pid_file("alpha"));
  ASSERT_TRUE(new_pid);
  extra_pids_.push_back(*new_pid);
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait)) << log_text("alpha");
  EXPECT_EQ(claude_.calls().size(), calls_before);  // no fresh launch
  ASSERT_EQ(zelk({"send", "alpha-psyche"}, "after revive").exit_code, 0);
  ASSERT_TRUE(eventually([&] { return call_with("after revive").has_value(); }, kWait)) << log_text("alpha");
  EXPECT_EQ(call_with("after revive")->args[2], uuid);
}

TEST_F(LiveAgents, SigkilledWrapperLosesNoMessageAcrossRevive) {
  const int pid = start("alpha");
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait));
  auto info = nlohmann::json::parse(read_file(psyche_dir("alpha") / "info.json"));
  const int inner_poll = info["pid"].get<int>();
  extra_pids_.push_back(inner_poll);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(pid); }, kWait));

  // The orphaned inner poll takes the message but cannot hand it to anyone: it keeps it in the spool.
  ASSERT_EQ(zelk({"send", "alpha-psyche", "alpha"}, "sent while down").exit_code, 0);
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(inner_poll); }, kWait));

  const auto revived = zelk({"live", "revive", "alpha", "--period", "600"});
  ASSERT_EQ(revived.exit_code, 0) << revived.err;
  extra_pids_.push_back(test_support::read_pid_file(pid_file("alpha")).value_or(0));
  ASSERT_TRUE(eventually([&] { return call_with("sent while down").has_value(); }, kWait)) << log_text("alpha");
  EXPECT_EQ(call_with("sent while down")->args[1], "--resume");
}

// The inner poll's line sits in the pipe, unread, when the wrapper dies: the poll, done with it, has
// ended. The next wrapper still gives the message to the psyche, once.
TEST_F(LiveAgents, MessageHandedToAWrapperKilledBeforeItReadItIsGivenToTheNextOne) {
  const int pid = start("alpha");
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait));
  const int inner_poll = nlohmann::json::parse(read_file(psyche_dir("alpha") / "info.json"))["pid"].get<int>();
  extra_pids_.push_back(inner_poll);
  ::kill(pid, SIGSTOP);
  ASSERT_EQ(zelk({"send", "alpha-psyche", "bob"}, "in the pipe").exit_code, 0);
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(inner_poll); }, kWait));
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(pid); }, kWait));

  const auto revived = zelk({"live", "revive", "alpha", "--period", "600"});
  ASSERT_EQ(revived.exit_code, 0) << revived.err;
  extra_pids_.push_back(test_support::read_pid_file(pid_file("alpha")).value_or(0));
  ASSERT_TRUE(eventually([&] { return call_with("in the pipe").has_value(); }, kWait)) << log_text("alpha");
  // Another message after it shows the psyche past the first; the first was not given twice.
  ASSERT_EQ(zelk({"send", "alpha-psyche", "bob"}, "after the revive").exit_code, 0);
  ASSERT_TRUE(eventually([&] { return call_with("after the revive").has_value(); }, kWait)) << log_text("alpha");
  EXPECT_EQ(calls_with("in the pipe").size(), 1u) << log_text("alpha");
  EXPECT_TRUE(waiting("alpha-psyche").empty());
}

TEST_F(LiveAgents, ReviveEndsTheInnerPollThatAKilledWrapperLeftBehind) {
  int inner_poll = 0;
  ASSERT_NO_FATAL_FAILURE(start_then_kill_wrapper("alpha", inner_poll));

  const auto revived = zelk({"live", "revive", "alpha", "--period", "600"});
  ASSERT_EQ(revived.exit_code, 0) << revived.err;
  extra_pids_.push_back(test_support::read_pid_file(pid_file("alpha")).value_or(0));
  EXPECT_TRUE(eventually([&] { return !test_support::process_running(inner_poll); }, kWait));
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait));
  ASSERT_EQ(zelk({"send", "alpha-psyche"}, "after the orphan").exit_code, 0);
  EXPECT_TRUE(eventually([&] { return call_with("after the orphan").has_value(); }, kWait)) << log_text("alpha");
}

// After its wrapper was killed outright, the inner poll it left still holds the psyche perch. `live
// stop` ends that poll too and says so: what is sent afterwards waits in the psyche's spool for the next
// start, and no leftover serves the perch until its next pulse.
TEST_F(LiveAgents, StopAfterAKilledWrapperEndsTheInnerPollItLeft) {
  int inner_poll = 0;
  ASSERT_NO_FATAL_FAILURE(start_then_kill_wrapper("alpha", inner_poll));

  const auto stopped = zelk({"live", "stop", "alpha"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "LIVE-STOP: alpha not running (leftover poll " + std::to_string(inner_poll) +
                             " of alpha-psyche ended)\n")
      << stopped.err;
  EXPECT_TRUE(eventually([&] { return !test_support::process_running(inner_poll); }, kWait));
  EXPECT_FALSE(common::registry_lookup_pid("alpha-psyche", zelkery()).has_value());
  EXPECT_FALSE(fs::exists(psyche_dir("alpha") / "ready"));

  ASSERT_EQ(zelk({"send", "alpha-psyche", "bob"}, "after the stop").exit_code, 0);
  const auto kept = waiting("alpha-psyche");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].body, "after the stop");
  EXPECT_EQ(zelk({"live", "stop", "alpha"}).out, "LIVE-STOP: alpha not running\n");
}

TEST_F(LiveAgents, StartAfterStopIsANewGenerationWithItsOwnBootRow) {
  start("alpha");
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait));
  const std::string first = session_uuid("alpha");
  zelk({"live", "stop", "alpha"});

  const auto r = zelk({"live", "start", "alpha", "--period", "600"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  extra_pids_.push_back(test_support::read_pid_file(pid_file("alpha")).value_or(0));
  EXPECT_TRUE(r.out.starts_with("LIVE-START: alpha gen=2 session=alpha-psyche-2-")) << r.out;
  const std::string second = session_uuid("alpha");
  EXPECT_NE(second, first);
  const auto rows = session_rows("alpha");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back()["session_uuid"], second);
  // Each git run of a context commit is bounded at 500 ms; on a machine this loaded the seal can miss
  // it, and the start says so and leaves the old rows for the next seal.
  if (r.err.find("WARNING: sessions log seal failed for alpha gen 1") == std::string::npos) {
    EXPECT_EQ(rows.size(), 1u) << r.err;
    EXPECT_NE(git_out({"log", "--format=%s"}, agent_dir("alpha")).find("sessions: alpha seal gen 1"),
              std::string::npos);
  }
  EXPECT_TRUE(fs::exists(psyche_dir("alpha") / "logs"));
}

TEST_F(LiveAgents, ForkCopiesTheContextAndStartsTheNewAgent) {
  write_file(agent_dir("alpha") / "live_context.md", "# alpha's memory\n");
  write_file(agent_dir("delta") / "live_context.md", "# delta's own memory\n");
  const auto r = zelk({"live", "fork", "alpha", "beta", "--period", "600"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  extra_pids_.push_back(test_support::read_pid_file(pid_file("beta")).value_or(0));
  EXPECT_TRUE(r.out.starts_with("FORKED: alpha -> beta\nLIVE-START: beta gen=1 ")) << r.out;
  EXPECT_EQ(read_file(agent_dir("beta") / "live_context.md"), "# alpha's memory\n");
  EXPECT_NE(git_out({"log", "--format=%s"}, agent_dir("beta")).find("context-save: beta live_context — fork"),
            std::string::npos);
  ASSERT_TRUE(eventually([&] { return psyche_listening("beta"); }, kWait));

  struct Case {
    std::vector<std::string> ids;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{{{"alpha", "beta"}, "COLLISION:beta already has a perch"},
                                         {{"alpha", "delta"}, "COLLISION:delta already has tracked context"},
                                         {{"alpha", "gamma-psyche"}, "INVALID_NEW_ID:gamma-psyche ("},
                                         {{"alpha", "gamma-w2"}, "INVALID_NEW_ID:gamma-w2 ("},
                                         {{"alpha", "alpha"}, "INVALID_FORK:alpha"},
                                         {{"../x", "gamma"}, "INVALID_SRC:../x ("},
                                         {{"nobody", "gamma"},
                                          "NO_AGENT: nobody: no perch and no stored context; nothing to fork\n"}}) {
    const auto refused = zelk({"live", "fork", c.ids[0], c.ids[1]});
    EXPECT_EQ(refused.exit_code, 1) << c.prefix;
    EXPECT_TRUE(refused.err.starts_with(c.prefix)) << refused.err;
  }
  EXPECT_EQ(read_file(agent_dir("delta") / "live_context.md"), "# delta's own memory\n");
  EXPECT_FALSE(fs::exists(zelkery() / "gamma-psyche"));
  EXPECT_FALSE(fs::exists(agent_dir("gamma")));
}

TEST_F(LiveAgents, ANewerExecutableTakesOverWithoutLosingAMessage) {
  const fs::path install = box_.root() / "install";
  fs::create_directories(install);
  claude_.queue({.out = "READY\n"});
  claude_.queue({.out = "first seen\n", .delay = "2"});
  const int pid = start("alpha");
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait));
  const std::string uuid = session_uuid("alpha");

  ASSERT_EQ(zelk({"send", "alpha-psyche"}, "first message").exit_code, 0);
  // While the psyche answers the first message, a newer executable is installed and a second message
  // arrives; the wrapper hands over after the answer, and the successor takes the second message.
  ASSERT_TRUE(eventually([&] {
    for (auto& c : claude_.calls()) {
      if (c.stdin_text.find("first message") != std::string::npos) return true;
    }
    return false;
  }, kWait));
  fs::copy_file(test_support::zelk_binary(), install / "zelk");
  write_file(box_.root() / "claude-config" / "plugins" / "installed_plugins.json",
             R"({"version": 2, "plugins": {"qev@vantrel": [{"installPath": ")" + install.string() + R"("}]}})");
  ASSERT_EQ(zelk({"send", "alpha-psyche"}, "second message").exit_code, 0);

  ASSERT_TRUE(eventually([&] { return call_with("second message").has_value(); }, kWait)) << log_text("alpha");
  EXPECT_FALSE(test_support::process_running(pid));
  const auto successor = test_support::read_pid_file(pid_file("alpha"));
  ASSERT_TRUE(successor);
  extra_pids_.push_back(*successor);
  EXPECT_NE(*successor, pid);
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(*successor) / "exe"), install / "zelk");
  EXPECT_EQ(call_with("second message")->args[2], uuid);
  // The successor does not pass the hand-off variable on: its inner poll runs without it.
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait));
  const int poll_pid = nlohmann::json::parse(read_file(psyche_dir("alpha") / "info.json"))["pid"].get<int>();
  const std::string environ = read_file(fs::path("/proc") / std::to_string(poll_pid) / "environ");
  EXPECT_EQ(environ.find("QEV_WRAPPER_HANDOFF"), std::string::npos);
  EXPECT_NE(environ.find("ZELK_UNDER_WRAPPER=1"), std::string::npos);
  EXPECT_NE(log_text("alpha").find("HANDOFF: skipping init_session, rehydrated from wrapper-state.json"),
            std::string::npos);
  EXPECT_EQ(claude_.calls().size(), 3u);  // fresh launch, two resumes: the successor launched nothing
}

// The psyche's first claude run fails: the start says why in one line and exits 1, and nothing records
// a session that never existed. The generation is not used up: the start after the fix is gen 1.
TEST_F(LiveAgents, AStartWhoseFirstLaunchFailsSaysWhyAndRecordsNothing) {
  struct Case {
    std::string id;
    std::string command;
    StandInClaude::Reply reply;
    std::string cause;
  };
  for (const auto& c : std::vector<Case>{
           {"alpha", "start", {.out = "Not logged in \u00b7 Please run /login\n", .exit_code = 1},
            "exit=1: Not logged in \u00b7 Please run /login"},
           {"beta", "revive", {.out = "", .exit_code = 1, .err = "API Error: Connection error.\n"},
            "no output (exit=1): API Error: Connection error."},
           {"gamma", "start", {.out = "", .exit_code = 0}, "no output (exit=0)"},
       }) {
    SCOPED_TRACE(c.id);
    claude_.queue(c.reply);
    const auto r = zelk({"live", c.command, c.id, "--period", "600"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "LIVE-START-FAILED: " + c.id + ": the psyche's first claude run failed (" + c.cause +
                         "); fix that, then run: zelk live start " + c.id + " (log: " +
                         (psyche_dir(c.id) / "wrapper.log").string() + ")\n");
    EXPECT_FALSE(fs::exists(agent_dir(c.id) / "sessions.log"));
    EXPECT_FALSE(fs::exists(box_.home() / "status" / (c.id + ".json")));
    EXPECT_FALSE(fs::exists(pid_file(c.id)));
    EXPECT_FALSE(fs::exists(psyche_dir(c.id) / "wrapper-state.json"));
    EXPECT_FALSE(fs::exists(psyche_dir(c.id) / "ready"));
    EXPECT_EQ(read_file(repo_ / ".claude" / "LIVE_AGENT_IDS.json").find("\"" + c.id + "\""), std::string::npos);
    // Nothing looks live: Self's record is as the start found it (none), so neither the list nor the
    // picker offers the agent as running.
    EXPECT_EQ(zelk({"live", "list", "--all", "--verbose"}).out.find(c.id), std::string::npos);
    EXPECT_NE(zelk({"live", "pick-spec", "--resolve", c.id}).out.find("\"live\":false"), std::string::npos);
    EXPECT_FALSE(fs::exists(zelkery() / c.id / "info.json"));
  }
  const auto fixed = zelk({"live", "start", "alpha", "--period", "600"});
  ASSERT_EQ(fixed.exit_code, 0) << fixed.err;
  extra_pids_.push_back(test_support::read_pid_file(pid_file("alpha")).value_or(0));
  EXPECT_TRUE(fixed.out.starts_with("LIVE-START: alpha gen=1 ")) << fixed.out;
  EXPECT_EQ(session_rows("alpha").size(), 1u);
}

// Session A starts alpha and ends without a signoff while the psyche runs on; session B takes alpha
// up. The take-up queues session A and starts its echo at once; when that echo fails, A stays queued,
// and the next echo commune (here B's) echoes A's words first, then B's, from the same cursor, and
// commits each under its session's id.
TEST_F(LiveAgents, ATakeUpQueuesTheSessionItTakesTheAgentFromUntilItsWordsAreEchoed) {
  const std::string session_a = "0b6a1c2e-3d4f-4a5b-8c6d-7e8f9a0b1c2a";
  const std::string session_b = "0b6a1c2e-3d4f-4a5b-8c6d-7e8f9a0b1c2b";
  write_transcript(session_a, "FACT-A");
  write_transcript(session_b, "FACT-B");
  const auto result = [](const std::string& memory) {
    return R"({"type":"result","is_error":false,"result":"<live-context>)" + memory + "</live-context>\"}\n";
  };
  claude_.queue({.out = "READY\n"});
  claude_.queue({.out = "no memory in this answer\n"});  // the take-up's echo of A: refused
  claude_.queue({.out = result("FACT-A")});
  claude_.queue({.out = result("FACT-A FACT-B")});

  auto first = std::make_unique<test_support::ClaudeStandIn>(box_.env());
  const int first_pid = first->pid();
  const auto started =
      in_session(*first, {"live", "start", "alpha", "--period", "600"}, {{"ZELK_SESSION_ID", session_a}});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  extra_pids_.push_back(test_support::read_pid_file(pid_file("alpha")).value_or(0));
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait)) << log_text("alpha");
  first.reset();  // the session ends; nobody signs off
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(first_pid); }, kWait));

  test_support::ClaudeStandIn second(box_.env());
  const auto taken =
      in_session(second, {"live", "start", "alpha", "--period", "600"}, {{"ZELK_SESSION_ID", session_b}});
  ASSERT_EQ(taken.exit_code, 0) << taken.err;
  EXPECT_NE(taken.out.find("already running"), std::string::npos) << taken.out;
  ASSERT_TRUE(eventually([&] { return claude_.calls().size() == 2 && claude_.calls()[1].finished; }, kWait));
  EXPECT_EQ(claude_.calls()[1].args.at(2), "haiku");
  EXPECT_EQ(read_file(zelkery() / "alpha" / ".echo-queue"), session_a + "\n");

  // It waits for the failed echo to let go of the agent.
  const auto echoed = zelk({"_echo-commune", "--force", session_b, "alpha", "alpha-psyche"});
  EXPECT_EQ(echoed.exit_code, 0) << echoed.err;
  ASSERT_EQ(claude_.calls().size(), 4u);
  EXPECT_EQ(read_file(agent_dir("alpha") / "live_context.md"), "FACT-A FACT-B");
  EXPECT_EQ(git_out({"log", "--format=%s", "-2"}, agent_dir("alpha")),
            "echo: alpha live_context \u2014 " + session_b + "\necho: alpha live_context \u2014 " + session_a);
  EXPECT_FALSE(fs::exists(zelkery() / "alpha" / ".echo-queue"));
}

// Session 1 says FACT-ONE and ends (its SessionEnd hook runs; nobody signs off) while the psyche runs
// on; session 2 takes alpha up and signs it off at once. Session 1's words are echoed before the
// wrapper ends: the echo's commit is in the agent's history ahead of the signoff's, session 2 is
// briefed on them (the brief, which came after its final words, is kept with them), and they are in
// the context that the psyche's final run is given.
TEST_F(LiveAgents, ASessionTakenOverAndSignedOffAtOnceStillHasItsWordsEchoed) {
  const std::string session_1 = "5d1f0c3e-2b4a-4c6d-8e9f-0a1b2c3d4e51";
  const std::string session_2 = "5d1f0c3e-2b4a-4c6d-8e9f-0a1b2c3d4e52";
  write_transcript(session_1, "FACT-ONE: the db password rotates on the 3rd");
  // Every run answers as the echo's model would, the psyche's runs included (they route no markers).
  claude_.set_default({.out = R"({"type":"result","is_error":false,"result":"<live-context>FACT-ONE: the db password )"
                              R"(rotates on the 3rd</live-context><brief>ask about the password</brief>"})"
                              "\n"});

  auto first = std::make_unique<test_support::ClaudeStandIn>(box_.env());
  const auto started =
      in_session(*first, {"live", "start", "alpha", "--period", "600"}, {{"ZELK_SESSION_ID", session_1}});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const int wrapper = test_support::read_pid_file(pid_file("alpha")).value_or(0);
  extra_pids_.push_back(wrapper);
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait)) << log_text("alpha");
  std::vector<std::string> hook = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", repo_.string()};
  for (const auto& a : box_.argv({"hook-session-end"})) hook.push_back(a);
  const auto ended = first->run(hook, R"({"session_id":")" + session_1 + R"(","reason":"prompt_input_exit"})",
                                {{"CLAUDE_CODE_SESSION_ATTENDED", "1"}});
  ASSERT_EQ(ended.exit_code, 0) << ended.err;
  ASSERT_FALSE(fs::exists(zelkery() / "alpha" / "ready")) << "the session's end took Self's perch out of service";
  first.reset();

  test_support::ClaudeStandIn second(box_.env());
  const auto taken =
      in_session(second, {"live", "start", "alpha", "--period", "600"}, {{"ZELK_SESSION_ID", session_2}});
  ASSERT_EQ(taken.exit_code, 0) << taken.err;
  EXPECT_NE(taken.out.find("LIVE-START: alpha already running"), std::string::npos) << taken.out;
  const auto signed_off = in_session(
      second, {"live", "signoff", "alpha", "-m", "<live-context>FACT-TWO: the staging server is k9</live-context>"},
      {{"ZELK_SESSION_ID", session_2}});
  ASSERT_EQ(signed_off.exit_code, 0) << signed_off.err;
  EXPECT_EQ(signed_off.out, "SIGNED_OFF: alpha\n");
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(wrapper); }, kWait)) << log_text("alpha");

  const std::string history = git_out({"log", "--format=%s"}, agent_dir("alpha"));
  const auto echo = history.find("echo: alpha live_context \u2014 " + session_1);
  ASSERT_NE(echo, std::string::npos) << history;
  const auto signoff = history.find("signoff: alpha live_context");
  ASSERT_NE(signoff, std::string::npos) << history;
  EXPECT_LT(signoff, echo) << "the echo came first (the log is newest first):\n" << history;
  EXPECT_FALSE(fs::exists(zelkery() / "alpha" / ".echo-queue"));
  // Session 2 was briefed; with no listener to show it the brief, the brief is kept with its final words.
  const std::string stored = read_file(agent_dir("alpha") / "live_context.md");
  EXPECT_TRUE(stored.starts_with("FACT-TWO: the staging server is k9\n## Echo Commune Brief (written ")) << stored;
  EXPECT_TRUE(stored.ends_with(")\nask about the password\n")) << stored;
  const auto final_run = call_with("Signoff initiated by Self");
  ASSERT_TRUE(final_run) << log_text("alpha");
  EXPECT_NE(final_run->stdin_text.find("FACT-ONE: the db password rotates on the 3rd"), std::string::npos);
  EXPECT_NE(final_run->stdin_text.find("FINAL COMMUNE:<br><live-context>FACT-TWO"), std::string::npos);
}

// Session 1 says FACT-ONE and ends without a signoff; session 2 takes the agent up and signs it off at
// once, with final words written before the brief on session 1's words reached it (no listener of its
// shows it anything, and the echo's model is slow, so the signoff waits for it). The stored context that
// the next session is given holds the final words and, under a dated heading, the brief session 2 was
// never shown; the brief counts as shown from then on.
TEST_F(LiveAgents, ATakeUpSignedOffAtOnceKeepsBothSessionsWordsInTheStoredContext) {
  const std::string session_1 = "6e2a1d4f-3c5b-4d7e-9f0a-1b2c3d4e5f61";
  const std::string session_2 = "6e2a1d4f-3c5b-4d7e-9f0a-1b2c3d4e5f62";
  write_transcript(session_1, "FACT-ONE: the db password rotates on the 3rd");
  StandInClaude::Reply echo{.out = R"({"type":"result","is_error":false,"result":"<live-context>MEMORY FACT-ONE: )"
                                   R"(the db password rotates on the 3rd</live-context><brief>FACT-ONE: the db )"
                                   R"(password rotates on the 3rd</brief>"})"
                                   "\n"};
  echo.delay = "3";
  claude_.queue({.out = "READY\n"});
  claude_.queue(echo);

  {
    test_support::ClaudeStandIn first(box_.env());
    const auto started =
        in_session(first, {"live", "start", "alpha", "--period", "600"}, {{"ZELK_SESSION_ID", session_1}});
    ASSERT_EQ(started.exit_code, 0) << started.err;
  }
  const int wrapper = test_support::read_pid_file(pid_file("alpha")).value_or(0);
  extra_pids_.push_back(wrapper);
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait)) << log_text("alpha");

  test_support::ClaudeStandIn second(box_.env());
  const auto taken =
      in_session(second, {"live", "start", "alpha", "--period", "600"}, {{"ZELK_SESSION_ID", session_2}});
  ASSERT_EQ(taken.exit_code, 0) << taken.err;
  const std::string final_words = "FACT-TWO: the staging server is k9";
  const auto signed_off = in_session(second, {"live", "signoff", "alpha", "-m", "<live-context>" + final_words +
                                                                                   "</live-context>"},
                                     {{"ZELK_SESSION_ID", session_2}});
  ASSERT_EQ(signed_off.exit_code, 0) << signed_off.err;
  EXPECT_EQ(signed_off.out, "SIGNED_OFF: alpha\n");
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(wrapper); }, kWait)) << log_text("alpha");
  std::size_t model_runs = 0;
  for (const auto& c : claude_.calls()) model_runs += c.args.size() > 2 && c.args[2] == "haiku" ? 1 : 0;
  ASSERT_EQ(model_runs, 1u) << "session 1 was echoed once";

  const std::string stored = read_file(agent_dir("alpha") / "live_context.md");
  EXPECT_THAT(stored, ::testing::MatchesRegex(final_words + "\n## Echo Commune Brief \\(written "
                                              "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}[-+][0-9]{2}:[0-9]{2}\\)\n"
                                              "FACT-ONE: the db password rotates on the 3rd\n"));
  const auto download = zelk({"live", "psyche-download", "alpha"});
  ASSERT_EQ(download.exit_code, 0) << download.err;
  EXPECT_NE(download.out.find(final_words), std::string::npos) << download.out;
  EXPECT_NE(download.out.find("FACT-ONE: the db password rotates on the 3rd"), std::string::npos) << download.out;
  const std::string history = git_out({"log", "--format=%s"}, agent_dir("alpha"));
  EXPECT_LT(history.find("signoff: alpha live_context \u2014 " + final_words),
            history.find("echo: alpha live_context \u2014 " + session_1))
      << history;
  for (const auto& row : waiting("alpha")) {
    EXPECT_EQ(row.body.find("type=\"echo_commune\""), std::string::npos) << "kept, so no longer waiting: " << row.body;
  }
}

// A session the agent was taken from whose echo failed at the take-up is echoed when the agent ends,
// however it ends: a stop starts the echo, a signoff runs it before its own words, and the psyche, finding
// the session that took the agent up gone too, runs it at its end. Should that echo fail as well, the
// session stays queued for the next one, and the signoff leaves the commune cursor before its words.
TEST_F(LiveAgents, EveryEndOfTheAgentEchoesASessionStillQueued) {
  const std::string session_a = "3c9e1f2a-4b5d-4e6f-8a7b-9c0d1e2f3a4a";
  const std::string session_b = "3c9e1f2a-4b5d-4e6f-8a7b-9c0d1e2f3a4b";
  write_transcript(session_a, "FACT-A");
  const StandInClaude::Reply ready{.out = "READY\n"};
  const StandInClaude::Reply refused{.out = "no memory in this answer\n"};
  const StandInClaude::Reply echoed{
      .out = R"({"type":"result","is_error":false,"result":"<live-context>FACT-A</live-context>"})" "\n"};
  const StandInClaude::Reply any{.out = "noted\n"};
  struct Case {
    std::string id;
    std::string end;
    std::vector<StandInClaude::Reply> replies;  // the fresh launch, the take-up's echo, and the runs after
    bool echoed_at_the_end;
  };
  const std::vector<Case> cases = {
      {"alpha", "stop", {ready, refused, echoed}, true},
      {"beta", "signoff", {ready, refused, echoed, any}, true},
      {"gamma", "Self gone", {ready, refused, any, echoed}, true},
      {"delta", "signoff", {ready, refused, refused, any}, false},
  };
  for (const auto& c : cases) {
    for (const auto& reply : c.replies) claude_.queue(reply);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + ", " + c.end);
    const std::size_t calls_before = claude_.calls().size();
    {
      test_support::ClaudeStandIn first(box_.env());
      const auto started =
          in_session(first, {"live", "start", c.id, "--period", "600"}, {{"ZELK_SESSION_ID", session_a}});
      ASSERT_EQ(started.exit_code, 0) << started.err;
    }
    const int wrapper = test_support::read_pid_file(pid_file(c.id)).value_or(0);
    extra_pids_.push_back(wrapper);
    ASSERT_TRUE(eventually([&] { return psyche_listening(c.id); }, kWait)) << log_text(c.id);
    auto second = std::make_unique<test_support::ClaudeStandIn>(box_.env());
    ASSERT_EQ(in_session(*second, {"live", "start", c.id}, {{"ZELK_SESSION_ID", session_b}}).exit_code, 0);
    const auto take_up_echo_done = [&] {
      return claude_.calls().size() == calls_before + 2 && claude_.calls().back().finished;
    };
    ASSERT_TRUE(eventually(take_up_echo_done, kWait));
    const fs::path queue = zelkery() / c.id / ".echo-queue";
    ASSERT_EQ(read_file(queue), session_a + "\n") << "the take-up's echo failed";

    const std::string echo_commit = "echo: " + c.id + " live_context \u2014 " + session_a;
    const auto history = [&] { return git_out({"log", "--format=%s"}, agent_dir(c.id)); };
    if (c.end == "stop") {
      ASSERT_EQ(zelk({"live", "stop", c.id}).exit_code, 0);
    } else if (c.end == "signoff") {
      const auto r = in_session(*second, {"live", "signoff", c.id, "-m", "<live-context>FACT-B</live-context>"},
                                {{"ZELK_SESSION_ID", session_b}});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      const bool warned = r.err.find("WARNING: the commune cursor of " + c.id + " stays") != std::string::npos;
      EXPECT_EQ(warned, !c.echoed_at_the_end) << r.err;
      EXPECT_EQ(fs::exists(zelkery() / c.id / ".last-commune-epoch"), c.echoed_at_the_end);
      EXPECT_EQ(read_file(agent_dir(c.id) / "live_context.md"), "FACT-B");
    } else {
      second.reset();  // the session that took the agent up ends too; a message wakes the psyche
      ASSERT_EQ(zelk({"send", c.id + "-psyche", "bob"}, "anyone there?").exit_code, 0);
    }
    ASSERT_TRUE(eventually([&] { return !test_support::process_running(wrapper); }, kWait)) << log_text(c.id);
    if (!c.echoed_at_the_end) {
      EXPECT_EQ(read_file(queue), session_a + "\n") << "kept for the next echo commune";
      EXPECT_EQ(history().find(echo_commit), std::string::npos);
      continue;
    }
    ASSERT_TRUE(eventually([&] { return history().find(echo_commit) != std::string::npos; }, kWait)) << history();
    EXPECT_TRUE(eventually([&] { return !fs::exists(queue); }, kWait));
    if (c.end == "signoff") {
      EXPECT_LT(history().find("signoff: " + c.id + " live_context"), history().find(echo_commit)) << history();
    } else {
      // Echoing a session the agent was taken from moves no cursor: session B's words are still to come.
      EXPECT_FALSE(fs::exists(zelkery() / c.id / ".last-commune-epoch"));
    }
  }
}

// The echo commune processes of this sandbox's agent `id` that are running.
std::vector<int> echo_communes_of(const std::string& id, const fs::path& home) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    const std::string args = cmdline(pid);
    if (args.find(std::string("_echo-commune\0", 14)) == std::string::npos ||
        args.find(std::string("\0", 1) + id + std::string("\0", 1)) == std::string::npos) {
      continue;
    }
    const std::string env = read_file(entry.path() / "environ");
    if (env.find("QEV_HOME=" + home.string() + std::string("\0", 1)) == std::string::npos) continue;
    if (test_support::process_running(pid)) pids.push_back(pid);
  }
  return pids;
}

// Two fires of the echo of one queued session while the first still runs (a take-up, then a stop): the
// second finds the queue empty once the first lets go of the agent. The session is echoed once, by one
// model run, and the cursor, which belongs to the session that took the agent up, stays.
TEST_F(LiveAgents, TwoFiresForOneQueuedSessionEchoItOnce) {
  const std::string session_a = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4a";
  const std::string session_b = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4b";
  write_transcript(session_a, "FACT-A");
  // Any model run answers with a memory, so a second echo of the session would be routed. The take-up's
  // echo sleeps before its answer, so that it is still there to be stopped however slow this machine is.
  const StandInClaude::Reply memory{
      .out = R"({"type":"result","is_error":false,"result":"<live-context>FACT-A</live-context>"})" "\n"};
  StandInClaude::Reply slow_memory = memory;
  slow_memory.delay = "5";
  claude_.queue({.out = "READY\n"});
  claude_.queue(slow_memory);
  claude_.set_default(memory);
  {
    test_support::ClaudeStandIn first(box_.env());
    const auto started = in_session(first, {"live", "start", "alpha", "--period", "600"}, {{"ZELK_SESSION_ID", session_a}});
    ASSERT_EQ(started.exit_code, 0) << started.err;
  }
  extra_pids_.push_back(test_support::read_pid_file(pid_file("alpha")).value_or(0));
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait)) << log_text("alpha");

  test_support::ClaudeStandIn second(box_.env());
  ASSERT_EQ(in_session(second, {"live", "start", "alpha"}, {{"ZELK_SESSION_ID", session_b}}).exit_code, 0);
  // The take-up's echo is held inside its model run while the stop fires the echo of the queue again.
  // Its pid is on file a moment after the call is: a pid of 0 would stop this test's own group.
  ASSERT_TRUE(eventually([&] { return claude_.calls().size() == 2 && claude_.calls()[1].pid > 0; }, kWait));
  const int model_run = claude_.calls()[1].pid;
  ASSERT_EQ(::kill(model_run, SIGSTOP), 0);
  // A failed step below must not leave the model run stopped for good.
  struct Continued {
    int pid;
    ~Continued() { ::kill(pid, SIGCONT); }
  } continued{model_run};
  ASSERT_EQ(zelk({"live", "stop", "alpha"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return echo_communes_of("alpha", box_.home()).size() == 2; }, kWait));
  ASSERT_EQ(::kill(model_run, SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return echo_communes_of("alpha", box_.home()).empty(); }, kWait));

  std::size_t model_runs = 0;
  for (const auto& c : claude_.calls()) model_runs += c.args.size() > 2 && c.args[2] == "haiku" ? 1 : 0;
  EXPECT_EQ(model_runs, 1u);
  const std::string history = git_out({"log", "--format=%s"}, agent_dir("alpha"));
  const std::string echo_commit = "echo: alpha live_context";
  const auto first_echo = history.find(echo_commit);
  ASSERT_NE(first_echo, std::string::npos) << history;
  EXPECT_EQ(history.find(echo_commit, first_echo + 1), std::string::npos) << history;
  EXPECT_NE(history.find(echo_commit + " \u2014 " + session_a), std::string::npos) << history;
  EXPECT_FALSE(fs::exists(zelkery() / "alpha" / ".echo-queue"));
  EXPECT_FALSE(fs::exists(zelkery() / "alpha" / ".last-commune-epoch")) << "session B's words are still to come";
}

// An echo of session 1 (its idle cadence) is inside its model run when session 1 says one more thing
// and ends; session 2 takes the agent up, which queues session 1, and signs off. The echo that was
// running leaves the queue as it found it, so what session 1 said after that echo began is echoed
// from the queue before the signoff's words are written.
TEST_F(LiveAgents, WordsSaidWhileAnEchoOfTheirSessionRanAreEchoedAfterATakeUp) {
  const std::string session_1 = "9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c61";
  const std::string session_2 = "9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c62";
  const fs::path transcript = transcript_of(session_1);
  write_transcript(session_1, "FACT-EARLY");
  const auto result = [](const std::string& text) {
    return R"({"type":"result","is_error":false,"result":")" + text + "\"}\n";
  };
  claude_.queue({.out = "READY\n"});
  // The idle cadence's echo sleeps before its answer, so that it is still there to be held.
  claude_.queue({.out = result("<live-context>FACT-EARLY</live-context>"), .delay = "5"});
  claude_.set_default({.out = result("<live-context>FACT-EARLY FACT-LATE</live-context><brief>about the late fact</brief>")});

  auto first = std::make_unique<test_support::ClaudeStandIn>(box_.env());
  const int first_pid = first->pid();
  ASSERT_EQ(in_session(*first, {"live", "start", "alpha", "--period", "600"}, {{"ZELK_SESSION_ID", session_1}}).exit_code,
            0);
  const int wrapper = test_support::read_pid_file(pid_file("alpha")).value_or(0);
  extra_pids_.push_back(wrapper);
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait)) << log_text("alpha");

  // What the wrapper's idle cadence starts for the session, held inside its model run.
  auto cadence = background({"_echo-commune", session_1, "alpha", "alpha-psyche"});
  ASSERT_TRUE(eventually(
      [&] {
        const auto calls = claude_.calls();
        return calls.size() == 2 && calls[1].pid > 0 && calls[1].excerpt.find("FACT-EARLY") != std::string::npos;
      },
      kWait));
  const int model_run = claude_.calls()[1].pid;
  ASSERT_EQ(::kill(model_run, SIGSTOP), 0);
  struct Continued {
    int pid;
    ~Continued() { ::kill(pid, SIGCONT); }
  } continued{model_run};

  const auto now = common::precise_now();
  const std::string whole = common::iso_utc_at(now.seconds);
  write_file(transcript, read_file(transcript) + R"({"timestamp":")" + whole.substr(0, whole.size() - 1) + "." +
                             fmt::format("{:09}", now.nanos) +
                             R"(Z","type":"user","message":{"content":"FACT-LATE"}})" "\n");
  first.reset();  // the session ends; nobody signs off
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(first_pid); }, kWait));

  test_support::ClaudeStandIn second(box_.env());
  ASSERT_EQ(in_session(second, {"live", "start", "alpha", "--period", "600"}, {{"ZELK_SESSION_ID", session_2}}).exit_code,
            0);
  EXPECT_EQ(read_file(zelkery() / "alpha" / ".echo-queue"), session_1 + "\n");
  // The take-up's echo of the queue waits for the cadence's echo to let go of the agent.
  ASSERT_TRUE(eventually([&] { return echo_communes_of("alpha", box_.home()).size() == 2; }, kWait));
  ASSERT_EQ(::kill(model_run, SIGCONT), 0);
  EXPECT_EQ(cadence->wait(kWait), 0) << cadence->stderr_text();
  ASSERT_TRUE(eventually([&] { return echo_communes_of("alpha", box_.home()).empty(); }, kWait));

  const auto signed_off = in_session(
      second, {"live", "signoff", "alpha", "-m", "<live-context>FACT-TWO</live-context>"}, {{"ZELK_SESSION_ID", session_2}});
  ASSERT_EQ(signed_off.exit_code, 0) << signed_off.err;
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(wrapper); }, kWait)) << log_text("alpha");

  bool late_echoed = false;
  for (const auto& c : claude_.calls()) {
    late_echoed = late_echoed || (c.finished && c.args.size() > 2 && c.args[2] == "haiku" &&
                                  c.excerpt.find("FACT-LATE") != std::string::npos);
  }
  EXPECT_TRUE(late_echoed) << "no echo was given FACT-LATE";
  const std::string history = git_out({"log", "--format=%s"}, agent_dir("alpha"));
  const std::string echo_commit = "echo: alpha live_context \u2014 " + session_1;
  const auto late = history.find(echo_commit);
  ASSERT_NE(late, std::string::npos) << history;
  EXPECT_NE(history.find(echo_commit, late + 1), std::string::npos) << "the late words were committed\n" << history;
  EXPECT_LT(history.find("signoff: alpha live_context"), late) << history;
  EXPECT_NE(git_out({"log", "-p", "--format=", "--", "live_context.md"}, agent_dir("alpha")).find("+FACT-EARLY FACT-LATE"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(zelkery() / "alpha" / ".echo-queue"));
}

// Sessions that take an agent up and sign it off, each shown the stored context as a session is (the
// resume prints it), while an echo of the session before them saves words they were never shown: an
// orphan echo in its model run at the take-up, a cadence echo in its model run when its session says
// more and ends, the take-up's own echo whose model writes no brief, a session that signs off twice,
// an agent whose stored context is still empty when it is taken up (no session signed it off before),
// an echo that saves the words into the project context, and one that leaves the stored context as it
// is and writes only a brief. The stored context the next session is given holds every session's words
// and the final words, each once, and the brief of the echo that saved nothing: a brief of an echo that
// saved restates its save, which is kept. The briefs of an echo whose session was taken up while it ran
// reach the session that took it up.
TEST_F(LiveAgents, ASignoffKeepsWhatItsSessionWasNotShown) {
  enum class Road { Orphan, Cadence, TakeUp };
  struct Case {
    std::string id;
    Road road;
    bool briefs;                       // the echo's model writes briefs
    int signoffs;                      // by the session that took the agent up, with the same words
    std::vector<std::string> facts;    // said by the sessions before it, each to be stored once
    bool signed_off_before = true;     // a session before them all left the agent a stored context
    bool into_project = false;         // the echo's model saves the excerpt's facts in the project context
    std::vector<std::string> notes{};  // the briefs to be stored, each once
    bool saves = true;                 // else the echo's model leaves the stored context as it is
  };
  const std::vector<Case> cases = {
      {"orphan", Road::Orphan, true, 1, {"FACT-ZERO", "FACT-ONE"}},
      {"cadence", Road::Cadence, true, 1, {"FACT-ZERO", "FACT-ONE", "FACT-LATE"}},
      {"nobrief", Road::TakeUp, false, 1, {"FACT-ZERO", "FACT-ONE"}},
      {"twice", Road::TakeUp, true, 2, {"FACT-ZERO", "FACT-ONE"}},
      {"first", Road::TakeUp, false, 1, {"FACT-ONE"}, false},
      {"project", Road::TakeUp, true, 1, {"FACT-ZERO", "FACT-ONE"}, true, true},
      {"briefonly", Road::TakeUp, true, 1, {"FACT-ZERO"}, true, false, {"NOTE-ONE"}, false},
  };
  // The echo's model keeps every fact it is shown (the memory and the excerpt), one a line, and writes a
  // brief ("NOTE-...") on each fact of the excerpt unless told not to; it waits while the hold file is
  // there. Told to, it keeps the memory's facts in the live context and puts the excerpt's in the
  // project context instead, or keeps the memory's facts alone. Every other run answers "noted".
  const fs::path hold = box_.root() / "model.hold";
  const fs::path no_briefs = box_.root() / "model.nobrief";
  const fs::path into_project = box_.root() / "model.project";
  const fs::path no_save = box_.root() / "model.nosave";
  const std::string calls = (box_.root() / "stand-in" / "calls").string();
  claude_.set_default({.out = "", .run = "d=$(dirname \"$(grep -lx \"$PPID\" " + calls + "/*/pid | head -n 1)\")\n"
                                         "if ! tr '\\0' '\\n' < \"$d/argv\" | grep -qx haiku; then echo noted; exit 0; fi\n"
                                         "while [ -e '" + hold.string() + "' ]; do sleep 0.1; done\n"
                                         "facts=$(cat \"$d/stdin\" \"$d/excerpt\" 2>/dev/null | grep -o 'FACT-[A-Z]*' | sort -u)\n"
                                         "project=''\n"
                                         "if [ -e '" + into_project.string() + "' ]; then\n"
                                         "  facts=$(grep -o 'FACT-[A-Z]*' \"$d/stdin\" | sort -u)\n"
                                         "  project=\"<project-context>$(echo $(grep -o 'FACT-[A-Z]*' \"$d/excerpt\" | sort -u))</project-context>\"\n"
                                         "fi\n"
                                         "if [ -e '" + no_save.string() + "' ]; then facts=$(grep -o 'FACT-[A-Z]*' \"$d/stdin\" | sort -u); fi\n"
                                         "briefs=''\n"
                                         "if [ ! -e '" + no_briefs.string() + "' ]; then\n"
                                         "  for f in $(grep -o 'FACT-[A-Z]*' \"$d/excerpt\" 2>/dev/null | sort -u); do\n"
                                         "    briefs=\"$briefs<brief>NOTE-${f#FACT-}</brief>\"\n"
                                         "  done\n"
                                         "fi\n"
                                         "printf '{\"type\":\"result\",\"is_error\":false,\"result\":\"<live-context>%s</live-context>%s%s\"}\\n' "
                                         "\"$(echo $facts | sed 's/ /\\\\n/g')\" \"$project\" \"$briefs\"\n"});
  const auto say = [&](const std::string& session, const std::string& words) {
    const auto now = common::precise_now();
    const std::string whole = common::iso_utc_at(now.seconds);
    const fs::path file = transcript_of(session);
    write_file(file, (fs::exists(file) ? read_file(file) : "") + R"({"timestamp":")" + whole.substr(0, whole.size() - 1) +
                         fmt::format(".{:09}", now.nanos) + R"(Z","type":"user","message":{"content":")" + words +
                         "\"}}\n");
  };
  const auto model_held_with = [&](const std::string& fact) {
    return eventually(
        [&] {
          for (const auto& c : claude_.calls()) {
            if (!c.finished && c.args.size() > 2 && c.args[2] == "haiku" && c.excerpt.find(fact) != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        kWait);
  };
  const auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ++n;
    const std::string session_0 = fmt::format("4c0d2e1f-5a6b-4c7d-8e9f-{:012}", n * 10);
    const std::string session_1 = fmt::format("4c0d2e1f-5a6b-4c7d-8e9f-{:012}", n * 10 + 1);
    const std::string session_2 = fmt::format("4c0d2e1f-5a6b-4c7d-8e9f-{:012}", n * 10 + 2);
    fs::remove(no_briefs);
    fs::remove(into_project);
    fs::remove(no_save);
    if (c.signed_off_before) {
      ASSERT_NO_FATAL_FAILURE(start_and_sign_off(c.id, session_0, "FACT-ZERO"));
    }

    auto first = std::make_unique<test_support::ClaudeStandIn>(box_.env());
    const int first_pid = first->pid();
    ASSERT_EQ(in_session(*first, {"live", "start", c.id, "--period", "600"}, {{"ZELK_SESSION_ID", session_1}}).exit_code, 0);
    const int wrapper = test_support::read_pid_file(pid_file(c.id)).value_or(0);
    extra_pids_.push_back(wrapper);
    ASSERT_TRUE(eventually([&] { return psyche_listening(c.id); }, kWait)) << log_text(c.id);
    ASSERT_EQ(in_session(*first, {"session-resume"}, {{"ZELK_SESSION_ID", session_1}}).exit_code, 0);
    say(session_1, "FACT-ONE");
    if (!c.briefs) write_file(no_briefs, "");
    if (c.into_project) write_file(into_project, "");
    if (!c.saves) write_file(no_save, "");
    write_file(hold, "");
    const auto end_first = [&] {
      first.reset();  // the session ends; nobody signs off
      ASSERT_TRUE(eventually([&] { return !test_support::process_running(first_pid); }, kWait));
    };
    std::unique_ptr<test_support::BackgroundProcess> cadence;
    if (c.road == Road::Orphan) {
      end_first();
      // A message wakes the psyche, which finds its session gone and echoes it.
      ASSERT_EQ(zelk({"send", c.id + "-psyche", "bob"}, "anyone there?").exit_code, 0);
      ASSERT_TRUE(model_held_with("FACT-ONE")) << log_text(c.id);
    } else if (c.road == Road::Cadence) {
      // What the wrapper's idle cadence starts for the session.
      cadence = background({"_echo-commune", session_1, c.id, c.id + "-psyche"});
      ASSERT_TRUE(model_held_with("FACT-ONE"));
      say(session_1, "FACT-LATE");
      end_first();
    } else {
      end_first();
    }

    test_support::ClaudeStandIn second(box_.env());
    const auto taken = in_session(second, {"live", "start", c.id, "--period", "600"}, {{"ZELK_SESSION_ID", session_2}});
    ASSERT_EQ(taken.exit_code, 0) << taken.err;
    if (c.road == Road::TakeUp) {
      ASSERT_TRUE(model_held_with("FACT-ONE"));
    }
    const auto resumed = in_session(second, {"session-resume"}, {{"ZELK_SESSION_ID", session_2}});
    ASSERT_EQ(resumed.exit_code, 0);
    ASSERT_EQ(resumed.out.find("<psyche-context id=\"" + c.id + "\">") != std::string::npos, c.signed_off_before)
        << resumed.out;
    ASSERT_EQ(resumed.out.find("FACT-ONE"), std::string::npos) << "shown before the echo's save";
    fs::remove(hold);
    if (c.road != Road::TakeUp) {
      ASSERT_TRUE(eventually([&] { return echo_communes_of(c.id, box_.home()).empty(); }, kWait)) << log_text(c.id);
      if (cadence) {
        EXPECT_EQ(cadence->wait(kWait), 0) << cadence->stderr_text();
      }
      bool briefed = false;
      for (const auto& row : waiting(c.id)) briefed = briefed || row.body.find("NOTE-ONE") != std::string::npos;
      EXPECT_TRUE(briefed) << "the session that took the agent up is told of the echo's briefs";
    }

    // The session writes its whole memory: what it was shown, and what it has to add.
    const std::string words = "<live-context>FACT-ZERO\nFACT-TWO</live-context>" +
                              std::string(c.into_project ? "<project-context>FACT-THREE</project-context>" : "");
    for (int i = 0; i < c.signoffs; ++i) {
      const auto signed_off = in_session(second, {"live", "signoff", c.id, "-m", words}, {{"ZELK_SESSION_ID", session_2}});
      ASSERT_EQ(signed_off.exit_code, 0) << signed_off.err;
      EXPECT_EQ(signed_off.err.find("unversioned"), std::string::npos) << signed_off.err;
    }
    ASSERT_TRUE(eventually([&] { return !test_support::process_running(wrapper); }, kWait)) << log_text(c.id);

    const auto download = zelk({"live", "psyche-download", c.id});
    ASSERT_EQ(download.exit_code, 0) << download.err;
    for (const auto& fact : c.facts) EXPECT_EQ(count(download.out, fact), 1u) << fact << " in\n" << download.out;
    EXPECT_EQ(count(download.out, "FACT-TWO"), 1u) << download.out;
    if (c.into_project) {
      EXPECT_EQ(count(download.out, "FACT-THREE"), 1u) << download.out;
    }
    for (const auto& note : c.notes) EXPECT_EQ(count(download.out, note), 1u) << note << " in\n" << download.out;
    EXPECT_EQ(count(download.out, "NOTE-"), c.notes.size()) << download.out;
    if (!c.saves) {
      EXPECT_EQ(count(download.out, "FACT-ONE"), 0u) << download.out;
    }
    EXPECT_TRUE(waiting(c.id).empty());
  }
}

// A stand-in echo model that rewords: each run writes every fact it was shown (the memory and the
// excerpt) on a line of its own, worded anew for the run ("<words> FACT-X (echo <n>)"), and a brief
// ("NOTE-X") on each fact of the excerpt; it waits while `hold` is there. Every other run (the psyche's)
// answers "noted", once `psyche_hold` is not there.
void reword_in_every_echo(StandInClaude& claude, const fs::path& root, const fs::path& hold,
                          const fs::path& psyche_hold = {}) {
  const std::string calls = (root / "stand-in" / "calls").string();
  const std::string count = (root / "model.runs").string();
  claude.set_default(
      {.out = "",
       .run = "d=$(dirname \"$(grep -lx \"$PPID\" " + calls + "/*/pid | head -n 1)\")\n"
              "if ! tr '\\0' '\\n' < \"$d/argv\" | grep -qx haiku; then\n"
              "  while [ -n '" + psyche_hold.string() + "' ] && [ -e '" + psyche_hold.string() + "' ]; do sleep 0.1; done\n"
              "  echo noted; exit 0\n"
              "fi\n"
              "while [ -e '" + hold.string() + "' ]; do sleep 0.1; done\n"
              "n=$(( $(cat '" + count + "' 2>/dev/null || echo 0) + 1 )); echo $n > '" + count + "'\n"
              "set -- 'remember that' 'keep in mind:' 'note -' 'it holds that' 'we know' 'on record:'\n"
              "shift $(( n % 6 )); words=$1\n"
              "memory=$(grep -o 'FACT-[A-Z]*' \"$d/stdin\")\n"
              "new=$(grep -o 'FACT-[A-Z]*' \"$d/excerpt\" 2>/dev/null | awk '!s[$0]++')\n"
              "lines=''\n"
              "for f in $(printf '%s\\n%s\\n' \"$memory\" \"$new\" | awk 'NF && !s[$0]++'); do\n"
              "  lines=\"$lines$words $f (echo $n)\\\\n\"\n"
              "done\n"
              "briefs=''\n"
              "for f in $new; do briefs=\"$briefs<brief>NOTE-${f#FACT-}</brief>\"; done\n"
              "printf '{\"type\":\"result\",\"is_error\":false,\"result\":\"<live-context>%s</live-context>%s\"}\\n' "
              "\"$lines\" \"$briefs\"\n"});
}

// Appends one turn to a session's transcript, stamped now: the user's words, or the model's text reply.
void say_in(const fs::path& transcript, const std::string& role, const std::string& words) {
  const auto now = common::precise_now();
  const std::string whole = common::iso_utc_at(now.seconds);
  const std::string stamp = whole.substr(0, whole.size() - 1) + fmt::format(".{:09}Z", now.nanos);
  const std::string content = role == "user" ? "\"" + words + "\"" : R"([{"type":"text","text":")" + words + "\"}]";
  write_file(transcript, (fs::exists(transcript) ? read_file(transcript) : "") + R"({"timestamp":")" + stamp +
                             R"(","type":")" + role + R"(","message":{"content":)" + content + "}}\n");
}

// The facts a text names, each once, in the order it names them.
std::vector<std::string> facts_in(const std::string& text) {
  static const std::regex fact("FACT-[A-Z]+");
  std::vector<std::string> facts;
  for (std::sregex_iterator it(text.begin(), text.end(), fact), end; it != end; ++it) {
    if (std::find(facts.begin(), facts.end(), it->str()) == facts.end()) facts.push_back(it->str());
  }
  return facts;
}

// A session signs off as the plugin's command has it: it reads the agent's memory as it stands, then
// writes its final words from it. An echo reworded that memory meanwhile, every line: the take-up's
// echo of the session before (its save lands after the take-up printed the memory, and its brief waits
// in Self's spool), an echo of the session's own words started by the idle cadence, and one started by
// /compact (its brief, too, waits for Self). Whether the words keep every fact or leave one out, the
// stored context is then the final words alone: each fact once, in the session's words, nothing kept
// beside them, and the fact left out stays out.
TEST_F(LiveAgents, FinalWordsWrittenFromTheMemoryAsItStandsAreStoredAlone) {
  enum class Road { TakeUp, Cadence, Compact };
  struct Case {
    std::string id;
    Road road;
    bool drop;  // the final words leave FACT-ZERO out
  };
  const std::vector<Case> cases = {
      {"takeup", Road::TakeUp, false}, {"takeupdrop", Road::TakeUp, true},   {"cadence", Road::Cadence, false},
      {"cadencedrop", Road::Cadence, true}, {"compact", Road::Compact, false}, {"compactdrop", Road::Compact, true},
  };
  const fs::path hold = box_.root() / "model.hold";
  reword_in_every_echo(claude_, box_.root(), hold);
  const auto model_runs = [&] {
    std::size_t n = 0;
    for (const auto& c : claude_.calls()) n += c.finished && c.args.size() > 2 && c.args[2] == "haiku" ? 1 : 0;
    return n;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ++n;
    const std::string session_0 = fmt::format("5d1e2f3a-4b5c-4d6e-8f7a-{:012}", n * 10);
    const std::string session_1 = fmt::format("5d1e2f3a-4b5c-4d6e-8f7a-{:012}", n * 10 + 1);
    const std::string session_2 = fmt::format("5d1e2f3a-4b5c-4d6e-8f7a-{:012}", n * 10 + 2);
    ASSERT_NO_FATAL_FAILURE(start_and_sign_off(c.id, session_0, "FACT-ZERO"));

    auto first = std::make_unique<test_support::ClaudeStandIn>(box_.env());
    ASSERT_EQ(in_session(*first, {"live", "start", c.id, "--period", "600"}, {{"ZELK_SESSION_ID", session_1}}).exit_code, 0);
    extra_pids_.push_back(test_support::read_pid_file(pid_file(c.id)).value_or(0));
    ASSERT_TRUE(eventually([&] { return psyche_listening(c.id); }, kWait)) << log_text(c.id);
    ASSERT_EQ(in_session(*first, {"session-resume"}, {{"ZELK_SESSION_ID", session_1}}).exit_code, 0);
    say_in(transcript_of(session_1), "user", "FACT-ONE");
    const std::size_t runs_before = model_runs();

    // The session that signs off, and the echo whose save it reads before its words.
    test_support::ClaudeStandIn* signing = first.get();
    std::string signing_id = session_1;
    std::unique_ptr<test_support::ClaudeStandIn> second;
    if (c.road == Road::TakeUp) {
      const int first_pid = first->pid();
      first.reset();  // the session ends; nobody signs off
      ASSERT_TRUE(eventually([&] { return !test_support::process_running(first_pid); }, kWait));
      write_file(hold, "");
      second = std::make_unique<test_support::ClaudeStandIn>(box_.env());
      signing = second.get();
      signing_id = session_2;
      ASSERT_EQ(in_session(*second, {"live", "start", c.id, "--period", "600"}, {{"ZELK_SESSION_ID", session_2}}).exit_code, 0);
      ASSERT_EQ(in_session(*second, {"session-resume"}, {{"ZELK_SESSION_ID", session_2}}).exit_code, 0);
      fs::remove(hold);
    } else if (c.road == Road::Cadence) {
      const auto echoed = zelk({"_echo-commune", session_1, c.id, c.id + "-psyche"});
      ASSERT_EQ(echoed.exit_code, 0) << echoed.err;
    } else {
      const std::string payload = fmt::format(
          R"({{"session_id":"{}","transcript_path":"{}","cwd":"{}","hook_event_name":"SessionStart","source":"compact"}})",
          session_1, transcript_of(session_1).string(), repo_.string());
      std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", repo_.string()};
      for (const auto& a : box_.argv({"plugin-session-start"})) argv.push_back(a);
      ASSERT_EQ(first->run(argv, payload, {{"ZELK_SESSION_ID", session_1}}).exit_code, 0);
    }
    ASSERT_TRUE(eventually([&] { return model_runs() == runs_before + 1 && echo_communes_of(c.id, box_.home()).empty(); },
                           kWait))
        << log_text(c.id);
    const std::string saved = read_file(agent_dir(c.id) / "live_context.md");
    ASSERT_THAT(saved, ::testing::HasSubstr("FACT-ONE (echo ")) << "the echo saved, reworded";
    if (c.road != Road::Cadence) {
      bool briefed = false;
      for (const auto& row : waiting(c.id)) briefed = briefed || row.body.find("NOTE-ONE") != std::string::npos;
      ASSERT_TRUE(briefed) << "the echo's brief waits for Self";
    }
    say_in(transcript_of(signing_id), "user", "FACT-TWO");

    // The signoff's steps: read the memory, then sign off with words written from it.
    const auto read = in_session(*signing, {"live", "psyche-download", c.id}, {{"ZELK_SESSION_ID", signing_id}});
    ASSERT_EQ(read.exit_code, 0) << read.err;
    std::string words;
    for (const auto& fact : facts_in(read.out)) {
      if (!(c.drop && fact == "FACT-ZERO")) words += "this session keeps " + fact + "\n";
    }
    words += "this session adds FACT-TWO";
    const auto signed_off = in_session(*signing, {"live", "signoff", c.id, "-m", "<live-context>" + words + "</live-context>"},
                                       {{"ZELK_SESSION_ID", signing_id}});
    ASSERT_EQ(signed_off.exit_code, 0) << signed_off.err;

    EXPECT_EQ(read_file(agent_dir(c.id) / "live_context.md"), words);
    const auto download = zelk({"live", "psyche-download", c.id});
    EXPECT_EQ(download.out.find("## "), std::string::npos) << download.out;
    EXPECT_EQ(download.out.find("NOTE-"), std::string::npos) << download.out;
    EXPECT_EQ(download.out.find("FACT-ZERO") == std::string::npos, c.drop) << download.out;
    for (const auto& row : waiting(c.id)) {
      EXPECT_EQ(row.body.find("type=\"echo_commune\""), std::string::npos) << "still waiting: " << row.body;
    }
  }
}

// The signoff's read while a save is still on its way: the take-up's echo of the session before (which
// ended without a signoff), or an echo of the session's own words that /compact started, runs when the
// session reads the memory. The read says that it waits, waits for that save and prints the memory with
// it, so the session writes its final words from it: whether they keep every fact or leave one out, the
// stored context is then those words alone, and the fact left out stays out.
TEST_F(LiveAgents, TheSignoffsReadWaitsForASaveOnItsWayAndTheWordsAreStoredAlone) {
  enum class Road { TakeUp, Compact };
  struct Case {
    std::string id;
    Road road;
    bool drop;  // the final words leave FACT-ZERO out
  };
  const std::vector<Case> cases = {
      {"takeup", Road::TakeUp, false},
      {"takeupdrop", Road::TakeUp, true},
      {"compact", Road::Compact, false},
      {"compactdrop", Road::Compact, true},
  };
  const fs::path hold = box_.root() / "model.hold";
  reword_in_every_echo(claude_, box_.root(), hold);
  // The echo's model run that was given FACT-ONE, while it has not answered.
  const auto model_running = [&] {
    for (const auto& c : claude_.calls()) {
      if (!c.finished && c.args.size() > 2 && c.args[2] == "haiku" && c.excerpt.find("FACT-ONE") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ++n;
    const std::string session_0 = fmt::format("6e2f3a4b-5c6d-4e7f-8a9b-{:012}", n * 10);
    const std::string session_1 = fmt::format("6e2f3a4b-5c6d-4e7f-8a9b-{:012}", n * 10 + 1);
    const std::string session_2 = fmt::format("6e2f3a4b-5c6d-4e7f-8a9b-{:012}", n * 10 + 2);
    ASSERT_NO_FATAL_FAILURE(start_and_sign_off(c.id, session_0, "FACT-ZERO"));

    auto first = std::make_unique<test_support::ClaudeStandIn>(box_.env());
    ASSERT_EQ(in_session(*first, {"live", "start", c.id, "--period", "600"}, {{"ZELK_SESSION_ID", session_1}}).exit_code, 0);
    extra_pids_.push_back(test_support::read_pid_file(pid_file(c.id)).value_or(0));
    ASSERT_TRUE(eventually([&] { return psyche_listening(c.id); }, kWait)) << log_text(c.id);
    ASSERT_EQ(in_session(*first, {"session-resume"}, {{"ZELK_SESSION_ID", session_1}}).exit_code, 0);
    say_in(transcript_of(session_1), "user", "FACT-ONE");
    write_file(hold, "");

    test_support::ClaudeStandIn* signing = first.get();
    std::string signing_id = session_1;
    std::unique_ptr<test_support::ClaudeStandIn> second;
    if (c.road == Road::TakeUp) {
      const int first_pid = first->pid();
      first.reset();  // the session ends; nobody signs off
      ASSERT_TRUE(eventually([&] { return !test_support::process_running(first_pid); }, kWait));
      second = std::make_unique<test_support::ClaudeStandIn>(box_.env());
      signing = second.get();
      signing_id = session_2;
      ASSERT_EQ(in_session(*second, {"live", "start", c.id, "--period", "600"}, {{"ZELK_SESSION_ID", session_2}}).exit_code, 0);
      ASSERT_EQ(in_session(*second, {"session-resume"}, {{"ZELK_SESSION_ID", session_2}}).exit_code, 0);
    } else {
      const std::string payload = fmt::format(
          R"({{"session_id":"{}","transcript_path":"{}","cwd":"{}","hook_event_name":"SessionStart","source":"compact"}})",
          session_1, transcript_of(session_1).string(), repo_.string());
      std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", repo_.string()};
      for (const auto& a : box_.argv({"plugin-session-start"})) argv.push_back(a);
      ASSERT_EQ(first->run(argv, payload, {{"ZELK_SESSION_ID", session_1}}).exit_code, 0);
    }
    ASSERT_TRUE(eventually(model_running, kWait)) << log_text(c.id);
    say_in(transcript_of(signing_id), "user", "FACT-TWO");

    // The signoff's steps: read the memory while the echo's model still runs, then sign off with words
    // written from what the read printed.
    std::vector<std::string> read_argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", repo_.string()};
    for (const auto& a : box_.argv({"live", "psyche-download", c.id, "--for-signoff"})) read_argv.push_back(a);
    const int reading = signing->start(read_argv, "", {{"ZELK_SESSION_ID", signing_id}});
    ASSERT_TRUE(eventually(
        [&] { return signing->ended(reading) || signing->stderr_so_far(reading).find("WAITING:") != std::string::npos; },
        kWait));
    EXPECT_TRUE(model_running()) << "the read was made while the echo ran";
    fs::remove(hold);
    const auto read = signing->finish(reading);
    ASSERT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(read.err, fmt::format("WAITING: saves of {}'s memory are on their way (echo communes queued or running); "
                                    "it is read once they are in, 8 minutes at most\n",
                                    c.id));
    EXPECT_THAT(read.out, ::testing::HasSubstr("FACT-ONE (echo ")) << "the read holds the save";
    std::string words;
    for (const auto& fact : facts_in(read.out)) {
      if (!(c.drop && fact == "FACT-ZERO")) words += "this session keeps " + fact + "\n";
    }
    words += "this session adds FACT-TWO";
    const auto signed_off = in_session(*signing, {"live", "signoff", c.id, "-m", "<live-context>" + words + "</live-context>"},
                                       {{"ZELK_SESSION_ID", signing_id}});
    ASSERT_EQ(signed_off.exit_code, 0) << signed_off.err;

    EXPECT_EQ(read_file(agent_dir(c.id) / "live_context.md"), words);
    const auto download = zelk({"live", "psyche-download", c.id});
    EXPECT_EQ(download.out.find("## "), std::string::npos) << download.out;
    EXPECT_EQ(download.out.find("NOTE-"), std::string::npos) << download.out;
    EXPECT_EQ(download.out.find("FACT-ZERO") == std::string::npos, c.drop) << download.out;
  }
}

// Whether the wrapper's log holds `line` and, after it, the start of the wrapper's next poll: whatever
// the wrapper launched at that line has started.
bool logged_then_polled(const std::string& log, const std::string& line) {
  const std::size_t at = log.find(line);
  return at != std::string::npos && log.find("ready file exists: true", at) != std::string::npos;
}

// An echo that begins after the signoff's read, while the session writes its final words: of the
// session's own words (a /compact request that waited in the psyche's inbox while the psyche was busy,
// or the wrapper's idle cadence coming due), it saves nothing, and the stored context after the signoff
// is the words alone, a fact they left out absent; of another session's words (the session before a
// /clear, which ended without a signoff), it saves, and the signoff keeps that session's fact beside
// the words.
TEST_F(LiveAgents, AnEchoBegunAfterTheSignoffsReadLeavesTheSessionsOwnWordsToItsFinalWords) {
  enum class Road { Compact, Cadence, Clear };
  struct Case {
    std::string id;
    Road road;
    bool drop;  // the final words leave FACT-ZERO out
  };
  const std::vector<Case> cases = {
      {"compact", Road::Compact, false}, {"compactdrop", Road::Compact, true}, {"cadence", Road::Cadence, false},
      {"cadencedrop", Road::Cadence, true}, {"clear", Road::Clear, false},     {"cleardrop", Road::Clear, true},
  };
  const fs::path hold = box_.root() / "model.hold";
  const fs::path busy = box_.root() / "psyche.hold";
  reword_in_every_echo(claude_, box_.root(), hold, busy);
  const auto model_runs = [&] {
    std::size_t n = 0;
    for (const auto& c : claude_.calls()) n += c.args.size() > 2 && c.args[2] == "haiku" ? 1 : 0;
    return n;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ++n;
    const std::string session_0 = fmt::format("8c9d0e1f-2a3b-4c4d-9e5f-{:012}", n * 10);
    const std::string session_1 = fmt::format("8c9d0e1f-2a3b-4c4d-9e5f-{:012}", n * 10 + 1);
    const std::string session_2 = fmt::format("8c9d0e1f-2a3b-4c4d-9e5f-{:012}", n * 10 + 2);
    ASSERT_NO_FATAL_FAILURE(start_and_sign_off(c.id, session_0, "FACT-ZERO"));

    // The cadence comes due at the wrapper's first look after Self's idle prompt.
    test_support::ClaudeStandIn self(box_.env());
    ASSERT_EQ(in_session(self, {"live", "start", c.id, "--period", "600"},
                         {{"ZELK_SESSION_ID", session_1}, {"ZELK_TEST_ECHO_WINDOW_MS", "0"}})
                  .exit_code,
              0);
    extra_pids_.push_back(test_support::read_pid_file(pid_file(c.id)).value_or(0));
    ASSERT_TRUE(eventually([&] { return psyche_listening(c.id); }, kWait)) << log_text(c.id);
    ASSERT_EQ(in_session(self, {"session-resume"}, {{"ZELK_SESSION_ID", session_1}}).exit_code, 0);
    say_in(transcript_of(session_1), "user", c.road == Road::Clear ? "FACT-OTHER" : "FACT-ONE");

    // Before the signoff's turn: the psyche busy with a message, while the session's /compact or /clear
    // asks for its echo; or the session idle once.
    std::string signing_id = session_1;
    const auto hook = [&](const std::string& command, const std::string& payload, const std::string& session) {
      std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", repo_.string()};
      for (const auto& a : box_.argv({command})) argv.push_back(a);
      return self.run(argv, payload, {{"ZELK_SESSION_ID", session}});
    };
    if (c.road == Road::Cadence) {
      const auto idle = hook("hook-idle",
                             fmt::format(R"({{"session_id":"{}","hook_event_name":"Notification","notification_type":"idle_prompt","message":"m"}})",
                                         session_1),
                             session_1);
      ASSERT_EQ(idle.exit_code, 0);
      ASSERT_TRUE(fs::exists(psyche_dir(c.id) / ".more-done"));
    } else {
      write_file(busy, "");
      const std::string task = "busy with " + c.id;
      ASSERT_EQ(zelk({"send", c.id + "-psyche", "bob"}, task).exit_code, 0);
      ASSERT_TRUE(eventually([&] { return !calls_with(task).empty(); }, kWait)) << log_text(c.id);
      if (c.road == Road::Clear) signing_id = session_2;
      const auto started = hook("plugin-session-start",
                                fmt::format(R"({{"session_id":"{}","transcript_path":"{}","cwd":"{}","hook_event_name":"SessionStart","source":"{}"}})",
                                            signing_id, transcript_of(signing_id).string(), repo_.string(),
                                            c.road == Road::Clear ? "clear" : "compact"),
                                signing_id);
      ASSERT_EQ(started.exit_code, 0);
    }
    say_in(transcript_of(signing_id), "user", "FACT-TWO");

    // The signoff's read: no save is on its way.
    const auto read = in_session(self, {"live", "psyche-download", c.id, "--for-signoff"}, {{"ZELK_SESSION_ID", signing_id}});
    ASSERT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(read.err, "");
    const std::size_t runs_before = model_runs();

    // The echo begins after the read, and ends before the signoff.
    std::string launched;
    if (c.road == Road::Cadence) {
      ASSERT_EQ(zelk({"send", c.id + "-psyche", "bob"}, "wake up, " + c.id).exit_code, 0);
      launched = "[ECHO-FIRE] cadence fire session=" + session_1;
    } else {
      fs::remove(busy);
      launched = "[FIRE-EC] spawning _echo-commune --force prior_session=" + session_1;
    }
    ASSERT_TRUE(eventually([&] { return logged_then_polled(log_text(c.id), launched); }, kWait)) << log_text(c.id);
    ASSERT_TRUE(eventually([&] { return echo_communes_of(c.id, box_.home()).empty(); }, kWait));

    std::string words;
    for (const auto& fact : facts_in(read.out)) {
      if (!(c.drop && fact == "FACT-ZERO")) words += "this session keeps " + fact + "\n";
    }
    if (c.road != Road::Clear) words += "this session adds FACT-ONE\n";
    words += "this session adds FACT-TWO";
    const auto signed_off = in_session(self, {"live", "signoff", c.id, "-m", "<live-context>" + words + "</live-context>"},
                                       {{"ZELK_SESSION_ID", signing_id}});
    ASSERT_EQ(signed_off.exit_code, 0) << signed_off.err;

    const std::string stored = read_file(agent_dir(c.id) / "live_context.md");
    if (c.road == Road::Clear) {
      EXPECT_EQ(model_runs(), runs_before + 1) << "the session before the /clear is echoed";
      EXPECT_THAT(stored, HasSubstr("FACT-OTHER")) << "its fact is kept beside the words";
      EXPECT_THAT(stored, HasSubstr(words));
    } else {
      EXPECT_EQ(model_runs(), runs_before) << "the session's own words are left to its signoff";
      EXPECT_EQ(stored, words);
      EXPECT_EQ(stored.find("FACT-ZERO") == std::string::npos, c.drop) << stored;
    }
  }
}

// A session that read the memory for its signoff and then did not sign off loses nothing: once it
// gives the signoff up (its next prompt, or an idle spell, whose echo then saves), once it ends (the
// next session's take-up, or the psyche finding it gone, echoes it), and after a /clear, whose late
// echo of the session before leaves the cursor to the session after it.
TEST_F(LiveAgents, ASessionThatReadForItsSignoffAndDidNotSignOffIsStillEchoed) {
  enum class Then { NextPrompt, Idle, TakenUp, Orphaned, AfterClear };
  struct Case {
    std::string id;
    Then then;
  };
  const std::vector<Case> cases = {{"prompt", Then::NextPrompt}, {"idle", Then::Idle}, {"takenup", Then::TakenUp},
                                   {"orphaned", Then::Orphaned}, {"clear", Then::AfterClear}};
  const fs::path hold = box_.root() / "model.hold";
  const fs::path busy = box_.root() / "psyche.hold";
  reword_in_every_echo(claude_, box_.root(), hold, busy);
  int n = 0;
  for (const auto& c : cases) {
    const std::string& id = c.id;
    SCOPED_TRACE(id);
    ++n;
    const std::string session_0 = fmt::format("9d0e1f2a-3b4c-4d5e-8f6a-{:012}", n * 10);
    const std::string session_1 = fmt::format("9d0e1f2a-3b4c-4d5e-8f6a-{:012}", n * 10 + 1);
    const std::string session_2 = fmt::format("9d0e1f2a-3b4c-4d5e-8f6a-{:012}", n * 10 + 2);
    ASSERT_NO_FATAL_FAILURE(start_and_sign_off(id, session_0, "FACT-ZERO"));

    auto self = std::make_unique<test_support::ClaudeStandIn>(box_.env());
    ASSERT_EQ(in_session(*self, {"live", "start", id, "--period", "600"},
                         {{"ZELK_SESSION_ID", session_1}, {"ZELK_TEST_ECHO_WINDOW_MS", "0"}})
                  .exit_code,
              0);
    const int wrapper = test_support::read_pid_file(pid_file(id)).value_or(0);
    extra_pids_.push_back(wrapper);
    ASSERT_TRUE(eventually([&] { return psyche_listening(id); }, kWait)) << log_text(id);
    ASSERT_EQ(in_session(*self, {"session-resume"}, {{"ZELK_SESSION_ID", session_1}}).exit_code, 0);
    say_in(transcript_of(session_1), "user", "FACT-ONE");
    const auto hook = [&](const std::string& command, const std::string& session, const std::string& event,
                          const std::string& extra) {
      std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", repo_.string()};
      for (const auto& a : box_.argv({command})) argv.push_back(a);
      return self->run(argv, fmt::format(R"({{"session_id":"{}","hook_event_name":"{}"{}}})", session, event, extra),
                       {{"ZELK_SESSION_ID", session}});
    };
    // After a /clear the session goes on as another, while the psyche is busy and the /clear's echo of
    // the session before waits.
    std::string reading = session_1;
    if (c.then == Then::AfterClear) {
      write_file(busy, "");
      ASSERT_EQ(zelk({"send", id + "-psyche", "bob"}, "busy with " + id).exit_code, 0);
      ASSERT_TRUE(eventually([&] { return !calls_with("busy with " + id).empty(); }, kWait)) << log_text(id);
      reading = session_2;
      const auto cleared = hook("plugin-session-start", reading, "SessionStart",
                                fmt::format(R"(,"transcript_path":"{}","cwd":"{}","source":"clear")",
                                            transcript_of(reading).string(), repo_.string()));
      ASSERT_EQ(cleared.exit_code, 0);
    }
    const auto read = in_session(*self, {"live", "psyche-download", id, "--for-signoff"}, {{"ZELK_SESSION_ID", reading}});
    ASSERT_EQ(read.exit_code, 0) << read.err;
    say_in(transcript_of(reading), "assistant", "Not signing off after all; FACT-TWO.");

    const auto cadence_saves_it = [&] {
      ASSERT_EQ(hook("hook-idle", reading, "Notification", R"(,"notification_type":"idle_prompt","message":"m")").exit_code, 0);
      ASSERT_EQ(zelk({"send", id + "-psyche", "bob"}, "wake up, " + id).exit_code, 0);
      ASSERT_TRUE(eventually([&] { return logged_then_polled(log_text(id), "[ECHO-FIRE] cadence fire session=" + reading); },
                             kWait))
          << log_text(id);
    };
    switch (c.then) {
      case Then::NextPrompt:
        ASSERT_EQ(hook("hook-prompt", reading, "UserPromptSubmit", R"(,"prompt":"let us go on")").exit_code, 0);
        ASSERT_NO_FATAL_FAILURE(cadence_saves_it());
        break;
      case Then::Idle:
        ASSERT_NO_FATAL_FAILURE(cadence_saves_it());
        break;
      case Then::TakenUp:
      case Then::Orphaned: {
        const int ended = self->pid();
        self.reset();
        ASSERT_TRUE(eventually([&] { return !test_support::process_running(ended); }, kWait));
        if (c.then == Then::TakenUp) {
          test_support::ClaudeStandIn next(box_.env());
          ASSERT_EQ(in_session(next, {"live", "start", id, "--period", "600"}, {{"ZELK_SESSION_ID", session_2}}).exit_code, 0);
        } else {
          ASSERT_EQ(zelk({"send", id + "-psyche", "bob"}, "wake up, " + id).exit_code, 0);
          ASSERT_TRUE(eventually([&] { return !test_support::process_running(wrapper); }, kWait)) << log_text(id);
          EXPECT_THAT(log_text(id), HasSubstr("orphan-path: spawning _echo-commune"));
        }
        break;
      }
      case Then::AfterClear:
        ASSERT_EQ(hook("hook-prompt", reading, "UserPromptSubmit", R"(,"prompt":"let us go on")").exit_code, 0);
        fs::remove(busy);
        ASSERT_TRUE(eventually(
            [&] { return logged_then_polled(log_text(id), "[FIRE-EC] spawning _echo-commune --force prior_session=" + session_1); },
            kWait))
            << log_text(id);
        ASSERT_TRUE(eventually([&] { return echo_communes_of(id, box_.home()).empty(); }, kWait));
        ASSERT_THAT(read_file(agent_dir(id) / "live_context.md"), HasSubstr("FACT-ONE (echo ")) << "the session before";
        ASSERT_NO_FATAL_FAILURE(cadence_saves_it());
        break;
    }
    ASSERT_TRUE(eventually(
        [&] { return read_file(agent_dir(id) / "live_context.md").find("FACT-TWO (echo ") != std::string::npos; }, kWait))
        << log_text(id);
    const std::string stored = read_file(agent_dir(id) / "live_context.md");
    EXPECT_THAT(stored, HasSubstr("FACT-ONE (echo "));
    EXPECT_THAT(stored, HasSubstr("FACT-ZERO (echo "));
  }
}

// A signoff's final words hold what its session said, to its end: the reply that closes the session
// after the signoff is echoed by nothing, so the next session that takes the agent up and signs off at
// once waits for no echo, and the stored context is its words. So whether the psyche ran at the first
// signoff or had been stopped before it.
TEST_F(LiveAgents, ASessionSignedOffIsNotEchoedAgainByTheNextTakeUp) {
  const fs::path hold = box_.root() / "model.hold";
  reword_in_every_echo(claude_, box_.root(), hold);
  int n = 0;
  for (const bool stopped : {false, true}) {
    const std::string id = stopped ? "stopped" : "running";
    SCOPED_TRACE(id);
    ++n;
    const std::string session_1 = fmt::format("7a8b9c0d-1e2f-4a3b-8c4d-{:012}", n * 10 + 1);
    const std::string session_2 = fmt::format("7a8b9c0d-1e2f-4a3b-8c4d-{:012}", n * 10 + 2);
    {
      test_support::ClaudeStandIn first(box_.env());
      ASSERT_EQ(in_session(first, {"live", "start", id, "--period", "600"}, {{"ZELK_SESSION_ID", session_1}}).exit_code, 0);
      const int wrapper = test_support::read_pid_file(pid_file(id)).value_or(0);
      extra_pids_.push_back(wrapper);
      ASSERT_TRUE(eventually([&] { return psyche_listening(id); }, kWait)) << log_text(id);
      say_in(transcript_of(session_1), "user", "FACT-ONE");
      if (stopped) {
        ASSERT_EQ(zelk({"live", "stop", id}).exit_code, 0);
      }
      // Nothing stored yet: the signoff's read says so, and succeeds.
      const auto read = in_session(first, {"live", "psyche-download", id, "--for-signoff"}, {{"ZELK_SESSION_ID", session_1}});
      EXPECT_EQ(read.exit_code, 0) << read.err;
      EXPECT_EQ(read.out, "Nothing is stored for " + id + " yet: its final words will be its whole memory.\n");
      EXPECT_EQ(read.err, "");
      const auto signed_off = in_session(first, {"live", "signoff", id, "-m", "<live-context>FACT-ONE</live-context>"},
                                         {{"ZELK_SESSION_ID", session_1}});
      ASSERT_EQ(signed_off.exit_code, 0) << signed_off.err;
      say_in(transcript_of(session_1), "assistant", "The agent is signed off; FACT-CLOSING.");
      ASSERT_TRUE(eventually([&] { return !test_support::process_running(wrapper); }, kWait)) << log_text(id);
    }

    test_support::ClaudeStandIn second(box_.env());
    const auto taken = in_session(second, {"live", "start", id, "--period", "600"}, {{"ZELK_SESSION_ID", session_2}});
    ASSERT_EQ(taken.exit_code, 0) << taken.err;
    extra_pids_.push_back(test_support::read_pid_file(pid_file(id)).value_or(0));
    ASSERT_EQ(in_session(second, {"session-resume"}, {{"ZELK_SESSION_ID", session_2}}).exit_code, 0);
    ASSERT_EQ(in_session(second, {"live", "psyche-download", id}, {{"ZELK_SESSION_ID", session_2}}).exit_code, 0);
    const std::string words = "FACT-ONE, and FACT-TWO";
    const auto signed_off = in_session(second, {"live", "signoff", id, "-m", "<live-context>" + words + "</live-context>"},
                                       {{"ZELK_SESSION_ID", session_2}});
    ASSERT_EQ(signed_off.exit_code, 0) << signed_off.err;

    EXPECT_TRUE(calls_with("FACT-CLOSING").empty()) << "the signed-off session was echoed again";
    for (const auto& call : claude_.calls()) {
      EXPECT_EQ(call.excerpt.find("FACT-CLOSING"), std::string::npos) << "the signed-off session was echoed again";
    }
    EXPECT_EQ(read_file(agent_dir(id) / "live_context.md"), words);
    EXPECT_FALSE(fs::exists(zelkery() / id / ".echo-queue"));
  }
}

// A kill of the wrapper and its inner poll between two writes of a message's bookkeeping runs the
// message once and answers it once: after the poll printed it (and recorded it for the wrapper) but
// before it marked its spool row, and after a failed run's message was kept but before its record went.
TEST_F(LiveAgents, AKillBetweenTwoWritesOfAMessageRunsItOnceAndAnswersItOnce) {
  struct Case {
    std::string id;
    std::string seam;  // the variable and its value that stop or end the wrapper's side at the window
    std::string step;
    std::vector<StandInClaude::Reply> replies;  // to the case's runs in order: its fresh launch first
    std::size_t runs;                           // of the message, the one that failed included
  };
  const StandInClaude::Reply ready{.out = "READY\n"};
  const StandInClaude::Reply answer{.out = "@@REPLY\nthe answer\n@@END\n"};
  const std::vector<Case> cases = {
      {"alpha", "ZELK_TEST_STOP_AT", "handed-over", {ready, answer, answer}, 1},
      {"beta", "ZELK_TEST_FAULT", "kept:kill", {ready, {.out = "Not logged in\n", .exit_code = 1}, answer, answer}, 2},
  };
  for (const auto& c : cases) {
    for (const auto& reply : c.replies) claude_.queue(reply);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    box_.env()[c.seam] = c.step;
    const int wrapper = start(c.id);
    box_.env().erase(c.seam);
    ASSERT_TRUE(eventually([&] { return psyche_listening(c.id); }, kWait)) << log_text(c.id);
    const int poll = nlohmann::json::parse(read_file(psyche_dir(c.id) / "info.json"))["pid"].get<int>();
    const std::string body = "answer me once, " + c.id;
    ASSERT_EQ(zelk({"send", c.id + "-psyche", "bob"}, body).exit_code, 0);
    if (c.seam == "ZELK_TEST_STOP_AT") {
      ASSERT_TRUE(eventually([&] { return test_support::process_stopped(poll); }, kWait)) << log_text(c.id);
      ::kill(wrapper, SIGKILL);
      ::kill(poll, SIGKILL);
    }
    ASSERT_TRUE(eventually([&] { return !test_support::process_running(wrapper); }, kWait)) << log_text(c.id);

    const auto revived = zelk({"live", "revive", c.id, "--period", "600"});
    ASSERT_EQ(revived.exit_code, 0) << revived.err;
    extra_pids_.push_back(test_support::read_pid_file(pid_file(c.id)).value_or(0));
    const auto answers = [&] {
      int n = 0;
      for (const auto& row : waiting("bob")) n += row.from_id == c.id + "-psyche" && row.body == "the answer";
      return n;
    };
    ASSERT_TRUE(eventually([&] { return answers() == 1; }, kWait)) << log_text(c.id);
    // A message after it shows the psyche past it: nothing of it was left to run again.
    const std::string after = "and then this, " + c.id;
    ASSERT_EQ(zelk({"send", c.id + "-psyche", "carol"}, after).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return call_with(after).has_value(); }, kWait)) << log_text(c.id);
    EXPECT_EQ(calls_with(body).size(), c.runs) << log_text(c.id);
    EXPECT_EQ(answers(), 1);
    EXPECT_TRUE(waiting(c.id + "-psyche").empty());
    EXPECT_FALSE(fs::exists(psyche_dir(c.id) / "undelivered.jsonl"));
    const auto rows = waiting("bob");
    std::vector<std::int64_t> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    (void)common::mark_delivered("bob", ids, zelkery());
    zelk({"live", "stop", c.id});
  }
}

// `live start` of an agent that another living session works as leaves it to that session and says so;
// the session that holds it is told it runs already.
TEST_F(LiveAgents, AStartOfAnAgentAnotherSessionHoldsSaysSoAndTakesNothing) {
  auto holder = std::make_unique<test_support::ClaudeStandIn>(box_.env());
  const auto started = in_session(*holder, {"live", "start", "alpha", "--period", "600"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const auto wrapper = test_support::read_pid_file(pid_file("alpha"));
  ASSERT_TRUE(wrapper);
  extra_pids_.push_back(*wrapper);
  const std::string record = read_file(zelkery() / "alpha" / "info.json");

  test_support::ClaudeStandIn other(box_.env());
  struct Case {
    const char* what;
    std::function<RunResult()> start;
    int exit_code;
    std::string out;  // how it begins
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {"another session", [&] { return in_session(other, {"live", "start", "alpha"}); }, 1, "",
            common::hints::live_start_held("alpha", static_cast<std::uint32_t>(holder->pid())) + "\n"},
           {"a shell outside any session", [&] { return zelk({"live", "start", "alpha"}); }, 1, "",
            common::hints::live_start_held("alpha", static_cast<std::uint32_t>(holder->pid())) + "\n"},
           {"the session that holds it", [&] { return in_session(*holder, {"live", "start", "alpha"}); }, 0,
            "LIVE-START: alpha already running (wrapper pid " + std::to_string(*wrapper) + ")\nLISTEN: ", ""},
       }) {
    SCOPED_TRACE(c.what);
    const auto r = c.start();
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
    EXPECT_EQ(r.out.empty(), c.out.empty()) << r.out;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(zelkery() / "alpha" / "info.json"), record) << "Self stays the holder's";
    EXPECT_EQ(self_parent("alpha"), holder->pid());
  }
}

// One rule for every start, whether the agent's psyche runs or not: while a living session holds the
// agent (its Claude Code process, or the listener of a record that names no such process), a start
// from any other session is told so and changes nothing; the holding session itself, and any session
// once nothing living holds the agent, takes it up. A recorded id that an unrelated process has taken
// since (the session's or the listener's, after a restart) shows no session.
TEST_F(LiveAgents, OneHeldRuleWhetherOrNotThePsycheRuns) {
  enum class Holder { Session, ListenerOnly, Ended, SessionIdTaken, ListenerIdTaken, Nothing };
  const auto holder_name = [](Holder h) {
    switch (h) {
      case Holder::Session: return "a living session";
      case Holder::ListenerOnly: return "a living listener only";
      case Holder::Ended: return "an ended process";
      case Holder::SessionIdTaken: return "an ended session whose id an unrelated process has now";
      case Holder::ListenerIdTaken: return "an ended listener whose id an unrelated process has now";
      case Holder::Nothing: return "nothing (perch out of service)";
    }
    return "";
  };
  // Gives the recorded process's id to `stranger`, as a restart that hands ids out again can: the
  // session's, or the listener's of a record that names no session.
  const auto record_names = [&](const std::string& id, bool session, int stranger) {
    const fs::path info = zelkery() / id / "info.json";
    auto j = nlohmann::json::parse(read_file(info));
    if (session) {
      j["parent_pid"] = stranger;
    } else {
      j.erase("parent_pid");
      j["pid"] = stranger;
    }
    write_file(info, j.dump());
  };
  std::vector<std::unique_ptr<test_support::BackgroundProcess>> strangers;
  test_support::ClaudeStandIn other(box_.env());
  int n = 0;
  for (const bool running : {true, false}) {
    for (const Holder holder : {Holder::Session, Holder::ListenerOnly, Holder::Ended, Holder::SessionIdTaken,
                                Holder::ListenerIdTaken, Holder::Nothing}) {
      for (const bool from_holder : {true, false}) {
        ++n;
        const std::string id = fmt::format("agent{}", n);
        const std::string session = fmt::format("00000000-0000-4000-8000-{:012}", n);
        SCOPED_TRACE(fmt::format("{}: psyche {}, held by {}, started from {}", id, running ? "running" : "not running",
                                 holder_name(holder), from_holder ? "the holder's session" : "another session"));
        auto first = std::make_unique<test_support::ClaudeStandIn>(box_.env());
        const auto started = in_session(*first, {"live", "start", id, "--period", "600"}, {{"ZELK_SESSION_ID", session}});
        ASSERT_EQ(started.exit_code, 0) << started.err;
        const auto wrapper = test_support::read_pid_file(pid_file(id));
        ASSERT_TRUE(wrapper);
        extra_pids_.push_back(*wrapper);
        if (!running) {
          const auto stopped = zelk({"live", "stop", id});
          ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
        }

        std::unique_ptr<test_support::BackgroundProcess> listener;
        int holding_pid = first->pid();
        switch (holder) {
          case Holder::Session: break;
          case Holder::ListenerOnly: {
            listener = background({"poll", id, "listen", "--live"});
            const fs::path info = zelkery() / id / "info.json";
            ASSERT_TRUE(eventually(
                [&] {
                  auto j = nlohmann::json::parse(read_file(info), nullptr, false);
                  return j.is_object() && j["pid"] == listener->pid();
                },
                kWait));
            // A record that names no Claude Code process (none could be told when the listener claimed
            // the perch) names its listener as the process that holds it.
            auto j = nlohmann::json::parse(read_file(info));
            j.erase("parent_pid");
            write_file(info, j.dump());
            holding_pid = listener->pid();
            break;
          }
          case Holder::Ended: first.reset(); break;
          case Holder::SessionIdTaken:
          case Holder::ListenerIdTaken:
            first.reset();
            strangers.push_back(std::make_unique<test_support::BackgroundProcess>(test_support::idle_command(),
                                                                                  box_.env()));
            record_names(id, holder == Holder::SessionIdTaken, strangers.back()->pid());
            break;
          case Holder::Nothing: ASSERT_EQ(zelk({"stop", id}).exit_code, 0); break;
        }
        const bool held = !from_holder && (holder == Holder::Session || holder == Holder::ListenerOnly);
        const std::string record = read_file(zelkery() / id / "info.json");
        const std::string status = read_file(box_.home() / "status" / (id + ".json"));
        const std::string pid_text = read_file(pid_file(id));

        const RunResult r = !from_holder ? in_session(other, {"live", "start", id, "--period", "600"})
                            : first      ? in_session(*first, {"live", "start", id, "--period", "600"},
                                                      {{"ZELK_SESSION_ID", session}})
                                         : test_support::run_process(box_.argv({"live", "start", id, "--period", "600"}),
                                                                     "", [&] {
                                                                       auto env = box_.env();
                                                                       env["ZELK_SESSION_ID"] = session;
                                                                       return env;
                                                                     }(),
                                                                     repo_);
        if (auto now = test_support::read_pid_file(pid_file(id))) extra_pids_.push_back(*now);
        if (held) {
          EXPECT_EQ(r.exit_code, 1) << r.out;
          EXPECT_EQ(r.out, "");
          EXPECT_EQ(r.err, common::hints::live_start_held(id, static_cast<std::uint32_t>(holding_pid)) + "\n");
          EXPECT_EQ(read_file(zelkery() / id / "info.json"), record) << "Self stays the holder's";
          EXPECT_EQ(read_file(box_.home() / "status" / (id + ".json")), status) << "no psyche was started";
          EXPECT_EQ(read_file(pid_file(id)), pid_text) << "no psyche was started";
        } else {
          EXPECT_EQ(r.exit_code, 0) << r.err;
          const std::string lead = running ? fmt::format("LIVE-START: {} already running (wrapper pid {})\n", id, *wrapper)
                                           : fmt::format("LIVE-START: {} gen=2 session={}-psyche-2-", id, id);
          EXPECT_TRUE(r.out.starts_with(lead)) << r.out << r.err;
          EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("LIVE-START-HELD")));
          const auto j = nlohmann::json::parse(read_file(zelkery() / id / "info.json"), nullptr, false);
          ASSERT_TRUE(j.is_object());
          if (from_holder) {
            EXPECT_EQ(j.value("session_id", ""), session) << "the holder's session keeps the agent";
          } else {
            EXPECT_EQ(self_parent(id), other.pid()) << "the agent is taken up for the session that started it";
          }
        }
        zelk({"live", "stop", id});
      }
    }
  }
}

// `reboot` keeps to the same rule as a start: from the session that holds the agent it restarts the
// psyche cold for that session, whether the psyche ran or not; from another session it is told the agent
// is held there, restarts nothing and leads to no perch of that session.
TEST_F(LiveAgents, RebootKeepsToTheOneHeldRule) {
  test_support::ClaudeStandIn other(box_.env());
  int n = 0;
  for (const bool running : {true, false}) {
    for (const bool from_holder : {true, false}) {
      ++n;
      const std::string id = fmt::format("reboot{}", n);
      const std::string session = fmt::format("00000000-0000-4000-8000-{:012}", n);
      SCOPED_TRACE(fmt::format("{}: psyche {}, reboot from {}", id, running ? "running" : "not running",
                               from_holder ? "the holder's session" : "another session"));
      test_support::ClaudeStandIn holder(box_.env());
      const auto started =
          in_session(holder, {"live", "start", id, "--period", "600"}, {{"ZELK_SESSION_ID", session}});
      ASSERT_EQ(started.exit_code, 0) << started.err;
      const auto wrapper = test_support::read_pid_file(pid_file(id));
      ASSERT_TRUE(wrapper);
      extra_pids_.push_back(*wrapper);
      if (!running) {
        ASSERT_EQ(zelk({"live", "stop", id}).exit_code, 0);
      }
      const std::string record = read_file(zelkery() / id / "info.json");
      const std::string status = read_file(box_.home() / "status" / (id + ".json"));
      const std::string pid_text = read_file(pid_file(id));

      const RunResult r = from_holder ? in_session(holder, {"reboot", id}, {{"ZELK_SESSION_ID", session}})
                                      : in_session(other, {"reboot", id});
      if (auto now = test_support::read_pid_file(pid_file(id))) extra_pids_.push_back(*now);
      if (from_holder) {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr(fmt::format("LIVE-START: {} gen=2 session={}-psyche-2-", id, id))) << r.out;
        EXPECT_THAT(r.out, HasSubstr(common::hints::listen_lead(id))) << r.out;
        const auto j = nlohmann::json::parse(read_file(zelkery() / id / "info.json"), nullptr, false);
        ASSERT_TRUE(j.is_object());
        EXPECT_EQ(j.value("session_id", ""), session) << "the holder's session keeps the agent";
        EXPECT_EQ(self_parent(id), holder.pid());
      } else {
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_EQ(r.out, "") << "no line leads this session to the holder's perch";
        EXPECT_EQ(r.err, common::hints::live_start_held(id, static_cast<std::uint32_t>(holder.pid())) + "\n");
        EXPECT_EQ(read_file(zelkery() / id / "info.json"), record) << "Self stays the holder's";
        EXPECT_EQ(read_file(box_.home() / "status" / (id + ".json")), status) << "no psyche was restarted";
        EXPECT_EQ(read_file(pid_file(id)), pid_text) << "no psyche was restarted";
        EXPECT_EQ(test_support::process_running(*wrapper), running) << "the holder's psyche was stopped";
      }
      zelk({"live", "stop", id});
    }
  }
}

// A Self record that names no process (no session process, no listener) shows no session holding the
// agent: the picker does not offer it as held, and the next start, which finds its psyche running,
// takes it up for its own session rather than saying it runs and leaving it to nobody.
TEST_F(LiveAgents, ASelfRecordThatNamesNoProcessIsTakenUpByTheNextStart) {
  auto holder = std::make_unique<test_support::ClaudeStandIn>(box_.env());
  ASSERT_EQ(in_session(*holder, {"live", "start", "alpha", "--period", "600"}).exit_code, 0);
  const auto wrapper = test_support::read_pid_file(pid_file("alpha"));
  ASSERT_TRUE(wrapper);
  extra_pids_.push_back(*wrapper);
  auto record = nlohmann::json::parse(read_file(zelkery() / "alpha" / "info.json"));
  record.erase("parent_pid");
  record["pid"] = "BUSY";
  write_file(zelkery() / "alpha" / "info.json", record.dump());
  EXPECT_NE(zelk({"live", "pick-spec", "--resolve", "alpha"}).out.find("\"live\":false"), std::string::npos);

  test_support::ClaudeStandIn other(box_.env());
  const auto taken = in_session(other, {"live", "start", "alpha"});
  EXPECT_EQ(taken.exit_code, 0) << taken.err;
  EXPECT_TRUE(taken.out.starts_with("LIVE-START: alpha already running (wrapper pid " + std::to_string(*wrapper) + ")"))
      << taken.out;
  EXPECT_EQ(self_parent("alpha"), other.pid());
  const auto held = in_session(*holder, {"live", "start", "alpha"});
  EXPECT_EQ(held.exit_code, 1);
  EXPECT_EQ(held.err, common::hints::live_start_held("alpha", static_cast<std::uint32_t>(other.pid())) + "\n");
}

// A start from a terminal registers Self to the shell that ran it. Once `live stop` has stopped the
// psyche nothing serves the agent, so nothing lists it live, whether that shell still runs or not; an
// agent that a Claude Code session holds stays that session's, live, after the stop.
TEST_F(LiveAgents, ATerminalsStartThenStopLeavesNothingListedLive) {
  test_support::ClaudeStandIn session(box_.env());
  struct Case {
    const char* id;
    std::function<RunResult(const std::string&)> start;
    bool live_after;
  };
  for (const auto& c : std::vector<Case>{
           {"alpha", [&](const std::string& id) { return zelk({"live", "start", id, "--period", "600"}); }, false},
           {"beta",
            [&](const std::string& id) {
              // The shell ends once the start is done, as a script's does.
              return test_support::run_process({"/bin/sh", "-c", "\"$@\"; exit $?", "sh", test_support::zelk_binary(),
                                                "live", "start", id, "--period", "600"},
                                               "", box_.env(), repo_);
            },
            false},
           {"gamma", [&](const std::string& id) { return in_session(session, {"live", "start", id, "--period", "600"}); },
            true},
       }) {
    SCOPED_TRACE(c.id);
    const auto started = c.start(c.id);
    ASSERT_EQ(started.exit_code, 0) << started.err;
    extra_pids_.push_back(test_support::read_pid_file(pid_file(c.id)).value_or(0));
    ASSERT_NE(zelk({"list"}).out.find(std::string("LIVE:") + c.id + "\n"), std::string::npos);

    const auto stopped = zelk({"live", "stop", c.id});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_TRUE(stopped.out.starts_with(std::string("LIVE-STOP: ") + c.id + " stopped (wrapper pid ")) << stopped.out;
    const std::string listed = zelk({"list", "--all"}).out;
    EXPECT_EQ(listed.find(std::string("LIVE:") + c.id + "\n") != std::string::npos, c.live_after) << listed;
    EXPECT_EQ(listed.find(std::string("OFFLINE:") + c.id + "\n") != std::string::npos, !c.live_after) << listed;
    const std::string resolved = zelk({"live", "pick-spec", "--resolve", c.id}).out;
    EXPECT_NE(resolved.find(c.live_after ? "\"live\":true" : "\"live\":false"), std::string::npos) << resolved;
  }
}

// A failed start of an agent that ran before puts Self's record back as it found it: the picker offers
// the agent itself again, not a fork of it.
TEST_F(LiveAgents, AFailedStartOfAKnownAgentLeavesSelfsRecordAsItWas) {
  claude_.queue({.out = "READY\n"});
  start("alpha");
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait));
  ASSERT_EQ(zelk({"live", "stop", "alpha"}).exit_code, 0);
  ASSERT_EQ(zelk({"stop", "alpha"}).exit_code, 0);  // Self's perch out of service, as an ended session leaves it
  const std::string record = read_file(zelkery() / "alpha" / "info.json");
  const bool ready = fs::exists(zelkery() / "alpha" / "ready");
  ASSERT_EQ(zelk({"live", "pick-spec"}).out, "{\"kind\":\"auto\",\"id\":\"alpha\"}\n");

  claude_.queue({.out = "Not logged in\n", .exit_code = 1});
  const auto failed = zelk({"live", "start", "alpha", "--period", "600"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(read_file(zelkery() / "alpha" / "info.json"), record);
  EXPECT_EQ(fs::exists(zelkery() / "alpha" / "ready"), ready);
  EXPECT_EQ(zelk({"live", "pick-spec"}).out, "{\"kind\":\"auto\",\"id\":\"alpha\"}\n");
  EXPECT_EQ(zelk({"live", "list"}).out, "");
}

// A session that ends without a signoff leaves Self's perch in service, naming its own, now ended,
// process. The next session takes the agent up: the picker offers the agent itself, and its start or
// revive registers Self to that session, so that the psyche, running on or started anew, keeps going.
TEST_F(LiveAgents, ANewSessionTakesUpAnAgentWhoseSessionEndedWithoutASignoff) {
  struct Case {
    bool psyche_stopped;
    std::string command;
  };
  for (const auto& c : std::vector<Case>{{false, "start"}, {true, "start"}, {true, "revive"}}) {
    SCOPED_TRACE(c.command + (c.psyche_stopped ? " after a stop" : " while the psyche runs"));
    auto first = std::make_unique<test_support::ClaudeStandIn>(box_.env());
    const int first_pid = first->pid();
    const auto started = in_session(*first, {"live", "start", "alpha", "--period", "600"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    extra_pids_.push_back(test_support::read_pid_file(pid_file("alpha")).value_or(0));
    EXPECT_EQ(self_parent("alpha"), first_pid);
    ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait)) << log_text("alpha");
    first.reset();  // the session ends; nobody signs off
    ASSERT_TRUE(eventually([&] { return !test_support::process_running(first_pid); }, kWait));
    EXPECT_TRUE(fs::exists(zelkery() / "alpha" / "ready"));
    if (c.psyche_stopped) zelk({"live", "stop", "alpha"});

    EXPECT_EQ(zelk({"live", "pick-spec"}).out, "{\"kind\":\"auto\",\"id\":\"alpha\"}\n");
    EXPECT_EQ(zelk({"live", "pick-spec", "--resolve", "alpha"}).out,
              "{\"kind\":\"resolve\",\"name\":\"alpha\",\"in_this_repo_history\":true,\"live\":false,"
              "\"other_repos\":[]}\n");

    test_support::ClaudeStandIn second(box_.env());
    const auto taken = in_session(second, {"live", c.command, "alpha", "--period", "600"});
    ASSERT_EQ(taken.exit_code, 0) << taken.err;
    EXPECT_NE(taken.out.find("LISTEN: zelk poll alpha listen --live\n"), std::string::npos) << taken.out;
    EXPECT_EQ(self_parent("alpha"), second.pid());
    const auto wrapper = test_support::read_pid_file(pid_file("alpha"));
    ASSERT_TRUE(wrapper);
    extra_pids_.push_back(*wrapper);
    // Two messages: the iteration between them asks whether Self's session is still there.
    for (const std::string body : {"first after the take-up", "second after the take-up"}) {
      ASSERT_EQ(zelk({"send", "alpha-psyche", "bob"}, body).exit_code, 0);
      ASSERT_TRUE(eventually([&] { return call_with(body).has_value(); }, kWait)) << log_text("alpha");
    }
    EXPECT_TRUE(test_support::process_running(*wrapper));
    EXPECT_EQ(log_text("alpha").find("orphan"), std::string::npos) << log_text("alpha");
    zelk({"live", "stop", "alpha"});
  }
}

// After a crash a signoff finds the psyche's ready file and waits in its spool. The start that follows,
// a revive as well as a start, discards it as stale instead of ending at once; the final words are in
// the stored context already.
TEST_F(LiveAgents, AStartAfterACrashDiscardsTheSignoffThatWaitedAndKeepsRunning) {
  for (const std::string command : {"revive", "start"}) {
    SCOPED_TRACE(command);
    const int pid = start("alpha");
    ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait));
    const int inner_poll = nlohmann::json::parse(read_file(psyche_dir("alpha") / "info.json"))["pid"].get<int>();
    ::kill(pid, SIGKILL);
    ::kill(inner_poll, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !test_support::process_running(pid); }, kWait));

    const auto signed_off = zelk({"live", "signoff", "alpha", "-m", "<live-context>goodbye " + command + "</live-context>"});
    ASSERT_EQ(signed_off.exit_code, 0) << signed_off.err;
    const auto spooled = waiting("alpha-psyche");
    ASSERT_EQ(spooled.size(), 1u);
    EXPECT_TRUE(spooled[0].body.starts_with("<EVENT type=\"init_signoff\""));

    const auto again = zelk({"live", command, "alpha", "--period", "600"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    const auto wrapper = test_support::read_pid_file(pid_file("alpha"));
    ASSERT_TRUE(wrapper);
    extra_pids_.push_back(*wrapper);
    ASSERT_TRUE(eventually([&] {
      return log_text("alpha").find("discarded 1 stale INIT_SIGNOFF(s) from spool for alpha-psyche") != std::string::npos;
    }, kWait)) << log_text("alpha");
    const std::string body = "still there after the " + command + "?";
    ASSERT_EQ(zelk({"send", "alpha-psyche", "bob"}, body).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return call_with(body).has_value(); }, kWait)) << log_text("alpha");
    EXPECT_TRUE(test_support::process_running(*wrapper));
    EXPECT_EQ(log_text("alpha").find("INIT_SIGNOFF detected"), std::string::npos) << log_text("alpha");
    EXPECT_EQ(read_file(agent_dir("alpha") / "live_context.md"), "goodbye " + command);
    zelk({"live", "stop", "alpha"});
  }
}

// A kill or a stop cuts off the run that a message is in. The next wrapper ends the run if it still
// goes on, keeps the message, tells Self once, and offers it to the psyche again: the sender gets its
// answer once.
TEST_F(LiveAgents, AMessageWhoseRunIsCutOffIsOfferedAgainAndSelfIsTold) {
  struct Case {
    std::string id;
    bool kill;
    std::string restart;
  };
  const std::vector<Case> cases = {{"alpha", true, "revive"}, {"beta", false, "start"}};
  claude_.set_default({.out = "@@REPLY\ngot it\n@@END\n"});
  const StandInClaude::Reply ready{.out = "READY\n"};
  const StandInClaude::Reply slow{.out = "@@REPLY\ntoo late\n@@END\n", .delay = "600"};
  // Calls in order: alpha's launch, its cut-off run, the offer after the revive; beta's launch, its
  // cut-off run, the fresh launch of the start, the offer.
  const StandInClaude::Reply answer{.out = "@@REPLY\ngot it\n@@END\n"};
  for (const auto& reply : {ready, slow, answer, ready, slow, ready}) claude_.queue(reply);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const int pid = start(c.id);
    ASSERT_TRUE(eventually([&] { return psyche_listening(c.id); }, kWait));
    const std::string body = "cut me off, " + c.id;
    ASSERT_EQ(zelk({"send", c.id + "-psyche", "bob"}, body).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return !calls_with(body).empty(); }, kWait)) << log_text(c.id);
    const int run = calls_with(body)[0].pid;
    ASSERT_TRUE(eventually([&] { return fs::exists(psyche_dir(c.id) / "in-flight.json"); }, kWait));
    if (c.kill) {
      ::kill(pid, SIGKILL);
      ASSERT_TRUE(eventually([&] { return !test_support::process_running(pid); }, kWait));
      EXPECT_TRUE(test_support::process_running(run)) << "the run outlives its wrapper";
    } else {
      ASSERT_EQ(zelk({"live", "stop", c.id}).exit_code, 0);
    }

    const auto again = zelk({"live", c.restart, c.id, "--period", "600"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    extra_pids_.push_back(test_support::read_pid_file(pid_file(c.id)).value_or(0));
    EXPECT_TRUE(eventually([&] { return !test_support::process_running(run); }, kWait));
    const auto answered = [&] {
      int n = 0;
      for (const auto& row : waiting("bob")) n += row.from_id == c.id + "-psyche" && row.body == "got it";
      return n;
    };
    ASSERT_TRUE(eventually([&] { return answered() == 1; }, kWait)) << log_text(c.id);
    const auto runs = calls_with(body);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_FALSE(runs[0].finished);
    EXPECT_TRUE(runs[1].finished);
    EXPECT_EQ(runs[1].args[2], session_uuid(c.id));
    const auto told = waiting(c.id);
    ASSERT_EQ(told.size(), 1u) << "Self is told once";
    EXPECT_EQ(told[0].from_id, c.id + "-psyche");
    EXPECT_TRUE(told[0].body.starts_with(
        "psyche could not take 1 message(s): its psyche run was cut off when the wrapper ended; kept in "))
        << told[0].body;
    // The wrapper sends the answer before it clears its record of the message in flight.
    EXPECT_TRUE(eventually([&] { return !fs::exists(psyche_dir(c.id) / "in-flight.json"); }, kWait));
    EXPECT_FALSE(fs::exists(psyche_dir(c.id) / "undelivered.jsonl"));
    EXPECT_EQ(answered(), 1);
  }
}

// Process ids wrap around, so a psyche run can have a lower id than its wrapper, and its group comes
// first in id order. A stop that has signalled the run's group has signalled the wrapper already, so the
// run it ends is cut off by the stop, not a failure. The stop is held there by the test seam until the
// wrapper has dealt with the run. The ids are placed through the kernel's last-id knob, which takes a
// write from root only, and only among the ids the machine used longest ago (those after the last one
// given out), which no process can still be waiting on; the suite runs this test alone, and the ids go
// on from where they were however it ends.
class WrappedPids : public LiveAgents {};

bool place_next_pid_above(int last) {
  std::ofstream knob("/proc/sys/kernel/ns_last_pid");
  knob << last;
  knob.close();
  return !knob.fail();
}

// Ids are given out again from past `from` once it goes, never the ones just used.
struct PidsGoOnFrom {
  int from;
  ~PidsGoOnFrom() { (void)place_next_pid_above(from); }
};

TEST_F(WrappedPids, ARunWithALowerPidThanItsWrapperIsCutOffByTheStop) {
  const int pid_max = std::stoi(read_file("/proc/sys/kernel/pid_max"));
  // Both within the quarter of the range after the last id given out (wrapped to its low end when that
  // quarter runs past the top), the run below the wrapper.
  const int last = std::stoi(read_file("/proc/sys/kernel/ns_last_pid"));
  const int quarter = pid_max / 4;
  const int base = last + quarter < pid_max ? last : 300;
  const int wrapper_at = base + quarter - quarter / 8;
  const int run_at = base + quarter / 8;
  if (!place_next_pid_above(wrapper_at)) GTEST_SKIP() << "cannot write /proc/sys/kernel/ns_last_pid";
  for (const auto& reply : {StandInClaude::Reply{.out = "READY\n"},
                            StandInClaude::Reply{.out = "@@REPLY\ntoo late\n@@END\n", .delay = "600"}}) {
    claude_.queue(reply);
  }
  const int pid = start("alpha");
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait));
  // Past the ids given out so far, and a few that a process may take before the knob is written.
  const PidsGoOnFrom back{std::stoi(read_file("/proc/sys/kernel/ns_last_pid")) + 64};
  ASSERT_TRUE(place_next_pid_above(run_at));
  const std::string body = "cut me off, alpha";
  ASSERT_EQ(zelk({"send", "alpha-psyche", "bob"}, body).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return !calls_with(body).empty(); }, kWait)) << log_text("alpha");
  const int run = calls_with(body)[0].pid;
  ASSERT_LT(run, pid);
  ASSERT_TRUE(eventually([&] { return fs::exists(psyche_dir("alpha") / "in-flight.json"); }, kWait));

  box_.env()["ZELK_TEST_STOP_AT"] = "child-group-signalled";
  const auto stop = background({"live", "stop", "alpha"});
  box_.env().erase("ZELK_TEST_STOP_AT");
  ASSERT_TRUE(eventually([&] { return test_support::process_stopped(stop->pid()); }, kWait));
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(run); }, kWait));
  const fs::path kept = psyche_dir("alpha") / "undelivered.jsonl";
  ASSERT_TRUE(eventually([&] { return read_file(kept).find(body) != std::string::npos; }, kWait)) << log_text("alpha");
  ::kill(stop->pid(), SIGCONT);
  ASSERT_EQ(stop->wait(kWait), 0);

  const auto told = waiting("alpha");
  ASSERT_EQ(told.size(), 1u) << log_text("alpha");
  EXPECT_TRUE(told[0].body.starts_with(
      "psyche could not take 1 message(s): its psyche run was cut off when the wrapper ended; kept in "))
      << told[0].body;
}

// Messages kept within the notice gap and not told yet when a plain stop ends the wrapper in its poll
// are told by the next wrapper as it starts, once, counted with those still waiting.
TEST_F(LiveAgents, KeptMessagesAStopCutOffFromTheirNoticeAreToldByTheNextStart) {
  const StandInClaude::Reply ready{.out = "READY\n"};
  const StandInClaude::Reply failed{.out = "Not logged in\n", .exit_code = 1};
  claude_.set_default({.out = "@@REPLY\ngot it\n@@END\n"});
  for (const auto& reply : {ready, failed, failed, ready}) claude_.queue(reply);
  start("alpha");
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait));
  for (const std::string body : {"first to fail", "second to fail"}) {
    ASSERT_EQ(zelk({"send", "alpha-psyche", "bob"}, body).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return call_with(body).has_value(); }, kWait)) << log_text("alpha");
    ASSERT_TRUE(eventually(
        [&] { return read_file(psyche_dir("alpha") / "undelivered.jsonl").find(body) != std::string::npos; }, kWait));
    // The first failure is told at once, when nothing waits behind it: a message sent before the notice
    // would make the two one burst, told together.
    ASSERT_TRUE(eventually([&] { return waiting("alpha").size() == 1; }, kWait)) << log_text("alpha");
  }
  // The second falls within the notice gap. The wrapper waits in its poll again.
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait));
  ASSERT_EQ(zelk({"live", "stop", "alpha"}).exit_code, 0);
  auto told = waiting("alpha");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].body.starts_with("psyche could not take 1 message(s): ")) << told[0].body;

  start("alpha");
  ASSERT_TRUE(eventually([&] { return waiting("bob").size() == 2; }, kWait)) << log_text("alpha");
  told = waiting("alpha");
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1].from_id, "alpha-psyche");
  EXPECT_TRUE(told[1].body.starts_with("psyche could not take 2 message(s): ")) << told[1].body;
  // A stop after the offers leaves nothing more to tell, nor does the start after it.
  ASSERT_EQ(zelk({"live", "stop", "alpha"}).exit_code, 0);
  start("alpha");
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait));
  EXPECT_EQ(waiting("alpha").size(), 2u);
}

// A run's outcome is on file before anything is done with it. A wrapper ended between the two, by a stop
// or a kill, leaves the next wrapper that outcome: an answer is delivered after the revive and a failure
// kept (Self told), and a run that had finished is never run again.
TEST_F(LiveAgents, AWrapperEndedAfterARunFinishedLeavesItsOutcomeToTheNextOne) {
  struct Case {
    std::string id;
    std::string fault;  // the step where the wrapper ends, and how
    StandInClaude::Reply reply;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"alpha", "outcome-recorded:pause", {.out = "@@REPLY\nanswer after the stop\n@@END\n"}, true},
      {"beta", "outcome-recorded:kill", {.out = "@@REPLY\nanswer after the kill\n@@END\n"}, true},
      {"gamma", "outcome-recorded:kill", {.out = "Not logged in\n", .exit_code = 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    claude_.queue({.out = "READY\n"});
    claude_.queue(c.reply);
    box_.env()["ZELK_TEST_FAULT"] = c.fault;
    const int pid = start(c.id);
    box_.env().erase("ZELK_TEST_FAULT");
    ASSERT_TRUE(eventually([&] { return psyche_listening(c.id); }, kWait));
    const std::string body = "what becomes of me, " + c.id + "?";
    ASSERT_EQ(zelk({"send", c.id + "-psyche", "bob"}, body).exit_code, 0);
    if (c.fault.ends_with(":pause")) {
      const auto paused = [&] {
        return log_text(c.id).find("[FAULT] paused at outcome-recorded") != std::string::npos;
      };
      ASSERT_TRUE(eventually(paused, kWait)) << log_text(c.id);
      // The stop is held back while the outcome is dealt with; the wrapper, paused there, is ended by force.
      ASSERT_EQ(zelk({"live", "stop", c.id}).exit_code, 0);
    }
    ASSERT_TRUE(eventually([&] { return !test_support::process_running(pid); }, kWait)) << log_text(c.id);
    ASSERT_TRUE(fs::exists(psyche_dir(c.id) / "in-flight.json")) << "the outcome waits for the next wrapper";
    EXPECT_TRUE(waiting("bob").empty());

    const auto revived = zelk({"live", "revive", c.id, "--period", "600"});
    ASSERT_EQ(revived.exit_code, 0) << revived.err;
    extra_pids_.push_back(test_support::read_pid_file(pid_file(c.id)).value_or(0));
    ASSERT_TRUE(eventually([&] { return !fs::exists(psyche_dir(c.id) / "in-flight.json"); }, kWait)) << log_text(c.id);
    if (c.answered) {
      ASSERT_TRUE(eventually([&] { return waiting("bob").size() == 1; }, kWait)) << log_text(c.id);
      EXPECT_EQ(waiting("bob")[0].from_id, c.id + "-psyche");
      EXPECT_TRUE(waiting("bob")[0].body.starts_with("answer after the")) << waiting("bob")[0].body;
      EXPECT_TRUE(waiting(c.id).empty()) << "nothing was kept";
      (void)common::mark_delivered("bob", std::vector<std::int64_t>{waiting("bob")[0].id}, zelkery());
    } else {
      ASSERT_TRUE(eventually([&] { return !waiting(c.id).empty(); }, kWait)) << log_text(c.id);
      const auto told = waiting(c.id);
      ASSERT_EQ(told.size(), 1u);
      EXPECT_TRUE(told[0].body.starts_with("psyche could not take 1 message(s): exit=1; kept in ")) << told[0].body;
      // Kept, it is offered to the psyche once more, which answers now.
      EXPECT_TRUE(eventually([&] { return call_with(body) && calls_with(body).size() == 2; }, kWait)) << log_text(c.id);
      EXPECT_THAT(log_text(c.id), ::testing::HasSubstr("offering a kept message again"));
    }
    if (c.answered) {
      EXPECT_EQ(calls_with(body).size(), 1u) << "a finished run is not run again";
    }
    zelk({"live", "stop", c.id});
  }
}

// The stored context is one command away for the session that starts the agent.
TEST_F(LiveAgents, AStartOfAnAgentWithStoredContextNamesTheCommandThatPrintsIt) {
  const auto first = zelk({"live", "start", "alpha", "--period", "600"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const auto pid = test_support::read_pid_file(pid_file("alpha"));
  extra_pids_.push_back(pid.value_or(0));
  EXPECT_EQ(first.out.find("CONTEXT:"), std::string::npos) << "nothing stored yet";
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait));
  ASSERT_EQ(zelk({"live", "signoff", "alpha", "-m", "<live-context>the demo is on monday</live-context>"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(pid.value_or(0)); }, kWait));

  const auto again = zelk({"live", "start", "alpha", "--period", "600"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  extra_pids_.push_back(test_support::read_pid_file(pid_file("alpha")).value_or(0));
  EXPECT_NE(again.out.find("\nCONTEXT: alpha has stored context; print it with: zelk live psyche-download alpha\n"),
            std::string::npos)
      << again.out;
  const auto printed = zelk({"live", "psyche-download", "alpha"});
  EXPECT_EQ(printed.exit_code, 0) << printed.err;
  EXPECT_NE(printed.out.find("the demo is on monday"), std::string::npos) << printed.out;
}

// The next generation is one more than the status file's, which must be the status object; at the
// largest one the count stays there instead of wrapping to 0.
TEST_F(LiveAgents, TheGenerationCountsOnFromAReadableStatusAndStopsAtItsLargest) {
  struct Case {
    std::string status;
    std::string gen;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"generation": 3, "session_name": "alpha-psyche-3-10-00", "last_started": "x"})", "4"},
           {R"({"generation": 4294967295, "session_name": "alpha-psyche-4294967295-10-00", "last_started": "x"})",
            "4294967295"},
           {R"([7, "alpha-psyche-7-10-00", "x"])", "1"},
       }) {
    SCOPED_TRACE(c.status);
    write_file(box_.home() / "status" / "alpha.json", c.status);
    const auto r = zelk({"live", "start", "alpha", "--period", "600"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    extra_pids_.push_back(test_support::read_pid_file(pid_file("alpha")).value_or(0));
    EXPECT_TRUE(r.out.starts_with("LIVE-START: alpha gen=" + c.gen + " session=alpha-psyche-" + c.gen + "-")) << r.out;
    zelk({"live", "stop", "alpha"});
  }
}

}  // namespace
