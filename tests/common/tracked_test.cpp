#include "common/tracked.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/context_lock.hpp"
#include "common/sessions_log.hpp"
#include "common/test_margin.hpp"
#include "common/zelkery.hpp"
#include "platform/fs.hpp"
#include "support/test_support.hpp"

namespace {

using common::TrackedError;
using common::TrackedErrorKind;

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(TrackedId, Rule) {
  for (std::string ok : {std::string("a1"), std::string("X-Y-Z-9"), std::string("agent_007"), std::string(200, 'a')}) {
    EXPECT_TRUE(common::validate_id_chars(ok)) << ok;
  }
  for (std::string bad : {"", "../etc", "a/b", "a\\b", "a.b", "a b", "a;b", "a|b", "a$b", "a`b", "caf\xC3\xA9", "a\nb", "-n", "--help"}) {
    EXPECT_FALSE(common::validate_id_chars(bad)) << bad;
  }
}

TEST(TrackedError, DisplayTexts) {
  auto shown = [](TrackedErrorKind kind, std::string detail) { return to_string(TrackedError{kind, std::move(detail)}); };
  EXPECT_EQ(shown(TrackedErrorKind::GitUnavailable, ""), "git unavailable \u2014 tracked-dir not versioned");
  EXPECT_EQ(shown(TrackedErrorKind::GitFailed, "git timed out"), "git failed: git timed out");
  EXPECT_EQ(shown(TrackedErrorKind::GitFailed, "fatal: x\n"), "git failed: fatal: x");
  // Git's lines on one line, every word kept: it becomes a line of a report or a message.
  EXPECT_EQ(shown(TrackedErrorKind::GitFailed,
                  "fatal: update_ref failed for ref 'refs/heads/a-x': cannot lock ref 'refs/heads/a-x': Unable to "
                  "create '/h/a-x.lock': File exists.\n\nAnother git process seems to be running in this "
                  "repository, e.g.\nan editor opened by 'git commit'.\n"),
            "git failed: fatal: update_ref failed for ref 'refs/heads/a-x': cannot lock ref 'refs/heads/a-x': Unable "
            "to create '/h/a-x.lock': File exists. Another git process seems to be running in this repository, e.g. "
            "an editor opened by 'git commit'.");
  EXPECT_EQ(shown(TrackedErrorKind::Io, "No such file or directory"), "io error: No such file or directory");
  EXPECT_EQ(shown(TrackedErrorKind::InvalidId, "../etc"), R"(invalid id: "../etc" (must match [A-Za-z0-9_-]+))");
  EXPECT_EQ(shown(TrackedErrorKind::InvalidId, ""), R"(invalid id: "" (must match [A-Za-z0-9_-]+))");
  EXPECT_EQ(shown(TrackedErrorKind::InvalidId, "a\"b\\c\nd\x1b"),
            R"(invalid id: "a\"b\\c\nd\u{1b}" (must match [A-Za-z0-9_-]+))");
  EXPECT_EQ(shown(TrackedErrorKind::WorktreeFailed, "fatal: nope\r\n\tthere\n"), "worktree add failed: fatal: nope there");
  EXPECT_EQ(shown(TrackedErrorKind::InvalidTrigger, "Boot"),
            R"(invalid trigger: "Boot" (must be one of boot|pulse|commune|signoff))");
}

TEST(CommitSubject, Compose) {
  EXPECT_EQ(common::compose_commit_subject("commune", "alpha", "echo", "hello world"), "commune: alpha echo \u2014 hello world");
  EXPECT_EQ(common::compose_commit_subject("commune", "alpha", "echo", ""), "commune: alpha echo");
  EXPECT_EQ(common::compose_commit_subject("signoff", "alpha", "init_signoff", "   \n  "), "signoff: alpha init_signoff");
  EXPECT_EQ(common::compose_commit_subject("signoff", "alpha", "live_context", "first\nsecond"),
            "signoff: alpha live_context \u2014 first");
  for (const char* kind : {"commune", "signoff", "echo", "context-save", "amend-signoff", "sessions", "migrate"}) {
    std::string subject = common::compose_commit_subject(kind, "alpha", "echo", "ok");
    EXPECT_EQ(subject, std::string(kind) + ": alpha echo \u2014 ok");
  }
}

TEST(CommitSubject, CapShort50) {
  struct Case {
    std::string text;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {repeat("a", 60), repeat("a", 50) + "\u2026"},
           {repeat("a", 50), repeat("a", 50)},
           {repeat("\xF0\x9F\x98\x80", 51), repeat("\xF0\x9F\x98\x80", 50) + "\u2026"},
           {"short body", "short body"},
           {"", ""},
           {"   ", ""},
           {"\n\n", ""},
           {"  x\r\ny", "x"},
           {repeat("a", 49) + " b", repeat("a", 49) + " \u2026"},
       }) {
    EXPECT_EQ(common::cap_short_50(c.text), c.want) << c.text;
  }
}

TEST(CommitMessage, Compose) {
  EXPECT_EQ(common::compose_commit_message("s", "Machine: m"), "s\n\nMachine: m");
  EXPECT_EQ(common::compose_commit_message("s", ""), "s");
}

}  // namespace

// ---- Against the real git ----

namespace {

namespace fs = std::filesystem;
using common::TrailerScope;
using test_support::git_out;
using test_support::read_file;
using test_support::run_git;
using test_support::ScopedCwd;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;
using test_support::write_script;

const std::string BOOTSTRAP_AUTHOR = "qev-bootstrap <qev-bootstrap@localhost>";

class Store : public ::testing::Test {
 protected:
  fs::path home() const { return tmp_ / "qev"; }
  fs::path root() const { return home() / "psyches" / "tracked"; }
  fs::path seed() const { return root() / "seed"; }

  // The user's project the committing process runs in.
  fs::path make_project(const std::string& name, const std::string& message) {
    fs::path repo = tmp_ / name;
    fs::create_directories(repo);
    git_out({"init", "-q", "-b", "main"}, repo);
    git_out({"commit", "-q", "--allow-empty", "-m", message}, repo);
    return repo;
  }

  std::string log_of(const std::string& branch, const std::string& format) {
    return git_out({"log", "--format=" + format, branch}, seed());
  }

  TempDir tmp_;
  ScopedEnv home_{"QEV_HOME", (tmp_ / "qev").string()};
  ScopedEnv global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv computer_{"COMPUTERNAME", "host1"};
};

// PATH narrowed to one folder, empty or holding a stand-in `git`.
class NarrowPath {
 public:
  explicit NarrowPath(const std::optional<std::string>& git_script = std::nullopt) {
    if (git_script) write_script(dir_ / "git", "#!/bin/sh\n" + *git_script);
    path_.emplace("PATH", dir_.path().string());
  }

 private:
  TempDir dir_;
  std::optional<ScopedEnv> path_;
};

TEST_F(Store, BootstrapMakesExactlyTheSeedAndIsIdempotent) {
  auto seed_dir = common::ensure_seed();
  ASSERT_TRUE(seed_dir) << to_string(seed_dir.error());
  EXPECT_EQ(*seed_dir, seed());
  EXPECT_EQ(git_out({"rev-parse", "--is-bare-repository"}, seed()), "true");
  EXPECT_EQ(git_out({"symbolic-ref", "HEAD"}, seed()), "refs/heads/main");
  EXPECT_EQ(git_out({"for-each-ref", "--format=%(refname)"}, seed()), "refs/heads/main");
  EXPECT_EQ(git_out({"log", "--format=%s|%an <%ae>|%cn <%ce>|%T|%b", "main"}, seed()),
            "init: tracked seed|" + BOOTSTRAP_AUTHOR + "|" + BOOTSTRAP_AUTHOR + "|4b825dc642cb6eb9a060e54bf8d69288fbee4904|");
  EXPECT_EQ(git_out({"config", "gc.worktreePruneExpire"}, seed()), "never");
  EXPECT_EQ(git_out({"config", "core.autocrlf"}, seed()), "false");
  EXPECT_EQ(git_out({"config", "core.eol"}, seed()), "lf");
  // The bootstrap commit's empty tree is an object of the store, not only a name.
  const auto fsck = test_support::run_git({"fsck", "--strict"}, seed());
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;

  std::string head = git_out({"rev-parse", "HEAD"}, seed());
  std::string config = read_file(seed() / "config");
  auto again = common::ensure_seed();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, seed());
  EXPECT_EQ(git_out({"rev-parse", "HEAD"}, seed()), head);
  EXPECT_EQ(git_out({"rev-list", "--all", "--count"}, seed()), "1");
  EXPECT_EQ(read_file(seed() / "config"), config);
}

TEST_F(Store, BootstrapCutShortIsCompleted) {
  fs::create_directories(root());
  git_out({"init", "-q", "--bare", seed().string()}, tmp_.path());  // stopped right after "init"
  ASSERT_TRUE(fs::exists(seed() / "HEAD"));
  auto seed_dir = common::ensure_seed();
  ASSERT_TRUE(seed_dir) << to_string(seed_dir.error());
  EXPECT_EQ(git_out({"log", "--format=%s", "main"}, seed()), "init: tracked seed");
  EXPECT_EQ(git_out({"symbolic-ref", "HEAD"}, seed()), "refs/heads/main");
  EXPECT_EQ(git_out({"config", "core.eol"}, seed()), "lf");
  auto worktree = common::ensure_agent_worktree("alpha");
  ASSERT_TRUE(worktree) << to_string(worktree.error());
}

TEST_F(Store, WorktreesForAgentsAndProjects) {
  auto agent = common::ensure_agent_worktree("alpha");
  ASSERT_TRUE(agent) << to_string(agent.error());
  EXPECT_EQ(*agent, root() / "agents" / "alpha");
  EXPECT_TRUE(fs::exists(*agent / ".git"));
  EXPECT_TRUE(fs::is_directory(seed() / "worktrees"));
  EXPECT_EQ(git_out({"symbolic-ref", "--short", "HEAD"}, *agent), "a-alpha");

  auto project = common::ensure_project_worktree("alpha");
  ASSERT_TRUE(project) << to_string(project.error());
  EXPECT_EQ(*project, root() / "projects" / "alpha");
  EXPECT_FALSE(fs::exists(root() / "projects" / "p-alpha"));
  EXPECT_EQ(git_out({"symbolic-ref", "--short", "HEAD"}, *project), "p-alpha");
  EXPECT_EQ(git_out({"rev-parse", "a-alpha", "p-alpha"}, seed()),
            git_out({"rev-parse", "main", "main"}, seed()));

  // An existing worktree is handed back as it is.
  auto listed = git_out({"worktree", "list", "--porcelain"}, seed());
  auto again = common::ensure_agent_worktree("alpha");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *agent);
  EXPECT_EQ(git_out({"worktree", "list", "--porcelain"}, seed()), listed);
}

TEST_F(Store, DeletedWorktreeComesBackWithItsHistory) {
  auto agent = common::ensure_agent_worktree("alpha");
  ASSERT_TRUE(agent);
  write_file(*agent / "live_context.md", "remember\n");
  ASSERT_TRUE(common::commit_agent_payload("alpha", {"live_context.md"}, "signoff: alpha live_context"));
  fs::remove_all(*agent);

  auto back = common::ensure_agent_worktree("alpha");
  ASSERT_TRUE(back) << to_string(back.error());
  EXPECT_EQ(read_file(*back / "live_context.md"), "remember\n");
  EXPECT_EQ(git_out({"symbolic-ref", "--short", "HEAD"}, *back), "a-alpha");
  EXPECT_EQ(git_out({"log", "--format=%s", "-1"}, *back), "signoff: alpha live_context");
}

// The seed's worktree entries are pruned when one of them has lost its worktree, and only then: a
// store whose worktrees are sound hands back an existing one without starting git.
TEST_F(Store, WorktreeEntriesArePrunedOnlyWhenOneLostItsWorktree) {
  std::string git;
  for (const char* candidate : {"/usr/bin/git", "/usr/local/bin/git", "/bin/git"}) {
    if (git.empty() && fs::exists(candidate)) git = candidate;
  }
  if (git.empty()) GTEST_SKIP() << "no git in the system folders";
  for (std::string id : {"alpha", "beta", "gamma"}) ASSERT_TRUE(common::ensure_agent_worktree(id));
  // A locked entry is git's to keep, whatever became of its worktree.
  git_out({"worktree", "lock", (root() / "agents" / "gamma").string()}, seed());
  fs::remove_all(root() / "agents" / "gamma");
  const fs::path log = tmp_ / "git.log";
  NarrowPath logging("echo \"$*\" >> '" + log.string() + "'\nexec " + git + " \"$@\"\n");
  const auto runs = [&] {
    std::string text = fs::exists(log) ? read_file(log) : "";
    fs::remove(log);
    return text;
  };

  ASSERT_TRUE(common::ensure_agent_worktree("alpha"));
  EXPECT_EQ(runs(), "");
  ASSERT_TRUE(common::ensure_seed());
  EXPECT_EQ(runs(), "");

  fs::remove_all(root() / "agents" / "beta");
  ASSERT_TRUE(common::ensure_agent_worktree("alpha"));
  const std::string pruned = runs();
  EXPECT_EQ(std::count(pruned.begin(), pruned.end(), '\n'), 1) << pruned;
  EXPECT_NE(pruned.find("worktree prune"), std::string::npos) << pruned;
  EXPECT_FALSE(fs::exists(seed() / "worktrees" / "beta"));
  EXPECT_TRUE(fs::exists(seed() / "worktrees" / "gamma"));
  ASSERT_TRUE(common::ensure_agent_worktree("alpha"));
  EXPECT_EQ(runs(), "");

  // An entry whose worktree's `.git` names another entry is one git would drop too.
  write_file(seed() / "worktrees" / "stray" / "gitdir", (root() / "agents" / "alpha" / ".git").string() + "\n");
  write_file(seed() / "worktrees" / "stray" / "HEAD", "ref: refs/heads/a-alpha\n");
  ASSERT_TRUE(common::ensure_seed());
  EXPECT_NE(runs().find("worktree prune"), std::string::npos);
}

// A lock younger than any git run of the store may belong to one still running: it stays. Older ones,
// wherever git leaves them in the seed, go; lock files outside the seed are not git's.
TEST_F(Store, OnlyLocksOlderThanAnyGitRunAreRemoved) {
  ScopedEnv own_bounds(common::TEST_TIME_MARGIN_ENV, std::nullopt);  // the program's own bound, no margin
  ASSERT_TRUE(common::ensure_agent_worktree("alpha"));
  const std::vector<fs::path> locks = {seed() / "worktrees" / "alpha" / "index.lock", seed() / "HEAD.lock",
                                       seed() / "refs" / "heads" / "a-alpha.lock"};
  for (const auto& lock : locks) write_file(lock, "");
  write_file(root() / "agents" / "alpha" / "notes.lock", "");
  EXPECT_EQ(common::store_lock_files(seed()).size(), 3u);
  EXPECT_TRUE(common::stale_store_locks(seed()).empty());
  EXPECT_EQ(common::clear_stale_store_locks(seed()), 0u);
  for (const auto& lock : locks) EXPECT_TRUE(fs::exists(lock)) << lock;

  const auto old = fs::file_time_type::clock::now() - common::STALE_LOCK_AGE - std::chrono::seconds(1);
  for (const auto& lock : locks) fs::last_write_time(lock, old);
  fs::last_write_time(root() / "agents" / "alpha" / "notes.lock", old);
  EXPECT_EQ(common::stale_store_locks(seed()).size(), 3u);
  EXPECT_EQ(common::clear_stale_store_locks(seed()), 3u);
  for (const auto& lock : locks) EXPECT_FALSE(fs::exists(lock)) << lock;
  EXPECT_TRUE(fs::exists(root() / "agents" / "alpha" / "notes.lock"));
}

TEST_F(Store, PlainFolderAtAWorktreePathIsAdoptedWithItsFiles) {
  // Written while git was missing: a folder with no .git where the worktree belongs.
  write_file(root() / "agents" / "beta" / "info.json", "{}");
  write_file(root() / "agents" / "beta" / "notes" / "a.md", "kept\n");
  auto worktree = common::ensure_agent_worktree("beta");
  ASSERT_TRUE(worktree) << to_string(worktree.error());
  EXPECT_TRUE(fs::exists(*worktree / ".git"));
  EXPECT_EQ(read_file(*worktree / "info.json"), "{}");
  EXPECT_EQ(read_file(*worktree / "notes" / "a.md"), "kept\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "agents"), fs::directory_iterator()), 1);
  ASSERT_TRUE(common::commit_agent_payload("beta", {"info.json"}, "fork: beta"));

  // The same after the worktree was lost: the branch's history stays, the folder's newer file wins.
  fs::remove_all(*worktree);
  write_file(root() / "agents" / "beta" / "info.json", "{\"newer\":true}");
  auto back = common::ensure_agent_worktree("beta");
  ASSERT_TRUE(back) << to_string(back.error());
  EXPECT_EQ(read_file(*back / "info.json"), "{\"newer\":true}");
  EXPECT_EQ(git_out({"log", "--format=%s", "-1"}, *back), "fork: beta");

  // Files left set aside by a run that was cut short are folded in by the next call.
  write_file(root() / "agents" / ".beta.kept" / "late.md", "late\n");
  ASSERT_TRUE(common::ensure_agent_worktree("beta"));
  EXPECT_EQ(read_file(*back / "late.md"), "late\n");
  EXPECT_FALSE(fs::exists(root() / "agents" / ".beta.kept"));
}

TEST_F(Store, WorktreeAddFailuresAndTheFallback) {
  // A seed that counts as bootstrapped without asking git.
  test_support::write_file(seed() / "HEAD", "ref: refs/heads/main\n");
  test_support::write_file(seed() / "refs" / "heads" / "main", std::string(40, '0') + "\n");
  struct Case {
    std::string first_error;  // what the first "worktree add" says on stderr (exit 128)
    bool fallback;
  };
  for (const auto& c : std::vector<Case>{{"fatal: a branch named 'a-x' already exists\n", true},
                                          {"FATAL: '../agents/x' is ALREADY USED BY WORKTREE at '/y'\n", true},
                                          {"Fatal: Already Exists\n", true},
                                          {"fatal: invalid reference: main\n", false}}) {
    fs::path log = tmp_ / "calls.log";
    fs::remove(log);
    NarrowPath git("echo \"$@\" >> '" + log.string() + "'\n" +
                   "case \"$*\" in\n"
                   "  *'worktree add -b'*) printf '%s' \"" + c.first_error + "\" >&2; exit 128;;\n"
                   "  *'worktree add --'*) printf 'fatal: second\\n' >&2; exit 128;;\n"
                   "esac\n");
    auto result = common::ensure_agent_worktree("x");
    ASSERT_FALSE(result);
    std::string calls = read_file(log);
    if (c.fallback) {
      EXPECT_EQ(result.error().kind, TrackedErrorKind::WorktreeFailed) << c.first_error;
      EXPECT_EQ(result.error().detail, "fatal: second\n");
      EXPECT_NE(calls.find("worktree add -- ../agents/x a-x"), std::string::npos) << calls;
    } else {
      EXPECT_EQ(result.error().kind, TrackedErrorKind::WorktreeFailed);
      EXPECT_EQ(result.error().detail, c.first_error);
      EXPECT_EQ(calls.find("worktree add --"), std::string::npos) << calls;
    }
    EXPECT_NE(calls.find("worktree add -b a-x -- ../agents/x main"), std::string::npos) << calls;
  }
}

TEST_F(Store, InvalidIdsAreRefusedBeforeAnythingIsCreated) {
  for (std::string id : {"../x", "a/b", "", "-n", "a.b", "a b"}) {
    for (auto kind : {common::WorktreeKind::Agent, common::WorktreeKind::Project}) {
      auto result = common::ensure_worktree(kind, id);
      ASSERT_FALSE(result) << id;
      EXPECT_EQ(result.error().kind, TrackedErrorKind::InvalidId);
      EXPECT_EQ(result.error().detail, id);
    }
    auto commit = common::commit_agent_payload(id, {"x"}, "s");
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().kind, TrackedErrorKind::InvalidId);
  }
  EXPECT_FALSE(fs::exists(seed()));
  EXPECT_FALSE(fs::exists(root() / "agents"));
  EXPECT_FALSE(fs::exists(root() / "projects"));
  EXPECT_FALSE(fs::exists(tmp_ / "x"));
}

TEST_F(Store, AgentCommitInsideAProject) {
  fs::path project = make_project("myproj",
                                  "feat: a head subject that runs on for well over seventy-two characters, really\n"
                                  "continued on a second line\n\nand a body");
  auto agent = common::ensure_agent_worktree("alpha");
  ASSERT_TRUE(agent);
  write_file(*agent / "live_context.md", "ctx\n");
  write_file(*agent / "memformat.xml", "<m/>\n");
  std::string subject = common::compose_commit_subject("signoff", "alpha", "live_context", "wrapped up\nmore");
  {
    ScopedCwd cwd(project);
    auto done = common::commit_agent_payload("alpha", {"live_context.md", "memformat.xml"}, subject);
    ASSERT_TRUE(done) << to_string(done.error());
  }
  std::string sha = git_out({"rev-parse", "HEAD"}, project);
  std::string head_subject = common::cap_subject_72(git_out({"log", "-1", "--format=%s"}, project));
  EXPECT_EQ(git_out({"log", "-1", "--format=%B", "a-alpha"}, seed()),
            "signoff: alpha live_context \u2014 wrapped up\n\nMachine: host1\nProject: myproj\nBranch: main\n"
            "Head-SHA: " + sha + "\nHead-Subject: " + head_subject);
  EXPECT_EQ(git_out({"show", "--name-only", "--format=", "a-alpha"}, seed()), "live_context.md\nmemformat.xml");
  EXPECT_EQ(git_out({"log", "-1", "--format=%an <%ae>|%cn <%ce>", "a-alpha"}, seed()),
            BOOTSTRAP_AUTHOR + "|" + BOOTSTRAP_AUTHOR);
  EXPECT_EQ(git_out({"log", "--format=%s", "main"}, seed()), "init: tracked seed");

  // The migration's longer time-out commits the same way.
  write_file(*agent / "live_context.md", "ctx 2\n");
  {
    ScopedCwd cwd(project);
    ASSERT_TRUE(common::commit_agent_payload_with_timeout("alpha", {"live_context.md"}, "migrate: alpha",
                                                          std::chrono::milliseconds(2000)));
  }
  EXPECT_EQ(git_out({"log", "-1", "--format=%(trailers:only)", "a-alpha"}, seed()),
            "Machine: host1\nProject: myproj\nBranch: main\nHead-SHA: " + sha + "\nHead-Subject: " + head_subject);
  const auto fsck = test_support::run_git({"fsck", "--strict"}, seed());
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
}

TEST_F(Store, CommitsOutsideAProjectAndForProjects) {
  fs::path plain = tmp_ / "plainproj";
  fs::create_directories(plain);
  ScopedCwd cwd(plain);
  auto agent = common::ensure_agent_worktree("alpha");
  ASSERT_TRUE(agent);
  write_file(*agent / "live_context.md", "ctx\n");
  ASSERT_TRUE(common::commit_agent_payload("alpha", {"live_context.md"}, "echo: alpha live_context"));
  EXPECT_EQ(git_out({"log", "-1", "--format=%B", "a-alpha"}, seed()),
            "echo: alpha live_context\n\nMachine: host1\nProject: plainproj");

  // Two agents' files in one project: two commits on the project's branch, no "Project: " trailer.
  auto project = common::ensure_project_worktree("gamma");
  ASSERT_TRUE(project);
  write_file(*project / "alpha.md", "a\n");
  ASSERT_TRUE(common::commit_project_payload("gamma", {"alpha.md"}, "signoff: alpha project_context"));
  write_file(*project / "beta.md", "b\n");
  ASSERT_TRUE(common::commit_project_payload("gamma", {"beta.md"}, "signoff: beta project_context"));
  EXPECT_EQ(log_of("p-gamma", "%s"), "signoff: beta project_context\nsignoff: alpha project_context\ninit: tracked seed");
  EXPECT_EQ(git_out({"log", "-1", "--format=%B", "p-gamma"}, seed()),
            "signoff: beta project_context\n\nMachine: host1");

  // Nothing changed: HEAD holds the file, which counts as committed, with no commit. A missing file:
  // refused, no commit.
  EXPECT_TRUE(common::commit_project_payload("gamma", {"beta.md"}, "again"));
  auto missing = common::commit_agent_payload("alpha", {"nope.md"}, "again");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, TrackedErrorKind::GitFailed);
  EXPECT_NE(missing.error().detail.find("nope.md"), std::string::npos);
  EXPECT_EQ(git_out({"rev-list", "--count", "p-gamma"}, seed()), "3");
  // Neither is a save left for a later writer.
  EXPECT_FALSE(fs::exists(root() / "projects" / ".gamma.unsaved"));
  EXPECT_FALSE(fs::exists(root() / "agents" / ".alpha.unsaved"));
}

// A writer ended between its write of a save's mark and the rename leaves the mark's temporary file:
// the next save takes away those of writers that have ended, and leaves a running writer's.
TEST_F(Store, AMarkLeftHalfWrittenByAWriterThatEndedGoesWithTheNextSave) {
  auto worktree = common::ensure_agent_worktree("alpha");
  ASSERT_TRUE(worktree);
  const int ended = test_support::ended_pid();
  const fs::path mark = common::unsaved_mark_path(*worktree);
  const fs::path left = mark.string() + fmt::format(".tmp.{}.2", ended);
  const fs::path running = mark.string() + fmt::format(".tmp.{}.2", getpid());
  const fs::path other = mark.parent_path() / fmt::format(".beta.unsaved.tmp.{}.2", ended);
  for (const auto& file : {left, running, other}) write_file(file, "live_context.md\n\nsignoff: alpha");
  write_file(*worktree / "live_context.md", "words\n");
  ASSERT_TRUE(common::commit_agent_payload("alpha", {"live_context.md"}, "signoff: alpha live_context"));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(other)) << "another worktree's mark is its own writers' business";
  EXPECT_FALSE(fs::exists(mark));
}

// A save whose commit failed is committed, with its own message, by the next writer of that context as
// it takes the context's lock, before that writer's own save.
TEST_F(Store, ASaveThatFailedIsCommittedWhenItsContextIsNextLocked) {
  const std::string git = test_support::system_git();
  if (git.empty()) GTEST_SKIP() << "no git in the system folders";
  struct Case {
    std::string name;
    std::function<common::TrackedResult<void>(const std::string& subject)> save;
    std::function<void()> lock;
    fs::path file;
    std::string branch;
  };
  const std::vector<Case> cases = {
      {"agent", [](const std::string& subject) { return common::commit_agent_payload("alpha", {"live_context.md"}, subject); },
       [] { ASSERT_TRUE(common::lock_agent_context("alpha")); }, root() / "agents" / "alpha" / "live_context.md",
       "a-alpha"},
      {"project", [](const std::string& subject) { return common::commit_project_payload("my proj", {"alpha.md"}, subject); },
       [] { ASSERT_TRUE(common::lock_project_context("my proj")); },
       common::project_worktree_path("my proj") / "alpha.md", common::project_branch_name("my proj")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.branch.starts_with("a-") ? common::ensure_agent_worktree("alpha")
                                           : common::ensure_project_worktree("my proj"));
    write_file(c.file, "first\n");
    {
      NarrowPath failing("for a in \"$@\"; do [ \"$a\" = commit ] && exit 1; done\nexec " + git + " \"$@\"\n");
      ASSERT_FALSE(c.save("save: first"));
    }
    ASSERT_TRUE(fs::exists(common::unsaved_mark_path(c.file.parent_path())));
    c.lock();
    EXPECT_FALSE(fs::exists(common::unsaved_mark_path(c.file.parent_path())));
    write_file(c.file, "second\n");
    ASSERT_TRUE(c.save("save: second"));
    EXPECT_EQ(log_of(c.branch, "%s"), "save: second\nsave: first\ninit: tracked seed");
    EXPECT_EQ(git_out({"show", c.branch + "~1:" + c.file.filename().string()}, seed()), "first");
    // With nothing left, taking the lock commits nothing.
    c.lock();
    EXPECT_EQ(git_out({"rev-list", "--count", c.branch}, seed()), "3");
  }
}

// A git that fails once its commit has landed leaves the save committed: nothing is reported and no
// mark is left. A save whose catch-up fails as well is kept beside its file, added to while it is not
// in history (a text it holds already is not added again), said on stderr by the writer that takes the
// lock, and committed with the next commit; the commit after that takes the copy out of the worktree.
TEST_F(Store, ASaveWhoseCatchUpFailsTooIsKeptBesideUntilTheNextCommit) {
  const std::string git = test_support::system_git();
  if (git.empty()) GTEST_SKIP() << "no git in the system folders";
  const std::string fail_commits = "for a in \"$@\"; do [ \"$a\" = commit ] && exit 1; done\nexec " + git + " \"$@\"\n";
  auto worktree = common::ensure_agent_worktree("alpha");
  ASSERT_TRUE(worktree);
  const fs::path file = *worktree / "live_context.md";
  const fs::path beside = *worktree / "live_context.unsaved.md";
  const fs::path mark = common::unsaved_mark_path(*worktree);

  write_file(file, "landed\n");
  {
    NarrowPath lands_then_fails("for a in \"$@\"; do [ \"$a\" = commit ] && { " + git + " \"$@\"; exit 1; }; done\nexec " +
                                git + " \"$@\"\n");
    EXPECT_TRUE(common::commit_agent_payload("alpha", {"live_context.md"}, "save: landed"));
  }
  EXPECT_FALSE(fs::exists(mark));

  for (const std::string text : {"first\n", "second\n"}) {
    write_file(file, text);
    NarrowPath failing(fail_commits);
    ASSERT_FALSE(common::commit_agent_payload("alpha", {"live_context.md"}, "save: " + text));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(common::lock_agent_context("alpha"));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                ::testing::MatchesRegex("WARNING: an earlier save of the live context of alpha is still not in its "
                                        "history \\(git failed: [^\n]*\\); its text is kept beside it as "
                                        "live_context.unsaved.md, which the next commit takes\n"));
  }
  {
    // A writer that left the file as it was: its catch-up fails again over the same text.
    NarrowPath failing(fail_commits);
    ASSERT_TRUE(common::commit_unsaved(common::WorktreeKind::Agent, "alpha"));
  }
  EXPECT_EQ(read_file(beside), "first\n\nsecond\n");
  EXPECT_EQ(log_of("a-alpha", "%s"), "save: landed\ninit: tracked seed");

  write_file(file, "third\n");
  ASSERT_TRUE(common::commit_agent_payload("alpha", {"live_context.md"}, "save: third"));
  EXPECT_EQ(log_of("a-alpha", "%s"), "save: third\nsave: landed\ninit: tracked seed");
  EXPECT_EQ(git_out({"show", "a-alpha:live_context.unsaved.md"}, seed()), "first\n\nsecond");
  EXPECT_EQ(git_out({"show", "a-alpha:live_context.md"}, seed()), "third");
  EXPECT_FALSE(fs::exists(mark));
  // In history, the copy is taken out by the next commit, which it does not fail.
  write_file(file, "fourth\n");
  ASSERT_TRUE(common::commit_agent_payload("alpha", {"live_context.md"}, "save: fourth"));
  EXPECT_FALSE(fs::exists(beside));
  EXPECT_EQ(git_out({"ls-tree", "--name-only", "a-alpha"}, seed()), "live_context.md");
  EXPECT_EQ(git_out({"show", "a-alpha~1:live_context.unsaved.md"}, seed()), "first\n\nsecond");
  EXPECT_EQ(git_out({"status", "--porcelain"}, *worktree), "");
  // The next outage starts a copy of its own.
  write_file(file, "fifth\n");
  {
    NarrowPath failing(fail_commits);
    ASSERT_FALSE(common::commit_agent_payload("alpha", {"live_context.md"}, "save: fifth"));
    ASSERT_TRUE(common::commit_unsaved(common::WorktreeKind::Agent, "alpha"));
  }
  EXPECT_EQ(read_file(beside), "fifth\n");
  ASSERT_TRUE(common::commit_unsaved(common::WorktreeKind::Agent, "alpha") == std::nullopt);
  EXPECT_EQ(git_out({"show", "a-alpha:live_context.unsaved.md"}, seed()), "fifth");

  // A copy that no mark names and history lacks (its writer ended before it named it) is committed by
  // the next commit, and taken out by the one after.
  write_file(file, "sixth\n");
  ASSERT_TRUE(common::commit_agent_payload("alpha", {"live_context.md"}, "save: sixth"));
  EXPECT_FALSE(fs::exists(beside));
  write_file(beside, "cut short\n");
  write_file(file, "seventh\n");
  ASSERT_TRUE(common::commit_agent_payload("alpha", {"live_context.md"}, "save: seventh"));
  EXPECT_EQ(git_out({"show", "a-alpha:live_context.unsaved.md"}, seed()), "cut short");
  write_file(file, "eighth\n");
  ASSERT_TRUE(common::commit_agent_payload("alpha", {"live_context.md"}, "save: eighth"));
  EXPECT_FALSE(fs::exists(beside));
  EXPECT_EQ(git_out({"ls-tree", "--name-only", "a-alpha"}, seed()), "live_context.md");
  EXPECT_EQ(git_out({"status", "--porcelain"}, *worktree), "");
}

TEST_F(Store, UserConfigurationAndEnvironmentCannotRedirectCommits) {
  fs::path hooks = tmp_ / "hooks";
  write_script(hooks / "pre-commit", "#!/bin/sh\nexit 1\n");
  write_script(hooks / "post-checkout", "#!/bin/sh\nexit 1\n");
  write_file(tmp_ / "gitconfig", "[commit]\n\tgpgsign = true\n[gpg]\n\tprogram = /bin/false\n[author]\n\tname = A\n\temail = a@x\n"
                                     "[committer]\n\tname = C\n\temail = c@x\n[core]\n\thooksPath = " +
                                     hooks.string() + "\n");
  ScopedEnv global("GIT_CONFIG_GLOBAL", (tmp_ / "gitconfig").string());
  fs::path elsewhere = tmp_ / "elsewhere";
  fs::create_directories(elsewhere);
  git_out({"init", "-q", elsewhere.string()}, tmp_.path());
  ScopedEnv dir("GIT_DIR", (elsewhere / ".git").string());
  ScopedEnv index("GIT_INDEX_FILE", (tmp_ / "stray.index").string());
  ScopedEnv author("GIT_AUTHOR_NAME", "Someone Else");

  auto agent = common::ensure_agent_worktree("alpha");
  ASSERT_TRUE(agent) << to_string(agent.error());
  write_file(*agent / "live_context.md", "ctx\n");
  auto done = common::commit_agent_payload("alpha", {"live_context.md"}, "signoff: alpha live_context");
  ASSERT_TRUE(done) << to_string(done.error());
  EXPECT_EQ(git_out({"log", "-1", "--format=%an|%G?", "a-alpha"}, seed()), "qev-bootstrap|N");
  for (const char* ref : {"a-alpha", "main"}) {
    EXPECT_EQ(git_out({"log", "-1", "--format=%an <%ae>|%cn <%ce>", ref}, seed()), BOOTSTRAP_AUTHOR + "|" + BOOTSTRAP_AUTHOR)
        << ref;
  }
  EXPECT_FALSE(fs::exists(tmp_ / "stray.index"));
  EXPECT_EQ(run_git({"rev-parse", "--verify", "-q", "HEAD"}, elsewhere).exit_code, 1);
}

TEST_F(Store, HungGitTimesOutWithoutLeftovers) {
  auto agent = common::ensure_agent_worktree("alpha");
  ASSERT_TRUE(agent);
  write_file(*agent / "live_context.md", "ctx\n");
  ScopedEnv own_bounds(common::TEST_TIME_MARGIN_ENV, std::nullopt);  // the program's own bound, no margin
  // The lock it holds is released only when it is ended politely, by shell built-ins alone (a forked
  // `rm` might not start within the runner's grace on a loaded machine).
  // A run without -C (a version probe) has no folder of the test's to mark, and marks none: the current
  // folder is the checkout the tests run from.
  NarrowPath hung(R"(PATH=/usr/bin:/bin
lock=/dev/null
[ "$1" = "-C" ] && lock="$2/stand-in.lock"
trap 'echo released > "$lock"; exit 143' TERM
echo held > "$lock"
sleep 30 &
wait
)");
  auto done = common::commit_agent_payload("alpha", {"live_context.md"}, "signoff: alpha live_context");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, TrackedErrorKind::GitFailed);
  EXPECT_EQ(to_string(done.error()), "git failed: git timed out");
  int ran = 0;
  for (const fs::path& dir : {*agent, seed()}) {
    if (!fs::exists(dir / "stand-in.lock")) continue;
    ++ran;
    EXPECT_EQ(read_file(dir / "stand-in.lock"), "released\n") << dir << ": not ended with SIGTERM first";
  }
  EXPECT_GE(ran, 1) << "the stand-in never ran";
  int status = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(read_file(*agent / "live_context.md"), "ctx\n");
}

TEST_F(Store, WithoutGitOnAFreshStore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        NarrowPath no_git;
        int unavailable = 0;
        for (int i = 0; i < 3; ++i) {
          auto seed_dir = common::ensure_seed();
          unavailable += !seed_dir && seed_dir.error().kind == TrackedErrorKind::GitUnavailable;
        }
        bool folder = fs::is_directory(seed());
        std::exit(unavailable == 3 && folder ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "^WARNING: git unavailable \u2014 tracked-dir not versioned \\(commune/signoff still functional\\)\n$");
}

TEST_F(Store, WithoutGitExistingWorktreesStillServe) {
  ASSERT_TRUE(common::ensure_agent_worktree("alpha"));
  NarrowPath no_git;
  auto existing = common::ensure_agent_worktree("alpha");
  ASSERT_TRUE(existing) << to_string(existing.error());
  write_file(root() / "agents" / "beta" / "info.json", "{}");  // a writer that went on without a worktree
  auto fresh = common::ensure_agent_worktree("beta");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().kind, TrackedErrorKind::GitUnavailable);
  EXPECT_EQ(read_file(root() / "agents" / "beta" / "info.json"), "{}");
  EXPECT_FALSE(fs::exists(root() / "agents" / ".beta.kept"));
  write_file(*existing / "live_context.md", "ctx\n");
  auto commit = common::commit_agent_payload("alpha", {"live_context.md"}, "s");
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().kind, TrackedErrorKind::GitUnavailable);
  EXPECT_EQ(read_file(*existing / "live_context.md"), "ctx\n");
}

// A commit onto the branch while the worktree is the user's: the branch gets the new text, each other file
// as its tip holds it, on top of that tip, under the store's identity; the worktree keeps its HEAD (but
// that one on the branch with a merge of the user's waiting is detached at the commit it named), its
// index and its files. One git run, and one more only to read the commit to detach at.
TEST_F(Store, ACommitOntoTheBranchLeavesTheWorktreeAsTheUserHasIt) {
  const std::string git = test_support::system_git();
  if (git.empty()) GTEST_SKIP() << "no git in the system folders";
  const fs::path wt = root() / "agents" / "alpha";
  const fs::path admin = seed() / "worktrees" / "alpha";
  const auto user_git = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-c", "user.name=u", "-c", "user.email=u@example.org"};
    all.insert(all.end(), args.begin(), args.end());
    return run_git(all, wt);
  };
  struct Case {
    std::string name;
    std::function<void()> leave;
    std::size_t git_runs;
    bool detached_by_the_commit;
  };
  const std::vector<Case> cases = {
      {"detached at an older commit, with an edit and a staged file",
       [&] {
         git_out({"checkout", "-q", "--detach", "HEAD~1"}, wt);
         write_file(wt / "live_context.md", "ONE\nUSER-EDIT\n");
         write_file(wt / "notes.md", "mine\n");
         git_out({"add", "notes.md"}, wt);
       },
       1, false},
      {"on its branch, a merge of the user's stopped on a conflict",
       [&] {
         git_out({"branch", "side", "HEAD~1"}, wt);
         git_out({"checkout", "-q", "side"}, wt);
         write_file(wt / "live_context.md", "SIDE\n");
         ASSERT_EQ(user_git({"commit", "-qam", "side"}).exit_code, 0);
         git_out({"checkout", "-q", "a-alpha"}, wt);
         ASSERT_NE(user_git({"merge", "-q", "side"}).exit_code, 0);
       },
       2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "qev");
    ASSERT_TRUE(common::ensure_agent_worktree("alpha"));
    write_file(wt / "info.json", "{}\n");
    write_file(wt / "live_context.md", "ONE\n");
    ASSERT_TRUE(common::commit_agent_payload("alpha", {"info.json", "live_context.md"}, "one"));
    write_file(wt / "live_context.md", "TWO\n");
    ASSERT_TRUE(common::commit_agent_payload("alpha", {"live_context.md"}, "two"));
    ASSERT_NO_FATAL_FAILURE(c.leave());
    write_file(wt / "sessions.log", "{\"row\":1}\n");
    const std::string tip = git_out({"rev-parse", "a-alpha"}, seed());
    const std::string head_file = read_file(admin / "HEAD");
    const std::string status = git_out({"status", "--porcelain"}, wt);
    const std::string staged = git_out({"diff", "--cached"}, wt);
    const std::string on_disk = read_file(wt / "live_context.md");

    const fs::path log = tmp_ / "git.log";
    fs::remove(log);
    {
      NarrowPath logging("echo \"$*\" >> '" + log.string() + "'\nexec " + git + " \"$@\"\n");
      auto done = common::commit_onto_branch(wt, {{"live_context.md", "THREE\n"}, {"sessions.log", std::nullopt}},
                                             "save: alpha live_context", TrailerScope::Agent);
      ASSERT_TRUE(done) << to_string(done.error());
    }
    // The store's runs; the stamp of the folder the test runs in has its own.
    const std::string runs = read_file(log);
    std::size_t store_runs = 0;
    for (const auto& line : test_support::lines_of(runs)) store_runs += line.find(root().string()) != std::string::npos;
    EXPECT_EQ(store_runs, c.git_runs) << runs;

    EXPECT_EQ(git_out({"rev-parse", "a-alpha~1"}, seed()), tip);
    EXPECT_EQ(git_out({"show", "a-alpha:live_context.md"}, seed()), "THREE");
    EXPECT_EQ(git_out({"show", "a-alpha:sessions.log"}, seed()), "{\"row\":1}");
    EXPECT_EQ(git_out({"show", "a-alpha:info.json"}, seed()), "{}");
    EXPECT_EQ(log_of("a-alpha", "%s|%an <%ae>|%cn <%ce>").substr(0, 200).find("save: alpha live_context|" +
                                                                                BOOTSTRAP_AUTHOR + "|" + BOOTSTRAP_AUTHOR),
              0u);
    EXPECT_EQ(git_out({"status", "--porcelain"}, wt), status);
    EXPECT_EQ(git_out({"diff", "--cached"}, wt), staged);
    EXPECT_EQ(read_file(wt / "live_context.md"), on_disk);
    if (c.detached_by_the_commit) {
      EXPECT_EQ(read_file(admin / "HEAD"), tip + "\n");
      EXPECT_TRUE(fs::exists(admin / "MERGE_HEAD"));
    } else {
      EXPECT_EQ(read_file(admin / "HEAD"), head_file);
    }
    EXPECT_EQ(run_git({"fsck", "--no-dangling"}, seed()).exit_code, 0);
  }
}

// A user whose git speaks another language: the store's git speaks the C locale all the same, so the
// messages the store matches read as it expects. Here git's "already exists", on which a worktree whose
// folder was deleted is checked out again on its surviving branch.
TEST_F(Store, TheStoresGitSpeaksTheCLocaleWhateverLanguageTheUsersSpeaks) {
  ScopedEnv language("LANGUAGE", "de");
  ScopedEnv locale("LC_ALL", "C.UTF-8");
  const char* path = std::getenv("PATH");
  const auto said = test_support::run_process({"git", "-C", (tmp_ / "nowhere").string(), "status"}, "",
                                              {{"PATH", path ? path : "/usr/bin:/bin"}, {"LANGUAGE", "de"},
                                               {"LC_ALL", "C.UTF-8"}},
                                              tmp_.path());
  if (said.err.empty() || said.err.starts_with("fatal:")) GTEST_SKIP() << "git speaks no other language here: " << said.err;
  auto agent = common::ensure_agent_worktree("alpha");
  ASSERT_TRUE(agent) << to_string(agent.error());
  write_file(*agent / "live_context.md", "remember\n");
  ASSERT_TRUE(common::commit_agent_payload("alpha", {"live_context.md"}, "signoff: alpha live_context"));
  fs::remove_all(*agent);

  auto back = common::ensure_agent_worktree("alpha");
  ASSERT_TRUE(back) << to_string(back.error());
  EXPECT_EQ(read_file(*back / "live_context.md"), "remember\n");
  EXPECT_EQ(git_out({"log", "--format=%s", "-1"}, *back), "signoff: alpha live_context");
}

// A writer that moves the branch between the read of its tip and the move of the ref: the commit is built
// again on the tip that writer left, and both commits stay on the branch. Fast-import says so in one of two
// ways: the tip it built on no longer contains the ref's, or the ref moved between its read and its lock.
TEST_F(Store, ACommitOntoTheBranchMovedMeanwhileLandsOnTopOfIt) {
  const std::string git = test_support::system_git();
  if (git.empty()) GTEST_SKIP() << "no git in the system folders";
  const fs::path wt = root() / "agents" / "alpha";
  const std::string at_seed = git + " -C '" + seed().string() + "'";
  const std::string sed = fs::exists("/usr/bin/sed") ? "/usr/bin/sed" : "/bin/sed";
  const std::string cat = fs::exists("/usr/bin/cat") ? "/usr/bin/cat" : "/bin/cat";
  struct Case {
    std::string name;
    // What the first fast-import run does once the other writer moved the branch from "$old".
    std::string first_run;
  };
  const std::vector<Case> cases = {
      {"its tip does not contain the ref's",
       sed + " \"s|^from refs/heads/a-alpha^0$|from $old|\" | " + git + " \"$@\"; exit $?"},
      // As git says it when the ref is not where it read it once it takes the ref's lock.
      {"it cannot lock the ref", cat + " > /dev/null; " + at_seed + " update-ref refs/heads/a-alpha $old $old; exit $?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    ASSERT_TRUE(common::ensure_agent_worktree("alpha"));
    write_file(wt / "live_context.md", "ONE\n");
    ASSERT_TRUE(common::commit_agent_payload("alpha", {"live_context.md"}, "one"));
    git_out({"checkout", "-q", "--detach"}, wt);
    // Another writer's commit, made ready on the tip and put on the branch by the first fast-import run.
    const std::string tree = git_out({"rev-parse", "a-alpha^{tree}"}, seed());
    const std::string other = git_out({"commit-tree", tree, "-p", "a-alpha", "-m", "other writer"}, seed());
    const fs::path mark = tmp_ / "moved";
    fs::remove(mark);
    NarrowPath racing("case \"$*\" in *fast-import*) if [ ! -e '" + mark.string() + "' ]; then : > '" + mark.string() +
                      "'; old=$(" + at_seed + " rev-parse a-alpha); " + at_seed + " update-ref refs/heads/a-alpha " +
                      other + "; " + c.first_run + "; fi;; esac\nexec " + git + " \"$@\"\n");
    auto done = common::commit_onto_branch(wt, {{"live_context.md", "TWO\n"}}, "save two", TrailerScope::Agent);
    ASSERT_TRUE(done) << to_string(done.error());
    EXPECT_TRUE(fs::exists(mark)) << "the other writer never moved the branch";
    EXPECT_EQ(git_out({"rev-parse", "a-alpha~1"}, seed()), other);
    EXPECT_EQ(git_out({"show", "a-alpha:live_context.md"}, seed()), "TWO");
  }
}

// The user's commit on a HEAD detached at the tip of alpha's branch, which `doctor --fix` brings into the
// branch by moving the branch up to it. Answers that commit.
std::string commit_detached_at_the_tip(const fs::path& wt) {
  git_out({"checkout", "-q", "--detach"}, wt);
  write_file(wt / "notes.md", "mine\n");
  git_out({"add", "notes.md"}, wt);
  git_out({"commit", "-q", "-m", "mine"}, wt);
  return git_out({"rev-parse", "HEAD"}, wt);
}

// `doctor --fix` repairs a worktree only while it holds the locks that the saves of its context and the
// seal of its session rows take: while another writer holds one, that worktree is left as it is, and the
// line says to run --fix again, which then puts it back.
TEST_F(Store, ARepairLeavesAWorktreeWhoseLocksAnotherWriterHoldsAsItIs) {
  ScopedEnv own_bounds(common::TEST_TIME_MARGIN_ENV, std::nullopt);  // the waits as given, no margin
  const fs::path wt = root() / "agents" / "alpha";
  const fs::path admin = seed() / "worktrees" / "alpha";
  struct Case {
    std::string name;
    std::function<std::optional<platform::FileLock>()> hold;
    std::string why;  // what the line says after the worktree's name
  };
  const std::vector<Case> cases = {
      {"a save holds the context's lock",
       [] {
         auto lock = common::lock_agent_context("alpha");
         return lock ? std::optional<platform::FileLock>(std::move(*lock)) : std::nullopt;
       },
       "another writer of it holds its lock ("},
      {"a seal holds the session log's lock",
       [&] {
         auto lock = common::lock_session_log(wt, "alpha");
         return lock ? std::optional<platform::FileLock>(std::move(*lock)) : std::nullopt;
       },
       "its session rows could not be held still ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    ASSERT_TRUE(common::ensure_agent_worktree("alpha"));
    write_file(wt / "live_context.md", "ONE\n");
    ASSERT_TRUE(common::commit_agent_payload("alpha", {"live_context.md"}, "one"));
    const std::string tip = git_out({"rev-parse", "a-alpha"}, seed());
    const std::string mine = commit_detached_at_the_tip(wt);
    {
      auto held = c.hold();
      ASSERT_TRUE(held);
      const auto lines = common::repair_store(std::chrono::milliseconds(200));
      ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
      EXPECT_TRUE(lines[0].starts_with("could not repair agents/alpha: " + c.why)) << lines[0];
      EXPECT_TRUE(lines[0].ends_with("); nothing was changed there: run `zelk doctor --fix` again")) << lines[0];
      EXPECT_EQ(read_file(admin / "HEAD"), mine + "\n");
      EXPECT_EQ(git_out({"rev-parse", "a-alpha"}, seed()), tip);
    }
    const auto lines = common::repair_store(std::chrono::milliseconds(200));
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("pointed HEAD of agents/alpha at refs/heads/a-alpha again")) << lines[0];
    EXPECT_EQ(git_out({"rev-parse", "a-alpha"}, seed()), mine);
  }
}

// A writer that takes no lock (the user's own git, a program of an older make) moves the branch on between
// `doctor --fix`'s move of the branch and its pointing of HEAD: HEAD then names the branch, and the index
// and files are brought up to the tip that writer left, so the next save in the worktree cannot undo its
// commit. Where an uncommitted change of the user's is in the way, HEAD is left detached where the worktree
// stands, and the line says so.
TEST_F(Store, ARepairBringsTheWorktreeUpToABranchMovedOnByAWriterWithoutTheLocks) {
  const std::string git = test_support::system_git();
  if (git.empty()) GTEST_SKIP() << "no git in the system folders";
  const fs::path wt = root() / "agents" / "alpha";
  const fs::path admin = seed() / "worktrees" / "alpha";
  const fs::path mark = tmp_ / "moved";
  // Right after --fix's move of the branch, the other writer's commit of live_context.md goes on top.
  const std::string outside = "printf 'commit refs/heads/a-alpha\\ncommitter w <w@example.org> 0 +0000\\ndata 7\\noutside"
                              "\\nfrom refs/heads/a-alpha^0\\nM 100644 inline live_context.md\\ndata 8\\nOUTSIDE\\n\\n' | " +
                              git + " -C '" + seed().string() + "' fast-import --quiet";
  struct Case {
    std::string name;
    bool users_edit;
  };
  for (const auto& c : std::vector<Case>{{"nothing of the user's in the way", false},
                                         {"an edit of the user's to the file that writer changed", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    fs::remove(mark);
    ASSERT_TRUE(common::ensure_agent_worktree("alpha"));
    write_file(wt / "live_context.md", "ONE\n");
    ASSERT_TRUE(common::commit_agent_payload("alpha", {"live_context.md"}, "one"));
    const std::string mine = commit_detached_at_the_tip(wt);
    if (c.users_edit) write_file(wt / "live_context.md", "USER-EDIT\n");
    std::vector<std::string> lines;
    {
      NarrowPath racing("case \"$*\" in *update-ref*refs/heads/a-alpha*) if [ ! -e '" + mark.string() + "' ]; then : > '" +
                        mark.string() + "'; " + git + " \"$@\" || exit $?; " + outside + "; exit $?; fi;; esac\nexec " +
                        git + " \"$@\"\n");
      lines = common::repair_store();
    }
    ASSERT_TRUE(fs::exists(mark)) << "the other writer never moved the branch";
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_EQ(git_out({"log", "-1", "--format=%s", "a-alpha"}, seed()), "outside");
    EXPECT_EQ(git_out({"rev-parse", "a-alpha~1"}, seed()), mine);
    if (!c.users_edit) {
      EXPECT_TRUE(lines[0].starts_with("pointed HEAD of agents/alpha at refs/heads/a-alpha again")) << lines[0];
      EXPECT_EQ(read_file(admin / "HEAD"), "ref: refs/heads/a-alpha\n");
      EXPECT_EQ(read_file(wt / "live_context.md"), "OUTSIDE\n");
      EXPECT_EQ(git_out({"status", "--porcelain"}, wt), "");
      continue;
    }
    EXPECT_TRUE(lines[0].starts_with("could not point HEAD of agents/alpha at refs/heads/a-alpha: a-alpha moved on to "))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with(": run `zelk doctor --fix` again")) << lines[0];
    EXPECT_EQ(read_file(admin / "HEAD"), mine + "\n");
    EXPECT_EQ(read_file(wt / "live_context.md"), "USER-EDIT\n");
    EXPECT_EQ(git_out({"status", "--porcelain"}, wt), " M live_context.md");
  }
}

// A save judged the worktree not settled on its branch, and the user or `doctor --fix` put it back on the
// branch before the save committed: the save does not detach that HEAD again. It is made as on a settled
// worktree, its text written into the worktree's file and committed there, which leaves HEAD, the index
// and the file equal to the branch's tip.
TEST_F(Store, ACommitOntoTheBranchOfAWorktreePutBackOnItMeanwhileIsMadeInTheWorktree) {
  const fs::path wt = root() / "agents" / "alpha";
  const fs::path admin = seed() / "worktrees" / "alpha";
  struct Case {
    std::string name;
    std::function<void()> leave;
  };
  const std::vector<Case> cases = {
      {"settled on its branch", [] {}},
      {"settled on its branch, with a file of the user's not committed",
       [&] { write_file(wt / "notes.md", "mine\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    ASSERT_TRUE(common::ensure_agent_worktree("alpha"));
    write_file(wt / "live_context.md", "ONE\n");
    ASSERT_TRUE(common::commit_agent_payload("alpha", {"live_context.md"}, "one"));
    c.leave();
    const std::string tip = git_out({"rev-parse", "a-alpha"}, seed());

    auto done = common::commit_onto_branch(wt, {{"live_context.md", "TWO\n"}}, "save: alpha live_context",
                                           TrailerScope::Agent);
    ASSERT_TRUE(done) << to_string(done.error());
    EXPECT_EQ(read_file(admin / "HEAD"), "ref: refs/heads/a-alpha\n") << "the save detached a settled HEAD";
    EXPECT_EQ(git_out({"rev-parse", "a-alpha~1"}, seed()), tip);
    EXPECT_EQ(log_of("a-alpha", "%s").substr(0, 24), "save: alpha live_context");
    EXPECT_EQ(git_out({"show", "a-alpha:live_context.md"}, seed()), "TWO");
    EXPECT_EQ(read_file(wt / "live_context.md"), "TWO\n");
    EXPECT_EQ(git_out({"status", "--porcelain", "--", "live_context.md"}, wt), "");
    if (fs::exists(wt / "notes.md")) {
      EXPECT_EQ(read_file(wt / "notes.md"), "mine\n");
    }
  }
}

}  // namespace
