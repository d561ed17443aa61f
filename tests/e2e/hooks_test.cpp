// The hooks as Claude Code runs them: the built zelk under a stand-in Claude Code process, with the
// payload on stdin and the answer read from stdout.
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::BackgroundProcess;
using test_support::ClaudeStandIn;
using test_support::read_file;
using test_support::RunResult;
using test_support::ScopedEnv;
using test_support::write_file;
using test_support::ZelkSandbox;

// The instruction that follows a block holding a high-priority message. A block of only normal
// messages ends at its blank line without it, as the UserPromptSubmit case below shows. The tests
// compare against this text byte for byte.
constexpr std::string_view kHigh =
    "[ZELK SYSTEM - HIGHEST PRIORITY] You have received high-priority zelk messages above. STOP your current task "
    "and acknowledge each high-priority message BEFORE continuing with any tool use. If you are about to spawn "
    "subagent(s), run them in the background so you remain available for incoming messages.";
// The suffix of a block that was cut. The tests strip it to measure the part that was kept.
constexpr std::string_view kTruncation = "\n[Messages truncated. Run $ZELK poll to see remaining.]";

// Builds the JSON that Claude Code passes to a hook on stdin. The argument more is inserted
// verbatim after hook_event_name, so it must begin with a comma. For example, payload("s", "X",
// R"(,"a":1)") ends in "hook_event_name":"X","a":1}. The session and event are inserted unescaped,
// so they must not contain a quote. The doubled braces are fmt escapes for literal braces.
std::string payload(const std::string& session, const std::string& event, const std::string& more = "") {
  return fmt::format(R"({{"session_id":"{}","transcript_path":"/tmp/t.jsonl","cwd":"/work","hook_event_name":"{}"{}}})",
                     session, event, more);
}

// The additional context of a hook's answer, which must be one line of the hookSpecificOutput form.
struct Answer {
  // Taken from hookEventName. It is empty when that key is missing.
  std::string event;
  // Taken from additionalContext. It is empty when that key is missing, so a missing context
  // compares equal to "".
  std::string context;
};

// Empty stdout means the hook gave no answer, and this is not a failure. Any other output must be
// exactly one newline-terminated line holding a strict-parsed object whose only key is
// hookSpecificOutput. A bad shape is recorded as a non-fatal failure and yields nullopt, so the
// caller's ASSERT_TRUE stops the test.
std::optional<Answer> answer_of(const RunResult& r) {
  if (r.out.empty()) return std::nullopt;
  EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
  // One newline in total means any newlines in message bodies must arrive escaped inside the JSON
  // string, never raw.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  // Drops the trailing newline checked above before the strict parse.
  auto json = common::parse_json_strict(r.out.substr(0, r.out.size() - 1));
  if (!json || !json->is_object() || json->size() != 1 || !json->contains("hookSpecificOutput")) {
    ADD_FAILURE() << "not a hook answer: " << r.out;
    return std::nullopt;
  }
  const auto& inner = (*json)["hookSpecificOutput"];
  return Answer{inner.value("hookEventName", ""), inner.value("additionalContext", "")};
}

class HookRuns : public ::testing::Test {
 protected:
  ZelkSandbox sb_;
  // The spool helpers of this process write under the sandbox's home too.
  ScopedEnv home_{"QEV_HOME", sb_.home().string()};
  // The folder holding every perch. The spool helpers below are handed this path explicitly.
  fs::path z_ = sb_.home() / "zelkery";
  // Hooks are run as children of this process. Perches that record its pid as parent are the ones
  // a hook finds without a matching session id.
  ClaudeStandIn claude_{sb_.env()};

  // Writes a perch as the tests need it: an inbox folder, an info.json record and an empty ready
  // file. A missing ready file is how the tests tell a perch is out of service. rel may be nested,
  // such as "lis/nested/lis-w1". The perch id is its last component. Calling this again over an
  // existing perch rewrites its record.
  fs::path perch(const fs::path& rel, common::PerchState state, const std::string& session,
                 std::optional<std::uint32_t> parent_pid, common::PidValue pid = common::PidValue::number(0)) {
    fs::path dir = z_ / rel;
    fs::create_directories(dir / "inbox");
    common::InfoJson info =
        common::InfoJson::make(dir.filename().string(), "listen", 0, session, state, parent_pid, std::nullopt);
    info.pid = std::move(pid);
    write_file(dir / "info.json", info.to_json());
    write_file(dir / "ready", "");
    return dir;
  }

  std::uint32_t claude_pid() const { return static_cast<std::uint32_t>(claude_.pid()); }

  // ASSERT_TRUE inside a void helper returns only from this helper, not from the calling test, so
  // a failed spool is reported but the test goes on.
  void spool(const std::string& to, const std::string& from, const std::string& body, bool deferred = false) {
    auto r = deferred ? common::spool_message_deferred(to, from, body, z_) : common::spool_message(to, from, body, z_);
    ASSERT_TRUE(r) << r.error().message;
  }

  // Returns -1 when the count cannot be read, so any expectation of 0 or 1 fails instead of
  // passing by accident.
  std::int64_t pending(const std::string& id) { return common::pending_count(id, z_).value_or(-1); }

  RunResult hook(const std::string& command, const std::string& input, const test_support::EnvMap& extra = {}) {
    return claude_.run(sb_.argv({command}), input, extra);
  }
};

TEST_F(HookRuns, SpooledAndDeferredMessagesComeOutOnce) {
  perch("alpha", common::PerchState::Listener, "sess-1", claude_pid());
  // Checks escaping in the body: the angle brackets and ampersand are escaped, while the double
  // quote and newline are kept.
  spool("alpha", "bob", "hello <b> & \"q\"\nsecond line");
  // The two deferred messages show below as priority normal and info. The undeferred ones show as
  // high.
  spool("alpha", "alpha-psyche", "digest", /*deferred=*/true);
  spool("alpha", "alpha", "[WORKING_PERCH_NOTICE] Your perch is alpha", /*deferred=*/true);
  // A quote in the sender is escaped as &quot; inside the from attribute.
  spool("alpha", "ev\"il", "x");
  // An empty sender still produces an element, with from="".
  spool("alpha", "", "anonymous");

  auto first = hook("hook-check", payload("sess-1", "PreToolUse", R"(,"tool_name":"Bash","tool_input":{"command":"ls"})"));
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.err, "");
  auto a = answer_of(first);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->event, "PreToolUse");
  // The messages appear in spool order regardless of priority. kHigh follows the blank line
  // because the block holds high-priority messages.
  EXPECT_EQ(a->context,
            "<zelk_messages>\n"
            "<zelk_message from=\"bob\" priority=\"high\">hello &lt;b&gt; &amp; \"q\"\nsecond line</zelk_message>\n"
            "<zelk_message from=\"alpha-psyche\" priority=\"normal\">digest</zelk_message>\n"
            "<zelk_message from=\"alpha\" priority=\"info\">[WORKING_PERCH_NOTICE] Your perch is alpha</zelk_message>\n"
            "<zelk_message from=\"ev&quot;il\" priority=\"high\">x</zelk_message>\n"
            "<zelk_message from=\"\" priority=\"high\">anonymous</zelk_message>\n"
            "</zelk_messages>\n\n" +
                std::string(kHigh));
  // Showing a message removes it from the spool.
  EXPECT_EQ(pending("alpha"), 0);

  auto second = hook("hook-check", payload("sess-1", "PreToolUse"));
  EXPECT_EQ(second.exit_code, 0);
  // Nothing pending means no output at all, not an empty block.
  EXPECT_EQ(second.out, "");

  // Only one normal deferred message is pending here, so the block ends without kHigh.
  spool("alpha", "alpha-psyche", "only a report", /*deferred=*/true);
  auto prompt = hook("hook-prompt", payload("sess-1", "UserPromptSubmit", R"(,"prompt":"hi")"));
  auto p = answer_of(prompt);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->event, "UserPromptSubmit");
  EXPECT_EQ(p->context,
            "<zelk_messages>\n<zelk_message from=\"alpha-psyche\" priority=\"normal\">only a report</zelk_message>\n"
            "</zelk_messages>\n\n");
}

// Whether or not others can enter the home, a perch folder they may write in is refused by a hook and
// nothing in it is shown; the message waits for a run from a safe folder.
TEST_F(HookRuns, AHookShowsNothingFromAPerchFolderOthersMayWriteIn) {
  perch("alpha", common::PerchState::Listener, "sess-1", claude_pid());
  const auto check = [&] { return hook("hook-check", payload("sess-1", "PreToolUse")); };
  struct Case {
    fs::perms home;
    fs::perms zelkery;
    bool shown;
  };
  // 0700. shut is also the mode the folder is put back to after each run.
  const fs::perms shut = fs::perms::owner_all;
  // 0755: others may enter and list the home but not write in it.
  const fs::perms searchable = shut | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec;
  // Only the zelkery mode decides the outcome. At perms::all (0777) nothing is shown whatever the
  // home allows. For example, the first case is labelled "home 700, zelkery 777" and expects
  // nothing shown and one pending.
  const std::vector<Case> cases = {
      {shut, fs::perms::all, false},
      {searchable, fs::perms::all, false},
      {shut, shut, true},
      {searchable, shut, true},
  };
  for (const Case& c : cases) {
    const std::string what = fmt::format("home {:o}, zelkery {:o}", static_cast<unsigned>(c.home),
                                         static_cast<unsigned>(c.zelkery));
    spool("alpha", "bob", "hello");
    fs::permissions(sb_.home(), c.home);
    fs::permissions(z_, c.zelkery);
    const RunResult r = check();
    // Restored before the checks, so the follow-up run on the next line, and the next case, see a
    // safe folder.
    fs::permissions(z_, shut);
    EXPECT_EQ(r.exit_code, 0) << what;
    EXPECT_EQ(answer_of(r).has_value(), c.shown) << what << ": " << r.out << r.err;
    EXPECT_EQ(pending("alpha"), c.shown ? 0 : 1) << what;
    // The refused message must still be in the spool, so this run delivers it and the count drops
    // to 0.
    if (!c.shown) (void)check();  // the next run, from a safe folder, shows it
    EXPECT_EQ(pending("alpha"), 0) << what;
  }
}

TEST_F(HookRuns, ThePerchOfTheClaudeProcessLearnsTheSession) {
  // Its recorded session is stale. The payload's session matches neither perch, so only the
  // recorded parent pid picks "mine".
  perch("mine", common::PerchState::Live, "old-session", claude_pid());
  perch("theirs", common::PerchState::Listener, "other", claude_pid() + 100000);
  spool("mine", "bob", "for mine");
  spool("theirs", "bob", "for theirs");

  auto r = hook("hook-check", payload("new-session", "PreToolUse"));
  auto a = answer_of(r);
  ASSERT_TRUE(a);
  EXPECT_THAT(a->context, ::testing::HasSubstr("for mine"));
  // The other process's perch keeps its message.
  EXPECT_EQ(pending("theirs"), 1);
  auto info = common::InfoJson::from_json(read_file(z_ / "mine" / "info.json"));
  ASSERT_TRUE(info);
  // The hook rewrote the record with the payload's session id.
  EXPECT_EQ(info->session_id, "new-session");
  EXPECT_THAT(read_file(z_ / ".session-cache"), ::testing::HasSubstr("new-session"));

  // With no readable payload the Claude process alone finds the perch.
  spool("mine", "bob", "again");
  // An unparsable payload still reaches the perch through the parent pid alone.
  auto bare = answer_of(hook("hook-check", "not json"));
  ASSERT_TRUE(bare);
  EXPECT_THAT(bare->context, ::testing::HasSubstr("again"));
}

TEST_F(HookRuns, ALongBlockIsCutAndWhatItCutWaitsForTheNextRun) {
  perch("alpha", common::PerchState::Listener, "sess-1", claude_pid());
  // Each body is "mNN:" plus 120 three-byte characters, 4 + 360 = 364 bytes. The 40 bodies alone
  // come to 14560 bytes, well over the 9500-byte limit checked below, so at least two runs are
  // needed.
  constexpr int kMessages = 40;
  for (int i = 0; i < kMessages; ++i) {
    std::string body = fmt::format("m{:02}:", i);
    for (int k = 0; k < 120; ++k) body += "\xE2\x9C\x96";  // three bytes each
    spool("alpha", fmt::format("s{}", i), body);
  }
  // Group 2 is the message number from the body. [^<]* works because no body contains '<', and a
  // message cut mid-body would not match.
  const std::regex whole(R"re(<zelk_message from="s(\d+)" priority="high">m(\d+):[^<]*</zelk_message>)re");
  std::map<int, int> shown;  // message number -> times shown whole
  int runs = 0;
  for (;; ++runs) {
    // Bounds the loop: each run must deliver something, so 40 runs is more than enough.
    ASSERT_LT(runs, kMessages) << "the block never emptied";
    auto r = hook("hook-check", payload("sess-1", "PreToolUse"));
    ASSERT_EQ(r.exit_code, 0);
    auto a = answer_of(r);
    if (!a) break;
    // The multi-byte bodies make a cut inside a character detectable here.
    EXPECT_TRUE(common::is_valid_utf8(a->context));
    if (a->context.ends_with(kTruncation)) {
      // Whole messages only, and the instruction stays inside the limit.
      const std::string kept = a->context.substr(0, a->context.size() - kTruncation.size());
      // The kept part, including the trailing instruction, stays within 9500 bytes.
      EXPECT_LE(kept.size(), 9500u);
      // The cut falls at a message boundary, and the block still closes and carries the
      // instruction.
      EXPECT_TRUE(kept.ends_with(std::string("</zelk_messages>\n\n") + std::string(kHigh))) << kept.size();
    }
    for (std::sregex_iterator it(a->context.begin(), a->context.end(), whole), end; it != end; ++it) {
      ++shown[std::stoi((*it)[2].str())];
    }
  }
  EXPECT_GE(runs, 2);
  // All 40 messages were seen, and the next loop checks that each was seen exactly once, so none
  // was lost or repeated.
  ASSERT_EQ(shown.size(), static_cast<std::size_t>(kMessages));
  for (const auto& [n, times] : shown) EXPECT_EQ(times, 1) << "message " << n;
}

// A message too large for the block is shown once by its head, with its size and how to read it whole,
// and never holds up the messages behind it: they come at the next tool call. A poll then prints it
// whole, and everything has been delivered.
TEST_F(HookRuns, AMessageTooLargeForTheBlockHoldsUpNothing) {
  struct Case {
    const char* what;
    std::size_t size;
    // An empty vector means the helper spools the body directly instead of running zelk send.
    std::vector<std::string> send;  // how it was sent; empty: spooled as an older program could have
  };
  for (const auto& c : std::vector<Case>{{"12 KB", 12000, {"send", "bob", "alice"}},
                                         {"12 KB for the hooks only", 12000, {"send", "bob", "alice", "--deferred"}},
                                         {"100 KB spooled by another program", 100000, {}}}) {
    SCOPED_TRACE(c.what);
    // Starts each case from no bob perch.
    fs::remove_all(z_ / "bob");
    // Leaves perch bob bound to session sess-b, which the later hooks name in their payloads.
    ASSERT_EQ(sb_.zelk({"poll", "bob", "--session-id", "sess-b", "--pulse-interval", "0"}).exit_code, 0);
    // Both sizes exceed the 9500-byte block limit.
    const std::string big(c.size, 'A');
    if (c.send.empty()) {
      spool("bob", "alice", big);
    } else {
      // The body goes to zelk send on stdin.
      ASSERT_EQ(sb_.zelk(c.send, big).exit_code, 0);
    }
    // Queued behind the big message. It must not be held up by it.
    ASSERT_EQ(sb_.zelk({"send", "bob", "carol"}, "urgent: stop the deploy").exit_code, 0);

    auto first = answer_of(hook("hook-check", payload("sess-b", "PreToolUse")));
    ASSERT_TRUE(first);
    EXPECT_LE(first->context.size(), 9500u);
    EXPECT_TRUE(first->context.starts_with("<zelk_messages>\n<zelk_message from=\"alice\" priority=\"high\">AAAA"));
    // The note ends the truncated element and names the full size and the poll command.
    EXPECT_NE(first->context.find(" of " + std::to_string(c.size) +
                                  " bytes shown. It waits whole for: zelk poll bob --once]</zelk_message>\n"),
              std::string::npos);
    EXPECT_TRUE(first->context.ends_with(std::string("</zelk_messages>\n\n") + std::string(kHigh)));
    // Carol's message is kept for the next run rather than squeezed in beside the head.
    EXPECT_EQ(first->context.find("urgent"), std::string::npos);

    auto second = answer_of(hook("hook-check", payload("sess-b", "PreToolUse")));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->context, "<zelk_messages>\n<zelk_message from=\"carol\" priority=\"high\">urgent: stop the "
                               "deploy</zelk_message>\n</zelk_messages>\n\n" +
                                   std::string(kHigh));
    EXPECT_EQ(hook("hook-check", payload("sess-b", "PreToolUse")).out, "");

    // What the head stood for waits whole for the poll the note names.
    EXPECT_EQ(pending("bob"), 1);
    auto polled = sb_.zelk({"poll", "bob", "--once"});
    ASSERT_EQ(polled.exit_code, 0) << polled.err;
    std::size_t pieces = 0;
    std::size_t body_bytes = 0;
    // The poll prints the body in EVENT-PART lines. Each line's payload must be all 'A', and their
    // sizes must add up to the whole body.
    for (const std::string& line : test_support::lines_of(polled.out)) {
      ASSERT_TRUE(line.starts_with("<EVENT-PART seq=\"") && line.ends_with("</EVENT-PART>")) << line.substr(0, 120);
      if (pieces++ == 0) {
        // Only the first part carries the message type and sender.
        EXPECT_NE(line.find(R"( type="msg" from="alice">)"), std::string::npos) << line.substr(0, 120);
      }
      // The first '>' ends the opening tag. This is safe because the body holds only 'A'.
      const std::size_t open = line.find('>') + 1;
      const std::string_view piece(line.data() + open, line.size() - open - std::string_view("</EVENT-PART>").size());
      EXPECT_EQ(piece.find_first_not_of('A'), std::string_view::npos);
      body_bytes += piece.size();
    }
    EXPECT_EQ(body_bytes, c.size);
    EXPECT_EQ(pending("bob"), 0);
    EXPECT_EQ(hook("hook-check", payload("sess-b", "PreToolUse")).out, "");
  }
}

TEST_F(HookRuns, ASubagentGetsAWorkerPerchOfItsOwn) {
  perch("alpha", common::PerchState::Live, "sess-1", claude_pid());
  // The agent_id names the subagent. Its worker perch is alpha's id plus "-w" and a counter.
  const std::string start = payload("sess-1", "SubagentStart", R"(,"agent_id":"sub-1","agent_type":"Explore")");
  auto r = hook("hook-subagent-start", start);
  EXPECT_EQ(r.exit_code, 0);
  auto a = answer_of(r);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->event, "SubagentStart");
  EXPECT_TRUE(a->context.starts_with("[WORKING_PERCH_NOTICE] Your perch is alpha-w1")) << a->context;
  const fs::path worker = z_ / "alpha" / "nested" / "alpha-w1";
  auto info = common::InfoJson::from_json(read_file(worker / "info.json"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->session_id, "sess-1");
  EXPECT_EQ(info->agent_id, "sub-1");
  EXPECT_EQ(info->parent_id, "alpha");
  // The counter file records how many workers alpha has made. The second start below gets w2.
  EXPECT_EQ(read_file(z_ / "alpha" / ".working-counter"), "1");

  spool("alpha-w1", "alpha", "for the subagent");
  spool("alpha", "bob", "for the main agent");
  // A payload with a known agent_id is routed to that subagent's worker perch, and alpha's message
  // is left alone.
  auto sub = answer_of(
      hook("hook-check", payload("sess-1", "PreToolUse", R"(,"agent_id":"sub-1","agent_type":"Explore")")));
  ASSERT_TRUE(sub);
  EXPECT_THAT(sub->context, ::testing::HasSubstr("for the subagent"));
  EXPECT_THAT(sub->context, ::testing::Not(::testing::HasSubstr("for the main agent")));
  auto main = answer_of(hook("hook-check", payload("sess-1", "PreToolUse")));
  ASSERT_TRUE(main);
  EXPECT_THAT(main->context, ::testing::HasSubstr("for the main agent"));
  // A subagent without a perch gets nothing, and takes nothing from the main agent.
  spool("alpha", "bob", "still for the main agent");
  // An unknown agent_id must neither fall back to the main perch nor drain it, so alpha's one
  // message stays pending.
  EXPECT_EQ(hook("hook-check", payload("sess-1", "PreToolUse", R"(,"agent_id":"sub-unknown")")).out, "");
  EXPECT_EQ(pending("alpha"), 1);

  EXPECT_TRUE(answer_of(hook("hook-subagent-start", payload("sess-1", "SubagentStart", R"(,"agent_id":"sub-2")"))));
  EXPECT_TRUE(fs::exists(z_ / "alpha" / "nested" / "alpha-w2"));

  // The perch outlives its subagent: the agent's sweep or the session's cleanup takes it.
  auto stop = hook("hook-subagent-stop", payload("sess-1", "SubagentStop", R"(,"agent_id":"sub-1")"));
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.out, "");
  // The worker's record survives SubagentStop.
  EXPECT_TRUE(fs::exists(worker / "info.json"));
}

TEST_F(HookRuns, IdleSessionArmsItsPsychesSentinel) {
  perch("alpha", common::PerchState::Live, "sess-1", claude_pid());
  // The psyche's record names another session and no parent pid, so the test ties it to alpha only
  // through its id.
  perch("alpha-psyche", common::PerchState::Psyche, "psy", std::nullopt);
  const fs::path sentinel = z_ / "alpha-psyche" / ".more-done";
  const std::string idle = payload("sess-1", "Notification", R"(,"notification_type":"idle_prompt","message":"m")");

  // With ZELK_ECHO_COMMUNE set, the idle hook must not arm the sentinel.
  auto guarded = hook("hook-idle", idle, {{"ZELK_ECHO_COMMUNE", "1"}});
  EXPECT_EQ(guarded.exit_code, 0);
  EXPECT_FALSE(fs::exists(sentinel));
  // Only the idle_prompt notification type arms it. A permission prompt does not.
  auto permission = hook("hook-idle", payload("sess-1", "Notification", R"(,"notification_type":"permission_prompt")"));
  EXPECT_EQ(permission.exit_code, 0);
  EXPECT_FALSE(fs::exists(sentinel));

  auto r = hook("hook-idle", idle);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(fs::exists(sentinel));
  // The sentinel is an empty file, and the run is silent on both streams.
  EXPECT_EQ(fs::file_size(sentinel), 0u);
}

// A process that is "ours" by name: a link named like the program to a sleeper.
std::unique_ptr<BackgroundProcess> start_named(const fs::path& dir, const std::string& name,
                                               const test_support::EnvMap& env) {
  // Naming the link like this makes the process report that name, not that of the target binary.
  // The wait below confirms that. The 300-second sleep keeps it alive through the test.
  fs::create_directories(dir);
  fs::create_symlink("/bin/sleep", dir / name);
  auto p = std::make_unique<BackgroundProcess>(std::vector<std::string>{(dir / name).string(), "300"}, env);
  const auto pid = static_cast<std::uint32_t>(p->pid());
  // EXPECT rather than ASSERT, so the process is returned even if its name never appears.
  EXPECT_TRUE(test_support::eventually([&] { return platform::process_name(pid) == name; }));
  return p;
}

TEST_F(HookRuns, CleanupTakesDownOneSessionsPerches) {
  // Its name is not zelk's, so its pid recorded in "foreign" must survive the cleanup.
  auto stranger = start_named(sb_.root() / "other-bin", "sleeper", sb_.env());
  const auto num = [](const std::unique_ptr<BackgroundProcess>& p) {
    return common::PidValue::number(static_cast<std::uint32_t>(p->pid()));
  };
  using S = common::PerchState;
  // Recorded with a text pid until the poll below takes the record over.
  perch("lis", S::Listener, "S", 1, common::PidValue::text("BUSY"));
  // The session's own listener: a poll of the perch, which takes the record over.
  auto listener = sb_.start_zelk({"poll", "lis"});
  // Waits until the poll has written its own pid into the record. The trailing comma keeps a
  // longer pid from matching.
  ASSERT_TRUE(test_support::eventually([&] {
    return read_file(z_ / "lis" / "info.json").find("\"pid\":" + std::to_string(listener->pid()) + ",") !=
           std::string::npos;
  }));
  // Session S covers lis, lis-w1, foreign, ag, both psyches and other-w2. Session T covers other
  // and other-w1.
  perch("lis/nested/lis-w1", S::Working, "S", std::nullopt);
  perch("foreign", S::Listener, "S", 1, num(stranger));
  perch("ag", S::Live, "S", 1, common::PidValue::text("BUSY"));
  perch("ag/nested/ag-psyche", S::Psyche, "S", std::nullopt);
  perch("ag-psyche", S::Psyche, "S", std::nullopt);
  perch("other", S::Listener, "T", 1);
  perch("other/nested/other-w1", S::Working, "T", std::nullopt);
  // A worker of session S hanging under a perch of session T.
  perch("other/nested/other-w2", S::Working, "S", std::nullopt);
  write_file(z_ / "lis" / "inbox" / "1.msg", "m");
  write_file(z_ / ".session-cache", "{}");

  auto r = sb_.zelk({"cleanup-session", "S"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  std::vector<std::string> lines;
  // Splits stderr into newline-terminated lines. A last line without a newline fails the test.
  for (std::size_t at = 0; at < r.err.size();) {
    std::size_t nl = r.err.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << r.err;
    lines.push_back(r.err.substr(at, nl + 1 - at));
    at = nl + 1;
  }
  // Both lists are sorted, so the test does not depend on the order in which perches are cleaned.
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want;
  // Five perches are cleaned. The two psyches of session S are not among them.
  for (const char* id : {"ag", "foreign", "lis", "lis-w1", "other-w2"}) {
    want.push_back(fmt::format("\x1b[36m\xE2\x9C\x96 CLEANED:{} (session cleanup)\x1b[0m\n", id));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);

  // Soft-stopped: out of service, record and folder kept.
  for (const char* id : {"lis", "foreign", "ag"}) {
    // Listener and live perches are soft-stopped: the ready file is removed while the record
    // stays.
    EXPECT_FALSE(fs::exists(z_ / id / "ready")) << id;
    EXPECT_TRUE(fs::exists(z_ / id / "info.json")) << id;
  }
  // The soft stop also empties the inbox.
  EXPECT_FALSE(fs::exists(z_ / "lis" / "inbox" / "1.msg"));
  // Removed: the session's workers, wherever they hang.
  EXPECT_FALSE(fs::exists(z_ / "lis" / "nested" / "lis-w1"));
  EXPECT_FALSE(fs::exists(z_ / "other" / "nested" / "other-w2"));
  // Untouched: psyches and the other session.
  for (const fs::path& rel : {fs::path("ag/nested/ag-psyche"), fs::path("ag-psyche"), fs::path("other"),
                             fs::path("other/nested/other-w1")}) {
    // Their ready files remain, so they stay in service.
    EXPECT_TRUE(fs::exists(z_ / rel / "ready")) << rel;
  }
  EXPECT_FALSE(fs::exists(z_ / ".session-cache"));
  // The listener, a poll of the perch, was asked to end and did; a stranger's process under a recorded
  // pid was left alone.
  EXPECT_EQ(listener->wait(std::chrono::seconds(10)), 128 + 15);
  EXPECT_TRUE(platform::is_process_alive(static_cast<std::uint32_t>(stranger->pid())));
}

// The SessionEnd hook takes down the ended session's perches: its own perch (found through the Claude
// Code process when it does not carry the session id yet) with its listener, not a psyche's, not another
// session's. A /clear ends no perch: the process goes on under a new session id.
TEST_F(HookRuns, SessionEndTakesDownTheEndedSessionsPerches) {
  using S = common::PerchState;
  // The session's listener, a poll of its perch; the record is then put as the session's own hooks
  // left it, before the session id was known.
  auto listener = sb_.start_zelk({"poll", "mine"});
  ASSERT_TRUE(test_support::eventually([&] {
    return read_file(z_ / "mine" / "info.json").find("\"pid\":" + std::to_string(listener->pid()) + ",") !=
           std::string::npos;
  }));
  perch("mine", S::Listener, "made-before-the-session-was-known", claude_pid(),
        common::PidValue::number(static_cast<std::uint32_t>(listener->pid())));
  perch("mine-psyche", S::Psyche, "S", std::nullopt);
  perch("other", S::Listener, "T", claude_pid() + 100000);
  // Inherited from whatever started Claude Code: it names another session, never this one. The host
  // says whether a user attends the session.
  const test_support::EnvMap inherited = {{"ZELK_SESSION_ID", "T"}, {"CLAUDE_CODE_SESSION_ATTENDED", "1"}};
  // Same inherited session, but the host marks the session as not attended.
  const test_support::EnvMap print_mode = {{"ZELK_SESSION_ID", "T"}, {"CLAUDE_CODE_SESSION_ATTENDED", "0"}};
  auto in_service = [&](const char* id) { return fs::exists(z_ / id / "ready"); };

  struct Kept {
    std::string payload;
    // A reference to one of the two maps above, which outlive the loop.
    const test_support::EnvMap& env;
  };
  // None of these ends a perch: a clear, a missing or empty session id, an unreadable payload, or
  // an unattended run. The inherited ZELK_SESSION_ID "T" must never make "other" count as the
  // ended session.
  for (const Kept& kept : {Kept{payload("S", "SessionEnd", R"(,"reason":"clear")"), inherited},
                           Kept{payload("", "SessionEnd"), inherited},
                           Kept{std::string(R"({"reason":"other"})"), inherited}, Kept{std::string("not json"), inherited},
                           // A print-mode run ends its session at every run; the next one resumes it.
                           Kept{payload("S", "SessionEnd", R"(,"reason":"other")"), print_mode}}) {
    auto r = hook("hook-session-end", kept.payload, kept.env);
    EXPECT_EQ(r.exit_code, 0) << kept.payload;
    EXPECT_EQ(r.out, "") << kept.payload;
    EXPECT_TRUE(in_service("mine") && in_service("mine-psyche") && in_service("other")) << kept.payload;
  }

  // An attended session ending with a real reason.
  auto r = hook("hook-session-end", payload("S", "SessionEnd", R"(,"reason":"prompt_input_exit")"), inherited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  // Only "mine" is cleaned. It is found through the parent pid despite its stale session id.
  EXPECT_EQ(r.err, "\x1b[36m\xE2\x9C\x96 CLEANED:mine (session cleanup)\x1b[0m\n");
  EXPECT_FALSE(in_service("mine"));
  auto info = common::InfoJson::from_json(read_file(z_ / "mine" / "info.json"));
  ASSERT_TRUE(info);
  // The record now carries the ended session's id.
  EXPECT_EQ(info->session_id, "S");
  EXPECT_EQ(listener->wait(std::chrono::seconds(10)), 128 + 15);
  EXPECT_TRUE(in_service("mine-psyche"));
  EXPECT_TRUE(in_service("other"));
}

TEST_F(HookRuns, MalformedPayloadsNeverBreakTheSessionOrLoseAMessage) {
  perch("alpha", common::PerchState::Live, "sess-ok", claude_pid());
  const std::string alpha_before = read_file(z_ / "alpha" / "info.json");
  // 5000 nested arrays: 5000 '[' followed by 5000 ']'.
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  const std::vector<std::pair<std::string, std::string>> payloads = {
      {"empty", ""},
      {"white space", "  \n"},
      {"not JSON", "hello"},
      {"null", "null"},
      {"array", "[1,2]"},
      {"string", "\"sess-ok\""},
      {"number", "7"},
      {"cut short", R"({"session_id":"sess-ok")"},
      {"number id", R"({"session_id":5})"},
      {"object id", R"({"session_id":{"id":"sess-ok"}})"},
      {"null id", R"({"session_id":null,"agent_id":null})"},
      {"empty id", R"({"session_id":"","hook_event_name":""})"},
      {"duplicate key", R"({"session_id":"sess-ok","session_id":"x"})"},
      {"not UTF-8", "{\"session_id\":\"\xc3\x28\"}"},
      {"byte-order mark", "\xEF\xBB\xBF{\"session_id\":\"sess-ok\"}"},
      {"NUL byte", std::string("{\"session_id\":\"sess-ok\"}\0", 25)},
      {"trailing garbage", R"({"session_id":"sess-ok"}xyz)"},
      {"deep nesting", deep},
      {"huge", std::string(17u << 20, ' ') + "{}"},
      {"binary", std::string("\x00\x01\x02\xff\xfe", 5)},
  };
  const std::vector<std::string> commands = {"hook-check", "hook-prompt", "hook-idle", "hook-subagent-start",
                                             "hook-subagent-stop", "hook-session-end"};
  int sent = 0;
  int shown = 0;
  // 20 payloads times 6 commands gives 120 runs, each preceded by one new message msg-N.
  for (const auto& [what, text] : payloads) {
    for (const auto& command : commands) {
      const std::string body = fmt::format("msg-{}", sent++);
      spool("alpha", "bob", body);
      auto r = hook(command, text);
      EXPECT_EQ(r.exit_code, 0) << what << " / " << command;
      EXPECT_EQ(r.err, "") << what << " / " << command;
      if (!r.out.empty()) {
        auto a = answer_of(r);
        ASSERT_TRUE(a) << what << " / " << command;
        // Counts each occurrence of "msg-" in the answer as one message shown.
        for (std::size_t at = a->context.find("msg-"); at != std::string::npos; at = a->context.find("msg-", at + 1)) {
          ++shown;
        }
      }
    }
  }
  // Every message was shown once or is still waiting.
  EXPECT_EQ(shown + pending("alpha"), sent);
  // At least one run still delivered through the parent pid.
  EXPECT_GT(shown, 0);
  // The record was never patched by an unreadable payload, and every worker made is whole.
  EXPECT_EQ(read_file(z_ / "alpha" / "info.json"), alpha_before);
  // Any worker a malformed SubagentStart made has an empty session and alpha as parent.
  for (const auto& e : fs::directory_iterator(z_ / "alpha" / "nested")) {
    auto info = common::InfoJson::from_json(read_file(e.path() / "info.json"));
    ASSERT_TRUE(info) << e.path();
    EXPECT_EQ(info->session_id, "");
    EXPECT_EQ(info->parent_id, "alpha");
  }
}

TEST_F(HookRuns, NoHomeOrALockedSpoolStillExitsZero) {
  perch("alpha", common::PerchState::Listener, "sess-1", claude_pid());
  spool("alpha", "bob", "wait for me");

  write_file(sb_.root() / "a-file", "");
  // A home under a regular file cannot be created. The hook must still exit 0 and print nothing.
  auto blocked = hook("hook-check", payload("sess-1", "PreToolUse"), {{"QEV_HOME", (sb_.root() / "a-file" / "qev").string()}});
  EXPECT_EQ(blocked.exit_code, 0);
  EXPECT_EQ(blocked.out, "");
  // Unsets every variable the home could come from.
  auto no_vars = claude_.run({"/usr/bin/env", "-u", "QEV_HOME", "-u", "HOME", "-u", "XDG_DATA_HOME", "-u",
                              "LOCALAPPDATA", "-u", "USERPROFILE", test_support::zelk_binary(), "hook-check"},
                             payload("sess-1", "PreToolUse"));
  EXPECT_EQ(no_vars.exit_code, 0);
  EXPECT_EQ(no_vars.out, "");
  for (const char* command :
       {"hook-prompt", "hook-idle", "hook-subagent-start", "hook-subagent-stop", "hook-stop", "hook-session-end"}) {
    // Every other hook, with the same unusable home, also exits 0.
    auto r = hook(command, payload("sess-1", "X"), {{"QEV_HOME", (sb_.root() / "a-file" / "qev").string()}});
    EXPECT_EQ(r.exit_code, 0) << command;
  }
  // The Stop hook keeps the last-seen version in the home: without one it says nothing and exits 0.
  auto stop_no_vars = claude_.run({"/usr/bin/env", "-u", "QEV_HOME", "-u", "HOME", "-u", "XDG_DATA_HOME", "-u",
                                   "LOCALAPPDATA", "-u", "USERPROFILE", test_support::zelk_binary(), "hook-stop"},
                                  payload("sess-1", "Stop"));
  EXPECT_EQ(stop_no_vars.exit_code, 0);
  EXPECT_EQ(stop_no_vars.out, "");

  {
    // Opens alpha's spool database directly and holds an exclusive lock through the hook run
    // below.
    auto db = common::Db::open(z_ / "alpha" / "spool.db", 5000);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("BEGIN EXCLUSIVE"));
    auto locked = hook("hook-check", payload("sess-1", "PreToolUse"));
    EXPECT_EQ(locked.exit_code, 0);
    // A hook that cannot read the spool prints nothing rather than fail.
    EXPECT_EQ(locked.out, "");
    ASSERT_TRUE(db->exec("ROLLBACK"));
  }
  // The locked run took nothing, so the message is still there once the lock is rolled back.
  EXPECT_EQ(pending("alpha"), 1);
  auto later = answer_of(hook("hook-check", payload("sess-1", "PreToolUse")));
  ASSERT_TRUE(later);
  EXPECT_THAT(later->context, ::testing::HasSubstr("wait for me"));
}

}  // namespace
