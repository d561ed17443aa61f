/*
 * Tests the read-only status of the tracked store. The first three tests feed text to the parsers
 * for git worktree list --porcelain, branch refs and worktree prune dry-run lines. The rest run
 * doctor_status on a real seed under TrackedStoreEnv, with agent and project worktrees left clean,
 * dirty, with a commit of their own, or deleted. They compare its rows and orphan names with git's
 * own listing and check that the listing and stale entries are unchanged afterwards.
 */
#include "common/tracked_status.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "common/tracked.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using common::MappedBranch;
using common::RawWorktreeEntry;
using common::WorktreeClean;
using common::WorktreeDirty;
using common::WorktreeLocalOnly;
using common::WorktreeRow;
using common::WorktreeScope;
using test_support::git_out;
using test_support::NarrowedPath;
using test_support::TrackedStoreEnv;
using test_support::write_file;

// A blank line ends each block. A bare block has no branch, and the HEAD line feeds nothing into
// the entry. The entry fields are path, branch ref, bare and prunable, in that order.
TEST(WorktreePorcelain, Blocks) {
  const std::string sha(40, 'a');
  const std::string listing = "worktree /s/seed\nbare\n\nworktree /s/agents/x\nHEAD " + sha +
                              "\nbranch refs/heads/a-x\n\n";
  const std::vector<RawWorktreeEntry> want = {{"/s/seed", std::nullopt, true, false},
                                              {"/s/agents/x", "refs/heads/a-x", false, false}};
  EXPECT_EQ(common::parse_worktree_porcelain(listing), want);

  std::string crlf;
  // The same listing with CRLF line ends must give the same entries, so no carriage return is left
  // on paths or refs.
  for (char c : listing) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(common::parse_worktree_porcelain(crlf), want);

  auto pruned = common::parse_worktree_porcelain(
      "worktree /s/seed\nbare\n\nworktree /s/agents/y\nHEAD " + sha +
      "\nbranch refs/heads/a-y\nprunable gitdir file points to non-existent location\n\n");
  ASSERT_EQ(pruned.size(), 2u);
  EXPECT_FALSE(pruned[0].prunable);
  EXPECT_TRUE(pruned[1].prunable);

  // Trailing blanks go, a later path replaces an earlier one, a block without a path is dropped,
  // unknown lines are ignored.
  EXPECT_EQ(common::parse_worktree_porcelain("worktree /a  \t\nworktree /b\ndetached\nlocked\nprunable\n\n"
                                             "HEAD " + sha + "\nbranch refs/heads/a-z\n\n\n\nbare"),
            (std::vector<RawWorktreeEntry>{{"/b", std::nullopt, false, true}}));
  EXPECT_TRUE(common::parse_worktree_porcelain("").empty());
}

// Only refs/heads/a-<id> and refs/heads/p-<id> map back, to the agent and project scopes. The rest
// must be a usable id: non-empty, with no slash or dot, and not starting with a dash, as a--n
// would leave -n.
TEST(WorktreePorcelain, ReverseMapBranch) {
  struct Case {
    std::string ref;
    std::optional<MappedBranch> want;
  };
  for (const auto& c : std::vector<Case>{
           {"refs/heads/a-alpha", MappedBranch{WorktreeScope::Agent, "alpha"}},
           {"refs/heads/p-my_proj-2", MappedBranch{WorktreeScope::Project, "my_proj-2"}},
           {"refs/heads/main", std::nullopt},
           {"refs/heads/x-foo", std::nullopt},
           {"refs/heads/a-", std::nullopt},
           {"refs/heads/p-", std::nullopt},
           {"a-alpha", std::nullopt},
           {"refs/tags/a-alpha", std::nullopt},
           // Names that no id from the command line could be.
           {"refs/heads/a-x/y", std::nullopt},
           {"refs/heads/a-x.y", std::nullopt},
           {"refs/heads/a--n", std::nullopt},
       }) {
    EXPECT_EQ(common::reverse_map_branch(c.ref), c.want) << c.ref;
  }
}

// A name comes only from a line starting with Removing worktrees/ after leading blanks. It ends at
// a colon or space and is taken even on a final line with no newline. CR line ends are accepted,
// while an empty name, another folder, or a Keeping line give nothing.
TEST(WorktreePorcelain, PruneOrphans) {
  const std::string reason = ": gitdir file points to non-existent location";
  EXPECT_EQ(common::parse_prune_orphans("Removing worktrees/alpha" + reason + "\nRemoving worktrees/beta" + reason + "\n"),
            (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(common::parse_prune_orphans("  Removing worktrees/gamma not a directory\r\nRemoving worktrees/\n"
                                        "Removing other/delta: x\nKeeping worktrees/eps: x\nRemoving worktrees/zeta"),
            (std::vector<std::string>{"gamma", "zeta"}));
  EXPECT_TRUE(common::parse_prune_orphans("").empty());
  EXPECT_TRUE(common::parse_prune_orphans("\n").empty());
}

// ---- Against the real git ----

TEST(StoreStatus, WithoutGitOrSeed) {
  TrackedStoreEnv env;
  {
    // With no git on PATH, status says only that git is missing.
    NarrowedPath no_git;
    auto status = common::doctor_status();
    EXPECT_TRUE(status.git_missing);
    EXPECT_FALSE(status.seed_initialized);
    EXPECT_TRUE(status.rows.empty());
    EXPECT_TRUE(status.orphans.empty());
  }
  // With git but no seed, git_missing is false, nothing is listed, and asking does not create the
  // seed.
  auto status = common::doctor_status();
  EXPECT_FALSE(status.git_missing);
  EXPECT_FALSE(status.seed_initialized);
  EXPECT_TRUE(status.rows.empty());
  EXPECT_TRUE(status.orphans.empty());
  EXPECT_FALSE(fs::exists(env.seed()));
}

TEST(StoreStatus, RowsForEveryCondition) {
  TrackedStoreEnv env;
  // dirty gets an untracked file, local gets one commit on its branch, and gone loses its folder.
  for (const char* id : {"clean", "dirty", "local", "gone"}) ASSERT_TRUE(common::ensure_agent_worktree(id));
  ASSERT_TRUE(common::ensure_project_worktree("proj"));
  write_file(env.root() / "agents" / "dirty" / "untracked.md", "x\n");
  write_file(env.root() / "agents" / "local" / "live_context.md", "ctx\n");
  ASSERT_TRUE(common::commit_agent_payload("local", {"live_context.md"}, "signoff: local live_context"));
  fs::remove_all(env.root() / "agents" / "gone");

  // Taken before doctor_status, both to give the expected row order and to show afterwards that
  // status changed nothing.
  std::string listing_before = git_out({"worktree", "list", "--porcelain"}, env.seed());
  auto status = common::doctor_status();
  EXPECT_TRUE(status.seed_initialized);
  EXPECT_FALSE(status.git_missing);

  // One row per live worktree, in git's listing order, the seed's first.
  std::vector<WorktreeRow> want;
  // gone appears in the listing but gets no row, since its folder no longer exists.
  for (const auto& entry : common::parse_worktree_porcelain(listing_before)) {
    if (entry.bare) {
      want.push_back({WorktreeScope::Bare, "", "", WorktreeClean{}});
      continue;
    }
    // Worktree folders are named by id, so the folder name picks the expected row. Branches carry
    // the a- or p- prefix.
    std::string name = fs::path(entry.path).filename().string();
    if (name == "clean") want.push_back({WorktreeScope::Agent, "clean", "a-clean", WorktreeClean{}});
    // The counts of one match the single untracked file here and the single commit of local below.
    if (name == "dirty") want.push_back({WorktreeScope::Agent, "dirty", "a-dirty", WorktreeDirty{1}});
    if (name == "local") want.push_back({WorktreeScope::Agent, "local", "a-local", WorktreeLocalOnly{1}});
    if (name == "proj") want.push_back({WorktreeScope::Project, "proj", "p-proj", WorktreeClean{}});
  }
  ASSERT_EQ(want.size(), 5u);
  EXPECT_EQ(want.front().scope, WorktreeScope::Bare);
  EXPECT_EQ(status.rows, want);
  // Listed once although both the listing and the dry run report it.
  EXPECT_EQ(status.orphans, (std::vector<std::string>{"gone"}));

  // Nothing was changed: the stale entry is still there to be repaired.
  EXPECT_EQ(git_out({"worktree", "list", "--porcelain"}, env.seed()), listing_before);
  EXPECT_TRUE(fs::exists(env.seed() / "worktrees" / "gone"));
}

// Orphans that only git's dry run reports (it writes them to standard error), and an orphan whose
// administrative entry is not named after its folder.
TEST(StoreStatus, OrphansOfTheDryRun) {
  TrackedStoreEnv env;
  for (const char* id : {"x", "y"}) ASSERT_TRUE(common::ensure_agent_worktree(id));
  // Agent x already holds the entry name x, so the project's administrative entry becomes x1 while
  // its folder is projects/x.
  ASSERT_TRUE(common::ensure_project_worktree("x"));
  ASSERT_TRUE(fs::exists(env.seed() / "worktrees" / "x1"));
  // Without its gitdir file the entry is not even listed: only the dry run names it.
  fs::remove(env.seed() / "worktrees" / "y" / "gitdir");
  // Removing the project's folder orphans entry x1. Orphans are named by entry, so the result says
  // x1 rather than x.
  fs::remove_all(env.root() / "projects" / "x");
  // Confirms that y is missing from the listing, so only the dry run can report it.
  ASSERT_EQ(git_out({"worktree", "list", "--porcelain"}, env.seed()).find("/agents/y"), std::string::npos);

  auto status = common::doctor_status();
  EXPECT_EQ(status.orphans, (std::vector<std::string>{"x1", "y"}));
  // The agent "x" is alive and keeps its row.
  EXPECT_NE(std::find(status.rows.begin(), status.rows.end(), WorktreeRow{WorktreeScope::Agent, "x", "a-x", WorktreeClean{}}),
            status.rows.end());
}

}  // namespace
