// `_echo-commune` run as a process from Self's project folder, with a stand-in `claude` that answers in
// the CLI's JSON result shapes, a sandboxed home, real git and real spools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/spool.hpp"
#include "common/test_margin.hpp"
#include "common/time.hpp"
#include "common/tracked.hpp"
#include "common/zelkery.hpp"
#include "support/stand_in_claude.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::BackgroundProcess;
using test_support::eventually;
using test_support::git_out;
using test_support::read_file;
using test_support::RunResult;
using test_support::StandInClaude;
using test_support::write_file;

constexpr const char* UUID = "0b6a1c2e-3d4f-4a5b-8c6d-7e8f9a0b1c2d";
constexpr std::int64_t CUTOFF = 1713600000;  // 2024-04-20T08:00:00Z

std::string result_json(const std::string& text, bool is_error = false) {
  std::string escaped;
  for (char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    escaped += c;
  }
  return std::string(R"({"type":"result","subtype":"success","is_error":)") + (is_error ? "true" : "false") +
         R"(,"result":")" + escaped + "\",\"session_id\":\"x\"}\n";
}

std::string line(const std::string& type, int second, const std::string& content,
                 const std::string& day = "2024-04-20") {
  return R"({"timestamp":")" + day + "T08:00:" + (second < 10 ? "0" + std::to_string(second) : std::to_string(second)) +
         R"(.250Z","type":")" + type + R"(","message":{"content":)" + content + "}}";
}

class EchoCommune : public ::testing::Test {
 protected:
  EchoCommune() {
    box_.env()["COMPUTERNAME"] = "host1";
    box_.env()["PATH"] = claude_.path_value();
    box_.env()["ZELK_SESSION_ID"] = "self-session";
    fs::create_directories(repo_);
    test_support::init_git_project(repo_);
    test_support::make_perch(zelkery() / "alpha",
                             test_support::perch_record("alpha", "\"BUSY\"", "live", R"(,"cwd":")" + repo_.string() + "\""),
                             true);
    test_support::make_perch(zelkery() / "alpha-psyche", test_support::perch_record("alpha-psyche", "\"BUSY\"", "psyche"),
                             true);
    write_file(zelkery() / "alpha" / ".last-commune-epoch", std::to_string(CUTOFF));
    claude_.set_default({.out = result_json("<live-context>NEW LIVE</live-context>"
                                            "<project-context>NEW PROJECT</project-context>"
                                            "<brief>look at the parser</brief>")});
  }

  fs::path zelkery() const { return box_.home() / "zelkery"; }
  fs::path tracked() const { return box_.home() / "psyches" / "tracked"; }
  fs::path live_file() const { return tracked() / "agents" / "alpha" / "live_context.md"; }
  fs::path project_file() const { return tracked() / "projects" / "proj" / "alpha.md"; }
  fs::path transcript_dir() const {
    return box_.root() / "claude-config" / "projects" / common::encode_project_path(repo_);
  }
  fs::path transcript() const { return transcript_dir() / (std::string(UUID) + ".jsonl"); }
  std::string cursor() const { return read_file(zelkery() / "alpha" / ".last-commune-epoch"); }
  std::vector<common::SpoolRow> spool(const std::string& id) const {
    if (!fs::exists(zelkery() / id / "spool.db")) return {};
    auto rows = common::peek_all(id, zelkery());
    EXPECT_TRUE(rows.has_value()) << rows.error().message;
    return rows.value_or(std::vector<common::SpoolRow>{});
  }
  std::vector<fs::path> excerpts() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tracked(), ec)) {
      if (e.path().filename().string().starts_with("echo-input-")) out.push_back(e.path());
    }
    return out;
  }
  // Four turns after the cursor (two of them tool traffic) and one before it.
  std::vector<std::string> write_transcript() const {
    const std::vector<std::string> kept = {
        line("user", 1, R"("please fix the parser")"),
        line("assistant", 4, R"([{"type":"thinking","thinking":"look first"},{"type":"text","text":"fixed"}])")};
    write_file(transcript(), line("user", 0, R"("old, already communed")") + "\n" + kept[0] + "\n" +
                                 line("assistant", 2, R"([{"type":"tool_use","name":"Bash","input":{}}])") + "\n" +
                                 line("user", 3, R"([{"type":"tool_result","content":"ok"}])") + "\n" +
                                 R"({"type":"last-prompt","sessionId":"x"})" + "\n" + kept[1] + "\n");
    return kept;
  }
  std::vector<std::string> args(bool forward = false, bool queued = false) const {
    std::vector<std::string> a = {"_echo-commune", "--force"};
    if (forward) a.emplace_back("--forward-to-self");
    if (queued) a.emplace_back("--queued");
    a.insert(a.end(), {UUID, "alpha", "alpha-psyche"});
    return a;
  }
  fs::path queue_file() const { return zelkery() / "alpha" / ".echo-queue"; }
  std::string head() const { return git_out({"rev-parse", "HEAD"}, live_file().parent_path()); }
  // A line said in a far future, so that it stays new to every run; and a first run that makes the
  // agent's worktree.
  void said_and_echoed_once() {
    write_file(transcript(), line("user", 1, R"("remember this")", "2099-01-01") + "\n");
    claude_.queue({.out = result_json("<live-context>FIRST</live-context>")});
    const auto first = zelk(args());
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_EQ(read_file(live_file()), "FIRST");
  }
  // What another writer of the live context, run from inside the model run, writes.
  std::string write_live(const std::string& text) const {
    return fmt::format("printf '%s' '{}' > '{}'", text, live_file().string());
  }
  RunResult zelk(const std::vector<std::string>& a) { return test_support::run_process(box_.argv(a), "", box_.env(), repo_); }

  test_support::ZelkSandbox box_;
  test_support::TempDir tools_;
  StandInClaude claude_{tools_.path()};
  fs::path repo_ = box_.root() / "proj";
};

TEST_F(EchoCommune, DistilsTheExcerptRoutesTheAnswerAndBriefsPsycheAndSelf) {
  const auto kept = write_transcript();
  // The stand-in holds its answer until the test has looked at the excerpt it was given.
  claude_.set_default({.out = result_json("<live-context>NEW LIVE</live-context><project-context>NEW PROJECT"
                                          "</project-context><brief>look at the parser</brief>"),
                       .delay = "1"});
  BackgroundProcess run(box_.argv(args(/*forward=*/true)), box_.env(), repo_);
  ASSERT_TRUE(eventually([&] { return fs::exists(tools_ / "stand-in" / "calls" / "1" / "stdin"); },
                         std::chrono::seconds(60)));
  const auto files = excerpts();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_file(files[0]), kept[0] + "\n" + kept[1] + "\n");
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(run.wait(std::chrono::seconds(120)), 0) << run.stderr_text();

  const auto calls = claude_.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  const std::string root = fs::canonical(tracked()).string();
  EXPECT_EQ(call.args, (std::vector<std::string>{"-p", "--model", "haiku", "--effort", "low", "--output-format", "json",
                                                 "--no-session-persistence", "--disable-slash-commands",
                                                 "--allowed-tools",
                                                 "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)",
                                                 "--add-dir", tracked().string(), "--add-dir",
                                                 transcript_dir().string()}));
  EXPECT_EQ(call.cwd, root);
  EXPECT_EQ(call.env.at("ZELK_ECHO_COMMUNE"), "1");
  EXPECT_EQ(call.env.count("ZELK_SESSION_ID"), 0u);
  EXPECT_NE(call.stdin_text.find("CURRENT_LIVE_CONTEXT:\n(none \u2014 first commune)"), std::string::npos);
  EXPECT_NE(call.stdin_text.find(files[0].filename().string()), std::string::npos) << call.stdin_text;
  EXPECT_TRUE(excerpts().empty()) << "the excerpt is removed after the run";

  // Routed and committed in the agent's and the project's worktrees.
  EXPECT_EQ(read_file(live_file()), "NEW LIVE");
  EXPECT_EQ(read_file(project_file()), "NEW PROJECT");
  EXPECT_EQ(git_out({"log", "-1", "--format=%s"}, live_file().parent_path()),
            std::string("echo: alpha live_context \u2014 ") + UUID);
  EXPECT_EQ(git_out({"log", "-1", "--format=%s"}, project_file().parent_path()),
            std::string("echo: alpha project_context \u2014 ") + UUID);

  // The cursor is the time taken before the transcript was read; the project's registry knows the agent.
  const auto moved = std::stoll(cursor());
  EXPECT_GT(moved, CUTOFF);
  EXPECT_LE(moved, static_cast<long long>(std::time(nullptr)));
  EXPECT_NE(read_file(repo_ / ".claude" / "LIVE_AGENT_IDS.json").find("\"alpha\""), std::string::npos);

  // One brief: anonymous to the psyche, the same envelope to Self from the psyche.
  const auto psyche = spool("alpha-psyche");
  const auto self = spool("alpha");
  ASSERT_EQ(psyche.size(), 1u) << run.stderr_text() << self.size() << (self.empty() ? "" : self[0].body);
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(psyche[0].from_id, "");
  EXPECT_EQ(self[0].from_id, "alpha-psyche");
  EXPECT_EQ(psyche[0].body, self[0].body);
  EXPECT_TRUE(psyche[0].body.starts_with(R"(<EVENT type="echo_commune" from="alpha-psyche" timestamp=")")) << psyche[0].body;
  EXPECT_NE(psyche[0].body.find(R"( machine="host1" project="proj" branch="main" head_sha=")"), std::string::npos)
      << psyche[0].body;
  EXPECT_TRUE(psyche[0].body.ends_with(" note=\"Echo commune brief \u2014 auto-fired\">look at the parser</EVENT>"))
      << psyche[0].body;
}

TEST_F(EchoCommune, AFailedOrUntaggedAnswerChangesNothing) {
  struct Case {
    const char* what;
    StandInClaude::Reply reply;
  };
  write_transcript();
  for (const auto& c : std::vector<Case>{
           {"not logged in", {.out = result_json("Not logged in \u00b7 Please run /login", true), .exit_code = 1}},
           {"error flag", {.out = result_json("<live-context>x</live-context>", true)}},
           {"empty output", {.out = ""}},
           {"untagged prose", {.out = result_json("plain prose without any tags")}},
           {"crash", {.out = "", .exit_code = 2, .err = "boom"}},
       }) {
    claude_.set_default(c.reply);
    const auto r = zelk(args(true));
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_NE(r.err.find("nothing changed"), std::string::npos) << c.what << ": " << r.err;
    if (c.reply.exit_code == 1) {
      EXPECT_NE(r.err.find("exited with 1: Not logged in"), std::string::npos) << r.err;
    }
    EXPECT_EQ(cursor(), std::to_string(CUTOFF)) << c.what;
    EXPECT_FALSE(fs::exists(tracked() / "agents")) << c.what;
    EXPECT_FALSE(fs::exists(tracked() / "projects")) << c.what;
    EXPECT_FALSE(fs::exists(repo_ / ".claude" / "LIVE_AGENT_IDS.json")) << c.what;
    EXPECT_TRUE(spool("alpha-psyche").empty()) << c.what;
    EXPECT_TRUE(spool("alpha").empty()) << c.what;
    EXPECT_TRUE(excerpts().empty()) << c.what;
  }
}

TEST_F(EchoCommune, BadArgumentsAreRefusedBeforeAnythingIsTouched) {
  write_transcript();
  const std::string psyche_dir_before = read_file(zelkery() / "alpha-psyche" / "info.json");
  for (const auto& a : std::vector<std::vector<std::string>>{
           {"_echo-commune", "../../../etc", "alpha", "alpha-psyche"},
           {"_echo-commune", "0b6a1c2e3d4f4a5b8c6d7e8f9a0b1c2d", "alpha", "alpha-psyche"},
           {"_echo-commune", UUID, "../alpha", "../alpha-psyche"},
           {"_echo-commune", UUID, "alpha", "beta-psyche"},
           {"_echo-commune", UUID, "alpha", "alpha"},
       }) {
    const auto r = zelk(a);
    EXPECT_EQ(r.exit_code, 1) << a[1] << " " << a[2] << " " << a[3];
    EXPECT_TRUE(r.err.starts_with("[echo-commune] refused: ")) << r.err;
  }
  EXPECT_TRUE(claude_.calls().empty());
  EXPECT_FALSE(fs::exists(box_.home() / "psyches"));
  EXPECT_FALSE(fs::exists(zelkery() / "alpha" / ".echo-commune.lock"));
  EXPECT_EQ(cursor(), std::to_string(CUTOFF));
}

TEST_F(EchoCommune, NoTranscriptOrNothingNewRunsNoModel) {
  const auto missing = zelk(args());
  EXPECT_EQ(missing.exit_code, 0) << missing.err;
  EXPECT_NE(missing.err.find("not found; cursor kept"), std::string::npos) << missing.err;

  write_file(transcript(), line("user", 0, R"("old, already communed")") + "\n");
  const auto stale = zelk(args());
  EXPECT_EQ(stale.exit_code, 0) << stale.err;
  EXPECT_NE(stale.err.find("nothing new"), std::string::npos) << stale.err;

  EXPECT_TRUE(claude_.calls().empty());
  EXPECT_EQ(cursor(), std::to_string(CUTOFF));
  EXPECT_TRUE(excerpts().empty());
}

// The cursor keeps the fraction of its second: what Self says in the same second after a commune is
// new to the next one.
TEST_F(EchoCommune, ALineWrittenInTheSameSecondAfterTheCursorIsInTheNextExcerpt) {
  write_transcript();
  const auto first = zelk(args());
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string moved = cursor();
  ASSERT_THAT(moved, ::testing::MatchesRegex("[1-9][0-9]*\\.[0-9]{9}"));
  const auto dot = moved.find('.');
  common::PreciseTime after{std::stoll(moved.substr(0, dot)), std::stoi(moved.substr(dot + 1)) + 1};
  if (after.nanos == 1'000'000'000) after = {after.seconds + 1, 0};
  const std::string whole = common::iso_utc_at(after.seconds);
  const std::string stamp = fmt::format("{}.{:09}Z", whole.substr(0, whole.size() - 1), after.nanos);
  const std::string said = R"({"timestamp":")" + stamp + R"(","type":"user","message":{"content":"said just after"}})";
  write_file(transcript(), read_file(transcript()) + said + "\n");

  const auto second = zelk(args());
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.err.find("excerpt ok: 1 lines, " + std::to_string(said.size() + 1) + " bytes"), std::string::npos)
      << second.err;
  EXPECT_EQ(claude_.calls().size(), 2u);
  EXPECT_GT(cursor(), moved);

  // Nothing more was said: the next run finds nothing new.
  const auto third = zelk(args());
  EXPECT_NE(third.err.find("nothing new"), std::string::npos) << third.err;
}

TEST_F(EchoCommune, InsideAnEchoCommuneRunNothingStarts) {
  write_transcript();
  box_.env()["ZELK_ECHO_COMMUNE"] = "1";
  const auto r = zelk(args());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(claude_.calls().empty());
  EXPECT_EQ(cursor(), std::to_string(CUTOFF));
}

TEST_F(EchoCommune, TwoRunsForOneAgentCompleteOneAfterTheOther) {
  // Stamped in the future, so the second run still finds them newer than the first run's cursor.
  write_file(transcript(), line("user", 1, R"("remember this")", "2099-01-01") + "\n");
  claude_.queue({.out = result_json("<live-context>FIRST</live-context>"), .delay = "1"});
  claude_.queue({.out = result_json("<live-context>SECOND</live-context>"), .delay = "1"});
  BackgroundProcess a(box_.argv(args()), box_.env(), repo_);
  BackgroundProcess b(box_.argv(args()), box_.env(), repo_);

  // Never two model runs of the agent at once.
  int most_at_once = 0;
  eventually(
      [&] {
        int running = 0;
        for (const auto& c : claude_.calls()) running += c.finished ? 0 : 1;
        most_at_once = std::max(most_at_once, running);
        const auto calls = claude_.calls();
        return calls.size() == 2 && calls[0].finished && calls[1].finished;
      },
      std::chrono::seconds(120));
  EXPECT_EQ(a.wait(std::chrono::seconds(60)), 0) << a.stderr_text();
  EXPECT_EQ(b.wait(std::chrono::seconds(60)), 0) << b.stderr_text();
  EXPECT_EQ(most_at_once, 1);
  ASSERT_EQ(claude_.calls().size(), 2u);
  EXPECT_NE(claude_.calls()[1].stdin_text.find("CURRENT_LIVE_CONTEXT:\nFIRST"), std::string::npos)
      << "the second run sees what the first wrote";
  EXPECT_EQ(read_file(live_file()), "SECOND");
  EXPECT_EQ(git_out({"log", "--format=%s", "-n", "2"}, live_file().parent_path()),
            std::string("echo: alpha live_context \u2014 ") + UUID + "\necho: alpha live_context \u2014 " + UUID);
  EXPECT_TRUE(excerpts().empty());
}

// Without git the store makes no worktree: the live slice then goes into the agent's plain folder, as
// a signoff's does, and only a live slice that could not be written at all keeps the cursor (and the
// briefs) for the next run.
TEST_F(EchoCommune, WithoutGitTheLiveSliceIsWrittenUnversionedOrTheCursorStays) {
  write_transcript();
  const fs::path tools = tools_ / "tools-without-git";
  fs::create_directories(tools);
  for (const char* tool : {"sh", "cat", "mkdir", "basename", "dirname", "env", "sleep", "head", "tr"}) {
    for (const char* dir : {"/usr/bin", "/bin"}) {
      if (fs::exists(fs::path(dir) / tool)) {
        fs::create_symlink(fs::path(dir) / tool, tools / tool);
        break;
      }
    }
  }
  box_.env()["PATH"] = claude_.bin_dir().string() + ":" + tools.string();

  fs::create_directories(live_file());  // a folder where the file belongs: the write fails
  const auto failed = zelk(args());
  EXPECT_EQ(failed.exit_code, 1) << failed.err;
  EXPECT_NE(failed.err.find("(writing unversioned)"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("the live slice for alpha was not stored; cursor kept"), std::string::npos) << failed.err;
  EXPECT_EQ(cursor(), std::to_string(CUTOFF));
  EXPECT_TRUE(spool("alpha-psyche").empty());

  fs::remove_all(live_file());
  const auto done = zelk(args());
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_NE(done.err.find("ensure_agent_worktree(alpha) failed: git unavailable"), std::string::npos) << done.err;
  EXPECT_NE(done.err.find("(writing unversioned)"), std::string::npos) << done.err;
  EXPECT_EQ(read_file(live_file()), "NEW LIVE");
  EXPECT_EQ(read_file(project_file()), "NEW PROJECT");
  EXPECT_GT(std::stoll(cursor()), CUTOFF);
  EXPECT_EQ(spool("alpha-psyche").size(), 1u);
  EXPECT_EQ(claude_.calls().size(), 2u) << "the second run read the same lines again";
  EXPECT_TRUE(excerpts().empty());
}

TEST_F(EchoCommune, TheExcerptOfAKilledRunIsRemovedByTheNextRun) {
  write_transcript();
  claude_.queue({.out = result_json("<live-context>NEVER</live-context>"), .delay = "60"});
  {
    BackgroundProcess killed(box_.argv(args()), box_.env(), repo_);
    ASSERT_TRUE(eventually([&] { return fs::exists(tools_ / "stand-in" / "calls" / "1" / "stdin"); },
                           std::chrono::seconds(60)));
    killed.kill(SIGKILL);
    killed.wait();
  }
  ::kill(-claude_.calls()[0].pid, SIGKILL);  // its model run, in a group of its own, would go on alone
  EXPECT_EQ(excerpts().size(), 1u);
  EXPECT_EQ(cursor(), std::to_string(CUTOFF));

  const auto next = zelk(args());
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_TRUE(excerpts().empty());
  EXPECT_EQ(read_file(live_file()), "NEW LIVE");
}

// Another writer of the agent's context (a signoff that stopped waiting for the echo) comes in while
// the model runs: the answer, made from what the context held before, replaces nothing. The session is
// echoed once more from what the context holds then; should that change too, it is left to a later run:
// the cursor stays, and a queued session stays queued.
TEST_F(EchoCommune, AnAnswerNeverReplacesAContextThatChangedWhileTheModelRan) {
  said_and_echoed_once();
  struct Case {
    std::string what;
    bool queued;
    bool changed_again;
  };
  for (const auto& c : std::vector<Case>{{"changed once", false, false},
                                         {"changed once, queued", true, false},
                                         {"changed twice", false, true},
                                         {"changed twice, queued", true, true}}) {
    SCOPED_TRACE(c.what);
    if (c.queued) write_file(queue_file(), std::string(UUID) + "\n");
    const std::size_t calls_before = claude_.calls().size();
    const std::size_t briefs_before = spool("alpha-psyche").size();
    const std::string cursor_before = cursor();
    const std::string head_before = head();
    claude_.queue({.out = result_json("<live-context>STALE ANSWER</live-context><brief>stale brief</brief>"),
                   .run = write_live("FINAL WORDS")});
    claude_.queue({.out = result_json("<live-context>FINAL WORDS AND MORE</live-context><brief>fresh brief</brief>"),
                   .run = c.changed_again ? write_live("LATER WORDS") : ""});
    const auto r = zelk(args(false, c.queued));

    const auto calls = claude_.calls();
    ASSERT_EQ(calls.size(), calls_before + 2) << r.err;
    EXPECT_NE(calls.back().stdin_text.find("CURRENT_LIVE_CONTEXT:\nFINAL WORDS\n"), std::string::npos)
        << calls.back().stdin_text;
    EXPECT_EQ(git_out({"log", "-p", head_before + "..HEAD"}, live_file().parent_path()).find("STALE"), std::string::npos);
    const auto briefs = spool("alpha-psyche");
    if (!c.changed_again) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_NE(r.err.find("echoing again"), std::string::npos) << r.err;
      EXPECT_EQ(read_file(live_file()), "FINAL WORDS AND MORE");
      EXPECT_EQ(git_out({"log", "-1", "--format=%s"}, live_file().parent_path()),
                std::string("echo: alpha live_context \u2014 ") + UUID);
      ASSERT_EQ(briefs.size(), briefs_before + 1);
      EXPECT_TRUE(briefs.back().body.ends_with(">fresh brief</EVENT>")) << briefs.back().body;
      EXPECT_FALSE(fs::exists(queue_file()));
      EXPECT_EQ(cursor() == cursor_before, c.queued) << "only the session's own run moves the cursor";
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_NE(r.err.find("changed again while the model ran"), std::string::npos) << r.err;
      EXPECT_EQ(read_file(live_file()), "LATER WORDS");
      EXPECT_EQ(head(), head_before);
      EXPECT_EQ(briefs.size(), briefs_before);
      EXPECT_EQ(cursor(), cursor_before);
      EXPECT_EQ(fs::exists(queue_file()) ? read_file(queue_file()) : "", c.queued ? std::string(UUID) + "\n" : "");
    }
  }
}

// A run ended at once (as by SIGKILL) after a session's answer is committed and before its briefs go
// out, or after they went out and before the session leaves the queue (or the cursor moves past it),
// loses no brief: the session is still queued, or the cursor where it was, and the next run echoes it
// again and sends its briefs, a second time when the first had gone out.
TEST_F(EchoCommune, ARunKilledBetweenItsCommitItsBriefsAndItsQueueLosesNoBrief) {
  said_and_echoed_once();
  struct Case {
    std::string fault;
    bool queued;
    std::size_t briefs_before_the_kill;
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{{"echo-routed:kill", true, 0},
                                         {"echo-briefed:kill", true, 1},
                                         {"echo-routed:kill", false, 0},
                                         {"echo-briefed:kill", false, 1}}) {
    SCOPED_TRACE(c.fault + (c.queued ? ", queued" : ""));
    const std::string memory = "MEMORY " + std::to_string(++n);
    const std::string brief = "brief " + std::to_string(n);
    if (c.queued) write_file(queue_file(), std::string(UUID) + "\n");
    claude_.set_default({.out = result_json("<live-context>" + memory + "</live-context><brief>" + brief + "</brief>")});
    const std::size_t briefs_before = spool("alpha-psyche").size();
    const std::string cursor_before = cursor();

    box_.env()["ZELK_TEST_FAULT"] = c.fault;
    const auto killed = zelk(args(false, c.queued));
    box_.env().erase("ZELK_TEST_FAULT");
    EXPECT_EQ(killed.exit_code, 137) << killed.err;
    EXPECT_EQ(read_file(live_file()), memory);
    EXPECT_EQ(git_out({"log", "-1", "--format=%s"}, live_file().parent_path()),
              std::string("echo: alpha live_context \u2014 ") + UUID);
    EXPECT_EQ(spool("alpha-psyche").size(), briefs_before + c.briefs_before_the_kill);
    EXPECT_EQ(cursor(), cursor_before);
    if (c.queued) {
      EXPECT_EQ(read_file(queue_file()), std::string(UUID) + "\n");
    }

    const auto again = zelk(args(false, c.queued));
    EXPECT_EQ(again.exit_code, 0) << again.err;
    const auto briefs = spool("alpha-psyche");
    ASSERT_EQ(briefs.size(), briefs_before + c.briefs_before_the_kill + 1);
    for (std::size_t i = briefs_before; i < briefs.size(); ++i) {
      EXPECT_TRUE(briefs[i].body.ends_with(">" + brief + "</EVENT>")) << briefs[i].body;
    }
    EXPECT_FALSE(fs::exists(queue_file()));
    EXPECT_EQ(cursor() == cursor_before, c.queued);
  }
}

// An echo's save whose commit outlasts its bound, and whose catch-up by the next writer (a signoff that
// replaces the file) outlasts its own as well, is not lost: the signoff says so on stderr, keeps the
// echo's text beside the live context, and its commit takes that copy into history; the next save
// takes the copy out of the worktree.
TEST_F(EchoCommune, AnEchoSaveWhoseCommitAndCatchUpTimeOutReachesHistoryAndIsSaid) {
  const std::string git = test_support::system_git();
  if (git.empty()) GTEST_SKIP() << "no git in the system folders";
  said_and_echoed_once();
  // Every commit with the echo's message (its own, and the catch-up that reuses it) hangs past its bound.
  const fs::path bin = tools_.path() / "hanging-git";
  test_support::write_script(bin / "git", "#!/bin/sh\nfor a in \"$@\"; do\n  case \"$a\" in \"echo: alpha\"*) exec sleep 30;; esac\n"
                                          "done\nexec \"" + git + "\" \"$@\"\n");
  box_.env()["PATH"] = bin.string() + ":" + box_.env()["PATH"];
  box_.env().erase(common::TEST_TIME_MARGIN_ENV);  // the store's own bounds, with no margin

  claude_.queue({.out = result_json("<live-context>ECHOED WORDS</live-context>")});
  const auto echoed = zelk(args());
  EXPECT_EQ(echoed.exit_code, 0) << echoed.err;
  EXPECT_NE(echoed.err.find("git timed out"), std::string::npos) << echoed.err;
  ASSERT_EQ(read_file(live_file()), "ECHOED WORDS");

  const auto signed_off = zelk({"live", "signoff", "alpha", "no", "-m", "<live-context>FINAL WORDS</live-context>"});
  EXPECT_EQ(signed_off.exit_code, 0) << signed_off.err;
  EXPECT_NE(signed_off.err.find("WARNING: an earlier save of the live context of alpha is still not in its history "
                                "(git failed: git timed out); its text is kept beside it as live_context.unsaved.md, "
                                "which the next commit takes\n"),
            std::string::npos)
      << signed_off.err;
  EXPECT_EQ(read_file(live_file()), "FINAL WORDS");
  const fs::path agent = live_file().parent_path();
  EXPECT_EQ(git_out({"log", "-1", "--format=%s"}, agent), "signoff: alpha live_context \u2014 FINAL WORDS");
  EXPECT_NE(git_out({"log", "-p", "--format="}, agent).find("+ECHOED WORDS"), std::string::npos);
  EXPECT_EQ(git_out({"status", "--porcelain"}, agent), "");
  EXPECT_FALSE(fs::exists(common::unsaved_mark_path(agent)));

  const auto amended = zelk({"live", "amend-signoff", "alpha", "one", "more"});
  EXPECT_EQ(amended.exit_code, 0) << amended.err;
  EXPECT_EQ(amended.err, "");
  EXPECT_FALSE(fs::exists(agent / "live_context.unsaved.md"));
  EXPECT_EQ(git_out({"ls-tree", "--name-only", "HEAD", "--", "live_context.unsaved.md"}, agent), "");
  EXPECT_NE(git_out({"log", "-p", "--format="}, agent).find("+ECHOED WORDS"), std::string::npos);
  EXPECT_EQ(git_out({"status", "--porcelain"}, agent), "");
}

}  // namespace
