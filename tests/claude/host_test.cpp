// What the host does with a plugin, proven with the plugin's own binary and a recording stand-in hook:
// the facts that the hook tests build on.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "claude/claude_host.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace claude_host;
using nlohmann::json;
using test_support::lines_of;
using test_support::read_file;
using test_support::write_file;

class HostRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_ = find_cli();
    // Each test dereferences cli_.claude, so SetUp skips the whole test, printing why_not, when no
    // CLI was found.
    if (!cli_.claude) GTEST_SKIP() << cli_.why_not;
  }
  Cli cli_;
};

// A copy of the plugin whose SessionStart and UserPromptSubmit hooks run `zelk --version` and a
// stand-in that records the payload and the environment the host gives it.
fs::path plugin_with_stand_ins(Host& host) {
  fs::path plugin = host.copy_plugin();
  json hooks = json::object();
  for (const char* event : {"SessionStart", "UserPromptSubmit"}) {
    // The recorder overwrites its files with `>`, so after several runs they hold only the latest
    // run's payload and environment; `${CLAUDE_ENV_FILE:-}` expands to nothing when the variable
    // is unset, so the .env file always has exactly two lines.
    std::string record = "cat > \"$CLAUDE_PLUGIN_ROOT/" + std::string(event) +
                         ".payload\"; printf '%s\\n' \"$CLAUDE_PID\" \"${CLAUDE_ENV_FILE:-}\" > \"$CLAUDE_PLUGIN_ROOT/" +
                         event + ".env\"";
    // One matcher group per event with two command hooks, the `--version` run first and the
    // recorder second; two events times two hooks gives the four hook runs counted below.
    hooks[event] = json::array({json{{"hooks", json::array({
                                                   json{{"type", "command"}, {"command", command_line_for("--version")}},
                                                   json{{"type", "command"}, {"command", record}},
                                               })}}});
  }
  write_file(plugin / "hooks" / "hooks.json", json{{"hooks", hooks}}.dump(2));
  return plugin;
}

TEST_F(HostRuns, ThePluginsBinaryAsItsHooksAndRecordsWhatTheyPrint) {
  Host host(*cli_.claude);
  fs::path plugin = plugin_with_stand_ins(host);
  const std::string session = new_session_id();

  // No model is configured, so the run ends with "Not logged in", but the SessionStart and
  // UserPromptSubmit hooks still fire before that.
  auto run = host.run({"--session-id", session});
  EXPECT_NE((run.out + run.err).find("Not logged in"), std::string::npos) << run.out << run.err;
  // The streamed `.front()` is evaluated only when the expectation fails, that is, when the list
  // is non-empty.
  EXPECT_TRUE(run.plugin_complaints().empty()) << run.plugin_complaints().front();

  // Both events ran both hooks, and the host saw them finish cleanly.
  int finished = 0;
  for (const auto& h : run.hook_runs()) {
    EXPECT_EQ(h.status, 0) << h.name << " " << h.command;
    ++finished;
  }
  EXPECT_EQ(finished, 4) << run.debug_log;

  auto transcript = host.transcript(session);
  // The transcript sits two levels below config_dir/projects, in a per-project folder.
  EXPECT_EQ(host.transcript_path(session).parent_path().parent_path(), host.config_dir() / "projects");
  std::set<std::string> successes;
  for (const auto& h : transcript.hooks()) {
    // Only the `--version` hook prints "zelk 1.11.0\n", so the recorder hooks are left out. The
    // set holds each name once: SessionStart's name carries its source, UserPromptSubmit's does
    // not.
    if (h.type == "hook_success" && h.stdout_text == "zelk 1.11.0\n" && h.exit_code == 0) successes.insert(h.name);
  }
  EXPECT_EQ(successes, (std::set<std::string>{"SessionStart:startup", "UserPromptSubmit"}));
  EXPECT_TRUE(transcript.failures().empty()) << transcript.failures().front().raw;

  // The payloads name the session, and the hooks run under the host process itself.
  auto start = json::parse(read_file(plugin / "SessionStart.payload"));
  EXPECT_EQ(start["hook_event_name"], "SessionStart");
  EXPECT_EQ(start["session_id"], session);
  EXPECT_EQ(start["source"], "startup");
  EXPECT_EQ(start["cwd"], host.project().string());
  EXPECT_EQ(start["transcript_path"], host.transcript_path(session).string());
  auto prompt = json::parse(read_file(plugin / "UserPromptSubmit.payload"));
  EXPECT_EQ(prompt["hook_event_name"], "UserPromptSubmit");
  EXPECT_EQ(prompt["session_id"], session);
  EXPECT_EQ(prompt["prompt"], "hello");

  auto start_env = lines_of(read_file(plugin / "SessionStart.env"));
  ASSERT_EQ(start_env.size(), 2u);
  EXPECT_EQ(start_env[0], std::to_string(run.host_pid));
  // Only the folder is checked, config_dir/session-env/<session>, because the file's own name is
  // the host's choice.
  EXPECT_EQ(fs::path(start_env[1]).parent_path(), host.config_dir() / "session-env" / session);
  auto prompt_env = lines_of(read_file(plugin / "UserPromptSubmit.env"));
  ASSERT_EQ(prompt_env.size(), 2u);
  EXPECT_EQ(prompt_env[0], std::to_string(run.host_pid));
  // The second line is empty because `${CLAUDE_ENV_FILE:-}` expanded to nothing for this event.
  EXPECT_EQ(prompt_env[1], "") << "only SessionStart hooks get an environment file";
}

TEST_F(HostRuns, AResumedSessionStartsAgainWithSourceResume) {
  Host host(*cli_.claude);
  fs::path plugin = plugin_with_stand_ins(host);
  const std::string session = new_session_id();
  host.run({"--session-id", session});

  // The resumed run fires SessionStart again, and the recorder's `>` replaces the first run's
  // files. The pid check below therefore compares against the second run's host.
  auto again = host.run({"--resume", session});
  auto start = json::parse(read_file(plugin / "SessionStart.payload"));
  EXPECT_EQ(start["session_id"], session);
  EXPECT_EQ(start["source"], "resume");
  EXPECT_EQ(lines_of(read_file(plugin / "SessionStart.env")).at(0), std::to_string(again.host_pid));

  // The resumed run appends to the same transcript.
  EXPECT_EQ(again.hook_runs().at(0).name, "SessionStart:resume");
  int prompts = 0;
  for (const auto& h : host.transcript(session).hooks()) {
    if (h.type == "hook_success" && h.event == "UserPromptSubmit") ++prompts;
  }
  EXPECT_EQ(prompts, 2);
}

// Splits a file of appended payloads into JSON values, one per line, skipping blank lines. This
// works only while each payload is single-line JSON.
std::vector<json> payloads(const fs::path& file) {
  std::vector<json> out;
  for (const auto& line : lines_of(read_file(file))) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

TEST_F(HostRuns, AWholeTurnAgainstALoopbackModelFiresTheToolSubagentAndStopHooks) {
  Host host(*cli_.claude);
  // The scripted model calls Bash first and then Agent, so the PreToolUse payloads arrive in that
  // order.
  FakeModel model({{"Bash", {{"command", "echo hi"}, {"description", "say hi"}}},
                   {"Agent", {{"description", "helper"}, {"prompt", "say hi"}, {"subagent_type", "general-purpose"}}}});
  host.use_model(model);
  fs::path plugin = host.copy_plugin();
  json hooks = json::object();
  for (const char* event : {"PreToolUse", "SubagentStart", "SubagentStop", "Stop"}) {
    // `>>` keeps every firing, and the `echo` after `cat` ends each payload with a newline so that
    // payloads() can split them. The .pids file gains one line per firing.
    std::string record = "{ cat; echo; } >> \"$CLAUDE_PLUGIN_ROOT/" + std::string(event) +
                         ".payloads\"; echo \"$CLAUDE_PID\" >> \"$CLAUDE_PLUGIN_ROOT/" + event + ".pids\"";
    if (std::string(event) == "PreToolUse") {
      // On stdout, the PreToolUse hook also hands back additionalContext, which the request check
      // at the end looks for.
      record += "; echo '{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"additionalContext\":\"seen by the model\"}}'";
    }
    hooks[event] = json::array({json{{"hooks", json::array({json{{"type", "command"}, {"command", record}}})}}});
  }
  write_file(plugin / "hooks" / "hooks.json", json{{"hooks", hooks}}.dump(2));
  const std::string session = new_session_id();

  // `--allowedTools Bash Agent` permits both scripted tool calls.
  auto run = host.run({"--session-id", session, "--allowedTools", "Bash", "Agent"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(host.transcript(session).failures().empty()) << host.transcript(session).failures().front().raw;

  auto tools = payloads(plugin / "PreToolUse.payloads");
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["tool_name"], "Bash");
  EXPECT_EQ(tools[0]["tool_input"]["command"], "echo hi");
  EXPECT_EQ(tools[1]["tool_name"], "Agent");
  auto started = payloads(plugin / "SubagentStart.payloads");
  auto stopped = payloads(plugin / "SubagentStop.payloads");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(started[0]["agent_type"], "general-purpose");
  // Equal agent_id values show that the start and stop payloads belong to the same subagent.
  EXPECT_EQ(started[0]["agent_id"], stopped[0]["agent_id"]);
  EXPECT_EQ(started[0]["session_id"], session);
  auto stops = payloads(plugin / "Stop.payloads");
  ASSERT_FALSE(stops.empty());
  // Stop may fire more than once, so only the first payload is checked. Its stop_hook_active is
  // false because no Stop hook was active yet.
  EXPECT_EQ(stops[0]["stop_hook_active"], false);
  for (const char* event : {"PreToolUse", "SubagentStart", "SubagentStop", "Stop"}) {
    // Every recorded pid, across all four events, must be the host's own pid.
    for (const auto& pid : lines_of(read_file(plugin / (std::string(event) + ".pids")))) {
      EXPECT_EQ(pid, std::to_string(run.host_pid)) << event << " ran outside the host process";
    }
  }

  // What a PreToolUse hook hands over as additionalContext reaches the model with the tool's result.
  int seen = 0;
  // Each bool adds 0 or 1, counting the model requests whose body holds the hook's text.
  for (const auto& body : model.requests()) seen += body.find("seen by the model") != std::string::npos;
  EXPECT_GE(seen, 1);
}

}  // namespace
