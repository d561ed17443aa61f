#pragma once
// What the diagnostics report about the tracked store, gathered without changing anything: whether
// git can be started, whether the seed exists, one row per worktree the seed knows with its branch and
// condition, and the names of worktrees whose folders are gone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace common {

enum class WorktreeScope { Agent, Project, Bare };

struct WorktreeClean {
  friend bool operator==(const WorktreeClean&, const WorktreeClean&) = default;
};
struct WorktreeDirty {
  std::uint32_t modified;  // non-empty lines of "status --porcelain"
  friend bool operator==(const WorktreeDirty&, const WorktreeDirty&) = default;
};
struct WorktreeLocalOnly {
  std::uint64_t commits;  // commits reachable from HEAD besides the bootstrap commit
  friend bool operator==(const WorktreeLocalOnly&, const WorktreeLocalOnly&) = default;
};
using WorktreeState = std::variant<WorktreeClean, WorktreeDirty, WorktreeLocalOnly>;

struct WorktreeRow {
  WorktreeScope scope;
  std::string name;    // agent id or project name; empty for Bare
  std::string branch;  // without "refs/heads/"; empty for Bare
  WorktreeState state;

  friend bool operator==(const WorktreeRow&, const WorktreeRow&) = default;
};

struct TrackedStatus {
  std::vector<WorktreeRow> rows;     // in git's listing order; the seed's Bare row first
  std::vector<std::string> orphans;  // worktrees whose folders are gone
  bool seed_initialized = false;
  bool git_missing = false;
};

// One block of "git worktree list --porcelain".
struct RawWorktreeEntry {
  std::string path;
  std::optional<std::string> branch;  // full ref, e.g. "refs/heads/main"
  bool bare = false;
  bool prunable = false;

  friend bool operator==(const RawWorktreeEntry&, const RawWorktreeEntry&) = default;
};

struct MappedBranch {
  WorktreeScope scope;  // Agent or Project
  std::string name;

  friend bool operator==(const MappedBranch&, const MappedBranch&) = default;
};

// Gathers the status; never fails (a missing git or seed, or failing git runs, give a smaller answer).
TrackedStatus doctor_status();

std::vector<RawWorktreeEntry> parse_worktree_porcelain(std::string_view text);
// "refs/heads/a-<id>" gives Agent, "refs/heads/p-<name>" Project; only names that are valid store ids
// (validate_id_chars) map, every other ref gives nothing.
std::optional<MappedBranch> reverse_map_branch(std::string_view ref);
// The worktree names in the "Removing worktrees/<name>: <reason>" lines of
// "git worktree prune --dry-run --verbose".
std::vector<std::string> parse_prune_orphans(std::string_view text);

}  // namespace common
