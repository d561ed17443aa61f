// The plugin's hooks as the host runs them. A case for a hook command that the binary does not implement
// yet reports itself skipped, and turns on by itself once the command exists (and is wired in
// plugin/hooks/hooks.json, which the plugin folder test demands).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "claude/claude_host.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "common/zelkery.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace claude_host;
using nlohmann::json;
using test_support::read_file;
using test_support::write_file;

// The events the host fires offline, before it stops for want of a login; and those it fires too in a
// turn against the loopback model that calls a tool and starts a subagent (the idle Notification needs an
// interactive session and never fires here).
const std::vector<std::string> kOfflineEvents = {"SessionStart", "UserPromptSubmit", "SessionEnd"};
const std::vector<std::string> kTurnEvents = {"SessionStart", "UserPromptSubmit", "PreToolUse", "SubagentStart",
                                              "SubagentStop", "Stop", "SessionEnd"};

// A turn in which the model runs a shell command and then starts a subagent.
std::vector<FakeModel::Reply> tool_and_subagent_turn() {
  return {{"Bash", {{"command", "echo hi"}, {"description", "say hi"}}},
          {"Agent", {{"description", "helper"}, {"prompt", "say hi"}, {"subagent_type", "general-purpose"}}}};
}
const std::vector<std::string> kTools = {"--allowedTools", "Bash", "Agent"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

#define REQUIRE_WIRED(event, command)                                                                     \
  do {                                                                                                    \
    ASSERT_TRUE(command_built(command))                                                                   \
        << "zelk " << command << " is missing: its --help fails, or it says it is not available yet";   \
    ASSERT_TRUE(is_registered(built_plugin(), event, command))                                            \
        << command << " is built but plugin/hooks/hooks.json does not register it for " << event;         \
  } while (0)

class Hooks : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_ = find_cli();
    if (!cli_.claude) GTEST_SKIP() << cli_.why_not;
    host_ = std::make_unique<Host>(*cli_.claude);
  }
  Host& host() { return *host_; }
  fs::path qev() { return host_->qev_home(); }

  Cli cli_;
  std::unique_ptr<Host> host_;
};

std::size_t count_containing(const std::vector<std::string>& texts, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; }));
}

std::vector<std::string> all_contexts(const Transcript& t) {
  std::vector<std::string> out;
  for (const auto& event : kTurnEvents) {
    auto c = t.contexts(event);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

// The Stop hook hands the session a notice by blocking the stop once: the primer after the first
// installation, the changelog question after an update.
bool is_notice(const HookEntry& h) {
  return h.type == "hook_blocking_error" && h.event == "Stop" &&
         (h.blocking.find("<qev-version-changelog>") != std::string::npos ||
          h.blocking.find("<qev-primer>") != std::string::npos);
}

// Every wired hook of the events that fired ran and ended with status 0, and the host took what each
// printed without complaint: no error, no block (but one notice of the Stop hook), and structured output that reads as one JSON object for the right event
// (anything else the host quietly treats as plain text).
void expect_clean_hooks(Host& host, const RunResult& run, const std::string& session,
                        const std::vector<std::string>& fired) {
  for (const auto& r : read_registrations(built_plugin())) {
    if (std::find(fired.begin(), fired.end(), r.event) == fired.end()) continue;
    const std::string command = r.command_line.substr(r.command_line.rfind(' ') + 1);
    int runs = 0;
    for (const auto& h : run.hook_runs()) {
      const std::string event = h.name.substr(0, h.name.find(':'));
      if (event != r.event || h.command.size() < command.size() + 1 ||
          h.command.compare(h.command.size() - command.size() - 1, std::string::npos, " " + command) != 0) {
        continue;
      }
      ++runs;
      EXPECT_EQ(h.status, 0) << h.name << " ran " << h.command;
    }
    EXPECT_GE(runs, 1) << r.event << " should have run " << command << "\n" << run.debug_log;
  }
  auto transcript = host.transcript(session);
  int notices = 0;
  for (const auto& f : transcript.failures()) {
    if (is_notice(f)) {
      ++notices;
      continue;
    }
    ADD_FAILURE() << "the host reports a hook failure: " << f.raw;
  }
  EXPECT_LE(notices, 1) << "the Stop hook's notice came more than once";
  for (const auto& b : transcript.blocks()) ADD_FAILURE() << "the host reports a blocking hook: " << b;
  for (const auto& h : transcript.hooks()) {
    if (h.type != "hook_success" || h.stdout_text.empty() || h.stdout_text.front() != '{') continue;
    auto out = json::parse(h.stdout_text, nullptr, false);
    EXPECT_TRUE(!out.is_discarded() && out.is_object()) << h.name << " printed something that is not one JSON object: "
                                                        << h.stdout_text;
    if (!out.is_discarded() && out.contains("hookSpecificOutput")) {
      EXPECT_EQ(out["hookSpecificOutput"].value("hookEventName", ""), h.event) << h.stdout_text;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Every wired hook, whatever state the home is in.

struct HomeCase {
  std::string name;
  // Prepares the home for the session; may return a spool that must stay open (and locked) during the runs.
  std::function<std::unique_ptr<Spool>(const fs::path& qev, const std::string& session)> prepare;
};

TEST_F(Hooks, NeverMakeTheHostReportAHookErrorWhateverTheHome) {
  if (read_registrations(built_plugin()).empty()) GTEST_SKIP() << "no hook is wired yet";
  const std::vector<HomeCase> cases = {
      {"missing home", [](const fs::path&, const std::string&) { return std::unique_ptr<Spool>(); }},
      {"home under a file",
       [](const fs::path& qev, const std::string&) {
         fs::create_directories(qev.parent_path());
         write_file(qev, "not a folder");
         return std::unique_ptr<Spool>();
       }},
      {"empty home",
       [](const fs::path& qev, const std::string&) {
         fs::create_directories(qev);
         return std::unique_ptr<Spool>();
       }},
      {"broken info.json",
       [](const fs::path& qev, const std::string&) {
         auto spool = std::make_unique<Spool>(qev, "alpha");
         spool->add("bob", "held for a broken perch");
         write_perch(qev, "alpha", "{not valid json");
         return spool;
       }},
      {"locked spool",
       [](const fs::path& qev, const std::string& session) {
         auto spool = std::make_unique<Spool>(qev, "alpha");
         spool->add("bob", "held behind a lock");
         write_perch(qev, "alpha", listener_record("alpha", static_cast<std::uint32_t>(getpid()), session, std::nullopt));
         spool->lock();
         return spool;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(*cli_.claude);
    const std::string session = new_session_id();
    auto spool = c.prepare(host.qev_home(), session);

    auto first = host.run({"--session-id", session});
    expect_clean_hooks(host, first, session, kOfflineEvents);
    FakeModel model(tool_and_subagent_turn());
    host.use_model(model);
    auto second = host.run(with({"--resume", session}, kTools));
    expect_clean_hooks(host, second, session, kTurnEvents);
    if (spool) {
      EXPECT_FALSE(spool->delivered(1)) << "a message that could not be handed out is kept";
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// hook-prompt: messages waiting in the session's perch reach the session with the next prompt.

const std::string kPing = R"(<zelk_message from="bob" priority="high">ping &amp; &lt;check&gt;</zelk_message>)";

TEST_F(Hooks, PromptHookDeliversASpooledMessageExactlyOnce) {
  REQUIRE_WIRED("UserPromptSubmit", "hook-prompt");
  const std::string session = new_session_id();
  Spool spool(qev(), "alpha");
  auto row = spool.add("bob", "ping & <check>");
  write_perch(qev(), "alpha", listener_record("alpha", static_cast<std::uint32_t>(getpid()), session, std::nullopt));

  auto first = host().run({"--session-id", session});
  expect_clean_hooks(host(), first, session, kOfflineEvents);
  EXPECT_EQ(count_containing(host().transcript(session).contexts("UserPromptSubmit"), kPing), 1u);
  EXPECT_TRUE(spool.delivered(row));

  auto second = host().run({"--resume", session});
  expect_clean_hooks(host(), second, session, kOfflineEvents);
  auto contexts = all_contexts(host().transcript(session));
  EXPECT_EQ(count_containing(contexts, kPing), 1u) << "the message came again with the second prompt";
  // The session's active-perch block names the <zelk_messages> form too: count the blocks themselves.
  EXPECT_EQ(count_containing(host().transcript(session).contexts("UserPromptSubmit"), "<zelk_messages>"), 1u);
  auto provided = second.contexts_provided();
  EXPECT_EQ(std::count(provided.begin(), provided.end(), "UserPromptSubmit"), 0) << "nothing waits, nothing is shown";
}

TEST_F(Hooks, PromptHookFindsThePerchOfItsHostProcess) {
  REQUIRE_WIRED("UserPromptSubmit", "hook-prompt");
  const std::string session = new_session_id();
  const auto me = static_cast<std::uint32_t>(getpid());
  Spool ours(qev(), "alpha");
  auto our_row = ours.add("bob", "for this host");
  Spool theirs(qev(), "beta");
  auto their_row = theirs.add("bob", "for another host");

  // Neither record names the session: only the owning process tells them apart. The other one names this
  // test, an ancestor of the host that is not the host.
  auto run = host().run({"--session-id", session}, [&](int host_pid) {
    write_perch(qev(), "alpha", listener_record("alpha", me, "", static_cast<std::uint32_t>(host_pid)));
    write_perch(qev(), "beta", listener_record("beta", me, "", me));
  });
  expect_clean_hooks(host(), run, session, kOfflineEvents);
  auto contexts = host().transcript(session).contexts("UserPromptSubmit");
  EXPECT_EQ(count_containing(contexts, "for this host"), 1u);
  EXPECT_EQ(count_containing(contexts, "for another host"), 0u);
  EXPECT_TRUE(ours.delivered(our_row));
  EXPECT_FALSE(theirs.delivered(their_row));
}

TEST_F(Hooks, PromptHookKeepsALockedMessageForTheNextPrompt) {
  REQUIRE_WIRED("UserPromptSubmit", "hook-prompt");
  const std::string session = new_session_id();
  Spool spool(qev(), "alpha");
  auto row = spool.add("bob", "held behind a lock");
  auto take_perch = [&](int) {
    write_perch(qev(), "alpha", listener_record("alpha", static_cast<std::uint32_t>(getpid()), session, std::nullopt));
  };

  spool.lock();
  auto locked = host().run({"--session-id", session}, take_perch);
  expect_clean_hooks(host(), locked, session, kOfflineEvents);
  EXPECT_EQ(count_containing(all_contexts(host().transcript(session)), "held behind a lock"), 0u);
  EXPECT_FALSE(spool.delivered(row));

  // The resumed session, a new host process, takes the perch up again.
  spool.unlock();
  auto unlocked = host().run({"--resume", session}, take_perch);
  expect_clean_hooks(host(), unlocked, session, kOfflineEvents);
  EXPECT_EQ(count_containing(host().transcript(session).contexts("UserPromptSubmit"), "held behind a lock"), 1u);
  EXPECT_TRUE(spool.delivered(row));
}

// A print-mode session makes its perch through its shell, with `setup` or with `poll`. Resumed later by
// a new host process, only the session id ties it to that perch: it is shown what was sent there since.
TEST_F(Hooks, AResumedSessionSeesTheMessagesOfThePerchItMadeInItsShell) {
  REQUIRE_WIRED("UserPromptSubmit", "hook-prompt");
  struct Case {
    std::string id;
    std::string command;
  };
  for (const Case& c : std::vector<Case>{{"viasetup", "$ZELK setup viasetup"},
                                         {"viapoll", "$ZELK poll viapoll --pulse-interval 1"}}) {
    SCOPED_TRACE(c.id);
    Host host(*cli_.claude);
    const std::string session = new_session_id();
    FakeModel model({{"Bash", {{"command", c.command}, {"description", "make a perch"}}}});
    host.use_model(model);
    auto made = host.run(with({"--session-id", session}, kTools));
    ASSERT_EQ(perch_session_id(host.qev_home(), c.id), session) << made.err;

    auto sent = test_support::run_process({test_support::zelk_binary(), "send", c.id, "erin"},
                                          "for the resumed session", host.env());
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    auto resumed = host.run({"--resume", session}, {}, "news?");
    expect_clean_hooks(host, resumed, session, kOfflineEvents);
    EXPECT_EQ(count_containing(host.transcript(session).contexts("UserPromptSubmit"), "for the resumed session"), 1u);
  }
}

// A session that listens the fallback way, with a one-shot poll as a background task, is killed. The poll
// it left behind takes nothing: the message sent next is not lost in the dead session's task output but
// waits, and the session, resumed by a new host process, is shown it once.
TEST_F(Hooks, AOneShotPollLeftByAKilledSessionTakesNothingAndTheNextRunIsShownTheMessageOnce) {
  REQUIRE_WIRED("UserPromptSubmit", "hook-prompt");
  const std::string session = new_session_id();
  const fs::path zelkery = qev() / "zelkery";
  int host_pid = 0;
  std::atomic<int> poll_pid{0};  // set on the model's thread
  std::atomic<bool> on_file{false};
  FakeModel model({{"Bash",
                    {{"command", "$ZELK poll carl --once"}, {"description", "listen as carl"}, {"run_in_background", true}}},
                   {.before = [&] {
                     test_support::eventually(
                         [&] {
                           poll_pid = static_cast<int>(common::registry_lookup_pid("carl", zelkery).value_or(0));
                           return poll_pid != 0;
                         },
                         std::chrono::seconds(30));
                     // The session is killed once its conversation is on file, up to the tool's result: one
                     // killed before it wrote any has nothing to resume.
                     on_file = test_support::eventually(
                         [&] {
                           const fs::path transcript = host().transcript_path(session);
                           return !transcript.empty() &&
                                  read_file(transcript).find("\"tool_result\"") != std::string::npos;
                         },
                         std::chrono::seconds(30));
                     ::kill(host_pid, SIGKILL);
                   }}});
  host().use_model(model);
  (void)host().run(with({"--session-id", session}, kTools), [&](int pid) { host_pid = pid; });
  ASSERT_NE(poll_pid, 0) << "the background poll never listened";
  ASSERT_TRUE(on_file) << "the session never wrote the tool's result to its transcript";

  auto sent = test_support::run_process({test_support::zelk_binary(), "send", "carl", "bob"}, "after the crash",
                                        host().env());
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  const bool poll_ended =
      test_support::eventually([&] { return !test_support::process_running(poll_pid); }, std::chrono::seconds(20));
  if (!poll_ended) ::kill(poll_pid, SIGKILL);
  EXPECT_TRUE(poll_ended) << "the poll outlived its session";
  EXPECT_EQ(common::pending_count("carl", zelkery).value_or(-1), 1) << "the poll of the dead session took the message";

  auto resumed = host().run({"--resume", session}, {}, "news?");
  expect_clean_hooks(host(), resumed, session, kOfflineEvents);
  EXPECT_EQ(count_containing(all_contexts(host().transcript(session)), "after the crash"), 1u);
  EXPECT_EQ(common::pending_count("carl", zelkery).value_or(-1), 0);
}

// ---------------------------------------------------------------------------------------------------------
// plugin-session-start: the session's environment file, the settings mirror and the context it offers.

TEST_F(Hooks, SessionStartWritesTheEnvironmentFileAndMirrorsTheSettings) {
  REQUIRE_WIRED("SessionStart", "plugin-session-start");
  const std::string session = new_session_id();
  const fs::path settings = host().user_home() / ".claude" / "settings.json";
  write_file(settings, R"({"permissions":{"allow":[]}})");

  auto run = host().run({"--session-id", session});
  expect_clean_hooks(host(), run, session, kOfflineEvents);

  const std::string zelk = common::to_forward_slash(fs::canonical(host().plugin() / "zelk"));
  const std::string bin = common::to_forward_slash(fs::canonical(host().plugin() / "bin"));
  EXPECT_EQ(host().env_file_text(session), "export ZELK=\"" + zelk + "\"\nexport LIVE=\"" + zelk +
                                               " live\"\nexport PATH=\"" + bin + ":$PATH\"\nexport ZELK_SESSION_ID=\"" +
                                               session + "\"\n");

  auto mirrored = nlohmann::ordered_json::parse(read_file(settings), nullptr, false);
  ASSERT_TRUE(mirrored.is_object()) << read_file(settings);
  EXPECT_EQ(mirrored.begin().key(), "permissions");
  EXPECT_EQ(mirrored["env"], (nlohmann::ordered_json{{"ZELK", zelk}, {"LIVE", zelk + " live"}}));
}

TEST_F(Hooks, SessionStartPointsTheSessionAtTheNewestInstalledVersion) {
  REQUIRE_WIRED("SessionStart", "plugin-session-start");
  const std::string session = new_session_id();
  const fs::path running = host().copy_plugin();
  const fs::path newer = running.parent_path() / "1.12.0";
  const fs::path orphaned = running.parent_path() / "1.13.0";
  // A newer binary that still runs (trailing bytes do not matter to the loader) but differs from ours.
  write_file(newer / "zelk", read_file(running / "zelk") + "\nnewer");
  fs::permissions(newer / "zelk", fs::perms::owner_all);
  write_file(newer / "hooks" / "hooks.json", read_file(running / "hooks" / "hooks.json") + "\n");
  fs::copy(newer, orphaned, fs::copy_options::recursive);
  write_file(orphaned / ".orphaned_at", "");

  auto run = host().run({"--session-id", session});
  expect_clean_hooks(host(), run, session, kOfflineEvents);

  const std::string zelk = common::to_forward_slash(fs::canonical(newer / "zelk"));
  // The bin folder's `zelk` runs what ZELK names, so the running version's folder serves as well.
  const std::string bin = common::to_forward_slash(fs::canonical(running / "bin"));
  EXPECT_EQ(host().env_file_text(session), "export ZELK=\"" + zelk + "\"\nexport LIVE=\"" + zelk +
                                               " live\"\nexport PATH=\"" + bin + ":$PATH\"\nexport ZELK_SESSION_ID=\"" +
                                               session + "\"\n");
  // The running version folder gets the newer binary and registration, for the rest of this session.
  EXPECT_TRUE(read_file(running / "zelk") == read_file(newer / "zelk")) << "the binary was not back-filled";
  EXPECT_EQ(read_file(running / "hooks" / "hooks.json"), read_file(newer / "hooks" / "hooks.json"));
}

TEST_F(Hooks, SessionStartOffersTheLivePickerOnAFreshStartOnly) {
  REQUIRE_WIRED("SessionStart", "plugin-session-start");
  const std::string session = new_session_id();

  auto first = host().run({"--session-id", session});
  expect_clean_hooks(host(), first, session, kOfflineEvents);
  auto contexts = host().transcript(session).contexts("SessionStart");
  ASSERT_EQ(contexts.size(), 1u);
  const std::string open = "<qev-live-auto-pick>\n";
  const std::string close = "\n</qev-live-auto-pick>";
  const std::string& pick = contexts[0];
  ASSERT_TRUE(pick.size() > open.size() + close.size() && pick.rfind(open, 0) == 0 &&
              pick.compare(pick.size() - close.size(), close.size(), close) == 0)
      << pick;
  auto spec = json::parse(pick.substr(open.size(), pick.size() - open.size() - close.size()), nullptr, false);
  EXPECT_TRUE(!spec.is_discarded() && spec.is_object()) << pick;

  auto resumed = host().run({"--resume", session});
  expect_clean_hooks(host(), resumed, session, kOfflineEvents);
  // The host drops SessionStart output on resume that the session already holds, so ask its log.
  auto provided = resumed.contexts_provided();
  EXPECT_EQ(std::count(provided.begin(), provided.end(), "SessionStart"), 0) << "a resumed session is no fresh start";
}

TEST_F(Hooks, SessionStartAttachesThePerchOfItsHostProcess) {
  REQUIRE_WIRED("SessionStart", "plugin-session-start");
  const std::string session = new_session_id();
  const auto me = static_cast<std::uint32_t>(getpid());

  auto run = host().run({"--session-id", session}, [&](int host_pid) {
    write_perch(qev(), "alpha", listener_record("alpha", me, "stale-session", static_cast<std::uint32_t>(host_pid)));
    write_perch(qev(), "beta", listener_record("beta", me, "other-session", me));
  });
  expect_clean_hooks(host(), run, session, kOfflineEvents);

  EXPECT_EQ(perch_session_id(qev(), "alpha"), session);
  EXPECT_EQ(perch_session_id(qev(), "beta"), "other-session");
  std::string printed;
  for (const auto& h : host().transcript(session).hooks()) {
    if (h.type == "hook_success" && h.event == "SessionStart") printed += h.stdout_text;
  }
  EXPECT_NE(printed.find(R"(<zelk-active-perch id="alpha" live="false">)"), std::string::npos) << printed;
  EXPECT_EQ(printed.find(R"(id="beta")"), std::string::npos) << printed;
  EXPECT_EQ(count_containing(host().transcript(session).contexts("SessionStart"), "<qev-live-auto-pick>"), 0u);
}

// A live agent's perch record, owned by the host process `owner`.
std::string live_record(const std::string& id, const common::PidValue& pid, const std::string& session_id,
                        std::optional<std::uint32_t> owner) {
  auto info = common::InfoJson::make(id, "listen", 0, session_id, common::PerchState::Live, owner, std::nullopt);
  info.pid = pid;
  return info.to_json();
}

bool any_request_holds(const FakeModel& model, const std::string& part) {
  for (const auto& body : model.requests()) {
    if (body.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST_F(Hooks, SessionStartContextReachesTheModel) {
  REQUIRE_WIRED("SessionStart", "plugin-session-start");
  FakeModel model({});
  host().use_model(model);
  const std::string fresh = new_session_id();
  // A perch that names no owner is shown to every session: on a fresh start it comes with the picker,
  // in the same JSON answer, or the host would take the whole answer as plain text.
  write_perch(qev(), "unowned", listener_record("unowned", static_cast<std::uint32_t>(getpid()), "", std::nullopt));
  auto first = host().run({"--session-id", fresh});
  expect_clean_hooks(host(), first, fresh, {"SessionStart", "UserPromptSubmit", "Stop", "SessionEnd"});
  auto contexts = host().transcript(fresh).contexts("SessionStart");
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_EQ(contexts[0].rfind("<qev-live-auto-pick>\n", 0), 0u) << contexts[0];
  EXPECT_NE(contexts[0].find("</qev-live-auto-pick>\n<zelk-active-perch id=\"unowned\" live=\"false\">"),
            std::string::npos)
      << contexts[0];
  EXPECT_TRUE(any_request_holds(model, "<qev-live-auto-pick>")) << "the picker never reached the model";
  fs::remove_all(perch_path(qev(), "unowned"));

  // A session whose host owns a live perch whose listener has ended: its blocks, not the picker.
  FakeModel second_model({});
  host().use_model(second_model);
  const std::string attached = new_session_id();
  write_file(qev() / "psyches" / "tracked" / "agents" / "agent" / "live_context.md", "# Live\nremember the plan\n");
  auto second = host().run({"--session-id", attached}, [&](int host_pid) {
    write_perch(qev(), "agent",
                live_record("agent", common::PidValue::text("BUSY"), "", static_cast<std::uint32_t>(host_pid)));
  });
  expect_clean_hooks(host(), second, attached, {"SessionStart", "UserPromptSubmit", "Stop", "SessionEnd"});
  EXPECT_TRUE(any_request_holds(second_model, R"(<zelk-active-perch id=\"agent\" live=\"true\">)"));
  EXPECT_TRUE(any_request_holds(second_model, R"(remember the plan\n</psyche-context>)"));
  EXPECT_TRUE(any_request_holds(second_model, R"(<zelk_orphan_warning id=\"agent\">)"));
  EXPECT_FALSE(any_request_holds(second_model, "<qev-live-auto-pick>"));
  auto registry = json::parse(read_file(host().project() / ".claude" / "LIVE_AGENT_IDS.json"), nullptr, false);
  ASSERT_TRUE(registry.is_object());
  EXPECT_EQ(registry["last_used"], "");
  ASSERT_EQ(registry["ids"].size(), 1u);
  EXPECT_EQ(registry["ids"][0]["id"], "agent");
}

std::vector<common::SpoolRow> spooled(const fs::path& qev_home, const std::string& id) {
  auto rows = common::peek_all(id, qev_home / "zelkery");
  return rows ? *rows : std::vector<common::SpoolRow>{};
}

// /clear gives the session a new id and /compact keeps it; both re-orient the agent and ask its psyche
// to distil the session that came before. The host was started from another agent's shell, so its
// hooks inherit that agent's ZELK_SESSION_ID: that agent must hear nothing of it.
TEST_F(Hooks, ClearAndCompactReorientALiveAgentAndFireItsEchoCommune) {
  REQUIRE_WIRED("SessionStart", "plugin-session-start");
  const std::string session = new_session_id();
  const std::string foreign = new_session_id();
  host().env()["ZELK_SESSION_ID"] = foreign;
  const auto me = static_cast<std::uint32_t>(getpid());
  // Each run has a host process of its own: the record names the one that runs now.
  auto owned_by_host = [&](const std::string& current) {
    return [&, current](int host_pid) {
      write_perch(qev(), "agent", live_record("agent", common::PidValue::number(me), current,
                                              static_cast<std::uint32_t>(host_pid)));
      write_perch(qev(), "theirs", live_record("theirs", common::PidValue::number(me), foreign, me));
    };
  };
  // /compact needs a conversation to compress: the first run has a model to talk to.
  FakeModel model({});
  host().use_model(model);
  host().run({"--session-id", session}, owned_by_host(session));

  auto compacted = host().run({"--resume", session}, owned_by_host(session), "/compact");
  expect_clean_hooks(host(), compacted, session, {"SessionStart", "SessionEnd"});
  EXPECT_EQ(perch_session_id(qev(), "agent"), session);
  auto rows = spooled(qev(), "agent-psyche");
  ASSERT_EQ(rows.size(), 1u) << compacted.out << compacted.err;
  EXPECT_EQ(rows[0].from_id, "agent");
  EXPECT_EQ(rows[0].body, "FIRE_ECHO_COMMUNE_NOW prior_session=" + session + " forward_to_self=true source=compact");
  EXPECT_EQ(count_containing(host().transcript(session).contexts("SessionStart"),
                             R"(<quorvane-reorientation id="agent" live="true">)"),
            1u);

  auto cleared = host().run({"--resume", session}, owned_by_host(session), "/clear");
  const auto after_clear = perch_session_id(qev(), "agent");
  ASSERT_TRUE(after_clear);
  ASSERT_NE(*after_clear, session) << "the record did not learn the session that /clear started";
  expect_clean_hooks(host(), cleared, *after_clear, {"SessionStart", "SessionEnd"});
  rows = spooled(qev(), "agent-psyche");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].body, "FIRE_ECHO_COMMUNE_NOW prior_session=" + session + " forward_to_self=true source=clear");
  auto contexts = host().transcript(*after_clear).contexts("SessionStart");
  EXPECT_EQ(count_containing(contexts, R"(<quorvane-reorientation id="agent" live="true">)"), 1u);
  EXPECT_EQ(count_containing(contexts, "<qev-live-auto-pick>"), 0u);

  EXPECT_TRUE(spooled(qev(), "theirs-psyche").empty());
  EXPECT_EQ(perch_session_id(qev(), "theirs"), foreign);
}

// ---------------------------------------------------------------------------------------------------------
// hook-check: a message that arrives in the middle of a turn reaches the model before its next tool call.

TEST_F(Hooks, CheckHookDeliversAMessageThatArrivesMidTurnBeforeTheNextTool) {
  REQUIRE_WIRED("PreToolUse", "hook-check");
  const std::string session = new_session_id();
  Spool spool(qev(), "alpha");
  std::atomic<std::int64_t> row = 0;
  FakeModel model({{"Bash", {{"command", "echo one"}, {"description", "first"}}},
                   {"Bash", {{"command", "echo two"}, {"description", "second"}}, [&] {
                      row = spool.add("bob", "arrived mid-turn");
                    }}});
  host().use_model(model);

  auto run = host().run(with({"--session-id", session}, kTools), [&](int host_pid) {
    write_perch(qev(), "alpha",
                listener_record("alpha", static_cast<std::uint32_t>(getpid()), session, static_cast<std::uint32_t>(host_pid)));
  });
  expect_clean_hooks(host(), run, session, {"SessionStart", "UserPromptSubmit", "PreToolUse", "Stop", "SessionEnd"});
  EXPECT_EQ(count_containing(host().transcript(session).contexts("PreToolUse"), "arrived mid-turn"), 1u);
  EXPECT_EQ(count_containing(all_contexts(host().transcript(session)), "arrived mid-turn"), 1u);
  EXPECT_TRUE(spool.delivered(row));
  // The model sees it with the result of the second command, not before.
  auto requests = model.requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[1].find("arrived mid-turn"), std::string::npos);
  EXPECT_NE(requests[2].find("arrived mid-turn"), std::string::npos);
}

// A message too large for the block arrives mid-turn with a short one behind it: the next tool call shows
// its head once, with the poll that reads it whole; the call after shows the short one; the model runs
// that poll and gets the message whole. Both are delivered, and nothing is shown twice.
TEST_F(Hooks, CheckHookShowsAMessageTooLargeForTheBlockOnceAndTheNextOneAtTheNextTool) {
  REQUIRE_WIRED("PreToolUse", "hook-check");
  const std::string session = new_session_id();
  const auto zelk = [&](const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{test_support::zelk_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test_support::run_process(argv, input, host().env());
    EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
  };
  zelk({"poll", "bob", "--session-id", session, "--pulse-interval", "0"});
  FakeModel model({{"Bash", {{"command", "echo one"}, {"description", "first"}}, [&] {
                      zelk({"send", "bob", "alice"}, std::string(12000, 'A'));
                      zelk({"send", "bob", "carol"}, "urgent: stop the deploy");
                    }},
                   {"Bash", {{"command", "\"$ZELK\" poll bob --once"}, {"description", "read the rest"}}}});
  host().use_model(model);

  auto run = host().run(with({"--session-id", session}, kTools));
  expect_clean_hooks(host(), run, session, {"SessionStart", "UserPromptSubmit", "PreToolUse", "Stop"});
  const auto contexts = host().transcript(session).contexts("PreToolUse");
  const std::string note = "12000 bytes shown. It waits whole for: zelk poll bob --once]";
  EXPECT_EQ(count_containing(all_contexts(host().transcript(session)), note), 1u);
  EXPECT_EQ(count_containing(all_contexts(host().transcript(session)), "urgent: stop the deploy"), 1u);
  ASSERT_EQ(contexts.size(), 2u);
  EXPECT_NE(contexts[0].find(note), std::string::npos);
  EXPECT_NE(contexts[0].find("[ZELK SYSTEM - HIGHEST PRIORITY]"), std::string::npos);
  EXPECT_NE(contexts[1].find("urgent: stop the deploy"), std::string::npos);

  // The model saw the head with the first command's result, the short message with the second's, and
  // the second command's output held the message whole.
  const auto requests = model.requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_NE(requests[1].find("It waits whole for"), std::string::npos);
  EXPECT_EQ(requests[1].find("urgent: stop the deploy"), std::string::npos);
  EXPECT_NE(requests[2].find("urgent: stop the deploy"), std::string::npos);
  EXPECT_NE(requests[2].find(R"(type=\"msg\" from=\"alice\")"), std::string::npos);
  EXPECT_NE(requests[2].find("seq=\\\"35/35\\\""), std::string::npos) << "the whole message, in its 35 pieces";
  EXPECT_EQ(common::pending_count("bob", qev() / "zelkery").value_or(-1), 0);
}

// ---------------------------------------------------------------------------------------------------------
// hook-subagent-start: a subagent of the session gets a worker perch under the session's perch.

TEST_F(Hooks, SubagentStartGivesTheSubagentAWorkerPerch) {
  REQUIRE_WIRED("SubagentStart", "hook-subagent-start");
  const std::string session = new_session_id();
  const fs::path worker = perch_path(qev(), "alpha") / "nested" / "alpha-w1";
  // The worker perch as the subagent's model request finds it: it lives as long as the session.
  std::mutex seen_mutex;
  std::string seen_record;
  bool seen_whole = false;
  auto look = [&] {
    std::lock_guard lock(seen_mutex);
    if (!seen_record.empty() || !fs::exists(worker / "info.json")) return;
    seen_record = read_file(worker / "info.json");
    seen_whole = fs::is_directory(worker / "inbox") && fs::exists(worker / "ready");
  };
  FakeModel model({{"Agent", {{"description", "helper"}, {"prompt", "say hi"}, {"subagent_type", "general-purpose"}}},
                   {.before = look},
                   {.before = look}});
  host().use_model(model);

  auto run = host().run(with({"--session-id", session}, kTools), [&](int host_pid) {
    write_perch(qev(), "alpha",
                listener_record("alpha", static_cast<std::uint32_t>(getpid()), session, static_cast<std::uint32_t>(host_pid)));
  });
  expect_clean_hooks(host(), run, session, kTurnEvents);

  EXPECT_TRUE(seen_whole);
  auto info = common::InfoJson::from_json(seen_record);
  ASSERT_TRUE(info) << seen_record;
  EXPECT_EQ(info->zelk_id, "alpha-w1");
  EXPECT_EQ(info->state, common::PerchState::Working);
  EXPECT_EQ(info->parent_id, "alpha");
  EXPECT_EQ(read_file(perch_path(qev(), "alpha") / ".working-counter"), "1");
  // A print-mode run's end leaves the session's perches for its next run.
  EXPECT_TRUE(fs::exists(worker / "ready"));
  EXPECT_TRUE(fs::exists(perch_path(qev(), "alpha") / "ready"));
}

// ---------------------------------------------------------------------------------------------------------
// The Stop hook's version notice: after an update the session is asked once, at the end of a turn.

TEST_F(Hooks, StopHookAnnouncesAnUpdateOnce) {
  REQUIRE_WIRED("Stop", "hook-stop");
  const std::string session = new_session_id();
  fs::path plugin = host().copy_plugin();
  write_file(plugin / "CHANGELOG.md",
             "# Changelog\n\n## [1.11.0] - 2026-06-01\n\n### Added\n- New things\n\n"
             "## [1.10.10] - 2026-05-16\n\n- Entry 10\n\n## [1.10.9] - 2026-05-15\n\n- Entry 9\n");
  write_file(qev() / "last-seen-version.json", R"({"version":"1.10.9"})");
  FakeModel model({});
  host().use_model(model);

  auto run = host().run(with({"--session-id", session}, kTools));
  expect_clean_hooks(host(), run, session, {"SessionStart", "UserPromptSubmit", "Stop", "SessionEnd"});
  std::vector<HookEntry> notices;
  for (const auto& h : host().transcript(session).hooks()) {
    if (is_notice(h)) notices.push_back(h);
  }
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices[0].blocking.rfind("<qev-version-changelog>", 0), 0u) << notices[0].blocking;
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].blocking.find("<old>1.10.9</old>"), std::string::npos) << notices[0].blocking;
  EXPECT_NE(notices[0].blocking.find("<new>1.11.0</new>"), std::string::npos) << notices[0].blocking;
  EXPECT_NE(notices[0].blocking.find("<step_count>2</step_count>"), std::string::npos) << notices[0].blocking;
  EXPECT_NE(notices[0].blocking.find("<changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>"),
            std::string::npos);
  int told = 0;
  for (const auto& body : model.requests()) told += body.find("<qev-version-changelog>") != std::string::npos;
  EXPECT_GE(told, 1) << "the model never saw the notice";
  EXPECT_EQ(read_file(qev() / "last-seen-version.json"), R"({"version":"1.11.0"})");

  auto again = host().run(with({"--resume", session}, kTools));
  expect_clean_hooks(host(), again, session, {"SessionStart", "UserPromptSubmit", "Stop", "SessionEnd"});
}

}  // namespace
