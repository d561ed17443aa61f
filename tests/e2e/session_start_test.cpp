// The SessionStart hook and `session-resume` as Claude Code runs them: the built zelk under a stand-in
// Claude Code process, in a project folder of its own, with the payload on stdin.
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::ClaudeStandIn;
using test_support::read_file;
using test_support::RunResult;
using test_support::ScopedEnv;
using test_support::write_file;
using test_support::ZelkSandbox;

// The blocks as the agent must read them, written out here byte for byte.
std::string listener_text(const std::string& id) {
  return "<zelk-active-perch id=\"" + id + "\" live=\"false\">\n"
         "You have an active zelk listener running as \"" + id + "\".\n"
         "\n"
         "Key commands:\n"
         "- Messages arrive via Monitor stream EVENT envelope (primary) or as <zelk_messages> XML (PreToolUse hook). "
         "Bash + --once fallback also supported. Process and reply with $ZELK reply.\n"
         "- Send messages: $ZELK deliver <target> " + id + " or $ZELK send <target> " + id + "\n"
         "- List active agents: $ZELK list\n"
         "- Stop listening: /qev:force-stop " + id + "\n"
         "\n"
         "DO NOT run /qev:listen -- your listener is already active.\n"
         "</zelk-active-perch>\n";
}

std::string live_text(const std::string& id) {
  return "<zelk-active-perch id=\"" + id + "\" live=\"true\">\n"
         "You have an active live agent session running as \"" + id + "\".\n"
         "\n"
         "You are Self. Your Psyche (" + id + "-psyche) monitors you in the background.\n"
         "\n"
         "Key commands:\n"
         "- Send context updates: /qev:commune (canonical \u2014 Write tool to .claude/" + id + "-commune.md per the skill)\n"
         "- Messages arrive via Monitor stream EVENT envelope (primary) or as <zelk_messages> XML (PreToolUse hook). "
         "Bash + --once fallback also supported. Process and reply with $ZELK reply.\n"
         "- Send messages: $ZELK deliver <target> " + id + " or $ZELK send <target> " + id + "\n"
         "- Schedule reminders: $ZELK new-alarm " + id + " <time> -- <message>\n"
         "- Stop session: /qev:force-stop " + id + "\n"
         "\n"
         "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
         "Wait for user input or a background task to complete.\n"
         "\n"
         "DO NOT run /qev:live or /qev:listen -- your session is already active.\n"
         "</zelk-active-perch>\n";
}

std::string orphan_text(const std::string& id) {
  return "<zelk_orphan_warning id=\"" + id + "\">\n"
         "Your live perch exists but has no active poll listener. Messages will be queued but not delivered until "
         "you re-poll.\n"
         "\n"
         "To resume listening (primary): run this via the Monitor tool with persistent: true and description "
         "\u00ab qev event \u00bb:\n"
         "$ZELK poll " + id + " listen --live\n"
         "Fallback (Bash): append --once and run with run_in_background: true; re-register after each message.\n"
         "\n"
         "Or revive the full live session (restarts Psyche too):\n"
         "$LIVE revive " + id + "\n"
         "</zelk_orphan_warning>\n";
}

class SessionStart : public ::testing::Test {
 protected:
  SessionStart() {
    fs::create_directories(project_);
    // The variables that keep the picker away must not leak in from the machine running the tests.
    for (const char* name : {"ZELK_HANDOFF_CHILD", "QEV_TRAMPOLINE_GUARD", "ZELK_ECHO_COMMUNE", "ZELK_SKIP_RESUME",
                             "CLAUDE_CODE_TEAM_NAME", "ZELK_SESSION_ID", "CLAUDE_ENV_FILE"}) {
      sb_.env().erase(name);
    }
  }

  ZelkSandbox sb_;
  ScopedEnv home_{"QEV_HOME", sb_.home().string()};
  fs::path z_ = sb_.home() / "zelkery";
  fs::path project_ = sb_.root() / "project";
  ClaudeStandIn claude_{sb_.env()};

  std::uint32_t claude_pid() const { return static_cast<std::uint32_t>(claude_.pid()); }
  static common::PidValue alive() { return common::PidValue::number(static_cast<std::uint32_t>(getpid())); }

  fs::path perch(const fs::path& rel, common::PerchState state, const std::string& session,
                 std::optional<std::uint32_t> parent_pid, common::PidValue pid = alive(), bool ready = true) {
    fs::path dir = z_ / rel;
    fs::create_directories(dir / "inbox");
    common::InfoJson info =
        common::InfoJson::make(dir.filename().string(), "listen", 0, session, state, parent_pid, std::nullopt);
    info.pid = std::move(pid);
    write_file(dir / "info.json", info.to_json());
    if (ready) write_file(dir / "ready", "");
    return dir;
  }

  std::string session_of(const std::string& id) {
    auto info = common::InfoJson::from_json(read_file(z_ / id / "info.json"));
    return info ? info->session_id : "<unreadable>";
  }

  // Runs a zelk command as a child of the stand-in, in the project folder.
  RunResult run(const std::string& command, const std::string& input, const test_support::EnvMap& extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/env", "-C", project_.string()};
    for (const std::string& a : sb_.argv({command})) argv.push_back(a);
    return claude_.run(argv, input, extra);
  }

  // The flat perch folders in the order the directory lists them, which is the order of the blocks.
  std::vector<std::string> listing_order() {
    std::vector<std::string> ids;
    for (const auto& e : fs::directory_iterator(z_)) {
      if (e.is_directory()) ids.push_back(e.path().filename().string());
    }
    return ids;
  }
};

TEST_F(SessionStart, ResumeShowsTheClaimablePerchesByteForByteInListingOrder) {
  perch("lis", common::PerchState::Listener, "s", claude_pid());
  perch("liv", common::PerchState::Live, "s", std::nullopt, common::PidValue::text("BUSY"));
  perch("runs", common::PerchState::Live, "s", claude_pid());
  perch("theirs", common::PerchState::Listener, "s", claude_pid() + 1);
  perch("signed-off", common::PerchState::Live, "s", claude_pid(), common::PidValue::text("BUSY"), /*ready=*/false);
  perch("runs-psyche", common::PerchState::Psyche, "s", std::nullopt);
  perch(fs::path("runs") / "nested" / "runs-w1", common::PerchState::Working, "s", claude_pid());
  perch("dead", common::PerchState::Listener, "s", claude_pid(), common::PidValue::number(0));

  const std::map<std::string, std::string> blocks = {
      {"lis", listener_text("lis")}, {"liv", live_text("liv") + orphan_text("liv")}, {"runs", live_text("runs")}};
  std::string expected;
  for (const std::string& id : listing_order()) {
    if (auto it = blocks.find(id); it != blocks.end()) expected += it->second;
  }
  auto r = run("session-resume", R"({"session_id":"s","source":"startup"})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, expected);

  // A scripted session asks for no resume, with any value of the variable.
  auto skipped = run("session-resume", "", {{"ZELK_SKIP_RESUME", ""}});
  EXPECT_EQ(skipped.exit_code, 0);
  EXPECT_EQ(skipped.out, "");
}

TEST_F(SessionStart, ResumeWithoutAUsableHomeSaysNothingAndExitsZero) {
  write_file(sb_.root() / "a-file", "");
  auto r = run("session-resume", "{}", {{"QEV_HOME", (sb_.root() / "a-file" / "qev").string()}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

}  // namespace
