#include "live/signoff.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/sessions_log.hpp"
#include "common/spool.hpp"
#include "common/tracked.hpp"
#include "common/wrapper_state.hpp"
#include "common/zelkery.hpp"
#include "live/shown.hpp"
#include "platform/process.hpp"
#include "support/stand_in_claude.hpp"
#include "support/test_support.hpp"
#include "zelk/echo_commune.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::BackgroundProcess;
using test_support::git_out;
using test_support::make_perch;
using test_support::NarrowedPath;
using test_support::perch_record;
using test_support::read_file;
using test_support::ScopedCwd;
using test_support::ScopedEnv;
using test_support::TrackedStoreEnv;
using test_support::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

const common::Stamp FULL_STAMP{"m", "p", "main", "abc", "s"};
const common::Stamp BARE_STAMP{"m", "p", std::nullopt, std::nullopt, std::nullopt};

// A private store and home, and a current directory inside a git repository named "proj".
class LiveStore : public ::testing::Test {
 protected:
  LiveStore() {
    test_support::init_git_project(project_, "project start");
  }

  fs::path live_file(const std::string& id) const { return common::agent_worktree_path(id) / "live_context.md"; }
  fs::path project_file(const std::string& id) const { return common::project_worktree_path("proj") / (id + ".md"); }
  // The commits of a branch since the seed's bootstrap, newest first.
  std::string log_of(const std::string& branch, const std::string& format = "%s") const {
    return git_out({"log", "--format=" + format, "main.." + branch}, env_.seed());
  }
  // An agent whose worktree holds a committed live context.
  void seed_agent(const std::string& id, const std::string& live_text) {
    ASSERT_TRUE(common::ensure_agent_worktree(id));
    write_file(live_file(id), live_text);
    ASSERT_TRUE(common::commit_agent_payload_with_timeout(id, {"live_context.md"}, "seed: " + id, std::chrono::seconds(30)));
  }

  TrackedStoreEnv env_;
  fs::path project_ = [this] {
    fs::path p = env_.tmp() / "proj";
    fs::create_directories(p);
    return p;
  }();
  ScopedCwd cwd_{project_};
  ScopedEnv tz_{"TZ", "UTC0"};
};

std::string routed_stderr(const std::string& id, const std::string& message) {
  testing::internal::CaptureStderr();
  live::route_two_slice_signoff(id, message);
  return testing::internal::GetCapturedStderr();
}

TEST(HasPsycheWords, YesNoAndRefused) {
  struct Case {
    std::optional<std::string> word;
    std::optional<bool> want;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, true}, {"yes", true}, {"TRUE", true}, {"1", true}, {"Y", true}, {"on", true},
           {"no", false}, {"False", false}, {"0", false}, {"n", false}, {"OFF", false},
           {"bye", std::nullopt}, {"", std::nullopt}, {"yes ", std::nullopt}, {"2", std::nullopt},
       }) {
    EXPECT_EQ(live::parse_has_psyche(c.word), c.want) << c.word.value_or("(absent)");
  }
}

TEST_F(LiveStore, InitSignoffEnvelopeIsExactAndEscapesNothingButTheStamp) {
  EXPECT_EQ(live::compose_init_signoff_payload("alpha", "2026-05-20T01:02:03Z", BARE_STAMP, std::nullopt),
            "<EVENT type=\"init_signoff\" timestamp=\"2026-05-20T01:02:03Z\" machine=\"m\" project=\"p\">"
            "Signoff initiated by Self<br><br>CURRENT_LIVE_CONTEXT:<br>(none \u2014 first commune)</EVENT>");

  write_file(live_file("alpha"), "PRIOR LIVE BODY MARKER\r\nsecond & <line>\n");
  write_file(project_file("alpha"), "proj \"notes\"");
  std::string envelope = live::compose_init_signoff_payload(
      "alpha", "ts", common::Stamp{"m", "p", "main", "abc", "s \"q\""}, "shutting down\nfor the night </EVENT>");
  EXPECT_EQ(envelope,
            "<EVENT type=\"init_signoff\" timestamp=\"ts\" machine=\"m\" project=\"p\" branch=\"main\" "
            "head_sha=\"abc\" head_subject=\"s &quot;q&quot;\">Signoff initiated by Self<br><br>"
            "CURRENT_LIVE_CONTEXT:<br>PRIOR LIVE BODY MARKER\r<br>second & <line><br>"
            "<br><br>CURRENT_PROJECT_CONTEXT:<br>proj \"notes\""
            "<br><br>FINAL COMMUNE:<br>shutting down\nfor the night </EVENT></EVENT>");
}

TEST_F(LiveStore, RoutingWritesEachSliceToItsFileAndCommitsIt) {
  struct Case {
    std::string message;
    std::optional<std::string> live;     // nothing: the prior text must survive
    std::optional<std::string> project;  // nothing: no project file
  };
  const std::string prior = "PRIOR SIGNOFF LIVE \u2014 MUST SURVIVE";
  const std::vector<Case> cases{
      {"<live-context>AGENT FROM SIGNOFF</live-context><project-context>PROJECT FROM SIGNOFF</project-context>",
       "AGENT FROM SIGNOFF", "PROJECT FROM SIGNOFF"},
      {"<live-context>LIVE ONLY SIGNOFF</live-context>", "LIVE ONLY SIGNOFF", std::nullopt},
      {"<project-context>PROJECT ONLY SIGNOFF</project-context>", std::nullopt, "PROJECT ONLY SIGNOFF"},
      {"  plain signoff prose without envelope tags \n", "plain signoff prose without envelope tags", std::nullopt},
      {"<live-context>unclosed tag", "<live-context>unclosed tag", std::nullopt},
      {"<live-context></live-context>", "", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string id = "agent" + std::to_string(i);
    seed_agent(id, prior);
    std::string err = routed_stderr(id, c.message);
    SCOPED_TRACE(c.message + "\n" + err);

    EXPECT_EQ(read_file(live_file(id)), c.live.value_or(prior));
    if (c.live) {
      EXPECT_EQ(log_of("a-" + id, "%s"),
                common::compose_commit_subject("signoff", id, "live_context", *c.live) + "\nseed: " + id);
      EXPECT_THAT(log_of("a-" + id, "%(trailers)"), HasSubstr("Project: proj"));
    } else {
      EXPECT_THAT(err, HasSubstr("signoff payload missing <live-context> slice for " + id +
                                 "; preserving existing live_context.md"));
    }
    if (c.project) {
      EXPECT_EQ(read_file(project_file(id)), *c.project);
      std::string last = git_out({"log", "-1", "--format=%s%n%(trailers)", "p-proj", "--", id + ".md"}, env_.seed());
      EXPECT_THAT(last, HasSubstr("signoff: " + id + " project_context \u2014 " + *c.project));
      EXPECT_THAT(last, HasSubstr("Machine: host1"));
      EXPECT_THAT(last, Not(HasSubstr("Project:")));
    } else {
      EXPECT_FALSE(fs::exists(project_file(id)));
    }
    EXPECT_THAT(err, Not(HasSubstr("failed")));
  }
}

// Words the stored context holds already, committed, are neither written nor committed again, and
// nothing is said of them.
TEST_F(LiveStore, RoutingTheCommittedTextAgainCommitsNothingAndSaysNothing) {
  seed_agent("alpha", "same");
  EXPECT_EQ(routed_stderr("alpha", "<live-context>same</live-context><project-context>p</project-context>"), "");
  EXPECT_EQ(routed_stderr("alpha", "<live-context>same</live-context><project-context>p</project-context>"), "");
  EXPECT_EQ(read_file(live_file("alpha")), "same");
  EXPECT_EQ(log_of("a-alpha"), "seed: alpha");
  EXPECT_EQ(git_out({"rev-list", "--count", "p-proj"}, env_.seed()), "2");
}

TEST_F(LiveStore, RoutingWithoutGitStillWritesBothFiles) {
  NarrowedPath no_git;
  std::string err = routed_stderr("alpha", "<live-context>final words</live-context><project-context>p</project-context>");
  EXPECT_EQ(read_file(live_file("alpha")), "final words");
  EXPECT_EQ(read_file(project_file("alpha")), "p");
  EXPECT_THAT(err, HasSubstr("route_two_slice_signoff: ensure_agent_worktree(alpha) failed: git unavailable"));
  EXPECT_THAT(err, HasSubstr("(writing unversioned)"));
  EXPECT_THAT(err, HasSubstr("route_two_slice_signoff: commit_agent_payload for alpha failed:"));
  EXPECT_THAT(err, HasSubstr("route_two_slice_signoff: commit_project_payload for proj/alpha failed:"));
}

class Signoff : public LiveStore {
 protected:
  Signoff() {
    make_perch(common::perch_dir("alpha"), perch_record("alpha", "\"BUSY\"", "live"), true);
    write_file(common::inbox_dir("alpha") / "a.msg", "m");
  }
  void make_psyche(bool ready) { make_perch(common::perch_dir("alpha-psyche"), perch_record("alpha-psyche", "\"BUSY\"", "psyche"), ready); }
  // Self's perch in service and nothing else of it, its psyche not running, and a committed live context.
  void fresh_agent(const std::string& live_text) {
    fs::remove_all(common::perch_dir("alpha"));
    make_perch(common::perch_dir("alpha"), perch_record("alpha", "\"BUSY\"", "live"), true);
    make_psyche(false);
    seed_agent("alpha", live_text);
  }
  // The text with the time of each dated heading as "(written T)".
  static std::string undated(const std::string& text) {
    static const std::regex written(R"(\(written [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\+00:00\))");
    return std::regex_replace(text, written, "(written T)");
  }
  fs::path cursor() const { return common::last_commune_epoch_path("alpha"); }
  bool self_stopped() const {
    return !fs::exists(common::ready_file("alpha")) && !fs::exists(common::inbox_dir("alpha") / "a.msg") &&
           fs::exists(common::info_file("alpha"));
  }
  std::string signoff(bool has_psyche, const std::optional<std::string>& message) {
    testing::internal::CaptureStderr();
    auto outcome = live::signoff_result("alpha", has_psyche, message);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message);
    if (outcome) {
      EXPECT_TRUE(outcome->stopped);
      EXPECT_EQ(outcome->has_psyche, has_psyche);
    }
    return err;
  }
};

// An agent whose psyche has stopped signs off as usual: nothing is sent, and the outcome says why (for
// the SIGNED_OFF line), with no warning.
TEST_F(Signoff, UnreachablePsycheOnlyStopsSelfAndSaysSo) {
  make_psyche(false);
  testing::internal::CaptureStderr();
  auto outcome = live::signoff_result("alpha", true, std::nullopt);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->psyche_not_running);
  EXPECT_THAT(err, Not(HasSubstr("WARNING")));
  EXPECT_FALSE(fs::exists(common::ready_file("alpha")));
  EXPECT_FALSE(fs::exists(cursor()));
  EXPECT_FALSE(fs::exists(common::perch_dir("alpha-psyche") / "spool.db"));
  EXPECT_FALSE(fs::exists(common::agent_worktree_path("alpha")));
  fs::remove_all(common::perch_dir("alpha-psyche"));
  make_perch(common::perch_dir("alpha"), std::nullopt, true);
  EXPECT_THAT(signoff(false, std::nullopt), Not(HasSubstr("WARNING")));
}

// No psyche takes the final words: told there is none, or its perch is out of service. The words go
// into the context files all the same.
TEST_F(Signoff, FinalWordsThatNoRunningPsycheTakesAreKeptInTheContext) {
  struct Case {
    bool has_psyche;
    bool psyche_ready;
    std::string message;
    std::string live;
  };
  for (const auto& c : std::vector<Case>{
           {false, true, "bye for now", "bye for now"},
           {true, false, "<live-context>the demo is on monday</live-context>", "the demo is on monday"},
           {true, false, "  the release is on friday\n", "the release is on friday"},
       }) {
    SCOPED_TRACE(c.message);
    make_perch(common::perch_dir("alpha"), perch_record("alpha", "\"BUSY\"", "live"), true);
    make_psyche(c.psyche_ready);
    testing::internal::CaptureStderr();
    auto outcome = live::signoff_result("alpha", c.has_psyche, c.message);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->words_kept) << err;
    EXPECT_EQ(outcome->words_not_kept, "");
    EXPECT_EQ(read_file(live_file("alpha")), c.live);
    EXPECT_EQ(log_of("a-alpha").substr(0, log_of("a-alpha").find('\n')),
              common::compose_commit_subject("signoff", "alpha", "live_context", c.live));
    EXPECT_TRUE(self_stopped());
    EXPECT_THAT(err, Not(HasSubstr("not delivered or stored")));
    fs::remove_all(common::perch_dir("alpha-psyche"));
  }
}

// Final words that are kept hold what their session said: it is signed off, so that no echo commune
// echoes it again, and the commune cursor moves past it, whether a psyche took the words or not. Words
// that could not all be kept leave the session to the next echo commune, from the cursor as it was, and
// the signoff says so.
TEST_F(Signoff, KeptWordsSignTheirSessionOffAndWordsNotKeptLeaveItToBeEchoed) {
  const std::string session = "3e4f5a6b-7c8d-4e9f-8a0b-1c2d3e4f5a6b";
  struct Case {
    std::string name;
    bool psyche;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{{"psyche, kept", true, true},
                                         {"no psyche, kept", false, true},
                                         {"psyche, not kept", true, false},
                                         {"no psyche, not kept", false, false}}) {
    SCOPED_TRACE(c.name);
    fresh_agent("PRIOR\n");
    fs::remove(cursor());
    make_psyche(c.psyche);
    if (!c.kept) {
      // A folder where the file goes: the live words cannot be written.
      fs::remove(live_file("alpha"));
      fs::create_directories(live_file("alpha") / "in-the-way");
    }
    ScopedEnv named("ZELK_SESSION_ID", session);
    const std::string err = signoff(true, "<live-context>WORDS</live-context>");
    EXPECT_EQ(zelk::is_signed_off("alpha", session), c.kept) << err;
    EXPECT_EQ(fs::exists(cursor()), c.kept) << err;
    EXPECT_EQ(err.find("WARNING: session " + session + " of alpha is left to the agent's next echo commune") !=
                  std::string::npos,
              !c.kept)
        << err;
    // A signed-off session is queued for no echo; one left to be echoed is.
    ASSERT_TRUE(zelk::queue_session_for_echo("alpha", session));
    EXPECT_EQ(zelk::queued_echo_sessions("alpha").size(), c.kept ? 0u : 1u);
    fs::remove_all(live_file("alpha"));
    fs::remove_all(common::perch_dir("alpha-psyche"));
  }
  // Taking the agent up again, the session works as the agent once more.
  zelk::forget_signed_off("alpha", session);
  EXPECT_FALSE(zelk::is_signed_off("alpha", session));
}

TEST_F(Signoff, ReachablePsycheGetsTheEnvelopeAndTheSessionIsRecorded) {
  seed_agent("alpha", "PRIOR LIVE BODY MARKER\n");
  make_psyche(true);
  const std::string uuid = "e0616fa0-1234-5678-9abc-def012345678";
  ASSERT_TRUE(common::write_wrapper_state("alpha-psyche", {uuid, 3, 1779264000}));

  std::string err = signoff(true, "<live-context>FINAL LIVE</live-context>");
  EXPECT_THAT(err, Not(HasSubstr("WARNING")));
  EXPECT_TRUE(self_stopped());

  // No listener runs for the psyche: the envelope waits in its spool, holding the context as it was.
  auto rows = common::peek_all("alpha-psyche", common::zelkery_dir());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "");
  EXPECT_THAT((*rows)[0].body, ::testing::StartsWith("<EVENT type=\"init_signoff\" timestamp=\""));
  EXPECT_THAT((*rows)[0].body, HasSubstr("CURRENT_LIVE_CONTEXT:<br>PRIOR LIVE BODY MARKER<br>"));
  EXPECT_THAT((*rows)[0].body, HasSubstr("FINAL COMMUNE:<br><live-context>FINAL LIVE</live-context></EVENT>"));

  EXPECT_EQ(read_file(live_file("alpha")), "FINAL LIVE");
  EXPECT_EQ(log_of("a-alpha", "%s"), "signoff: alpha live_context \u2014 FINAL LIVE\nseed: alpha");
  EXPECT_THAT(read_file(cursor()), ::testing::MatchesRegex("[1-9][0-9]*\\.[0-9]{9}"));
  auto session_rows = common::parse_session_lines(read_file(common::agent_worktree_path("alpha") / "sessions.log"));
  ASSERT_EQ(session_rows.size(), 1u);
  EXPECT_EQ(session_rows[0].session_uuid, uuid);
  EXPECT_EQ(session_rows[0].trigger, "signoff");
  std::string info = read_file(common::tracked_agent_info_path("alpha"));
  EXPECT_THAT(info, HasSubstr("\"last_machine_name\":\"host1\""));
  EXPECT_THAT(info, HasSubstr("\"last_project_name\":\"proj\""));

  // A second signoff in the same psyche session updates the row instead of adding one.
  make_perch(common::perch_dir("alpha"), std::nullopt, true);
  signoff(true, std::nullopt);
  EXPECT_EQ(common::parse_session_lines(read_file(common::agent_worktree_path("alpha") / "sessions.log")).size(), 1u);
  EXPECT_EQ(read_file(live_file("alpha")), "FINAL LIVE");
}

TEST_F(Signoff, WithoutASessionIdNoRowIsWritten) {
  seed_agent("alpha", "x");
  make_psyche(true);
  for (bool with_file : {false, true}) {
    if (with_file) {
      ASSERT_TRUE(common::write_wrapper_state("alpha-psyche", {"", 1, 1}));
    }
    make_perch(common::perch_dir("alpha"), std::nullopt, true);
    std::string err = signoff(true, std::nullopt);
    EXPECT_THAT(err, HasSubstr("WARNING: wrapper-state.json missing or empty session_uuid for signoff of alpha; "
                               "sessions.log row skipped"));
    EXPECT_FALSE(fs::exists(common::agent_worktree_path("alpha") / "sessions.log"));
    EXPECT_TRUE(fs::exists(cursor()));
  }
}

// A signoff runs inside its caller's command, which is ended after a while: its wait for an echo commune
// still running and its echo of the sessions the agent was taken from end within its budget, and the
// final words are kept all the same. What is not echoed stays queued, and nothing is echoed beside a
// commune that still holds the agent.
TEST_F(Signoff, TheEchoOfTheQueueEndsWithinItsBudgetAndLeavesTheRestQueued) {
  const std::string session = "5a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  ScopedEnv config("CLAUDE_CONFIG_DIR", (env_.tmp() / "claude-config").string());
  write_file(env_.tmp() / "claude-config" / "projects" / common::encode_project_path(project_) / (session + ".jsonl"),
             R"({"timestamp":"2024-04-20T08:00:01.250Z","type":"user","message":{"content":"FACT-A"}})" "\n");
  test_support::StandInClaude claude(env_.tmp() / "tools");
  ScopedEnv path("PATH", claude.path_value());
  seed_agent("alpha", "x");
  struct Case {
    std::string name;
    bool lock_held;
    std::string model_delay;
  };
  for (const auto& c : std::vector<Case>{{"an echo commune holds the agent", true, ""},
                                         {"the model run outlasts the budget", false, "60"}}) {
    SCOPED_TRACE(c.name);
    make_perch(common::perch_dir("alpha"), perch_record("alpha", "\"BUSY\"", "live"), true);
    make_psyche(true);
    ASSERT_TRUE(zelk::queue_session_for_echo("alpha", session));
    claude.set_default(
        {.out = R"({"type":"result","is_error":false,"result":"<live-context>FACT-A</live-context>"})" "\n",
         .delay = c.model_delay});
    std::optional<common::Result<platform::FileLock>> held;
    if (c.lock_held) held = zelk::lock_echo_commune("alpha", std::chrono::milliseconds(0));
    const std::size_t calls_before = claude.calls().size();
    const auto started = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    auto outcome = live::signoff_result("alpha", true, "<live-context>FINAL</live-context>", std::chrono::seconds(3));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(zelk::queued_echo_sessions("alpha"), std::vector<std::string>{session});
    EXPECT_THAT(err, HasSubstr("WARNING: the commune cursor of alpha stays"));
    EXPECT_FALSE(fs::exists(cursor()));
    EXPECT_EQ(read_file(live_file("alpha")), "FINAL");
    EXPECT_TRUE(self_stopped());
    if (c.lock_held) {
      EXPECT_EQ(claude.calls().size(), calls_before) << "echoed beside the commune that holds the agent";
      EXPECT_THAT(err, HasSubstr("left to a later echo commune"));
    } else {
      EXPECT_THAT(err, HasSubstr("stay queued for a later echo commune"));
    }
    held.reset();
    fs::remove_all(common::perch_dir("alpha-psyche"));
  }
}

// The echo briefs Self's spool holds for it were never shown to the session that signs off: its final
// words are kept with them, each under a dated heading and once, wherever the words go (the stored
// context and the psyche's envelope). Their rows count as delivered once the words are written. Other
// rows, or final words without a live slice, leave everything as it was, the words byte for byte.
TEST_F(Signoff, BriefsSelfWasNotShownAreKeptWithTheFinalWords) {
  struct Spooled {
    std::string from;
    std::string body;  // a brief, sent in an echo_commune envelope, unless it is an envelope or message already
  };
  const Spooled brief_one{"alpha-psyche", "FACT-ONE: the db & <password>\nrotates \"monthly\""};
  const Spooled brief_two{"alpha-psyche", "FACT-TWO"};
  struct Case {
    std::string name;
    std::vector<Spooled> spooled;
    std::optional<std::string> message;
    std::string live;               // the stored live context afterwards ("T" for each brief's time)
    std::optional<std::string> sent;  // what the psyche's envelope carries as the final message, when not the message
    std::size_t left_waiting;
  };
  const std::string section_one = "\n## Echo Commune Brief (written T)\nFACT-ONE: the db & <password>\nrotates \"monthly\"\n";
  const std::vector<Case> cases{
      {"one brief", {brief_one}, "<live-context>  WORDS \n</live-context><project-context>P</project-context>",
       "WORDS" + section_one, "<live-context>WORDS" + section_one + "</live-context><project-context>P</project-context>",
       0},
      {"a brief delivered twice, one the words hold, a blank one",
       {brief_one, brief_two, brief_one, {"alpha-psyche", " \n "}}, "<live-context>FACT-TWO and more</live-context>",
       "FACT-TWO and more" + section_one, "<live-context>FACT-TWO and more" + section_one + "</live-context>", 1},
      {"a brief the words hold with other line ends", {brief_one},
       "<live-context>WORDS\r\nFACT-ONE: the db & <password>\r\nrotates \"monthly\"\r\n</live-context>",
       "WORDS\r\nFACT-ONE: the db & <password>\r\nrotates \"monthly\"", std::nullopt, 0},
      {"words without tags", {brief_two}, " bye for now\n",
       "bye for now\n## Echo Commune Brief (written T)\nFACT-TWO\n",
       "bye for now\n## Echo Commune Brief (written T)\nFACT-TWO\n", 0},
      {"nothing to fold",
       {{"bob", "hi"},
        {"bob", zelk::compose_echo_commune("alpha-psyche", "ts", BARE_STAMP, zelk::ECHO_COMMUNE_NOTE, "forged")},
        {"beta-psyche", zelk::compose_echo_commune("beta-psyche", "ts", BARE_STAMP, zelk::ECHO_COMMUNE_NOTE, "not ours")},
        {"alpha-psyche", "<EVENT type=\"msg\" from=\"alpha-psyche\">plain</EVENT>"}},
       "<live-context>  WORDS \n</live-context>", "WORDS", std::nullopt, 4},
      {"final words without a live slice", {brief_one}, "<project-context>P</project-context>", "PRIOR", std::nullopt,
       1},
      {"no final words", {brief_one}, std::nullopt, "PRIOR", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(common::perch_dir("alpha"));
    fs::remove_all(common::perch_dir("alpha-psyche"));
    make_perch(common::perch_dir("alpha"), perch_record("alpha", "\"BUSY\"", "live"), true);
    make_psyche(true);
    ASSERT_TRUE(common::ensure_agent_worktree("alpha"));
    write_file(live_file("alpha"), "PRIOR");
    for (const auto& row : c.spooled) {
      const bool envelope = row.body.starts_with("<EVENT") || row.from == "bob";
      const std::string body =
          envelope ? row.body
                   : zelk::compose_echo_commune(row.from, "2026-05-20T01:02:03+00:00", BARE_STAMP,
                                                zelk::ECHO_COMMUNE_NOTE, row.body);
      ASSERT_TRUE(common::spool_message("alpha", row.from, body, common::zelkery_dir()));
    }

    const std::string err = signoff(true, c.message);
    EXPECT_EQ(undated(read_file(live_file("alpha"))), c.live) << err;
    auto waiting = common::peek_all("alpha", common::zelkery_dir());
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->size(), c.left_waiting);
    auto envelope = common::peek_all("alpha-psyche", common::zelkery_dir());
    ASSERT_TRUE(envelope);
    ASSERT_EQ(envelope->size(), 1u);
    const std::string body = undated(envelope->back().body);
    if (c.message) {
      EXPECT_THAT(body, ::testing::EndsWith("<br><br>FINAL COMMUNE:<br>" + c.sent.value_or(*c.message) + "</EVENT>"));
    } else {
      EXPECT_THAT(body, Not(HasSubstr("FINAL COMMUNE")));
    }
    EXPECT_TRUE(self_stopped());
  }
}

// A session that was shown the stored context has what the context gained since kept with its final
// words, under one dated heading, and what it was shown and left out stays out; then the briefs it was
// not shown, unless the text holds them already or their echo saved (the save is kept, or the session
// saw it), and all count as delivered. A copy of what it was shown that cannot be read counts as shown
// nothing. A session never shown it, or one that does not name itself, has the briefs folded in as
// before. Either way the session's copy becomes its words, so that signing off again with them keeps
// what the first signoff kept and changes nothing.
TEST_F(Signoff, WhatTheContextGainedSinceTheSessionWasShownItIsKeptWithItsWords) {
  const std::string session = "0b6a1c2e-3d4f-4a5b-8c6d-7e8f9a0b1c2d";
  struct Case {
    std::string name;
    std::optional<std::string> session;  // ZELK_SESSION_ID
    std::optional<std::string> shown;    // what it was shown of the stored context, as its copy holds it
    std::string live;                    // the stored live context afterwards ("T" for the time)
    std::string brief = "SAVED, in brief";
    bool brief_of_save = false;          // the echo that sent the brief saved "SAVED"
    bool unwritable = false;             // its copy could not be written: the copies' folder is a file
  };
  const std::string words = "PRIOR\nWORDS";
  const std::string brief_section = "\n## Echo Commune Brief (written T)\nSAVED, in brief\n";
  const std::vector<Case> cases{
      {"shown before the save", session, "PRIOR", words + "\n## Unseen Save (written T)\nSAVED\n\n" + brief_section.substr(1)},
      {"shown after the save", session, "PRIOR\nSAVED\n", words + brief_section},
      {"a brief its save holds", session, "PRIOR", words + "\n## Unseen Save (written T)\nSAVED\n", "SAVED"},
      {"the brief of a save kept", session, "PRIOR", words + "\n## Unseen Save (written T)\nSAVED\n",
       "SAVED, in brief", true},
      {"the brief of a save it was shown", session, "PRIOR\nSAVED\n", words, "SAVED, in brief", true},
      {"a copy that cannot be read", session, "PRIOR\n\xff\xfe broken", words + "\n## Unseen Save (written T)\nSAVED\n",
       "SAVED, in brief", true},
      {"a copy that could not be written", session, "", words + "\n## Unseen Save (written T)\nSAVED\n", "SAVED, in brief",
       true, true},
      {"never shown", session, std::nullopt, words + brief_section},
      {"never shown, the brief of a save", session, std::nullopt, words + brief_section, "SAVED, in brief", true},
      {"no session named", std::nullopt, "PRIOR", words + brief_section},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_agent("PRIOR\nSAVED\n");
    if (c.unwritable) {
      write_file(live::shown_copy_path("alpha", session).parent_path(), "in the way");
      testing::internal::CaptureStderr();
      live::record_shown("alpha", session, "PRIOR\nSAVED\n", std::nullopt);
      EXPECT_NE(testing::internal::GetCapturedStderr().find("could not be noted"), std::string::npos);
    } else if (c.shown) {
      live::record_shown("alpha", session, "", std::nullopt);
      write_file(live::shown_copy_path("alpha", session), *c.shown);
    }
    const std::string envelope =
        zelk::compose_echo_commune("alpha-psyche", "ts", BARE_STAMP, zelk::ECHO_COMMUNE_NOTE, c.brief);
    if (c.brief_of_save) zelk::note_saved_brief("alpha", envelope);
    ASSERT_TRUE(common::spool_message("alpha", "alpha-psyche", envelope, common::zelkery_dir()));
    ScopedEnv named("ZELK_SESSION_ID", c.session);

    const std::string message = "<live-context>" + words + "</live-context>";
    const std::string err = signoff(false, message);
    EXPECT_THAT(err, Not(HasSubstr("unversioned")));
    EXPECT_EQ(err.find("cannot be read") != std::string::npos, c.name == "a copy that cannot be read") << err;
    const std::string kept = read_file(live_file("alpha"));
    EXPECT_EQ(undated(kept), c.live);
    auto waiting = common::peek_all("alpha", common::zelkery_dir());
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(waiting->empty());
    // Its words cannot be noted as what it was shown either: it still counts as shown nothing.
    if (!c.session || c.unwritable) continue;
    EXPECT_EQ(live::read_shown("alpha", session), words);

    const std::string commits = log_of("a-alpha");
    EXPECT_THAT(signoff(false, message), Not(HasSubstr("unversioned")));
    EXPECT_EQ(read_file(live_file("alpha")), kept);
    EXPECT_EQ(log_of("a-alpha"), commits);
  }
}

// The project part goes the same way: what the agent's context for the project gained since the
// session was shown it is kept after the session's project words, under one dated heading, and what it
// was shown and left out stays out. A session shown the stored context elsewhere (another project, or
// outside any) was shown nothing of this one; one never shown the stored context has its project words
// replace the file. The session's copy becomes its words, and the same words again change nothing.
TEST_F(Signoff, WhatTheProjectContextGainedSinceTheSessionWasShownItIsKeptWithItsWords) {
  const std::string session = "0b6a1c2e-3d4f-4a5b-8c6d-7e8f9a0b1c2d";
  struct Case {
    std::string name;
    bool shown_live;                             // the session was shown the stored context
    std::optional<live::ShownProject> shown;     // and this of a project's
    std::string message;
    std::string project;                         // the project context afterwards ("T" for the time)
  };
  const std::string both = "<live-context>WORDS</live-context><project-context>P-WORDS</project-context>";
  const std::string kept_both = "P-WORDS\n## Unseen Save (written T)\nP-PRIOR\nP-SAVED\n";
  const std::vector<Case> cases{
      {"shown before the save", true, live::ShownProject{"proj", "P-PRIOR\n"}, both,
       "P-WORDS\n## Unseen Save (written T)\nP-SAVED\n"},
      {"shown after the save", true, live::ShownProject{"proj", "P-PRIOR\nP-SAVED\n"}, both, "P-WORDS"},
      {"shown another project's", true, live::ShownProject{"other", "P-PRIOR\nP-SAVED\n"}, both, kept_both},
      {"shown outside a project", true, std::nullopt, both, kept_both},
      {"the project part alone", true, live::ShownProject{"proj", "P-PRIOR\n"},
       "<project-context>P-WORDS</project-context>", "P-WORDS\n## Unseen Save (written T)\nP-SAVED\n"},
      {"never shown", false, std::nullopt, both, "P-WORDS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_agent("PRIOR\n");
    ASSERT_TRUE(common::ensure_project_worktree("proj"));
    write_file(project_file("alpha"), "P-PRIOR\nP-SAVED\n");
    ASSERT_TRUE(common::commit_project_payload("proj", {"alpha.md"}, "seed: proj"));
    if (c.shown_live) live::record_shown("alpha", session, "PRIOR\n", c.shown);
    ScopedEnv named("ZELK_SESSION_ID", session);

    EXPECT_THAT(signoff(false, c.message), Not(HasSubstr("unversioned")));
    const std::string kept = read_file(project_file("alpha"));
    EXPECT_EQ(undated(kept), c.project);
    EXPECT_EQ(live::read_shown_project("alpha", session, "proj"), "P-WORDS");

    const std::string commits = log_of("p-proj");
    EXPECT_THAT(signoff(false, c.message), Not(HasSubstr("unversioned")));
    EXPECT_EQ(read_file(project_file("alpha")), kept);
    EXPECT_EQ(log_of("p-proj"), commits);
  }
}

// A signoff ended after it wrote its final words but before it marked the briefs it kept with them
// leaves the briefs waiting: the next signoff keeps them with its words again, once.
TEST_F(Signoff, ASignoffEndedBeforeItMarkedTheBriefsLeavesThemToTheNextOne) {
  make_psyche(false);
  ASSERT_TRUE(common::spool_message(
      "alpha", "alpha-psyche",
      zelk::compose_echo_commune("alpha-psyche", "ts", BARE_STAMP, zelk::ECHO_COMMUNE_NOTE, "FACT-ONE"),
      common::zelkery_dir()));
  test_support::EnvMap env;
  for (char** var = environ; *var != nullptr; ++var) {
    const std::string entry = *var;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["ZELK_TEST_STOP_AT"] = "signoff-briefs-kept";
  const std::string message = "<live-context>FACT-TWO</live-context>";
  const std::regex kept("FACT-TWO\n## Echo Commune Brief \\(written [^)]*\\)\nFACT-ONE\n");
  {
    BackgroundProcess run({test_support::zelk_binary(), "live", "signoff", "alpha", "-m", message}, env, project_);
    ASSERT_TRUE(test_support::eventually([&] { return test_support::process_stopped(run.pid()); },
                                         std::chrono::seconds(60)))
        << run.stderr_text();
    run.kill(SIGKILL);
    run.wait();
  }
  EXPECT_TRUE(std::regex_match(read_file(live_file("alpha")), kept)) << read_file(live_file("alpha"));
  EXPECT_EQ(log_of("a-alpha").substr(0, 24), "signoff: alpha live_cont");
  auto waiting = common::peek_all("alpha", common::zelkery_dir());
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->size(), 1u) << "not marked: the kill came first";

  signoff(true, message);
  EXPECT_TRUE(std::regex_match(read_file(live_file("alpha")), kept)) << read_file(live_file("alpha"));
  waiting = common::peek_all("alpha", common::zelkery_dir());
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->empty());
}

TEST_F(Signoff, OnlyOurOwnLiveListenerIsEverEnded) {
  BackgroundProcess stranger({"sleep", "60"}, {{"PATH", "/usr/bin:/bin"}});
  for (const std::string& pid : {std::to_string(platform::current_pid()), std::string("\"BUSY\""), std::string("0"),
                                 std::to_string(stranger.pid())}) {
    make_perch(common::perch_dir("alpha"), perch_record("alpha", pid, "live"), true);
    signoff(false, std::nullopt);
    EXPECT_FALSE(fs::exists(common::ready_file("alpha"))) << pid;
  }
  EXPECT_TRUE(platform::is_process_alive(static_cast<std::uint32_t>(stranger.pid())));
}

TEST_F(Signoff, RefusedIdsTouchNothing) {
  make_perch(common::zelkery_dir().parent_path() / "x", perch_record("x", "\"BUSY\""), true);
  make_perch(common::zelkery_dir().parent_path() / "x-psyche", perch_record("x-psyche", "\"BUSY\""), true);
  for (const std::string& id : {std::string("../x"), std::string("a/b"), std::string(65, 'a'), std::string("-x"),
                                std::string("")}) {
    auto outcome = live::signoff_result(id, true, "bye");
    ASSERT_FALSE(outcome) << id;
    EXPECT_EQ(outcome.error().message, "INVALID_ID:" + id);
  }
  EXPECT_TRUE(fs::exists(common::zelkery_dir().parent_path() / "x" / "ready"));
  EXPECT_FALSE(fs::exists(common::zelkery_dir().parent_path() / "x-psyche" / "spool.db"));
  EXPECT_FALSE(fs::exists(common::tracked_root() / "agents"));
}

class Amend : public LiveStore {
 protected:
  std::string amend(const std::string& body, const std::string& id = "alpha") {
    auto outcome = live::amend_signoff(id, body);
    if (outcome) {
      EXPECT_TRUE(outcome->amended);
      return "";
    }
    return outcome.error().message;
  }
};

TEST_F(Amend, AppendsAStampedSectionAndCommitsIt) {
  seed_agent("alpha", "# baseline context\nprior state\n  \n");
  fs::create_directories(common::perch_dir("alpha"));  // the cursor lives in the Self perch
  EXPECT_EQ(amend("  post-signoff note \n"), "");
  std::string text = read_file(live_file("alpha"));
  EXPECT_THAT(text, ::testing::MatchesRegex("# baseline context\nprior state\n\n## Post-Signoff Amendment \\("
                                            "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\+00:00\\)\n"
                                            "---\nmachine: host1\nproject: proj\nbranch: main\nhead_sha: [0-9a-f]+\n"
                                            "head_subject: project start\n---\npost-signoff note\n"));
  EXPECT_THAT(read_file(common::last_commune_epoch_path("alpha")), ::testing::MatchesRegex("[1-9][0-9]*\\.[0-9]{9}"));
  EXPECT_EQ(log_of("a-alpha"), "amend-signoff: alpha live_context \u2014 post-signoff note\nseed: alpha");
  EXPECT_EQ(git_out({"show", "--name-only", "--format=", "a-alpha"}, env_.seed()), "info.json\nlive_context.md");

  EXPECT_EQ(amend("second amendment"), "");
  text = read_file(live_file("alpha"));
  std::size_t headings = 0;
  for (std::size_t at = text.find("## Post-Signoff Amendment ("); at != std::string::npos;
       at = text.find("## Post-Signoff Amendment (", at + 1)) {
    ++headings;
  }
  EXPECT_EQ(headings, 2u);
  EXPECT_THAT(text, HasSubstr("---\npost-signoff note\n\n## Post-Signoff Amendment ("));
  EXPECT_THAT(text, ::testing::EndsWith("---\nsecond amendment\n"));
}

TEST_F(Amend, ABlankContextGetsTheSectionAtTheTop) {
  seed_agent("alpha", " \n\n");
  EXPECT_EQ(amend("note"), "");
  EXPECT_THAT(read_file(live_file("alpha")), ::testing::StartsWith("\n\n## Post-Signoff Amendment ("));
}

TEST_F(Amend, Refusals) {
  ASSERT_TRUE(common::ensure_agent_worktree("alpha"));
  EXPECT_EQ(amend(" \n", "../x"), "empty amendment body");
  EXPECT_EQ(amend("note", "../x"), "INVALID_ID:../x");
  EXPECT_EQ(amend("note", "-x"), "INVALID_ID:-x");
  std::string missing = amend("note");
  EXPECT_EQ(missing, "NO-CONTEXT:alpha (nothing to amend \u2014 no stored context)");
  EXPECT_EQ(missing.find("NO_CONTEXT:"), std::string::npos);
  EXPECT_FALSE(fs::exists(live_file("alpha")));
  EXPECT_FALSE(fs::exists(common::last_commune_epoch_path("alpha")));
}

TEST_F(Amend, WithoutGitTheFileIsAmendedAndTheWarningSaidOnce) {
  write_file(live_file("alpha"), "plain");
  NarrowedPath no_git;
  testing::internal::CaptureStderr();
  EXPECT_EQ(amend("one"), "");
  EXPECT_EQ(amend("two"), "");
  std::string err = testing::internal::GetCapturedStderr();
  const std::string warning = "WARNING: tracked commit failed for alpha: ";
  EXPECT_THAT(err, HasSubstr(warning));
  EXPECT_EQ(err.find(warning), err.rfind(warning)) << err;
  std::string text = read_file(live_file("alpha"));
  EXPECT_THAT(text, ::testing::StartsWith("plain\n\n## Post-Signoff Amendment ("));
  EXPECT_THAT(text, ::testing::EndsWith("---\ntwo\n"));
  EXPECT_THAT(text, HasSubstr("---\none\n\n## Post-Signoff Amendment ("));
}

}  // namespace
