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

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "common/zelkery.hpp"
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
  // Each line ends in a newline, including the closing tag, so blocks concatenate directly into
  // the expected outputs.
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

// The live block names the psyche as the id with "-psyche" appended.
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

// Printed right after a live block whose perch records the pid text "BUSY", as the tests below
// expect for "liv" and "ended".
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

// Runs each zelk command in a project folder of its own as a child of the process claude_ starts,
// so claude_pid() is the parent the hooks see; perches are written straight into the sandbox
// home's zelkery.
class SessionStart : public ::testing::Test {
 protected:
  // Members are built before this body runs, so sb_ already exists when the gate variables are
  // erased from its environment.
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

  // Records with this pid as parent_pid belong to the session under test; claude_pid() + 1 stands
  // for another session.
  std::uint32_t claude_pid() const { return static_cast<std::uint32_t>(claude_.pid()); }
  // The test process's own pid, which runs for the whole test, so a record holding it has a
  // running pid.
  static common::PidValue alive() { return common::PidValue::number(static_cast<std::uint32_t>(getpid())); }

  // Writes an info.json made from the arguments, with the last path component as id and the pid
  // overridden afterwards, plus an inbox folder; a nested rel puts a perch inside another perch's
  // folder, out of the flat listing.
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

  // "<unreadable>" makes a record that no longer parses show up as a mismatch instead of an empty
  // id.
  std::string session_of(const std::string& id) {
    auto info = common::InfoJson::from_json(read_file(z_ / id / "info.json"));
    return info ? info->session_id : "<unreadable>";
  }

  // Runs a zelk command as a child of the stand-in, in the project folder.
  RunResult run(const std::string& command, const std::string& input, const test_support::EnvMap& extra = {}) {
    // `env -C` makes the project the working directory of the binary, since the runner is given no
    // cwd.
    std::vector<std::string> argv = {"/usr/bin/env", "-C", project_.string()};
    for (const std::string& a : sb_.argv({command})) argv.push_back(a);
    return claude_.run(argv, input, extra);
  }

  // The flat perch folders in the order the directory lists them, which is the order of the blocks.
  std::vector<std::string> listing_order() {
    std::vector<std::string> ids;
    // Only the top level is read, so nested perches are not in the list; the order is the
    // filesystem's, which is why expectations are built from it rather than written out.
    for (const auto& e : fs::directory_iterator(z_)) {
      if (e.is_directory()) ids.push_back(e.path().filename().string());
    }
    return ids;
  }
};

// Of eight perches only three get blocks: the listener and the live perch whose parent is this
// session, and the live perch with no parent and a "BUSY" pid, which also gets the orphan warning;
// another session's perch, one without a ready file, the psyche, the nested worker and the pid-0
// record are left out.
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

// The one JSON line through which SessionStart hands Claude Code its context.
std::string answer_line(const std::string& context) {
  // ordered_json keeps hookEventName before additionalContext, so the expected line matches the
  // hook's output byte for byte.
  nlohmann::ordered_json inner = {{"hookEventName", "SessionStart"}, {"additionalContext", context}};
  return nlohmann::ordered_json{{"hookSpecificOutput", inner}}.dump() + "\n";
}

std::string start_payload(const std::string& session, const std::string& source, const std::string& more = "") {
  // Doubled braces are fmt's literal braces; `more` goes in raw before the closing brace, so it
  // must begin with a comma.
  return fmt::format(R"({{"session_id":"{}","transcript_path":"/tmp/t.jsonl","cwd":"/w","hook_event_name":"SessionStart","source":"{}"{}}})",
                     session, source, more);
}

// The context of an answer that must be exactly one JSON line; empty when it is not.
std::string context_of(const RunResult& r) {
  EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  // The trailing newline is cut before the strict parse; empty output is parsed as empty text and
  // fails.
  auto answer = common::parse_json_strict(r.out.substr(0, r.out.empty() ? 0 : r.out.size() - 1));
  // The answer must be an object with a single member, hookSpecificOutput.
  if (!answer || !answer->is_object() || answer->size() != 1) {
    ADD_FAILURE() << "not one JSON answer: " << r.out;
    return {};
  }
  const auto& inner = (*answer)["hookSpecificOutput"];
  EXPECT_EQ(inner.value("hookEventName", ""), "SessionStart");
  return inner.value("additionalContext", "");
}

// Both ids are UUID-shaped; a session id of another shape is reported as malformed and sends no
// control message.
constexpr const char* kPrior = "12345678-1234-1234-1234-123456789012";
constexpr const char* kNew = "abcdef01-2345-6789-abcd-ef0123456789";

// With no perch a startup answers with the picker: the exact pick-spec output inside
// qev-live-auto-pick, and the env file gets ZELK, LIVE and the session id.
TEST_F(SessionStart, AFreshStartWithoutAPerchOffersThePicker) {
  const fs::path env_file = sb_.root() / "session.env";
  auto r = run("plugin-session-start", start_payload(kNew, "startup"), {{"CLAUDE_ENV_FILE", env_file.string()}});
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> argv = {"/usr/bin/env", "-C", project_.string()};
  // pick-spec is run from the same folder under the same process, so its output is what the hook
  // must have embedded.
  for (const std::string& a : sb_.argv({"live", "pick-spec"})) argv.push_back(a);
  auto picked = claude_.run(argv, "");
  ASSERT_EQ(picked.exit_code, 0) << picked.err;
  ASSERT_TRUE(picked.out.ends_with("\n"));
  const std::string spec_json = picked.out.substr(0, picked.out.size() - 1);
  EXPECT_EQ(r.out, answer_line("<qev-live-auto-pick>\n" + spec_json + "\n</qev-live-auto-pick>"));

  // The exported path is the resolved binary path with forward slashes.
  const std::string zelk = common::to_forward_slash(fs::canonical(test_support::zelk_binary()));
  EXPECT_EQ(read_file(env_file), "export ZELK=\"" + zelk + "\"\nexport LIVE=\"" + zelk +
                                     " live\"\nexport ZELK_SESSION_ID=\"" + kNew + "\"\n");
}

// The picker is offered only for a source of exactly "startup", in a payload that parses strictly,
// with no non-null agent_type and none of the gate variables; every other case exits 0 with
// nothing on stdout or stderr.
TEST_F(SessionStart, EveryGateOfThePickerKeepsTheHookSilent) {
  struct Case {
    std::string what;
    std::string payload;
    test_support::EnvMap env;
  };
  std::vector<Case> cases = {
      {"clear", start_payload(kNew, "clear"), {}},
      {"compact", start_payload(kNew, "compact"), {}},
      {"resume", start_payload(kNew, "resume"), {}},
      {"upper case", start_payload(kNew, "STARTUP"), {}},
      {"empty source", start_payload(kNew, ""), {}},
      {"no source", R"({"session_id":"s"})", {}},
      {"agent", start_payload(kNew, "startup", R"(,"agent_type":"psyche")"), {}},
      {"agent of another kind", start_payload(kNew, "startup", R"(,"agent_type":5)"), {}},
      {"duplicate source", R"({"source":"startup","source":"startup"})", {}},
      {"empty", "", {}},
      {"not JSON", "startup", {}},
      {"not UTF-8", "{\"source\":\"startup\",\"x\":\"\xff\"}", {}},
  };
  for (const char* name : {"ZELK_HANDOFF_CHILD", "QEV_TRAMPOLINE_GUARD", "ZELK_ECHO_COMMUNE", "ZELK_SKIP_RESUME",
                           "CLAUDE_CODE_TEAM_NAME"}) {
    // Each gate variable is set to the empty string, which still counts as set.
    cases.push_back({std::string(name) + " empty", start_payload(kNew, "startup"), {{name, ""}}});
  }
  for (const Case& c : cases) {
    auto r = run("plugin-session-start", c.payload, c.env);
    EXPECT_EQ(r.exit_code, 0) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, "") << c.what;
  }
  // Only a null agent_type counts as absent.
  auto null_agent = run("plugin-session-start", start_payload(kNew, "startup", R"(,"agent_type":null)"));
  EXPECT_THAT(null_agent.out, ::testing::HasSubstr("<qev-live-auto-pick>"));
}

// The listener owned by this session gets its block as plain text and takes the new session id;
// another session's listener keeps its own.
TEST_F(SessionStart, AnAttachedListenerLearnsTheSessionAndGetsItsBlock) {
  perch("lis", common::PerchState::Listener, "old-session", claude_pid());
  perch("other", common::PerchState::Listener, "their-session", claude_pid() + 1);
  auto r = run("plugin-session-start", start_payload(kNew, "startup"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, listener_text("lis"));
  EXPECT_EQ(session_of("lis"), kNew);
  EXPECT_EQ(session_of("other"), "their-session");
  EXPECT_FALSE(fs::exists(project_ / ".claude" / "LIVE_AGENT_IDS.json")) << "a listener is no live agent";
}

// A git project is set up for the attributes of the psyche-context element (commits_unpulled is
// checked at "0"); "runs" has no stored context and gets only its block.
TEST_F(SessionStart, LivePerchesAreReattachedWithTheirStoredContextInListingOrder) {
  test_support::init_git_project(project_);
  // One agent's memory ends in a pulse log, which a session never needs; the other has none stored.
  write_file(sb_.home() / "psyches" / "tracked" / "agents" / "ended" / "live_context.md",
             "# Live\nnotes on the work\n\n## Pulse Log (gen 3)\n- pulse one\n");
  perch("runs", common::PerchState::Live, "s", claude_pid());
  perch("ended", common::PerchState::Live, "s", std::nullopt, common::PidValue::text("BUSY"));

  // COMPUTERNAME supplies the machine attribute of the context element.
  auto r = run("plugin-session-start", start_payload(kNew, "startup"), {{"COMPUTERNAME", "host1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Only the start and end of the element are fixed; the attributes between them are skipped by
  // searching for the close.
  const std::string context_open = "<psyche-context id=\"ended\">\n<current machine=\"host1\" project=\"project\"";
  // The stored notes appear without the pulse log section that followed them.
  const std::string context_close = "commits_unpulled=\"0\"/>\n# Live\nnotes on the work\n</psyche-context>\n";
  std::string::size_type at = 0;
  for (const std::string& id : listing_order()) {
    SCOPED_TRACE(id);
    ASSERT_EQ(r.out.compare(at, live_text(id).size(), live_text(id)), 0) << r.out.substr(at);
    at += live_text(id).size();
    if (id == "ended") {
      ASSERT_EQ(r.out.compare(at, context_open.size(), context_open), 0) << r.out.substr(at);
      const auto close = r.out.find(context_close, at);
      ASSERT_NE(close, std::string::npos) << r.out.substr(at);
      at = close + context_close.size();
      ASSERT_EQ(r.out.compare(at, orphan_text(id).size(), orphan_text(id)), 0) << r.out.substr(at);
      at += orphan_text(id).size();
    }
  }
  // Nothing may follow the last expected block.
  EXPECT_EQ(at, r.out.size()) << r.out.substr(at);

  // Reattaching records both live ids in the project registry.
  auto registry = common::parse_json_strict(read_file(project_ / ".claude" / "LIVE_AGENT_IDS.json"));
  ASSERT_TRUE(registry) << read_file(project_ / ".claude" / "LIVE_AGENT_IDS.json");
  EXPECT_EQ((*registry)["version"], 2);
  EXPECT_EQ((*registry)["last_used"], "");
  EXPECT_EQ((*registry)["ids"].size(), 2u);
}

// A file where the tracked store should be: the agent's memory cannot be had, its perch still can.
TEST_F(SessionStart, AHalfBuiltStoreCostsOnlyTheStoredContext) {
  // A regular file takes the place of the store's folder.
  write_file(sb_.home() / "psyches", "not a folder");
  perch("runs", common::PerchState::Live, "s", claude_pid());
  for (const char* source : {"startup", "resume"}) {
    auto r = run("plugin-session-start", start_payload(kNew, source));
    EXPECT_EQ(r.exit_code, 0) << source;
    EXPECT_EQ(r.out, live_text("runs")) << source;
  }
  // On clear the same block comes wrapped in the JSON answer.
  auto cleared = run("plugin-session-start", start_payload(kNew, "clear"));
  EXPECT_EQ(cleared.exit_code, 0);
  EXPECT_THAT(context_of(cleared), ::testing::HasSubstr(live_text("runs")));
}

// A perch that names no owning process is shown to every session, so a fresh start can carry both the
// picker and a block: they travel as one JSON object, since Claude Code reads anything else as text.
TEST_F(SessionStart, ThePickerAndAnUnownedPerchShareOneAnswer) {
  // No parent_pid: the perch belongs to no session, so a fresh start shows it alongside the
  // picker.
  perch("unowned", common::PerchState::Listener, "s", std::nullopt);
  auto r = run("plugin-session-start", start_payload(kNew, "startup"));
  EXPECT_EQ(r.exit_code, 0);
  const std::string context = context_of(r);
  EXPECT_TRUE(context.starts_with("<qev-live-auto-pick>\n")) << context;
  EXPECT_TRUE(context.ends_with("</qev-live-auto-pick>\n" + listener_text("unowned"))) << context;
}

// The primer of a new installation is session-start context for a session a user attends, given once;
// a scripted session neither gets it nor uses the offer up.
TEST_F(SessionStart, AnAttendedStartIsOfferedThePrimerOnce) {
  const fs::path sentinel = sb_.home() / "last-seen-version.json";
  const test_support::EnvMap scripted = {{"CLAUDE_CODE_SESSION_ATTENDED", "0"}, {"CLAUDE_CODE_ENTRYPOINT", "sdk-cli"}};
  const test_support::EnvMap attended = {{"CLAUDE_CODE_SESSION_ATTENDED", "1"}, {"CLAUDE_CODE_ENTRYPOINT", "cli"}};

  auto print_mode = run("plugin-session-start", start_payload(kNew, "startup"), scripted);
  EXPECT_EQ(print_mode.exit_code, 0);
  EXPECT_THAT(print_mode.out, ::testing::Not(::testing::HasSubstr("qev-primer")));
  EXPECT_FALSE(fs::exists(sentinel));

  // With a perch of its own the session gets no picker: the primer comes with its block instead.
  perch("lis", common::PerchState::Listener, "s", claude_pid());
  auto first = run("plugin-session-start", start_payload(kNew, "startup"), attended);
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.err, "");
  const std::string context = context_of(first);
  EXPECT_TRUE(context.starts_with("<qev-primer>\n  <version>1.11.0</version>\n")) << context;
  EXPECT_TRUE(context.ends_with("</qev-primer>\n" + listener_text("lis"))) << context;
  EXPECT_EQ(read_file(sentinel), R"({"version":"1.11.0"})");

  // With the sentinel present a later start gets only the plain block.
  auto again = run("plugin-session-start", start_payload(kNew, "resume"), attended);
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, listener_text("lis"));

  // Without a perch: the primer first, then the picker, in one answer.
  fs::remove(sentinel);
  fs::remove_all(z_ / "lis");
  auto fresh = run("plugin-session-start", start_payload(kNew, "startup"), attended);
  const std::string both = context_of(fresh);
  EXPECT_TRUE(both.starts_with("<qev-primer>\n")) << both;
  EXPECT_THAT(both, ::testing::HasSubstr("</qev-primer>\n<qev-live-auto-pick>\n"));
  EXPECT_TRUE(both.ends_with("\n</qev-live-auto-pick>")) << both;
}

// Rows waiting in an id's spool, without taking them; empty when peek_all returns nothing.
std::vector<common::SpoolRow> rows_of(const fs::path& zelkery, const std::string& id) {
  auto rows = common::peek_all(id, zelkery);
  return rows ? *rows : std::vector<common::SpoolRow>{};
}

// Clearing a live agent wraps its block in a reorientation element, offers no picker, and sends
// its psyche one FIRE_ECHO_COMMUNE_NOW row naming the session that was cleared; the agent takes
// the new id and the psyche keeps its own.
TEST_F(SessionStart, ClearingALiveAgentFiresItsEchoCommuneOnce) {
  perch("agent", common::PerchState::Live, kPrior, claude_pid());
  perch("agent-psyche", common::PerchState::Psyche, "psyche-session", std::nullopt);
  auto r = run("plugin-session-start", start_payload(kNew, "clear"));
  EXPECT_EQ(r.exit_code, 0);
  const std::string context = context_of(r);
  EXPECT_TRUE(context.starts_with("<quorvane-reorientation id=\"agent\" live=\"true\">\n")) << context;
  EXPECT_THAT(context, ::testing::HasSubstr(live_text("agent")));
  EXPECT_EQ(context.find("<qev-live-auto-pick>"), std::string::npos);

  auto rows = rows_of(z_, "agent-psyche");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "agent");
  EXPECT_EQ(rows[0].body, fmt::format("FIRE_ECHO_COMMUNE_NOW prior_session={} forward_to_self=true source=clear", kPrior));
  EXPECT_EQ(session_of("agent"), kNew);
  EXPECT_EQ(session_of("agent-psyche"), "psyche-session");

  // Compacting keeps the session id: the psyche is asked for the session that goes on.
  auto compact = run("plugin-session-start", start_payload(kNew, "compact"));
  EXPECT_EQ(compact.exit_code, 0);
  rows = rows_of(z_, "agent-psyche");
  ASSERT_EQ(rows.size(), 2u);
  // The perch now holds kNew, so after the compact kNew is the prior session named in the second
  // row.
  EXPECT_EQ(rows[1].body, fmt::format("FIRE_ECHO_COMMUNE_NOW prior_session={} forward_to_self=true source=compact", kNew));
}

// A session id not shaped like a UUID still reorients and moves the perch to the new id, but sends
// no row and says so on stderr.
TEST_F(SessionStart, AMalformedPriorSessionSendsNothingAndSaysSo) {
  perch("agent", common::PerchState::Live, "prior-uuid", claude_pid());
  auto r = run("plugin-session-start", start_payload("new-uuid", "clear"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(context_of(r).starts_with("<quorvane-reorientation id=\"agent\""));
  EXPECT_THAT(r.err, ::testing::HasSubstr("[FIRE-EC] malformed prior_session, skipping\n"));
  EXPECT_TRUE(rows_of(z_, "agent-psyche").empty());
  EXPECT_EQ(session_of("agent"), "new-uuid");
}

// A listener has no psyche: compacting only re-orients, with the listener block inside the
// element.
TEST_F(SessionStart, CompactingAListenerReorientsWithoutAControlMessage) {
  perch("lis", common::PerchState::Listener, kPrior, claude_pid());
  auto r = run("plugin-session-start", start_payload(kPrior, "compact"));
  EXPECT_EQ(r.exit_code, 0);
  const std::string context = context_of(r);
  EXPECT_TRUE(context.starts_with("<quorvane-reorientation id=\"lis\" live=\"false\">\n")) << context;
  EXPECT_TRUE(context.ends_with(listener_text("lis") + "</quorvane-reorientation>")) << context;
  EXPECT_TRUE(rows_of(z_, "lis-psyche").empty());
}

// Claude Code was started from another agent's shell: the hook inherits that agent's session id, and
// must neither re-orient as that agent nor feed this transcript to its psyche.
TEST_F(SessionStart, AnInheritedSessionIdNeverReachesAnotherAgent) {
  // Another live perch, owned by another process, holds the session id the environment carries.
  const std::string foreign = "99999999-9999-9999-9999-999999999999";
  perch("mine", common::PerchState::Live, kPrior, claude_pid());
  perch("theirs", common::PerchState::Live, foreign, claude_pid() + 1);
  // Only "mine", whose parent is this session, is re-oriented, gets the psyche row and the new id;
  // "theirs" keeps its id and its psyche gets nothing.
  auto r = run("plugin-session-start", start_payload(kNew, "clear"), {{"ZELK_SESSION_ID", foreign}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(context_of(r).starts_with("<quorvane-reorientation id=\"mine\""));
  EXPECT_TRUE(rows_of(z_, "theirs-psyche").empty());
  ASSERT_EQ(rows_of(z_, "mine-psyche").size(), 1u);
  EXPECT_EQ(session_of("theirs"), foreign);
  EXPECT_EQ(session_of("mine"), kNew);

  // An inherited id that names no perch at all changes nothing either.
  auto none = run("plugin-session-start", start_payload(kNew, "startup"), {{"ZELK_SESSION_ID", "no-such-session"}});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(session_of("mine"), kNew);
}

// A clear with no perch of this session prints nothing at all, not even an empty answer.
TEST_F(SessionStart, ClearWithoutAPerchFallsThroughSilently) {
  auto r = run("plugin-session-start", start_payload(kNew, "clear"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

// QEV_HOME below a regular file cannot be created; the picker context is then empty between its
// tags, but the session id still reaches the env file.
TEST_F(SessionStart, ABrokenHomeStillGivesTheEnvironmentAndExitsZero) {
  const fs::path env_file = sb_.root() / "session.env";
  write_file(sb_.root() / "a-file", "");
  auto r = run("plugin-session-start", start_payload(kNew, "startup"),
               {{"CLAUDE_ENV_FILE", env_file.string()}, {"QEV_HOME", (sb_.root() / "a-file" / "qev").string()}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, answer_line("<qev-live-auto-pick>\n\n</qev-live-auto-pick>"));
  EXPECT_THAT(read_file(env_file), ::testing::HasSubstr("export ZELK_SESSION_ID=\"" + std::string(kNew) + "\"\n"));

  // A broken record of this process's perch: the perch cannot be found, the session starts anyway.
  write_file(z_ / "broken" / "info.json", "{\"zelk_id\":");
  write_file(z_ / "broken" / "ready", "");
  for (const char* source : {"startup", "clear", "compact"}) {
    auto b = run("plugin-session-start", start_payload(kNew, source));
    EXPECT_EQ(b.exit_code, 0) << source;
  }
  // The hook leaves the broken record exactly as it was written.
  EXPECT_EQ(read_file(z_ / "broken" / "info.json"), "{\"zelk_id\":");
}

// session-resume with a home below a regular file exits 0 with nothing on stdout.
TEST_F(SessionStart, ResumeWithoutAUsableHomeSaysNothingAndExitsZero) {
  write_file(sb_.root() / "a-file", "");
  auto r = run("session-resume", "{}", {{"QEV_HOME", (sb_.root() / "a-file" / "qev").string()}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

}  // namespace
