// `live commune`, `live signoff`, `live amend-signoff` and the deprecated signoff, stash and reply as
// real processes: a real tracked store, a real `poll` as the psyche and one as Self, in a project that
// is a real git repository.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/registry.hpp"
#include "common/sessions_log.hpp"
#include "common/spool.hpp"
#include "common/wrapper_state.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::BackgroundProcess;
using test_support::eventually;
using test_support::git_out;
using test_support::read_file;
using test_support::RunResult;
using test_support::write_file;
using test_support::ZelkSandbox;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class LiveCommands : public ::testing::Test {
 protected:
  LiveCommands() {
    box_.env()["COMPUTERNAME"] = "host1";
    fs::create_directories(project_);
    test_support::init_git_project(project_, "project start");
  }

  fs::path zelkery() const { return box_.home() / "zelkery"; }
  fs::path tracked() const { return box_.home() / "psyches" / "tracked"; }
  fs::path live_file() const { return tracked() / "agents" / "alpha" / "live_context.md"; }
  RunResult zelk(const std::vector<std::string>& args, const std::string& input = "") {
    return test_support::run_process(box_.argv(args), input, box_.env(), project_);
  }
  std::unique_ptr<BackgroundProcess> start_poll(const std::vector<std::string>& args) {
    std::vector<std::string> full{"poll"};
    full.insert(full.end(), args.begin(), args.end());
    auto p = std::make_unique<BackgroundProcess>(box_.argv(full), box_.env(), project_);
    EXPECT_TRUE(eventually([&] {
      return common::registry_lookup_pid(args[0], zelkery()) == std::optional<std::uint32_t>(p->pid());
    }, std::chrono::seconds(30))) << "poll " << args[0] << " never registered";
    return p;
  }
  std::string agent_log(const std::string& format = "%s") const {
    return git_out({"log", "--format=" + format, "main..a-alpha"}, tracked() / "seed");
  }

  ZelkSandbox box_;
  fs::path project_ = box_.root() / "proj";
};

TEST_F(LiveCommands, CommuneReachesTheListeningPsycheAndMovesTheCursor) {
  auto self = start_poll({"alpha", "listen", "--live", "--setup"});
  auto psyche = start_poll({"alpha-psyche", "listen", "--psyche", "--setup", "--once"});

  RunResult r = zelk({"live", "commune", "alpha"}, "  learned <this>\nand that \n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "COMMUNED: alpha-psyche (live)\n");
  auto line = psyche->next_line(std::chrono::seconds(30));
  ASSERT_TRUE(line);
  EXPECT_THAT(*line, StartsWith("<EVENT type=\"commune\" timestamp=\""));
  EXPECT_THAT(*line, HasSubstr(" machine=\"host1\" project=\"proj\" branch=\"main\" head_sha=\""));
  EXPECT_THAT(*line, HasSubstr("\">learned &lt;this&gt;<br>and that</EVENT>"));
  EXPECT_THAT(read_file(zelkery() / "alpha" / ".last-commune-epoch"), ::testing::MatchesRegex("[1-9][0-9]*\\.[0-9]{9}"));
  EXPECT_THAT(read_file(project_ / ".claude" / "LIVE_AGENT_IDS.json"), HasSubstr("\"id\": \"alpha\""));
}

TEST_F(LiveCommands, CommuneToAnUnreachablePsycheFailsAndMovesNothing) {
  fs::create_directories(zelkery() / "alpha");
  RunResult none = zelk({"live", "commune", "alpha"}, "hi");
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "NO_AGENT: alpha: no perch and no stored context; nothing to commune with\n");
  test_support::make_perch(zelkery() / "alpha", test_support::perch_record("alpha", "\"BUSY\"", "live"), false);
  RunResult unstarted = zelk({"live", "commune", "alpha"}, "hi");
  EXPECT_EQ(unstarted.exit_code, 1);
  EXPECT_EQ(unstarted.err, "NO_PERCH:alpha-psyche has no perch (start a live session first)\n");

  // A psyche perch whose spool cannot be written: the envelope would be lost.
  test_support::make_perch(zelkery() / "alpha-psyche", test_support::perch_record("alpha-psyche", "\"BUSY\""), false);
  fs::create_directories(zelkery() / "alpha-psyche" / "spool.db");
  RunResult lost = zelk({"live", "commune", "alpha"}, "hi");
  EXPECT_EQ(lost.exit_code, 1);
  EXPECT_THAT(lost.err, StartsWith("commune not stored: "));

  EXPECT_FALSE(fs::exists(zelkery() / "alpha" / ".last-commune-epoch"));
  EXPECT_FALSE(fs::exists(project_ / ".claude"));
}

TEST_F(LiveCommands, SignoffRoutesCommitsTellsThePsycheAndStopsSelf) {
  auto self = start_poll({"alpha", "listen", "--live", "--setup"});
  auto psyche = start_poll({"alpha-psyche", "listen", "--psyche", "--setup", "--once"});
  const std::string uuid = "e0616fa0-1234-5678-9abc-def012345678";
  write_file(zelkery() / "alpha-psyche" / "wrapper-state.json",
             common::wrapper_state_to_json({uuid, 2, 1779264000}));

  RunResult r = zelk({"live", "signoff", "alpha", "-m",
                      "<live-context>LIVE SLICE</live-context><project-context>PROJECT SLICE</project-context>"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "SIGNED_OFF: alpha\n");

  auto line = psyche->next_line(std::chrono::seconds(30));
  ASSERT_TRUE(line);
  EXPECT_THAT(*line, StartsWith("<EVENT type=\"init_signoff\" timestamp=\""));
  EXPECT_THAT(*line, HasSubstr("Signoff initiated by Self<br><br>CURRENT_LIVE_CONTEXT:<br>(none \u2014 first commune)"));
  EXPECT_THAT(*line, HasSubstr("<br><br>FINAL COMMUNE:<br><live-context>LIVE SLICE</live-context>"));

  // Self's listener was ours: it is ended, and the perch is out of service with its record kept.
  EXPECT_TRUE(self->wait(std::chrono::seconds(30)));
  EXPECT_FALSE(fs::exists(zelkery() / "alpha" / "ready"));
  EXPECT_TRUE(fs::exists(zelkery() / "alpha" / "info.json"));

  EXPECT_EQ(read_file(live_file()), "LIVE SLICE");
  EXPECT_EQ(agent_log(), "signoff: alpha live_context \u2014 LIVE SLICE");
  std::string trailers = agent_log("%(trailers)");
  EXPECT_THAT(trailers, HasSubstr("Machine: host1\nProject: proj\nBranch: main\nHead-SHA: "));
  EXPECT_EQ(read_file(tracked() / "projects" / "proj" / "alpha.md"), "PROJECT SLICE");
  EXPECT_EQ(git_out({"log", "-1", "--format=%s", "p-proj"}, tracked() / "seed"),
            "signoff: alpha project_context \u2014 PROJECT SLICE");
  auto rows = common::parse_session_lines(read_file(tracked() / "agents" / "alpha" / "sessions.log"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_uuid, uuid);
  EXPECT_EQ(rows[0].trigger, "signoff");

  RunResult amend = zelk({"live", "amend-signoff", "alpha", "fixed", "the", "--verbose", "typo"});
  EXPECT_EQ(amend.exit_code, 0) << amend.err;
  EXPECT_EQ(amend.out, "AMENDED: alpha\n");
  std::string amended = read_file(live_file());
  EXPECT_THAT(amended, StartsWith("LIVE SLICE\n\n## Post-Signoff Amendment ("));
  EXPECT_THAT(amended, HasSubstr(")\n---\nmachine: host1\nproject: proj\n"));
  EXPECT_THAT(amended, ::testing::EndsWith("---\nfixed the --verbose typo\n"));
  EXPECT_THAT(agent_log(), StartsWith("amend-signoff: alpha live_context \u2014 fixed the --verbose typo\n"));
}

TEST_F(LiveCommands, RefusedIdsCreateAndEndNothing) {
  // What "../x" would reach: a perch beside the zelkery whose listener is this test's own process.
  test_support::make_perch(box_.home() / "x", test_support::perch_record("x", std::to_string(platform::current_pid())), true);
  for (const std::string& id : {std::string("../x"), std::string("a/b"), std::string(65, 'a'), std::string("-x")}) {
    // "--" lets an id that begins with "-" reach the command as an id at all.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"live", "commune", "--", id}, {"live", "signoff", "-m", "bye", "--", id},
             {"live", "amend-signoff", "--", id, "note"}, {"signoff", "--", id}, {"stash", "--", id, "yes"}}) {
      RunResult r = zelk(argv, "hi");
      EXPECT_EQ(r.exit_code, 1) << argv[0] << " " << argv[1] << " " << id;
      EXPECT_THAT(r.err, HasSubstr("INVALID_ID:" + id)) << argv[0] << " " << argv[1] << " " << id;
    }
  }
  EXPECT_TRUE(fs::exists(box_.home() / "x" / "ready"));
  EXPECT_FALSE(fs::exists(box_.home() / "x-psyche"));
  EXPECT_FALSE(fs::exists(tracked() / "agents"));
  EXPECT_FALSE(fs::exists(project_ / ".claude"));
}

TEST_F(LiveCommands, ConcurrentSignoffsAndAmendsAllCommit) {
  test_support::make_perch(zelkery() / "alpha-psyche", test_support::perch_record("alpha-psyche", "\"BUSY\""), true);
  RunResult first = zelk({"live", "signoff", "alpha", "-m", "<live-context>START</live-context>"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(agent_log(), "signoff: alpha live_context \u2014 START");

  std::vector<std::unique_ptr<BackgroundProcess>> runs;
  for (int i = 0; i < 4; ++i) {
    runs.push_back(std::make_unique<BackgroundProcess>(
        box_.argv({"live", "signoff", "alpha", "-m", "<live-context>S" + std::to_string(i) + "</live-context>"}),
        box_.env(), project_));
    runs.push_back(std::make_unique<BackgroundProcess>(
        box_.argv({"live", "amend-signoff", "alpha", "A" + std::to_string(i)}), box_.env(), project_));
  }
  // Each git run of a commit has 500 ms: on a badly overloaded machine one may time out, which is
  // reported and counted. What must never happen is two writers meeting on git's locks.
  int timed_out = 0;
  for (auto& run : runs) {
    EXPECT_EQ(run->wait(std::chrono::seconds(120)), 0);
    std::string err = run->stderr_text();
    EXPECT_THAT(err, Not(HasSubstr(".lock"))) << err;
    if (err.find("timed out") != std::string::npos) {
      ++timed_out;
    } else {
      EXPECT_THAT(err, Not(HasSubstr("failed"))) << err;
    }
  }
  // A run whose later git step timed out may still have committed: its change is then in the log.
  std::string log = agent_log();
  const auto commits = std::count(log.begin(), log.end(), '\n') + 1;
  EXPECT_GE(commits, 9 - timed_out) << log;
  EXPECT_LE(commits, 9) << log;
  // Every amendment that landed after the last signoff is still there, each whole.
  std::string text = read_file(live_file());
  EXPECT_THAT(text, ::testing::MatchesRegex("(START|S[0-3])(\n\n## Post-Signoff Amendment \\([^)]*\\)\n---\n"
                                            "[^\n]*\n[^\n]*\n([^\n]*\n)*---\nA[0-3]\n)*"));
  EXPECT_EQ(git_out({"status", "--porcelain", "--", "live_context.md"}, tracked() / "agents" / "alpha"), "");
}

TEST_F(LiveCommands, DeprecatedCommandsNameTheirReplacement) {
  test_support::make_perch(zelkery() / "alpha", test_support::perch_record("alpha", "\"BUSY\"", "live"), true);
  RunResult signoff = zelk({"signoff", "alpha", "no"});
  EXPECT_EQ(signoff.exit_code, 0) << signoff.err;
  EXPECT_EQ(signoff.out, "SIGNED_OFF: alpha\n");
  EXPECT_EQ(signoff.err, "note: `signoff` is deprecated; use `live signoff`\n");
  EXPECT_FALSE(fs::exists(zelkery() / "alpha" / "ready"));

  RunResult stash = zelk({"stash", "alpha", "maybe"});
  EXPECT_EQ(stash.exit_code, 1);
  EXPECT_EQ(stash.err, "note: `stash` is deprecated; use `live signoff`\nINVALID_HAS_PSYCHE:maybe (use yes or no)\n");

  // bob has no perch yet: the message waits in its spool, as send says.
  RunResult reply = zelk({"reply", "bob", "me"}, "thanks\n");
  EXPECT_EQ(reply.exit_code, 0) << reply.err;
  EXPECT_EQ(reply.err, "note: `reply` is deprecated; use `send --reply-to`\n"
                       "SEND-NOTICE: no perch bob exists yet; the message waits in its spool until bob polls\n");
  auto rows = common::peek_all("bob", zelkery());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "me");
  EXPECT_EQ((*rows)[0].body, "thanks");
}

// A signoff with no psyche to tell keeps the final message in the stored context all the same, and says
// so: an agent whose psyche is not running (told so, or its perch out of service). That is a normal end,
// not a fault: the SIGNED_OFF line says what happened, and nothing warns.
TEST_F(LiveCommands, SignoffWithNoPsycheToTellKeepsTheFinalMessage) {
  struct Case {
    std::vector<std::string> argv;
    bool psyche_perch;
    std::string live;   // the live context afterwards
    std::string where;  // where the line says the words went; empty: no final message
  };
  for (const auto& c : std::vector<Case>{
           {{"live", "signoff", "alpha", "-m", "the demo is on monday"}, false, "the demo is on monday",
            "the stored live context"},
           {{"live", "signoff", "alpha", "-m", "<project-context>the build uses make</project-context>"}, false,
            "the demo is on monday", "the stored project context"},
           {{"live", "signoff", "alpha", "-m",
             "<live-context>ship it</live-context><project-context>the build uses ninja</project-context>"},
            false, "ship it", "the stored live and project context"},
           {{"live", "signoff", "alpha", "-m", "<live-context>the demo moved to tuesday</live-context>"}, true,
            "the demo moved to tuesday", "the stored live context"},
           {{"live", "signoff", "alpha", "no", "-m", "<live-context>and then to friday</live-context>"}, true,
            "and then to friday", "the stored live context"},
           {{"live", "signoff", "alpha"}, true, "and then to friday", ""},
       }) {
    SCOPED_TRACE(c.argv.back());
    test_support::make_perch(zelkery() / "alpha", test_support::perch_record("alpha", "\"BUSY\"", "live"), true);
    if (c.psyche_perch) {
      // The psyche perch is there but out of service, or the caller says there is no psyche.
      const bool told_none = c.argv.size() > 3 && c.argv[3] == "no";
      test_support::make_perch(zelkery() / "alpha-psyche", test_support::perch_record("alpha-psyche", "\"BUSY\""),
                               told_none);
      if (!told_none) fs::remove(zelkery() / "alpha-psyche" / "ready");
    }
    RunResult r = zelk(c.argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.where.empty()
                         ? std::string("SIGNED_OFF: alpha (no psyche to tell: alpha-psyche is not running)\n")
                         : "SIGNED_OFF: alpha (no psyche to tell: the final message was kept in " + c.where + ")\n");
    EXPECT_THAT(r.err, Not(HasSubstr("WARNING"))) << r.err;
    EXPECT_EQ(read_file(live_file()), c.live);
    if (!c.where.empty() && c.where != "the stored project context") {
      EXPECT_THAT(agent_log(), HasSubstr("signoff: alpha live_context \u2014 " + c.live));
    }
    EXPECT_FALSE(fs::exists(zelkery() / "alpha" / "ready"));
  }
}

// A signoff whose words history holds already says nothing of them, kept unversioned or otherwise: the
// same words a second time, and words whose git fails once its commit has landed.
TEST_F(LiveCommands, ASignoffWhoseWordsHistoryHoldsSaysNothing) {
  const std::string git = test_support::system_git();
  if (git.empty()) GTEST_SKIP() << "no git in the system folders";
  struct Case {
    std::string id;
    std::string second_words;
    std::string at_commit;  // what a stand-in git does at the second signoff's commit; empty: the real git
    std::string history;
  };
  const std::string plain_path = box_.env()["PATH"];
  for (const auto& c : std::vector<Case>{
           {"alpha", "W1", "", "signoff: alpha live_context \u2014 W1"},
           {"beta", "W2", "\"" + git + "\" \"$@\"; exit 1",
            "signoff: beta live_context \u2014 W2\nsignoff: beta live_context \u2014 W1"},
       }) {
    SCOPED_TRACE(c.id);
    test_support::make_perch(zelkery() / c.id, test_support::perch_record(c.id, "\"BUSY\"", "live"), true);
    test_support::make_perch(zelkery() / (c.id + "-psyche"), test_support::perch_record(c.id + "-psyche", "\"BUSY\""),
                             true);
    write_file(zelkery() / (c.id + "-psyche") / "wrapper-state.json",
               common::wrapper_state_to_json({"e0616fa0-1234-5678-9abc-def012345678", 2, 1779264000}));
    const auto first = zelk({"live", "signoff", c.id, "-m", "<live-context>W1</live-context>"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_EQ(first.err, "");
    if (!c.at_commit.empty()) {
      const fs::path bin = box_.root() / ("git-" + c.id);
      test_support::write_script(bin / "git", "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = commit ] && { " + c.at_commit +
                                                  "; }; done\nexec \"" + git + "\" \"$@\"\n");
      box_.env()["PATH"] = bin.string() + ":" + plain_path;
    }
    const auto second = zelk({"live", "signoff", c.id, "-m", "<live-context>" + c.second_words + "</live-context>"});
    box_.env()["PATH"] = plain_path;
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out, "SIGNED_OFF: " + c.id + "\n");
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(git_out({"log", "--format=%s", "main..a-" + c.id}, tracked() / "seed"), c.history);
    EXPECT_FALSE(fs::exists(tracked() / "agents" / ("." + c.id + ".unsaved")));
    EXPECT_EQ(git_out({"status", "--porcelain", "--", "live_context.md"}, tracked() / "agents" / c.id), "");
  }
}

// An id that names no agent and no perch is said to be unknown, and nothing is made for it: no perch,
// no store branch or worktree, no lock.
TEST_F(LiveCommands, UnknownIdsAreRefusedAndCreateNothing) {
  ASSERT_EQ(zelk({"send", "nobody", "bob"}, "hello?").exit_code, 0);  // a spool, but no perch
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"stop", "nobody"}, "NO_PERCH: nobody\n"},
           {{"live", "stop", "nobody"}, "NO_AGENT: nobody: no perch and no stored context; nothing to stop\n"},
           {{"live", "signoff", "nobody"}, "NO_AGENT: nobody: no perch and no stored context; nothing to sign off\n"},
           {{"live", "signoff", "nobody", "-m", "<live-context>x</live-context>"},
            "NO_AGENT: nobody: no perch and no stored context; nothing to sign off\n"},
           {{"signoff", "nobody"},
            "note: `signoff` is deprecated; use `live signoff`\n"
            "NO_AGENT: nobody: no perch and no stored context; nothing to sign off\n"},
           {{"live", "amend-signoff", "nobody", "one", "more"},
            "NO_AGENT: nobody: no perch and no stored context; nothing to amend\n"},
           {{"live", "psyche-download", "nobody"},
            "NO_AGENT: nobody: no perch and no stored context; nothing to download\n"},
           {{"live", "fork", "nobody", "newbie"},
            "NO_AGENT: nobody: no perch and no stored context; nothing to fork\n"},
           {{"live", "commune", "nobody"},
            "NO_AGENT: nobody: no perch and no stored context; nothing to commune with\n"},
           {{"live", "suppress-drift", "nobody", "proj"},
            "NO_AGENT: nobody: no perch and no stored context; nothing to suppress drift for\n"},
       }) {
    RunResult r = zelk(c.argv);
    EXPECT_EQ(r.exit_code, 1) << c.argv[0] << " " << c.argv[1];
    EXPECT_EQ(r.out, "") << c.argv[0] << " " << c.argv[1];
    EXPECT_EQ(r.err, c.err) << c.argv[0] << " " << c.argv[1];
  }
  EXPECT_FALSE(fs::exists(zelkery() / "nobody" / "info.json"));
  EXPECT_FALSE(fs::exists(zelkery() / "nobody-psyche"));
  EXPECT_FALSE(fs::exists(tracked() / "agents" / "nobody"));
  EXPECT_FALSE(fs::exists(tracked() / "agents" / "newbie"));
  EXPECT_FALSE(fs::exists(zelkery() / "newbie"));
  EXPECT_FALSE(fs::exists(box_.home() / "status" / ".psyche-wrapper-nobody.lock"));
  if (fs::exists(tracked() / "seed")) {
    EXPECT_EQ(git_out({"branch", "--list", "a-nobody"}, tracked() / "seed"), "");
  }
  // The message sent before is still there for a perch of that name.
  auto rows = common::peek_all("nobody", zelkery());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

}  // namespace
