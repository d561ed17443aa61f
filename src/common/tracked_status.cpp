#include "common/tracked_status.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/git.hpp"
#include "common/tracked.hpp"
#include "common/utf8.hpp"
#include "common/whitespace.hpp"
#include "common/zelkery.hpp"

namespace common {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view HEADS = "refs/heads/";

// An orphan's name, as the diagnostics show it under seed/worktrees/: reported only when it could
// name a store worktree at all.
bool usable_name(std::string_view name) { return validate_id_chars(name); }

void add_orphan(std::vector<std::string>& orphans, std::string name) {
  if (!usable_name(name)) return;
  if (std::find(orphans.begin(), orphans.end(), name) == orphans.end()) orphans.push_back(std::move(name));
}

// The administrative entry (seed/worktrees/<name>) of each worktree folder, read from the entries'
// "gitdir" files. git names an entry after the folder only while that name is free: a project "x"
// beside an agent "x" gets the entry "x1".
std::vector<std::pair<fs::path, std::string>> admin_entries(const fs::path& seed) {
  std::vector<std::pair<fs::path, std::string>> out;
  std::error_code ec;
  fs::directory_iterator it(seed / "worktrees", ec);
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    auto gitdir = read_file_bytes(it->path() / "gitdir");
    if (!gitdir) continue;
    out.emplace_back(path_from_utf8(trim(*gitdir)).parent_path(), path_to_utf8(it->path().filename()));
  }
  return out;
}

// An orphan's name: its administrative entry's, else the last component of its folder.
std::string prunable_name(const RawWorktreeEntry& entry, const std::vector<std::pair<fs::path, std::string>>& admin) {
  for (const auto& [folder, name] : admin) {
    if (folder == path_from_utf8(entry.path)) return name;
  }
  return path_to_utf8(path_from_utf8(entry.path).filename());
}

WorktreeState worktree_state(const fs::path& path) {
  auto status = run_store_git(path, {"status", "--porcelain"}, GIT_QUERY_TIMEOUT);
  std::uint32_t modified = 0;
  for (auto line : split_lines(status ? std::string_view(*status) : std::string_view())) {
    if (!line.empty()) ++modified;
  }
  if (modified > 0) return WorktreeDirty{modified};
  auto count = run_store_git(path, {"rev-list", "--count", "HEAD"}, GIT_QUERY_TIMEOUT);
  std::optional<std::uint64_t> commits = count ? parse_git_count(trim(*count)) : std::nullopt;
  if (!commits || *commits <= 1) return WorktreeClean{};
  return WorktreeLocalOnly{*commits - 1};
}

}  // namespace

std::vector<RawWorktreeEntry> parse_worktree_porcelain(std::string_view input) {
  std::string text;
  text.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text += input[i];
  }

  std::vector<RawWorktreeEntry> entries;
  std::string_view rest = text;
  while (true) {
    std::size_t end = rest.find("\n\n");
    std::string_view block = rest.substr(0, end);
    RawWorktreeEntry entry;
    bool has_path = false;
    while (true) {
      std::size_t eol = block.find('\n');
      std::string_view line = trim_end(block.substr(0, eol));
      if (line.starts_with("worktree ")) {
        entry.path = std::string(line.substr(9));
        has_path = true;
      } else if (line.starts_with("branch ")) {
        entry.branch = std::string(line.substr(7));
      } else if (line == "bare") {
        entry.bare = true;
      } else if (line == "prunable" || line.starts_with("prunable ")) {
        entry.prunable = true;
      }
      if (eol == std::string_view::npos) break;
      block.remove_prefix(eol + 1);
    }
    if (has_path) entries.push_back(std::move(entry));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  return entries;
}

std::optional<MappedBranch> reverse_map_branch(std::string_view ref) {
  if (!ref.starts_with(HEADS)) return std::nullopt;
  ref.remove_prefix(HEADS.size());
  WorktreeScope scope;
  if (ref.starts_with("a-")) {
    scope = WorktreeScope::Agent;
  } else if (ref.starts_with("p-")) {
    scope = WorktreeScope::Project;
  } else {
    return std::nullopt;
  }
  std::string_view name = ref.substr(2);
  // A name read from git is held to the rule of ids given on the command line: anything else is no
  // worktree of the store.
  if (!validate_id_chars(name)) return std::nullopt;
  return MappedBranch{scope, std::string(name)};
}

std::vector<std::string> parse_prune_orphans(std::string_view text) {
  std::vector<std::string> names;
  for (auto raw : split_lines(text)) {
    std::string_view line = trim(raw);
    if (!line.starts_with("Removing")) continue;
    std::size_t at = line.find("worktrees/");
    if (at == std::string_view::npos) continue;
    std::string_view name = line.substr(at + 10);
    std::size_t stop = 0;
    while (stop < name.size() && name[stop] != ':' && space_length_at(name, stop) == 0) ++stop;
    name = name.substr(0, stop);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

TrackedStatus doctor_status() {
  TrackedStatus status;
  auto version = run_git_with_timeout({"--version"}, std::nullopt, GIT_QUERY_TIMEOUT);
  if (!version && version.error().kind == GitErrorKind::SpawnFailed) {
    status.git_missing = true;
    return status;
  }

  fs::path seed = seed_path();
  if (!exists_no_follow(seed / "HEAD")) return status;
  status.seed_initialized = true;

  auto listing = run_store_git(seed, {"worktree", "list", "--porcelain"}, GIT_QUERY_TIMEOUT);
  const auto admin = admin_entries(seed);
  for (const auto& entry : parse_worktree_porcelain(listing ? std::string_view(*listing) : std::string_view())) {
    if (entry.bare) {
      status.rows.push_back(WorktreeRow{WorktreeScope::Bare, "", "", WorktreeClean{}});
      continue;
    }
    if (entry.prunable) {
      // Names from prunable entries are not compared with each other, only the dry run's are.
      std::string name = prunable_name(entry, admin);
      if (usable_name(name)) status.orphans.push_back(std::move(name));
      continue;
    }
    if (!entry.branch) continue;
    auto mapped = reverse_map_branch(*entry.branch);
    if (!mapped) continue;
    status.rows.push_back(WorktreeRow{mapped->scope, mapped->name, entry.branch->substr(HEADS.size()),
                                      worktree_state(path_from_utf8(entry.path))});
  }

  // git writes its "Removing worktrees/..." report to standard error.
  auto dry_run = run_store_git_both_streams(seed, {"worktree", "prune", "--dry-run", "--verbose"}, GIT_QUERY_TIMEOUT);
  for (auto& name : parse_prune_orphans(dry_run ? std::string_view(*dry_run) : std::string_view())) {
    add_orphan(status.orphans, std::move(name));
  }
  return status;
}

}  // namespace common
