// Live agents run: `live start` spawns the psyche wrapper, which polls the psyche perch with a real
// `poll`, feeds messages to a stand-in `claude` and routes its markers; `live stop`, `revive`, `list`
// and `fork` act on it; a newer executable takes over a running wrapper. Real git store, real loopback.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/stand_in_claude.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::eventually;
using test_support::git_out;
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

  // The stand-in call whose standard input holds `text`, once it has answered.
  std::optional<StandInClaude::Call> call_with(const std::string& text) const {
    for (auto& c : claude_.calls()) {
      if (c.finished && c.stdin_text.find(text) != std::string::npos) return c;
    }
    return std::nullopt;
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
  EXPECT_NE(r.out.find("LISTEN: $ZELK poll alpha listen --live\n"), std::string::npos) << r.out;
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

  // A second start finds the wrapper and starts nothing.
  const auto again = zelk({"live", "start", "alpha"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "LIVE-START: alpha already running (wrapper pid " + std::to_string(*pid) + ")\n");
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
  claude_.uninstall("claude");
  const auto r = zelk({"live", "start", "alpha"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "LIVE-START-INVALID: neither claude nor ccs is on PATH\n");
  EXPECT_FALSE(fs::exists(zelkery() / "alpha-psyche"));
  EXPECT_FALSE(fs::exists(pid_file("alpha")));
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
  EXPECT_NE(revived.out.find("(session continued)"), std::string::npos) << revived.out;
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

TEST_F(LiveAgents, ReviveEndsTheInnerPollThatAKilledWrapperLeftBehind) {
  const int pid = start("alpha");
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait));
  const int inner_poll = nlohmann::json::parse(read_file(psyche_dir("alpha") / "info.json"))["pid"].get<int>();
  extra_pids_.push_back(inner_poll);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !test_support::process_running(pid); }, kWait));
  ASSERT_TRUE(test_support::process_running(inner_poll));

  const auto revived = zelk({"live", "revive", "alpha", "--period", "600"});
  ASSERT_EQ(revived.exit_code, 0) << revived.err;
  extra_pids_.push_back(test_support::read_pid_file(pid_file("alpha")).value_or(0));
  EXPECT_TRUE(eventually([&] { return !test_support::process_running(inner_poll); }, kWait));
  ASSERT_TRUE(eventually([&] { return psyche_listening("alpha"); }, kWait));
  ASSERT_EQ(zelk({"send", "alpha-psyche"}, "after the orphan").exit_code, 0);
  EXPECT_TRUE(eventually([&] { return call_with("after the orphan").has_value(); }, kWait)) << log_text("alpha");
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
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["session_uuid"], second);
  EXPECT_NE(git_out({"log", "--format=%s"}, agent_dir("alpha")).find("sessions: alpha seal gen 1"), std::string::npos);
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
                                         {{"nobody", "gamma"}, "NO_CONTEXT:nobody"}}) {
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

}  // namespace
