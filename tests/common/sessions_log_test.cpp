/*
 * Tests the sessions log, a file sessions.log in an agent's worktree with one JSON line per
 * session uuid and trigger. Pure functions compose and parse the lines; against a real git store,
 * append_session_entry writes or refreshes a row, and seal_and_rotate commits the log to the
 * agent's branch (a-alpha here) and empties it. Bad ids and triggers are refused before anything
 * is touched. The git tests also cover a log the branch already holds, a missing git, unreadable
 * logs, and forked writers racing a loop of seals.
 */
#include "common/sessions_log.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/spawn.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using common::SessionEntry;
using common::TrackedErrorKind;
using test_support::git_out;
using test_support::NarrowedPath;
using test_support::read_file;
using test_support::TrackedStoreEnv;
using test_support::write_file;

// A 36-character uuid that fixes the line length checked below.
const std::string UUID = "e0616fa0-1234-5678-9abc-def012345678";

TEST(SessionLine, ExactForm) {
  std::string line = common::compose_session_line("2026-05-20T08:00:00Z", UUID, "pulse");
  EXPECT_EQ(line, R"({"ts":"2026-05-20T08:00:00Z","session_uuid":"e0616fa0-1234-5678-9abc-def012345678","trigger":"pulse"})"
                  "\n");
  // 7 for the opening up to the stamp, 20 for the stamp, 18 up to the uuid, 36 for the uuid, 13 up
  // to the trigger, 5 for pulse, 2 for the closing quote and brace, and 1 for the newline: 102.
  EXPECT_EQ(line.size(), 102u);
}

TEST(SessionLine, Escaping) {
  struct Case {
    std::string value;
    std::string written;
  };
  for (const auto& c : std::vector<Case>{
           {"a\nb\nc", R"(a\nb\nc)"},
           {"q\"b\\s/", R"(q\"b\\s/)"},
           {"\b\t\f\r", R"(\b\t\f\r)"},
           {std::string("\x01\x1f\0", 3), R"(\u0001\u001f\u0000)"},
           {"\x7f caf\xC3\xA9 \xF0\x9F\x98\x80", "\x7f caf\xC3\xA9 \xF0\x9F\x98\x80"},
           {"bad\xFF" "byte", "bad\xEF\xBF\xBD" "byte"},
       }) {
    std::string line = common::compose_session_line("t", c.value, "boot");
    EXPECT_EQ(line, R"({"ts":"t","session_uuid":")" + c.written + R"(","trigger":"boot"})" "\n");
    // However the value is escaped, the only raw newline is the one that ends the line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    auto rows = common::parse_session_lines(line);
    ASSERT_EQ(rows.size(), 1u) << line;
    // A replaced byte cannot round-trip, so only the other values are compared after parsing.
    if (c.value.find('\xFF') == std::string::npos) {
      EXPECT_EQ(rows[0].session_uuid, c.value);
    }
  }
}

TEST(SessionLine, TolerantReading) {
  const std::string good1 = R"({"ts":"1","session_uuid":"s1","trigger":"boot"})";
  const std::string good2 = R"({"ts":"2","session_uuid":"s2","trigger":"pulse"})";
  struct Case {
    std::string line;
    bool row;
  };
  for (const auto& c : std::vector<Case>{
           {good1, true},
           {"  " + good1 + " \t\r", true},
           {R"({"trigger":"boot","extra":{"ts":[1,{"x":null}]},"session_uuid":"s1","ts":"1","n":5,"n":6})", true},
           {R"({"ts":"1","session_uuid":"s\u0031","trigger":"b\u006fot"})", true},
           {"not json", false},
           {"", false},
           {"   ", false},
           {good1 + " x", false},
           {good1 + good1, false},
           {R"({"ts":"1","ts":"1","session_uuid":"s1","trigger":"boot"})", false},
           {R"({"ts":"1","session_uuid":"s1"})", false},
           {R"({"ts":1,"session_uuid":"s1","trigger":"boot"})", false},
           {R"({"ts":null,"session_uuid":"s1","trigger":"boot"})", false},
           {R"({"ts":{"a":"b"},"session_uuid":"s1","trigger":"boot"})", false},
           {R"({"ts":"1","session_uuid":"s1","trigger":"boot")", false},
           {R"(["1","s1","boot"])", false},
           {R"("text")", false},
           {"\xEF\xBB\xBF" + good1, false},
           {R"({"ts":"1","session_uuid":"s)" + std::string("\xFF") + R"(","trigger":"boot"})", false},
           {R"({"ts":"1","session_uuid":"s1","trigger":"boot"})" + std::string("\0x", 2), false},
       }) {
    auto rows = common::parse_session_lines(good1 + "\n" + c.line + "\n" + good2);
    ASSERT_EQ(rows.size(), c.row ? 3u : 2u) << c.line;
    EXPECT_EQ(rows.front(), (SessionEntry{"1", "s1", "boot"}));
    EXPECT_EQ(rows.back(), (SessionEntry{"2", "s2", "pulse"}));
    if (c.row) {
      EXPECT_EQ(rows[1], (SessionEntry{"1", "s1", "boot"})) << c.line;
    }
  }
  EXPECT_TRUE(common::parse_session_lines("").empty());
  // CRLF endings are accepted, and a final line ending adds no row.
  EXPECT_EQ(common::parse_session_lines(good1 + "\r\n" + good2 + "\r\n").size(), 2u);
}

TEST(SessionLine, LogRoundTrip) {
  std::vector<SessionEntry> rows = {{"2026-05-20T08:00:00Z", "a", "boot"},
                                    {"2026-05-20T08:01:00Z", "a\nb", "pulse"},
                                    {"2026-05-20T08:02:00Z", "", "signoff"}};
  std::string text = common::compose_session_log(rows);
  // Every row ends with a newline, the last included, so three rows give three.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(common::parse_session_lines(text), rows);
  // No rows give empty text, not a lone newline.
  EXPECT_EQ(common::compose_session_log({}), "");
}

TEST(SessionLine, Triggers) {
  // Only these four exact lower-case words are triggers; case, spaces and newlines are not trimmed
  // away.
  for (const char* ok : {"boot", "pulse", "commune", "signoff"}) EXPECT_TRUE(common::validate_trigger(ok)) << ok;
  for (const char* bad : {"", "Boot", "gibberish", "boot ", " pulse", "signoff\n"}) {
    EXPECT_FALSE(common::validate_trigger(bad)) << bad;
  }
}

// ---- Against the real git ----

class SessionsLog : public ::testing::Test {
 protected:
  // The agent's worktree sits under the store root at agents/alpha, with the log at its top.
  fs::path worktree() const { return env_.root() / "agents" / "alpha"; }
  fs::path log_file() const { return worktree() / "sessions.log"; }
  // Commits on a-alpha, counted in the seed repository; the worktree setup leaves one.
  std::string commits() const { return git_out({"rev-list", "--count", "a-alpha"}, env_.seed()); }

  void SetUp() override {
    // Every test here needs git; without it the test is skipped before the worktree is made.
    if (!platform::find_executable("git")) GTEST_SKIP() << "git is not on PATH";
    ASSERT_TRUE(common::ensure_agent_worktree("alpha"));
  }

  TrackedStoreEnv env_;
};

// The form of a current UTC stamp, to the second, as append writes it.
const std::regex NOW_TS(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

TEST_F(SessionsLog, AppendCreatesUpdatesAndRewrites) {
  ASSERT_TRUE(common::append_session_entry("alpha", UUID, "boot"));
  auto rows = common::parse_session_lines(read_file(log_file()));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_uuid, UUID);
  EXPECT_EQ(rows[0].trigger, "boot");
  EXPECT_TRUE(std::regex_match(rows[0].ts, NOW_TS)) << rows[0].ts;
  // The file is exactly what compose_session_log gives for its rows, so append writes the
  // canonical form.
  EXPECT_EQ(read_file(log_file()), common::compose_session_log(rows));

  // An older row for the pair moves to now in place; a later duplicate, malformed lines and extra keys
  // are what the rewrite drops or leaves.
  write_file(log_file(),
             "{\"ts\":\"2000-01-01T00:00:00Z\",\"session_uuid\":\"s\",\"trigger\":\"pulse\",\"x\":1}\r\n"
             "not json\n"
             "{\"ts\":\"2000-01-01T00:00:01Z\",\"session_uuid\":\"s\",\"trigger\":\"boot\"}\n"
             "{\"ts\":\"2000-01-01T00:00:02Z\",\"session_uuid\":\"s\",\"trigger\":\"pulse\"}\n");
  ASSERT_TRUE(common::append_session_entry("alpha", "s", "pulse"));
  rows = common::parse_session_lines(read_file(log_file()));
  // Three rows: the malformed line is dropped, the first pulse row for the pair keeps its place
  // with ts moved to now, and the later pulse row is left as it was.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(std::regex_match(rows[0].ts, NOW_TS));
  EXPECT_NE(rows[0].ts, "2000-01-01T00:00:00Z");
  EXPECT_EQ(rows[0].trigger, "pulse");
  EXPECT_EQ(rows[1], (SessionEntry{"2000-01-01T00:00:01Z", "s", "boot"}));
  EXPECT_EQ(rows[2], (SessionEntry{"2000-01-01T00:00:02Z", "s", "pulse"}));
  // The whole file is rewritten canonically, so the CRLF and the extra key are gone too.
  EXPECT_EQ(read_file(log_file()), common::compose_session_log(rows));

  // One session with each trigger: one row each, in order of first appearance; repeats add nothing.
  fs::remove(log_file());
  // Six appends with two repeats: a repeat refreshes its row instead of adding one, so four rows
  // remain.
  for (const char* trigger : {"signoff", "boot", "pulse", "commune", "pulse", "boot"}) {
    ASSERT_TRUE(common::append_session_entry("alpha", UUID, trigger));
  }
  rows = common::parse_session_lines(read_file(log_file()));
  std::vector<std::string> triggers;
  for (const auto& row : rows) triggers.push_back(row.trigger);
  EXPECT_EQ(triggers, (std::vector<std::string>{"signoff", "boot", "pulse", "commune"}));

  // Neither the lock nor a temporary file is left in the worktree.
  EXPECT_EQ(git_out({"status", "--porcelain", "--untracked-files=all"}, worktree()), "?? sessions.log");
}

TEST_F(SessionsLog, RefusedInputTouchesNothing) {
  // Its paths are checked at the end to prove that the refused calls made nothing.
  TrackedStoreEnv fresh;  // no seed, no worktree yet
  for (const char* trigger : {"gibberish", "Boot", ""}) {
    // The trigger is checked even for an agent with no worktree, and the error's detail repeats
    // the refused value.
    auto result = common::append_session_entry("beta", UUID, trigger);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, TrackedErrorKind::InvalidTrigger);
    EXPECT_EQ(result.error().detail, trigger);
  }
  // Ids that climb out of the store, are empty, start with a dash or hold a space are refused by
  // both append and seal.
  for (const char* id : {"../etc", "", "-n", "a b"}) {
    auto append = common::append_session_entry(id, UUID, "boot");
    ASSERT_FALSE(append);
    EXPECT_EQ(append.error().kind, TrackedErrorKind::InvalidId);
    EXPECT_EQ(append.error().detail, id);
    auto seal = common::seal_and_rotate(id, 1);
    ASSERT_FALSE(seal);
    EXPECT_EQ(seal.error().kind, TrackedErrorKind::InvalidId);
  }
  EXPECT_FALSE(fs::exists(fresh.seed()));
  EXPECT_FALSE(fs::exists(fresh.root() / "agents"));
  // ../etc would have landed beside the store root, and nothing appeared there.
  EXPECT_FALSE(fs::exists(fresh.root().parent_path() / "etc"));
}

TEST_F(SessionsLog, UnreadableLogIsLeftAlone) {
  // A folder where the log should be cannot be read as a file, so append fails with Io and leaves
  // the folder alone.
  fs::create_directories(log_file() / "inside");
  auto result = common::append_session_entry("alpha", UUID, "boot");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, TrackedErrorKind::Io);
  EXPECT_TRUE(fs::is_directory(log_file() / "inside"));
  EXPECT_TRUE(common::seal_and_rotate("alpha", 1));  // nothing it can seal
  // The branch still has only the commit from the worktree setup.
  EXPECT_EQ(commits(), "1");

  // Rows and a byte that is no UTF-8: the seal neither commits nor empties it.
  fs::remove_all(log_file());
  std::string mixed = common::compose_session_log({{"2026-05-20T08:00:00Z", "s1", "boot"}}) + "\xFF\xFE\n";
  write_file(log_file(), mixed);
  // A malformed line is committed as it stands (see below), but a byte that is not UTF-8 stops the
  // seal, which still reports success.
  EXPECT_TRUE(common::seal_and_rotate("alpha", 2));
  EXPECT_EQ(read_file(log_file()), mixed);
  EXPECT_EQ(commits(), "1");
}

TEST_F(SessionsLog, SealCommitsTheRowsOnceAndEmptiesTheLog) {
  // Nothing to seal: no file, then a blank one.
  ASSERT_TRUE(common::seal_and_rotate("alpha", 1));
  // Sealing with no log does not create one.
  EXPECT_FALSE(fs::exists(log_file()));
  write_file(log_file(), "\n  \n\n");
  ASSERT_TRUE(common::seal_and_rotate("alpha", 1));
  // A log of only blank lines is left as it is, and nothing is committed.
  EXPECT_EQ(read_file(log_file()), "\n  \n\n");
  EXPECT_EQ(commits(), "1");

  std::string rows = common::compose_session_log({{"2026-05-20T08:00:00Z", "s1", "boot"},
                                                  {"2026-05-20T08:01:00Z", "s1", "pulse"},
                                                  {"2026-05-20T08:02:00Z", "s1", "signoff"}});
  // A malformed line after three rows; the checks below show that it is committed.
  write_file(log_file(), rows + "not json\n");
  ASSERT_TRUE(common::seal_and_rotate("alpha", 2));
  EXPECT_EQ(commits(), "2");
  // The commit message names the agent and the generation given to the seal.
  EXPECT_EQ(git_out({"log", "-1", "--format=%s", "a-alpha"}, env_.seed()), "sessions: alpha seal gen 2");
  // The commit touches sessions.log alone.
  EXPECT_EQ(git_out({"show", "--name-only", "--format=", "a-alpha"}, env_.seed()), "sessions.log");
  // Committed as it stood, malformed line included.
  EXPECT_EQ(git_out({"show", "a-alpha:sessions.log"}, env_.seed()), rows + "not json");
  EXPECT_TRUE(fs::exists(log_file()));
  // The log is emptied, not deleted, after the commit.
  EXPECT_EQ(fs::file_size(log_file()), 0u);

  // Sealing an empty log commits nothing, whatever the generation.
  ASSERT_TRUE(common::seal_and_rotate("alpha", 3));
  EXPECT_EQ(commits(), "2");

  // The next generation starts from the empty file; the malformed line is gone for good.
  ASSERT_TRUE(common::append_session_entry("alpha", "s2", "boot"));
  EXPECT_EQ(common::parse_session_lines(read_file(log_file())).size(), 1u);
  EXPECT_EQ(read_file(log_file()).find("not json"), std::string::npos);
}

// A seal cut off between its commit and the emptying of the log: the next seal finds the rows already
// on the branch, empties the log and commits nothing twice.
TEST_F(SessionsLog, ALogTheBranchAlreadyHoldsIsSealed) {
  write_file(log_file(), common::compose_session_log({{"2026-05-20T08:00:00Z", "s1", "boot"}}));
  // Commits the log as a seal would but leaves it unemptied, as if the seal had stopped between
  // its two steps.
  ASSERT_TRUE(common::commit_agent_payload("alpha", {"sessions.log"}, "sessions: alpha seal gen 1"));
  ASSERT_EQ(commits(), "2");

  auto sealed = common::seal_and_rotate("alpha", 1);
  ASSERT_TRUE(sealed) << common::to_string(sealed.error());
  EXPECT_EQ(fs::file_size(log_file()), 0u);
  EXPECT_EQ(commits(), "2");

  // A log that differs from the branch is committed, and a failure then still has its reason, which
  // git gives on its standard output.
  write_file(log_file(), common::compose_session_log({{"2026-05-20T09:00:00Z", "s2", "boot"}}));
  // A log that differs from the branch gets a new commit, making three.
  ASSERT_TRUE(common::seal_and_rotate("alpha", 2));
  EXPECT_EQ(commits(), "3");
  const std::string git = test_support::system_git();
  if (git.empty()) GTEST_SKIP() << "no git in the system folders";
  // An untracked file for the refused commit to try.
  write_file(worktree() / "other.md", "x");
  NarrowedPath refusing("for a in \"$@\"; do [ \"$a\" = commit ] && { echo 'no changes added to commit'; exit 1; }; done\n"
                        "exec " + git + " \"$@\"\n");
  auto refused = common::commit_agent_payload("alpha", {"other.md"}, "refused");
  ASSERT_FALSE(refused);
  // The error text must carry more than the bare prefix, so the detail taken from standard output
  // is present.
  EXPECT_NE(common::to_string(refused.error()), "git failed: ");
  EXPECT_NE(refused.error().detail.find("no changes added to commit"), std::string::npos) << refused.error().detail;
}

TEST_F(SessionsLog, WithoutGitRowsWaitForTheNextSeal) {
  {
    // For this block PATH holds no git; append needs none, while seal does.
    NarrowedPath no_git;
    ASSERT_TRUE(common::append_session_entry("alpha", "s1", "boot"));
    ASSERT_TRUE(common::append_session_entry("alpha", "s1", "pulse"));
    auto sealed = common::seal_and_rotate("alpha", 1);
    // The seal fails with GitUnavailable and leaves both rows in the log.
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().kind, TrackedErrorKind::GitUnavailable);
    EXPECT_EQ(common::parse_session_lines(read_file(log_file())).size(), 2u);
    // The boot of the next generation joins the rows that could not be sealed.
    ASSERT_TRUE(common::append_session_entry("alpha", "s2", "boot"));
  }
  // With git back, one seal commits all three rows from both generations.
  ASSERT_TRUE(common::seal_and_rotate("alpha", 2));
  auto committed = common::parse_session_lines(git_out({"show", "a-alpha:sessions.log"}, env_.seed()));
  ASSERT_EQ(committed.size(), 3u);
  EXPECT_EQ(committed[0].trigger, "boot");
  EXPECT_EQ(committed[1].trigger, "pulse");
  EXPECT_EQ(committed[2].session_uuid, "s2");
  EXPECT_EQ(fs::file_size(log_file()), 0u);
  // One commit from setup plus this one; the failed seal made none.
  EXPECT_EQ(commits(), "2");
}

#ifndef _WIN32  // the writers are forked
TEST_F(SessionsLog, ConcurrentAppendsAndSealsLoseNoRow) {
  // Four forked writers each append twenty distinct rows, alternating pulse and commune, while the
  // parent seals in a loop.
  constexpr int WRITERS = 4;
  constexpr int ROWS_EACH = 20;
  // The writers start together once the parent is ready to seal.
  int gate[2];
  // A pipe serves as a start gate: each child blocks reading it until every write end is closed.
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < WRITERS; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child, its own copy of the write end is closed first, or end of file would never
    // come.
    if (pid == 0) {
      ::close(gate[1]);
      char byte = 0;
      // read returns 0 at end of file and ends the loop; it repeats only after an error, such as
      // an interrupted call.
      while (::read(gate[0], &byte, 1) < 0) {
      }
      // Failures become the exit status. The child leaves through _exit, so objects copied from
      // the parent are not destroyed a second time in the child.
      int failures = 0;
      for (int i = 0; i < ROWS_EACH; ++i) {
        const char* trigger = i % 2 == 0 ? "pulse" : "commune";
        // Each uuid is unique to a writer and an index, so every row must survive as its own
        // entry.
        if (!common::append_session_entry("alpha", "w" + std::to_string(w) + "-" + std::to_string(i), trigger)) {
          ++failures;
        }
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }

  ::close(gate[0]);
  ::close(gate[1]);  // end of file for every writer: go

  // Seal over and over while the writers run.
  std::uint32_t generation = 1;
  // Seal until every child is reaped. Each pass tries one seal, with a new generation, then polls
  // every child without blocking.
  std::size_t running = children.size();
  std::vector<int> statuses;
  while (running > 0) {
    (void)common::seal_and_rotate("alpha", generation++);
    for (auto& pid : children) {
      int status = 0;
      // A reaped child's pid is set to 0 so that it is not waited on again.
      if (pid != 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        statuses.push_back(status);
        pid = 0;
        --running;
      }
    }
  }
  // Every writer must exit 0, which means that all its appends reported success.
  for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // uuid/trigger keys gathered from the live log and from each commit that changed sessions.log.
  std::multiset<std::string> seen;
  auto add = [&](const std::string& text) {
    for (const auto& row : common::parse_session_lines(text)) seen.insert(row.session_uuid + "/" + row.trigger);
  };
  add(read_file(log_file()));
  // rev-list limited to sessions.log lists each commit that changed it, newest first.
  std::string shas = git_out({"rev-list", "a-alpha", "--", "sessions.log"}, env_.seed());
  std::istringstream lines(shas);
  for (std::string sha; std::getline(lines, sha);) {
    if (!sha.empty()) add(test_support::run_git({"show", sha + ":sessions.log"}, env_.seed()).out);
  }
  for (int w = 0; w < WRITERS; ++w) {
    for (int i = 0; i < ROWS_EACH; ++i) {
      std::string key = "w" + std::to_string(w) + "-" + std::to_string(i) + "/" + (i % 2 == 0 ? "pulse" : "commune");
      // At least one: the check is that no row is lost, not that none repeats.
      EXPECT_GE(seen.count(key), 1u) << key;
    }
  }
}

#endif

}  // namespace
