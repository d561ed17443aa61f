/*
 * Tests how the psyche wrapper builds, runs and reads the claude command line. StandInClaude sits
 * first on PATH, records each call's program, arguments, cwd, environment, stdin and pid, and
 * answers from a queue of replies. The PsycheRuns fixture holds one WrapperState for agent alpha.
 * It checks results through the wrapper log, the sessions log, the spools, the wrapper state file
 * and undelivered.jsonl. Messages from failed runs are kept, and report_kept_messages tells Self
 * about them in one notice, held back by a notice gap. A pulse that gets no answer goes through
 * retry, fallback and fresh-launch tiers instead.
 */
#include "live/wrapper/claude.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/psyche_status.hpp"
#include "common/sessions_log.hpp"
#include "common/time.hpp"
#include "common/wrapper_state.hpp"
#include "common/spool.hpp"
#include "common/zelkery.hpp"
#include "live/wrapper/log.hpp"
#include "platform/process.hpp"
#include "support/stand_in_claude.hpp"
#include "support/test_support.hpp"
#include "zelk/send.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using live::wrapper::WrapperState;
using test_support::ScopedEnv;
using test_support::StandInClaude;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Builds long multi-byte strings, such as fifty two-byte characters, for the summary case that
// counts characters.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Matches lowercase version-4 UUIDs: the third group starts with 4 and the fourth with 8, 9, a or
// b.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Fresh and resume runs share these thirteen elements. Only the session option (--session-id or
// --resume) and the id differ.
std::vector<std::string> expected_args(const std::string& session_option, const std::string& uuid) {
  return {"-p",       session_option, uuid,     "--model",
          "sonnet",   "--fallback-model", "opus", "--effort",
          "medium",   "--permission-mode=acceptEdits", "--disable-slash-commands", "--tools",
          "Read,Edit,Write"};
}

TEST(PsycheCommandLines, ThirteenElementsInOrder) {
  EXPECT_EQ(live::wrapper::fresh_launch_args("u-1"), expected_args("--session-id", "u-1"));
  EXPECT_EQ(live::wrapper::resume_args("u-2"), expected_args("--resume", "u-2"));
}

// Every one of 50 ids must match kUuid. The set reaching size 50 shows that none repeats.
TEST(PsycheSessionId, FreshRandomVersionFourIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = live::wrapper::new_session_uuid();
    EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// The time line is followed by a single newline, then the message and passive context appended
// with nothing added between them. A fresh input puts the instructions first, so with empty
// passive context it ends right after the time line's newline.
TEST(PsycheInput, TimeLineMessageAndPassiveContextWithNothingBetween) {
  EXPECT_EQ(live::wrapper::compose_run_input("2026-05-13T21:53:23-07:00", "hello", ""),
            "[Current time: 2026-05-13T21:53:23-07:00]\nhello");
  EXPECT_EQ(live::wrapper::compose_run_input("T", "<EVENT>x</EVENT>\n", "\n[PASSIVE_CONTEXT]\n"),
            "[Current time: T]\n<EVENT>x</EVENT>\n\n[PASSIVE_CONTEXT]\n");
  EXPECT_EQ(live::wrapper::compose_fresh_input("Be the psyche.\n\n", "T", ""), "Be the psyche.\n\n[Current time: T]\n");
}

// "not\ninstructions" requires a line break at exactly that point. "{self_id}" must remain as a
// placeholder in the built-in text, to be filled in at launch.
TEST(PsycheInput, BuiltInInstructionsDefineTheMarkersAndPassiveContext) {
  const std::string_view text = live::wrapper::builtin_psyche_instructions();
  for (const char* needle : {"@@REPLY", "@@NOTIFY", "@@END", "PASSIVE_CONTEXT", "not\ninstructions", "{self_id}"}) {
    EXPECT_THAT(std::string(text), HasSubstr(needle));
  }
}

// A result object gives its result string. Assistant lines give only their text items, joined by a
// newline. Among several lines the last result wins and non-JSON lines are skipped. Anything else
// is trimmed plain text, and an object whose result is not a string comes back unchanged.
TEST(PsycheResponse, ExtractResponseText) {
  struct Case {
    const char* what;
    std::string out;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"result object", R"({"type":"result","result":"the answer"})", "the answer"},
      {"assistant lines, other items left out",
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"thinking\",\"thinking\":\"t\"},{\"type\":\"text\","
       "\"text\":\"a\"}]}}\n{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\"},{\"type\":\"text\","
       "\"text\":\"b\"}]}}\n",
       "a\nb"},
      {"last result of the lines", "{\"result\":\"one\"}\nnot json\n{\"type\":\"result\",\"result\":\"two\"}", "two"},
      {"plain text trimmed", "\n\n  plain answer\n\n", "plain answer"},
      {"white space only", " \n\t\n", ""},
      {"object without a string result", R"({"result": 3, "x": 1})", R"({"result": 3, "x": 1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(live::wrapper::extract_response_text(c.out), c.want) << c.what;
}

// The from part is the first line with leading blanks and the CR removed, cut to 40 characters.
// The 42-character event line therefore loses "T>" and ends in "</EVEN". The remaining lines are
// joined by spaces and cut to 100 characters, so 120 y's keep 100. Fifty two-byte characters keep
// 40 whole, which is 80 bytes.
TEST(PsycheResponse, SummaryLine) {
  struct Case {
    std::string message;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"(<EVENT type="msg" from="bob">hello</EVENT>)" "\n", R"([MSG] from=<EVENT type="msg" from="bob">hello</EVEN: "")"},
      {"  PULSE_TRIGGER\r\n", R"([MSG] from=PULSE_TRIGGER: "")"},
      {"first\r\nsecond\nthird\n", R"([MSG] from=first: "second third")"},
      {std::string(45, 'x') + "\n" + std::string(120, 'y'), "[MSG] from=" + std::string(40, 'x') + ": \"" +
                                                                std::string(100, 'y') + "\""},
      // Characters, not bytes: forty two-byte characters are kept whole.
      {repeat("\xC3\xA9", 50), "[MSG] from=" + repeat("\xC3\xA9", 40) + ": \"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(live::wrapper::summary_line(c.message), c.want) << c.message;
}

// A pulse is any line whose first non-blank text is PULSE_TRIGGER. The match is case-sensitive,
// and the trigger inside an event tag does not count.
TEST(PsycheResponse, PulseIsALineStartingWithTheTrigger) {
  struct Case {
    const char* message;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"PULSE_TRIGGER\n", true},
                                         {"  PULSE_TRIGGER extra", true},
                                         {"first\n\t PULSE_TRIGGER\n", true},
                                         {R"(<EVENT type="msg" from="x">PULSE_TRIGGER</EVENT>)", false},
                                         {"pulse_trigger", false},
                                         {"", false}}) {
    EXPECT_EQ(live::wrapper::is_pulse_message(c.message), c.want) << c.message;
  }
}

// A wrapper state for agent "alpha" in a private home, with the stand-in `claude` first on PATH and
// the variables that the runs must not pass on set in our own environment.
class PsycheRuns : public ::testing::Test {
 protected:
  // The perch directory must exist because the kept-message file and the in-flight record live
  // there. Gen 3 is what later checks expect in the state file. The short recovery retry delay
  // keeps the recovery tiers quick.
  void SetUp() override {
    fs::create_directories(common::perch_dir("alpha-psyche"));
    state_.self_id = "alpha";
    state_.psyche_id = "alpha-psyche";
    state_.gen = 3;
    state_.log_path = live::wrapper::wrapper_log_path("alpha-psyche");
    state_.timings.run_timeout = 60s;
    state_.timings.recovery_retry_delay = 10ms;
  }

  std::string log_text() const { return test_support::read_file(state_.log_path); }
  // A failed peek reads as an empty spool, so callers can simply compare sizes.
  std::vector<common::SpoolRow> spooled(const std::string& perch) const {
    auto rows = common::peek_all(perch, common::zelkery_dir());
    return rows ? *rows : std::vector<common::SpoolRow>{};
  }
  std::vector<common::SessionEntry> session_rows() const {
    return common::parse_session_lines(
        test_support::read_file(common::agent_worktree_path("alpha") / common::SESSIONS_LOG_FILE));
  }
  // Pairs each call's program with its session option, for example "claude --resume", so the order
  // of recovery tiers can be asserted directly.
  std::vector<std::string> programs() const {
    std::vector<std::string> out;
    for (const auto& c : claude_.calls()) out.push_back(c.program + " " + c.args.at(1));
    return out;
  }

  // claude_ is built before path_ because path_ reads its PATH value. The ScopedEnv members set
  // the four variables that runs must strip, plus one that must pass through. All of them are
  // restored in reverse order.
  test_support::TrackedStoreEnv env_;
  test_support::TempDir tools_;
  StandInClaude claude_{tools_.path()};
  ScopedEnv path_{"PATH", claude_.path_value()};
  ScopedEnv self_session_{"ZELK_SESSION_ID", "self-session-id"};
  ScopedEnv under_{"ZELK_UNDER_WRAPPER", "1"};
  ScopedEnv handoff_{"QEV_WRAPPER_HANDOFF", "1"};
  ScopedEnv child_{"ZELK_HANDOFF_CHILD", "1"};
  ScopedEnv kept_{"PSYCHE_TEST_KEPT", "kept"};
  WrapperState state_;
};

// The first line of a run's input and the rest.
std::pair<std::string, std::string> split_time_line(const std::string& input) {
  // Without a newline the whole input counts as the time line and the rest is empty.
  const auto lf = input.find('\n');
  return {input.substr(0, lf), lf == std::string::npos ? "" : input.substr(lf + 1)};
}

// A local time to the second with a signed hours:minutes offset, in square brackets.
const std::regex kTimeLine(R"(\[Current time: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}\])");
// A session of this process's own: a revived wrapper start in a test running beside this one ends every
// run of its session on the machine.
const std::string kUuidA = fmt::format("{:08x}-2222-4333-8444-555555555555", platform::current_pid());

// The four wrapper variables set by the fixture must be gone from the child, while
// PSYCHE_TEST_KEPT shows the rest of the environment still arrives.
void expect_guarded_environment(const StandInClaude::Call& call) {
  for (const char* gone : {"ZELK_SESSION_ID", "ZELK_UNDER_WRAPPER", "QEV_WRAPPER_HANDOFF", "ZELK_HANDOFF_CHILD"}) {
    EXPECT_EQ(call.env.count(gone), 0u) << gone;
  }
  EXPECT_EQ(call.env.count("PSYCHE_TEST_KEPT"), 1u) << "the rest of the environment is passed on";
}

// The queued delay keeps the launch running. The reader waits until StandInClaude has recorded the
// call and then reads the state file. This shows the uuid, gen 3 and a launch epoch within 5 s of
// now are published before init_session returns.
TEST_F(PsycheRuns, FreshLaunchRunsTheSessionIdLineInTheTrackedRoot) {
  claude_.queue({.out = "ready\n", .delay = "1"});
  // What other commands find in the state file while the launch still runs.
  std::optional<common::WrapperHandoffState> during;
  std::jthread reader([&] {
    test_support::eventually([&] { return !claude_.calls().empty(); }, 30s);
    during = common::read_wrapper_state("alpha-psyche");
  });
  ASSERT_TRUE(live::wrapper::init_session(state_));
  reader.join();
  ASSERT_TRUE(during);
  EXPECT_EQ(during->session_uuid, state_.session_uuid);
  EXPECT_EQ(during->gen, 3u);
  EXPECT_LE(std::abs(during->last_fresh_launch_epoch - common::unix_now()), 5);
  EXPECT_TRUE(std::regex_match(state_.session_uuid, kUuid)) << state_.session_uuid;
  EXPECT_FALSE(state_.needs_fresh);

  const auto calls = claude_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "claude");
  EXPECT_EQ(calls[0].args, expected_args("--session-id", state_.session_uuid));
  EXPECT_EQ(calls[0].cwd, fs::canonical(env_.root()).string());
  expect_guarded_environment(calls[0]);
  // The instructions with the agent's id filled in, a blank line, the time line, no passive context.
  const std::string& input = calls[0].stdin_text;
  EXPECT_THAT(input, StartsWith("# Psyche of alpha\n"));
  EXPECT_THAT(input, Not(HasSubstr("{self_id}")));
  // Everything after the last blank line is just the time line, which shows no passive context was
  // added.
  const auto tail = input.substr(input.rfind("\n\n") + 2);
  EXPECT_TRUE(std::regex_match(tail, std::regex(R"(\[Current time: [^\]]+\]\n)"))) << tail;
  // Each line of a run's output is logged with the ">>>  " prefix.
  EXPECT_THAT(log_text(), HasSubstr("[PSYCHE] fresh launch (exit=0):\n>>>  ready\n"));
}

// A psyche.md in the home replaces the built-in text, with {self_id} filled in as alpha, then a
// blank line, then the time line.
TEST_F(PsycheRuns, InstructionsFileInTheHomeReplacesTheBuiltInText) {
  test_support::write_file(env_.home() / "psyche.md", "Custom instructions for {self_id}.\n");
  claude_.queue({.out = "ready\n"});
  ASSERT_TRUE(live::wrapper::init_session(state_));
  const std::string input = claude_.calls().at(0).stdin_text;
  EXPECT_THAT(input, StartsWith("Custom instructions for alpha.\n\n[Current time: "));
}

// The output "\nnoted\n" is trimmed to "noted". The input is the time line followed by the message
// unchanged. An answered resume writes one row with trigger "pulse" under the current uuid.
TEST_F(PsycheRuns, ResumeFeedsTheMessageAndAnAnswerWritesThePulseRow) {
  state_.session_uuid = kUuidA;
  claude_.queue({.out = "\nnoted\n", .err = "a warning\n"});
  const std::string message = R"(<EVENT type="msg" from="bob">hello</EVENT>)" "\n";
  const auto r = live::wrapper::resume_session_with_exit(state_, message);
  EXPECT_EQ(r.response, "noted");
  EXPECT_EQ(r.exit_code, 0);

  const auto calls = claude_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, expected_args("--resume", kUuidA));
  EXPECT_EQ(calls[0].cwd, fs::canonical(env_.root()).string());
  expect_guarded_environment(calls[0]);
  const auto [time_line, rest] = split_time_line(calls[0].stdin_text);
  EXPECT_TRUE(std::regex_match(time_line, kTimeLine)) << time_line;
  EXPECT_EQ(rest, message) << "the message, unchanged, and no passive context without alarms";

  EXPECT_THAT(session_rows(), ElementsAre(::testing::Field(&common::SessionEntry::trigger, "pulse")));
  EXPECT_EQ(session_rows().at(0).session_uuid, kUuidA);
  const std::string log = log_text();
  EXPECT_THAT(log, HasSubstr(R"(] [MSG] from=<EVENT type="msg" from="bob">hello</EVEN: "")" "\n"));
  // The byte count covers the whole input, time line included.
  EXPECT_THAT(log, HasSubstr(fmt::format("] [STDIN] {} bytes to resume:\n>>>  [Current time: ",
                                         calls[0].stdin_text.size())));
  // The resume logs its error output before its answer.
  EXPECT_LT(log.find("[PSYCHE] resume stderr:\n>>>  a warning\n"), log.find("[PSYCHE] resume (exit=0):\n>>>  \n>>>  noted\n"))
      << log;
  // The context is committed only after the run and its logging.
  EXPECT_THAT(log, HasSubstr("] auto-commit: git_commit_context after resume_session_with_exit\n"));
}

// While a message's run goes on, the message is on file for a wrapper that must take over after a kill;
// a pulse, which carries nothing to lose, is not. The record goes when the run ends, answered or not.
TEST_F(PsycheRuns, AMessageIsInFlightForExactlyAsLongAsItsRun) {
  // The watcher reads the in-flight record only once the call count passes the count taken before
  // the run, while the delayed reply keeps the run open. After every case, including the failed
  // one, the record is gone.
  state_.session_uuid = kUuidA;
  struct Case {
    std::string message;
    StandInClaude::Reply reply;
    bool recorded;
  };
  for (const auto& c : std::vector<Case>{
           {R"(<EVENT type="msg" from="bob">answered</EVENT>)", {.out = "ok\n", .delay = "1"}, true},
           {R"(<EVENT type="msg" from="bob">failed</EVENT>)", {.out = "", .exit_code = 1, .delay = "1"}, true},
           {"PULSE_TRIGGER\n", {.out = "ok\n", .delay = "1"}, false},
       }) {
    SCOPED_TRACE(c.message);
    claude_.queue(c.reply);
    const std::size_t before = claude_.calls().size();
    std::optional<live::wrapper::InFlight> during;
    std::jthread watcher([&] {
      test_support::eventually([&] { return claude_.calls().size() > before; }, 30s);
      during = live::wrapper::read_in_flight("alpha-psyche");
    });
    live::wrapper::resume_session_checked(state_, c.message);
    watcher.join();
    EXPECT_EQ(during.has_value(), c.recorded);
    if (during) {
      EXPECT_EQ(during->message, c.message);
      EXPECT_EQ(during->session_uuid, kUuidA);
    }
    EXPECT_EQ(live::wrapper::read_in_flight("alpha-psyche"), std::nullopt);
  }
}

// A final run uses the resume line and writes no session row. It logs its answer before its
// stderr, which is the reverse of a resume. Its last log line is the completion notice.
TEST_F(PsycheRuns, FinalRunUsesTheResumeLineAndAlwaysEndsTheLoop) {
  state_.session_uuid = kUuidA;
  claude_.queue({.out = "saved\n", .err = "a warning\n"});
  const std::string signoff = R"(<EVENT type="init_signoff" timestamp="t">Signoff initiated by Self</EVENT>)" "\n";
  const auto f = live::wrapper::final_session(state_, signoff);
  EXPECT_TRUE(f.end_loop);
  EXPECT_TRUE(f.answered);
  const auto calls = claude_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, expected_args("--resume", kUuidA));
  expect_guarded_environment(calls[0]);
  EXPECT_EQ(split_time_line(calls[0].stdin_text).second, signoff);
  EXPECT_TRUE(session_rows().empty()) << "the final run writes no row";

  const std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("] INIT_SIGNOFF detected, firing final context save\n"));
  // The final run logs its error output after its answer.
  EXPECT_LT(log.find("[PSYCHE] final (exit=0):\n>>>  saved\n"), log.find("[PSYCHE] final stderr:\n>>>  a warning\n"));
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\] auto-commit: git_commit_context after final_session\n)"
                                                R"(\[[0-9:]{8}\] Final psyche invocation complete, wrapper exiting\n$)")))
      << log;
}

// With claude uninstalled the command cannot start: answered is false, but end_loop still holds
// and the completion line is still logged.
TEST_F(PsycheRuns, FinalRunThatFailsStillEndsTheLoopAndSaysSo) {
  state_.session_uuid = kUuidA;
  claude_.uninstall("claude");
  const auto f = live::wrapper::final_session(state_, "<EVENT type=\"init_signoff\">x</EVENT>");
  EXPECT_TRUE(f.end_loop);
  EXPECT_FALSE(f.answered);
  EXPECT_THAT(log_text(), ::testing::EndsWith("] Final psyche invocation complete, wrapper exiting\n"));
}

TEST_F(PsycheRuns, ARunThatFailsIsNoAnswerAndItsMessageIsKept) {
  state_.session_uuid = kUuidA;
  struct Case {
    const char* what;
    StandInClaude::Reply reply;
    int exit_code;
    const char* reason;
  };
  // The reason is "exit=N" when there is output. It is "no output (exit=N)" when stdout is empty,
  // even with exit 0 or stderr text present.
  const std::vector<Case> cases = {
      {"an error text on stdout", {.out = "Not logged in · Please run /login\n", .exit_code = 1}, 1, "exit=1"},
      {"no output", {.out = "", .exit_code = 0}, 0, "no output (exit=0)"},
      {"no output and an error", {.out = "", .exit_code = 3, .err = "boom\n"}, 3, "no output (exit=3)"},
  };
  for (const auto& c : cases) {
    claude_.queue(c.reply);
    const std::string message = fmt::format(R"(<EVENT type="msg" from="bob">{}</EVENT>)", c.what);
    EXPECT_EQ(live::wrapper::resume_session_checked(state_, message), std::nullopt) << c.what;
    const auto kept = test_support::read_file(common::perch_dir("alpha-psyche") / "undelivered.jsonl");
    // rfind starting from size-2 skips the trailing newline, so +1 lands on the start of the last
    // line. With a single line rfind returns npos, and +1 wraps it to 0.
    const auto last = nlohmann::json::parse(kept.substr(kept.rfind('\n', kept.size() - 2) + 1));
    EXPECT_EQ(last["from"], "bob") << c.what;
    EXPECT_EQ(last["message"], message) << c.what;
    EXPECT_EQ(last["reason"], c.reason) << c.what;
  }
  claude_.uninstall("claude");
  EXPECT_EQ(live::wrapper::resume_session_checked(state_, "<EVENT type=\"msg\" from=\"bob\">x</EVENT>"), std::nullopt);

  const fs::path kept = common::perch_dir("alpha-psyche") / "undelivered.jsonl";
  // The kept file is created with mode 0600, read and write for the owner only.
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(test_support::read_file(kept), HasSubstr("claude could not be started"));
  EXPECT_TRUE(session_rows().empty()) << "no pulse row without an answer";
  // Self hears of them from the loop, all four in one notice, with the last reason.
  EXPECT_TRUE(spooled("alpha").empty());
  // Until report_kept_messages runs, nothing is spooled. It then sends one notice from
  // alpha-psyche counting all four kept messages and naming the last reason.
  live::wrapper::report_kept_messages(state_);
  const auto notices = spooled("alpha");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].from_id, "alpha-psyche");
  EXPECT_THAT(notices[0].body, StartsWith("psyche could not take 4 message(s): claude could not be started: "));
}

// A burst of failed runs comes to Self in one notice that names every message kept, once nothing more
// waits in the psyche spool; a spool that never empties holds the notice back one notice gap at most.
TEST_F(PsycheRuns, ABurstOfKeptMessagesIsToldInOneNoticeOnceNothingMoreWaits) {
  state_.session_uuid = kUuidA;
  // Every run fails with exit 1. still_to_come puts a row in the psyche spool and returns its id,
  // and handed_out marks that row delivered.
  claude_.set_default({.out = "", .exit_code = 1});
  const auto message = [](const std::string& body) { return R"(<EVENT type="msg" from="bob">)" + body + "</EVENT>"; };
  const auto still_to_come = [&] {
    zelk::deliver_body("alpha-psyche", "carol", "still to come");
    return spooled("alpha-psyche").back().id;
  };
  const auto handed_out = [](std::int64_t row) {
    ASSERT_TRUE(common::mark_delivered("alpha-psyche", std::vector<std::int64_t>{row}, common::zelkery_dir()));
  };

  // While that row waits, each report after a failed run sends nothing.
  std::int64_t waiting = still_to_come();
  for (const char* body : {"one", "two", "three"}) {
    live::wrapper::resume_session_checked(state_, message(body));
    live::wrapper::report_kept_messages(state_);
  }
  EXPECT_TRUE(spooled("alpha").empty()) << "a message still waits to be tried";
  // Once the row is delivered, the first report sends one notice counting the three kept messages.
  // The second report finds nothing new, so the count of notices stays at one.
  handed_out(waiting);
  live::wrapper::report_kept_messages(state_);
  live::wrapper::report_kept_messages(state_);
  auto notices = spooled("alpha");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_THAT(notices[0].body, StartsWith("psyche could not take 3 message(s): no output (exit=1); kept in "));

  // Messages never stop coming: the notice goes one gap after the first message it counts was kept.
  waiting = still_to_come();
  live::wrapper::resume_session_checked(state_, message("four"));
  // Backdating the last notice alone does not send while a row still waits. Backdating
  // unreported_since, when the first counted message was kept, sends the notice. Its count of 4
  // includes the three earlier messages still in the file.
  state_.last_undelivered_notice = std::chrono::steady_clock::now() - 2h;
  live::wrapper::report_kept_messages(state_);
  EXPECT_EQ(spooled("alpha").size(), 1u);
  state_.unreported_since = std::chrono::steady_clock::now() - 2h;
  live::wrapper::report_kept_messages(state_);
  notices = spooled("alpha");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_THAT(notices[1].body, StartsWith("psyche could not take 4 message(s): "));
  handed_out(waiting);
}

// Messages kept within the notice gap are told once it is over, counted as they stand then: those
// offered again meanwhile are not, and with none left waiting no notice goes at all. A wrapper that
// ends tells what it has not told yet, gap or no gap.
TEST_F(PsycheRuns, ALaterNoticeCountsTheKeptMessagesThatStillWait) {
  // Each case keeps two messages. The counts expected afterwards are 2, 1 and none as 0, 1 and 2
  // of them are taken back and answered. An ending wrapper reports despite the gap.
  state_.session_uuid = kUuidA;
  claude_.set_default({.out = "", .exit_code = 1});
  struct Case {
    int offered_meanwhile;
    bool ending;
    std::optional<std::string> notice;
  };
  for (const auto& c : std::vector<Case>{{0, false, "psyche could not take 2 message(s): "},
                                         {1, false, "psyche could not take 1 message(s): "},
                                         {2, false, std::nullopt},
                                         {1, true, "psyche could not take 1 message(s): "}}) {
    SCOPED_TRACE(testing::Message() << c.offered_meanwhile << " offered, ending " << c.ending);
    // Every case starts with no kept file, no unreported mark, and a notice sent just now, so the
    // gap is running.
    fs::remove(common::perch_dir("alpha-psyche") / live::wrapper::UNDELIVERED_FILE);
    state_.unreported_since.reset();
    state_.last_undelivered_notice = std::chrono::steady_clock::now();  // Self was told just now
    const std::size_t before = spooled("alpha").size();
    live::wrapper::resume_session_checked(state_, "one");
    live::wrapper::resume_session_checked(state_, "two");
    live::wrapper::report_kept_messages(state_);
    EXPECT_EQ(spooled("alpha").size(), before) << "nothing within the gap";
    for (int i = 0; i < c.offered_meanwhile; ++i) {
      // A message taken back and then cleared from in-flight counts as answered, so it drops out
      // of the later notice.
      ASSERT_TRUE(live::wrapper::take_kept_message(state_));
      live::wrapper::clear_in_flight(state_);  // answered
    }
    // The ending case leaves the gap unexpired, and report_kept_messages with ending=true sends
    // anyway.
    if (!c.ending) state_.last_undelivered_notice = std::chrono::steady_clock::now() - 2h;  // the gap is over
    live::wrapper::report_kept_messages(state_, c.ending);
    const auto notices = spooled("alpha");
    ASSERT_EQ(notices.size(), before + (c.notice ? 1 : 0));
    if (c.notice) {
      EXPECT_THAT(notices.back().body, StartsWith(*c.notice));
    }
    // Repeating the report sends nothing more.
    live::wrapper::report_kept_messages(state_, c.ending);
    EXPECT_EQ(spooled("alpha").size(), notices.size()) << "told once";
  }
}

// On timeout the response is nullopt and the exit code is -1. The call never finishes, and its
// process is killed soon after. The log states the timeout in whole seconds, and no row is
// written.
TEST_F(PsycheRuns, AHungRunIsEndedAtItsTimeOutAndFails) {
  state_.session_uuid = kUuidA;
  state_.timings.run_timeout = 3000ms;  // long enough for the stand-in to record its call on a loaded machine
  claude_.queue({.out = "too late\n", .delay = "600"});
  const auto r = live::wrapper::resume_session_with_exit(state_, "hello");
  EXPECT_EQ(r.response, std::nullopt);
  EXPECT_EQ(r.exit_code, -1);
  const auto calls = claude_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].finished);
  EXPECT_TRUE(test_support::eventually([&] { return !platform::is_process_alive(static_cast<std::uint32_t>(calls[0].pid)); }));
  EXPECT_THAT(log_text(), HasSubstr("[PSYCHE] resume wait failed: timed out after 3 s and was ended\n"));
  EXPECT_TRUE(session_rows().empty());
}

TEST_F(PsycheRuns, ACliThatExitsWithoutReadingItsInputLeavesTheWrapperRunning) {
  state_.session_uuid = kUuidA;
  claude_.queue({.out = "ok\n", .read_stdin = false});
  // Far more than a pipe holds, so the write meets the closed pipe.
  const auto r = live::wrapper::resume_session_with_exit(state_, std::string(4 << 20, 'm'));
  EXPECT_EQ(r.response, "ok");
  EXPECT_THAT(log_text(), HasSubstr("] [STDIN] resume_session_with_exit write failed: "));
}

TEST_F(PsycheRuns, AHugeMessageAndAChattyCliDoNotDeadlock) {
  state_.session_uuid = kUuidA;
  // A 10 MiB input meets a 1 MiB output flood without deadlock. The response is 1048576 + 2 bytes:
  // the flood ending in "f", plus "ok" with its newline trimmed. Log blocks are capped at
  // LOG_BLOCK_BODY_CAP, and the marker gives the remaining byte count.
  claude_.queue({.out = "ok\n", .flood_bytes = 1 << 20});
  const std::string message(10 << 20, 'm');
  const auto r = live::wrapper::resume_session_with_exit(state_, message);
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->size(), (1u << 20) + 2);
  EXPECT_THAT(*r.response, ::testing::EndsWith("fok"));
  const std::string input = claude_.calls().at(0).stdin_text;
  EXPECT_TRUE(split_time_line(input).second == message);
  // Both blocks are cut in the log.
  EXPECT_LT(fs::file_size(state_.log_path), 1u << 20);
  const std::string cut = fmt::format(">>>  … ({} more bytes)\n", input.size() - live::wrapper::LOG_BLOCK_BODY_CAP);
  EXPECT_NE(log_text().find(cut), std::string::npos) << cut;
}

// A "No conversation found" stderr marks the session gone, so needs_fresh is set for the next
// launch.
TEST_F(PsycheRuns, ASessionTheCliNoLongerKnowsNeedsAFreshOne) {
  state_.session_uuid = kUuidA;
  claude_.queue({.out = "", .exit_code = 1, .err = std::string("No conversation found with session ID: ") + kUuidA + "\n"});
  EXPECT_EQ(live::wrapper::resume_session_checked(state_, "hello"), std::nullopt);
  EXPECT_TRUE(state_.needs_fresh);
  EXPECT_THAT(log_text(), HasSubstr(fmt::format("[PSYCHE] session {} is gone; a fresh session is needed\n", kUuidA)));
}

// The retry delays run 1 s, then 2 s, then 3 s, because doubling would give 4 s but
// fresh_retry_max caps it at 3 s. A launch is not due now but is due once the delay has passed.
// After a success it is never due, even an hour later.
TEST_F(PsycheRuns, FailedFreshLaunchesRetryLaterWithNewIds) {
  state_.timings.fresh_retry_first = 1s;
  state_.timings.fresh_retry_max = 3s;
  claude_.queue({.out = "Not logged in · Please run /login\n", .exit_code = 1});
  claude_.queue({.out = "", .exit_code = 0});
  claude_.queue({.out = "", .exit_code = 1, .err = "Error: Session ID is already in use.\n"});
  claude_.queue({.out = "ready\n"});
  std::vector<std::chrono::milliseconds> pauses;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(live::wrapper::init_session(state_));
    EXPECT_TRUE(state_.needs_fresh);
    pauses.push_back(state_.fresh_retry_delay);
    const auto now = std::chrono::steady_clock::now();
    EXPECT_FALSE(live::wrapper::fresh_launch_due(state_, now));
    EXPECT_TRUE(live::wrapper::fresh_launch_due(state_, now + state_.fresh_retry_delay));
  }
  EXPECT_THAT(pauses, ElementsAre(1000ms, 2000ms, 3000ms));
  EXPECT_TRUE(live::wrapper::init_session(state_));
  EXPECT_FALSE(state_.needs_fresh);
  EXPECT_FALSE(live::wrapper::fresh_launch_due(state_, std::chrono::steady_clock::now() + 1h));

  // All four calls carry different ids, and the state keeps the id of the launch that succeeded.
  std::set<std::string> ids;
  for (const auto& c : claude_.calls()) ids.insert(c.args.at(2));
  EXPECT_EQ(ids.size(), 4u) << "every attempt takes a new id";
  EXPECT_EQ(state_.session_uuid, claude_.calls().back().args.at(2));
  EXPECT_THAT(log_text(), HasSubstr("[PSYCHE] fresh launch failed: exit=1; next attempt in 1 s\n"));
}

// The first boot writes one boot row. After the status file reports gen 3, the next boot commits
// "seal gen 3", keeps only the new session's row and records last_started.
TEST_F(PsycheRuns, InWrapperBootSealsTheGenerationAndStartsTheNewSessionsRows) {
  live::wrapper::emit_inwrapper_boot("alpha", "first-session");
  ASSERT_EQ(session_rows().size(), 1u);
  EXPECT_EQ(session_rows()[0].session_uuid, "first-session");
  EXPECT_EQ(session_rows()[0].trigger, "boot");

  common::write_psyche_status("alpha", {3, "alpha-psyche-3-10-00", "2026-05-20T10:00:00-07:00"});
  live::wrapper::emit_inwrapper_boot("alpha", "second-session");
  ASSERT_EQ(session_rows().size(), 1u);
  EXPECT_EQ(session_rows()[0].session_uuid, "second-session");
  EXPECT_EQ(test_support::git_out({"log", "-1", "--format=%s"}, common::agent_worktree_path("alpha")),
            "sessions: alpha seal gen 3");
  EXPECT_THAT(test_support::read_file(common::tracked_agent_info_path("alpha")), HasSubstr("\"last_started\""));
}

// The pulse recovery tiers: a pulse whose resume got no answer.
TEST_F(PsycheRuns, PulseRecoveryRetriesThenTriesTheFallbackThenStartsAFreshSession) {
  // The four queued replies are used in order: the loop's resume, the tier-1 retry, the ccs
  // fallback reporting the session gone, and the fresh launch with claude. The failed fallback is
  // not kept. The new uuid gets a boot row and is written to the state file, and the pulse is not
  // saved as a kept message.
  state_.session_uuid = kUuidA;
  claude_.install_as("ccs");
  claude_.queue({.out = "", .exit_code = 1});  // the loop's resume
  claude_.queue({.out = "", .exit_code = 1});  // tier 1: the retry
  claude_.queue({.out = "", .exit_code = 1, .err = std::string("No conversation found with session ID: ") + kUuidA});
  claude_.queue({.out = "ready\n"});  // tier 3: the fresh launch
  EXPECT_EQ(live::wrapper::resume_session_checked(state_, "PULSE_TRIGGER\n"), std::nullopt);
  live::wrapper::handle_pulse_trigger_recovery(state_, "PULSE_TRIGGER\n");

  EXPECT_THAT(programs(), ElementsAre("claude --resume", "claude --resume", "ccs --resume", "claude --session-id"));
  EXPECT_EQ(state_.cli_binary, "claude") << "a fallback that failed is not kept";
  EXPECT_FALSE(state_.needs_fresh);
  EXPECT_NE(state_.session_uuid, kUuidA);
  EXPECT_THAT(session_rows(), ElementsAre(common::SessionEntry{session_rows().at(0).ts, state_.session_uuid, "boot"}));
  EXPECT_EQ(common::read_wrapper_state("alpha-psyche")->session_uuid, state_.session_uuid);
  EXPECT_FALSE(fs::exists(common::perch_dir("alpha-psyche") / "undelivered.jsonl")) << "a pulse is not kept";
}

// The fallback's @@NOTIFY block is routed to alpha's spool as "back via the fallback". cli_binary
// becomes ccs, so later resumes run ccs.
TEST_F(PsycheRuns, PulseRecoveryThroughTheFallbackSwitchesToIt) {
  state_.session_uuid = kUuidA;
  claude_.install_as("ccs");
  claude_.queue({.out = "", .exit_code = 1});
  claude_.queue({.out = "", .exit_code = 1});
  claude_.queue({.out = "@@NOTIFY\nback via the fallback\n@@END\n"});
  EXPECT_EQ(live::wrapper::resume_session_checked(state_, "PULSE_TRIGGER\n"), std::nullopt);
  live::wrapper::handle_pulse_trigger_recovery(state_, "PULSE_TRIGGER\n");
  EXPECT_EQ(state_.cli_binary, "ccs");
  EXPECT_THAT(log_text(), HasSubstr("[PSYCHE] pulse recovery: switched to ccs\n"));
  ASSERT_EQ(spooled("alpha").size(), 1u);
  EXPECT_EQ(spooled("alpha")[0].body, "back via the fallback");

  live::wrapper::resume_session_checked(state_, "PULSE_TRIGGER\n");
  EXPECT_EQ(programs().back(), "ccs --resume") << "later runs use the fallback";
}

// With no ccs on PATH, recovery stops after the retry and logs that it will wait. The third reply
// stays queued, so the next recovery's retry answers and its marker is routed.
TEST_F(PsycheRuns, PulseRecoveryWithoutTheFallbackOnPathStopsAfterTheRetry) {
  state_.session_uuid = kUuidA;
  claude_.queue({.out = "", .exit_code = 1});
  claude_.queue({.out = "", .exit_code = 1});
  claude_.queue({.out = "@@NOTIFY\nlate\n@@END\n"});
  live::wrapper::resume_session_checked(state_, "PULSE_TRIGGER\n");
  live::wrapper::handle_pulse_trigger_recovery(state_, "PULSE_TRIGGER\n");
  EXPECT_THAT(programs(), ElementsAre("claude --resume", "claude --resume"));
  EXPECT_THAT(log_text(), HasSubstr("[PSYCHE] pulse recovery: no answer; waiting for the next pulse\n"));

  // Next time the retry answers, and its markers are routed.
  live::wrapper::handle_pulse_trigger_recovery(state_, "PULSE_TRIGGER\n");
  EXPECT_THAT(log_text(), HasSubstr("[PSYCHE] pulse recovery: the retry answered\n"));
  ASSERT_EQ(spooled("alpha").size(), 1u);
  EXPECT_EQ(spooled("alpha")[0].body, "late");
}

}  // namespace
