/*
 * Tests the move from the flat layout to per-agent git worktrees. In the flat layout each agent's
 * files sit in the store root as <id>.log, <id>.md and <id>-memformat.xml. After migration they
 * live under agents/<id> as daemon.log, live_context.md and memformat.xml, beside an info.json
 * built from the agent's perch record. The Migration fixture gives each test a fresh tracked store
 * and inspects branch a-<id> in the seed repository to check commits. Tests run
 * common::ensure_seed or common::migrate_legacy and capture stderr for the summary line and
 * warnings. They cover a first run, late files beside an existing worktree, names that are not
 * legacy, missing git and a failing commit.
 */
#include "common/legacy_migration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "common/zelkery.hpp"
#include "platform/fs.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;
using common::ProjectHistoryEntry;
using test_support::git_out;
using test_support::NarrowedPath;
using test_support::read_file;
using test_support::TrackedStoreEnv;
using test_support::write_file;

// Every migration commit subject ends with this text, after "migrate: <id> —".
const std::string SUBJECT = "import legacy flat layout";

// Bare strings become entries with an empty branch and ts for both times. Objects are kept only
// with a string name, branch, first_seen and last_seen, and extra members are ignored. Numbers,
// null, booleans, arrays and objects lacking or mistyping branch are dropped. Order and repeats
// are preserved.
TEST(ProjectHistoryFromValues, KeepsStringsAndEntriesInOrder) {
  const std::string ts = "2025-01-01T00:00:00Z";
  std::vector<Json> values = {
      "alpha",
      42,
      nullptr,
      true,
      Json::array({"n", "b", "f", "l"}),
      Json{{"name", "beta"}, {"branch", "main"}, {"first_seen", "f"}, {"last_seen", "l"}, {"extra", 1}},
      Json{{"name", "gamma"}, {"first_seen", "f"}, {"last_seen", "l"}},
      Json{{"name", "delta"}, {"branch", 7}, {"first_seen", "f"}, {"last_seen", "l"}},
      "alpha",
  };
  EXPECT_EQ(common::project_history_from_values(values, ts),
            (std::vector<ProjectHistoryEntry>{{"alpha", "", ts, ts}, {"beta", "main", "f", "l"}, {"alpha", "", ts, ts}}));
  EXPECT_TRUE(common::project_history_from_values({}, ts).empty());
}

class Migration : public ::testing::Test {
 protected:
  fs::path root() const { return env_.root(); }
  fs::path agent(const std::string& id) const { return root() / "agents" / id; }
  // Reads the given format field for each commit on the agent's branch a-<id> in the seed
  // repository, newest first.
  std::string log_of(const std::string& id, const std::string& format) const {
    return git_out({"log", "--format=" + format, "a-" + id}, env_.seed());
  }
  // Names of the files touched by the newest commit on a-<id>, one per line.
  std::string last_files(const std::string& id) const {
    return git_out({"show", "--name-only", "--format=", "a-" + id}, env_.seed());
  }
  // Content with a CR LF ending, raw non-ASCII bytes and a trailing blank line, so any rewrite
  // during the move would show up as a mismatch.
  std::string bytes(const std::string& tag) const { return "# " + tag + "\r\n\xFF\xFE raw\n\n"; }

  // Gives each test its own store root and seed repository.
  TrackedStoreEnv env_;
};

// Runs `body` and returns what it wrote on stderr.
template <class Body>
std::string stderr_of(Body body) {
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

TEST_F(Migration, ColdPathMovesFilesUnchangedAndCommitsOncePerAgent) {
  write_file(root() / "alpha.log", bytes("alpha log"));
  write_file(root() / "alpha.md", bytes("alpha md"));
  write_file(root() / "beta.log", bytes("beta log"));
  write_file(root() / "beta-memformat.xml", bytes("beta xml"));
  // gamma has only the .md file and alpha no memformat file, so each agent's commit should hold
  // just what that agent had.
  write_file(root() / "gamma.md", bytes("gamma md"));
  // A perch record with bare strings in its project history, last changed at a known moment.
  fs::path perch = common::info_file("alpha");
  write_file(perch, R"({"zelk_id":"alpha","project_history":["proj1",{"name":"proj2","branch":"dev",)"
                    R"("first_seen":"a","last_seen":"b"},"proj3",5]})");
  // Bare project names, last_started and the machine entry in the expected info.json all carry ts,
  // which matches this set modification time.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1735689600));  // 2025-01-01
  ASSERT_TRUE(platform::set_modification_time(perch, when));

  std::string err = stderr_of([] { ASSERT_TRUE(common::ensure_seed()); });
  // One summary line counts the agents moved: alpha, beta and gamma make three.
  EXPECT_EQ(err, "migrated 3 agents to forked layout\n");

  EXPECT_EQ(read_file(agent("alpha") / "daemon.log"), bytes("alpha log"));
  EXPECT_EQ(read_file(agent("alpha") / "live_context.md"), bytes("alpha md"));
  EXPECT_FALSE(fs::exists(agent("alpha") / "memformat.xml"));
  EXPECT_EQ(read_file(agent("beta") / "daemon.log"), bytes("beta log"));
  EXPECT_EQ(read_file(agent("beta") / "memformat.xml"), bytes("beta xml"));
  EXPECT_FALSE(fs::exists(agent("beta") / "live_context.md"));
  EXPECT_EQ(read_file(agent("gamma") / "live_context.md"), bytes("gamma md"));
  EXPECT_FALSE(fs::exists(agent("gamma") / "daemon.log"));
  for (const char* gone : {"alpha.log", "alpha.md", "beta.log", "beta-memformat.xml", "gamma.md"}) {
    EXPECT_FALSE(fs::exists(root() / gone)) << gone;
  }

  // Each branch holds the seed's first commit with exactly one migration commit above it.
  for (const std::string id : {"alpha", "beta", "gamma"}) {
    EXPECT_EQ(log_of(id, "%s"), "migrate: " + id + " \u2014 " + SUBJECT + "\ninit: tracked seed");
  }
  EXPECT_EQ(last_files("alpha"), "daemon.log\ninfo.json\nlive_context.md");
  EXPECT_EQ(last_files("beta"), "daemon.log\ninfo.json\nmemformat.xml");
  EXPECT_EQ(last_files("gamma"), "info.json\nlive_context.md");
  // The worktree is clean, so every moved file and info.json went into that single commit.
  EXPECT_EQ(git_out({"status", "--porcelain", "--untracked-files=all"}, agent("alpha")), "");

  const std::string ts = "2025-01-01T00:00:00Z";
  // The record is written compact, with agent_id taken from zelk_id and last_project_name from the
  // first project, plus one machine entry for host1. project_history is converted as
  // project_history_from_values does: proj1 and proj3 filled with ts, proj2 kept, and 5 dropped.
  EXPECT_EQ(read_file(agent("alpha") / "info.json"),
            R"({"agent_id":"alpha","last_started":")" + ts + R"(","last_machine_name":"host1","last_project_name":"proj1",)"
            R"("machine_history":[{"name":"host1","first_seen":")" + ts + R"(","last_seen":")" + ts + R"("}],)"
            R"("project_history":[{"name":"proj1","branch":"","first_seen":")" + ts + R"(","last_seen":")" + ts + R"("},)"
            R"({"name":"proj2","branch":"dev","first_seen":"a","last_seen":"b"},)"
            R"({"name":"proj3","branch":"","first_seen":")" + ts + R"(","last_seen":")" + ts + R"("}]})");
  EXPECT_TRUE(common::TrackedAgentInfo::from_json(read_file(agent("alpha") / "info.json")));

  // No perch record: now, no projects, no last project.
  std::string beta = read_file(agent("beta") / "info.json");
  auto info = common::TrackedAgentInfo::from_json(beta);
  ASSERT_TRUE(info);
  // A stamp of the same 20-character form as ts, taken at migration time, so it sorts after the
  // fixed literal.
  EXPECT_EQ(info->last_started.size(), 20u);
  EXPECT_GT(info->last_started, "2025-01-02");
  EXPECT_EQ(info->machine_history, (std::vector<common::MachineHistoryEntry>{{"host1", info->last_started, info->last_started}}));
  // With no projects, last_project_name is left out entirely and project_history is an empty
  // array.
  EXPECT_EQ(beta.find("last_project_name"), std::string::npos);
  EXPECT_NE(beta.find(R"("project_history":[])"), std::string::npos);

  // A second run finds nothing and changes nothing.
  auto mtime = fs::last_write_time(agent("alpha") / "info.json");
  std::string second_err = stderr_of([] {
    auto again = common::migrate_legacy(true);
    ASSERT_TRUE(again);
    // When no legacy files remain, the run reports zero agents and prints nothing.
    EXPECT_EQ(*again, 0u);
  });
  EXPECT_EQ(second_err, "");
  EXPECT_FALSE(common::synthesize_tracked_info("alpha"));
  EXPECT_EQ(fs::last_write_time(agent("alpha") / "info.json"), mtime);
  EXPECT_EQ(log_of("alpha", "%s"), "migrate: alpha \u2014 " + SUBJECT + "\ninit: tracked seed");
}

TEST_F(Migration, LateFilesAreRecoveredWithoutReplacingWhatStands) {
  // The worktree exists before the late files appear, which sends the migration down its recovery
  // path.
  ASSERT_TRUE(common::ensure_agent_worktree("alpha"));
  // A pending section not yet committed, and the agent's record.
  write_file(agent("alpha") / "live_context.md", "current, with a pending section\n");
  write_file(agent("alpha") / "info.json", R"({"agent_id":"alpha"})");
  write_file(root() / "alpha.md", bytes("late md"));
  write_file(root() / "alpha.log", bytes("late log"));

  std::string err = stderr_of([] { ASSERT_TRUE(common::ensure_seed()); });
  // The existing live_context.md wins. The late copy lands beside it as live_context.legacy.md,
  // and one warning names both paths.
  EXPECT_EQ(err, "WARNING: " + (agent("alpha") / "live_context.md").string() + " already exists (legacy " +
                     (root() / "alpha.md").string() + " kept beside it as live_context.legacy.md)\n"
                     "migrated 1 agents to forked layout\n");
  EXPECT_EQ(read_file(agent("alpha") / "live_context.md"), "current, with a pending section\n");
  EXPECT_EQ(read_file(agent("alpha") / "live_context.legacy.md"), bytes("late md"));
  EXPECT_EQ(read_file(agent("alpha") / "daemon.log"), bytes("late log"));
  // An info.json already present is kept byte for byte, though it is still included in the
  // recovery commit.
  EXPECT_EQ(read_file(agent("alpha") / "info.json"), R"({"agent_id":"alpha"})");
  EXPECT_FALSE(fs::exists(root() / "alpha.md"));
  EXPECT_FALSE(fs::exists(root() / "alpha.log"));
  EXPECT_EQ(log_of("alpha", "%s").substr(0, log_of("alpha", "%s").find('\n')),
            "migrate: alpha \u2014 " + SUBJECT + " (orphan recovery)");
  EXPECT_EQ(last_files("alpha"), "daemon.log\ninfo.json\nlive_context.legacy.md");
  // The pending section is still the worktree's own uncommitted change.
  EXPECT_EQ(git_out({"status", "--porcelain", "--untracked-files=all"}, agent("alpha")), "?? live_context.md");

  // Another late copy takes the next free name.
  write_file(root() / "alpha.md", bytes("later md"));
  (void)stderr_of([] { ASSERT_TRUE(common::ensure_seed()); });
  // With live_context.legacy.md taken, the next late copy gets the -2 suffix.
  EXPECT_EQ(read_file(agent("alpha") / "live_context.legacy-2.md"), bytes("later md"));
  EXPECT_EQ(read_file(agent("alpha") / "live_context.md"), "current, with a pending section\n");

  // A legacy file that stays where it was (copied, but its folder refused the removal) holds bytes the
  // worktree already has: no further copy and no further commit, whichever copy matches.
  std::string before = log_of("alpha", "%H");
  // Each text equals one already in the worktree, either a legacy copy or the live file, so the
  // run writes no new copy and makes no commit.
  for (const std::string& again : {bytes("late md"), bytes("later md"), std::string("current, with a pending section\n")}) {
    write_file(root() / "alpha.md", again);
    EXPECT_EQ(stderr_of([] { ASSERT_TRUE(common::ensure_seed()); }), "");
  }
  EXPECT_FALSE(fs::exists(agent("alpha") / "live_context.legacy-3.md"));
  EXPECT_EQ(log_of("alpha", "%H"), before);
}

TEST_F(Migration, FilesThatAreNotLegacyAreLeftAlone) {
  ASSERT_TRUE(common::ensure_seed());
  // None of these names is taken as a legacy agent file, so each must keep its content.
  const std::vector<std::string> others = {"foo bar.log", "seed.log", "agents.md", "projects-memformat.xml", ".log",
                                           ".md", "-n.log", "x.txt", "y.log.bak", "caf\xC3\xA9.md", "a.b.md",
                                           "echo-input-5.jsonl", "-memformat.xml"};
  for (const auto& name : others) write_file(root() / name, "keep\n");
  fs::create_directories(root() / ".git");
  write_file(root() / ".git" / "config", "[core]\n");
  fs::create_directories(root() / "delta.md");  // a folder is never a legacy file
  // A symlink to a real file draws a warning, while a dangling symlink and the folder named
  // delta.md are passed over silently, as the exact stderr below shows.
  fs::create_symlink(root() / "x.txt", root() / "eps.md");
  fs::create_symlink(root() / "nowhere", root() / "zeta.md");

  std::string err = stderr_of([] {
    auto count = common::migrate_legacy(true);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0u);
  });
  EXPECT_EQ(err, "WARNING: skipping symlinked legacy file " + (root() / "eps.md").string() + "\n");
  EXPECT_TRUE(fs::is_directory(root() / "delta.md"));
  for (const auto& name : others) EXPECT_EQ(read_file(root() / name), "keep\n") << name;
  EXPECT_EQ(read_file(root() / ".git" / "config"), "[core]\n");
  EXPECT_TRUE(fs::is_symlink(root() / "eps.md"));
  EXPECT_TRUE(fs::is_symlink(root() / "zeta.md"));
  EXPECT_FALSE(fs::exists(root() / "agents"));
  // main is the seed's only ref, so no agent branch was created.
  EXPECT_EQ(git_out({"for-each-ref", "--format=%(refname)"}, env_.seed()), "refs/heads/main");

  // Beside all that, a real legacy file still moves; a folder that shares its id stays.
  write_file(root() / "omega.log", "log\n");
  // A folder named omega.md beside a real omega.log is reported as non-regular, while omega.log
  // still moves.
  fs::create_directories(root() / "omega.md");
  err = stderr_of([] { ASSERT_TRUE(common::ensure_seed()); });
  EXPECT_NE(err.find("WARNING: skipping non-regular legacy file " + (root() / "omega.md").string() + "\n"),
            std::string::npos) << err;
  EXPECT_EQ(read_file(agent("omega") / "daemon.log"), "log\n");
  EXPECT_TRUE(fs::is_directory(root() / "omega.md"));
  EXPECT_FALSE(fs::exists(agent("omega") / "live_context.md"));
  EXPECT_EQ(read_file(root() / ".git" / "config"), "[core]\n");
}

TEST_F(Migration, WithoutGitTheFilesWaitInPlace) {
  ASSERT_TRUE(common::ensure_seed());
  write_file(root() / "alpha.md", "ctx\n");
  {
    // While this guard lives git cannot be found, so alpha is skipped and its file stays put.
    // After the guard ends, the next run migrates it normally.
    NarrowedPath no_git;
    std::string err = stderr_of([] { ASSERT_TRUE(common::ensure_seed()); });
    EXPECT_NE(err.find("WARNING: cannot create worktree for alpha: git unavailable"), std::string::npos) << err;
    EXPECT_NE(err.find("(skipping migration for this agent)\n"), std::string::npos) << err;
    EXPECT_EQ(read_file(root() / "alpha.md"), "ctx\n");
    EXPECT_FALSE(fs::exists(agent("alpha") / "live_context.md"));
  }
  (void)stderr_of([] { ASSERT_TRUE(common::ensure_seed()); });
  EXPECT_EQ(read_file(agent("alpha") / "live_context.md"), "ctx\n");
  EXPECT_FALSE(fs::exists(root() / "alpha.md"));
  EXPECT_EQ(last_files("alpha"), "info.json\nlive_context.md");
}

TEST_F(Migration, FailedCommitLeavesTheMovedFilesInTheWorktree) {
  ASSERT_TRUE(common::ensure_agent_worktree("alpha"));
  write_file(root() / "alpha.log", "log\n");
  // A git that works for everything but the commit.
  fs::path real_git = "/usr/bin/git";
  // With this script, every git call that has a commit argument fails, and any other call runs the
  // real git.
  NarrowedPath failing_commit("for a in \"$@\"; do [ \"$a\" = commit ] && { echo 'fatal: refused' >&2; exit 128; }; done\n"
                              "exec " + real_git.string() + " \"$@\"\n");
  std::string err = stderr_of([] {
    auto count = common::migrate_legacy(true);
    ASSERT_TRUE(count);
    // The failed commit is not counted, yet the files stay moved, as the warning says.
    EXPECT_EQ(*count, 0u);
  });
  EXPECT_EQ(err, "WARNING: migration commit failed for alpha: git failed: fatal: refused"
                 " (files moved on disk but not committed)\n");
  EXPECT_EQ(read_file(agent("alpha") / "daemon.log"), "log\n");
  EXPECT_FALSE(fs::exists(root() / "alpha.log"));
}

}  // namespace
