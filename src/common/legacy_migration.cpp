#include "common/legacy_migration.hpp"

#include <fmt/core.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "common/git.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/whitespace.hpp"
#include "common/zelkery.hpp"
#include "platform/fs.hpp"

namespace common {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds MIGRATION_COMMIT_TIMEOUT{2000};

struct LegacyName {
  std::string_view suffix;     // after the id in the tracked root
  std::string_view worktree;   // the file's name in agents/<id>/
};

// Also the order in which an agent's files are handled and staged.
constexpr std::array<LegacyName, 3> LEGACY_NAMES = {{
    {".log", "daemon.log"},
    {".md", "live_context.md"},
    {"-memformat.xml", "memformat.xml"},
}};

// Set while a migration runs on this thread: the worktree calls inside it reach ensure_seed, which
// would start the migration again.
thread_local bool migration_running = false;

class RunningFlag {
 public:
  RunningFlag() { migration_running = true; }
  ~RunningFlag() { migration_running = false; }
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;
};

void warn(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
}

// An error's text for a one-line warning: git's error texts end in a line feed.
std::string one_line(const TrackedError& error) {
  std::string text = to_string(error);
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return std::string(trim_end(text));
}


// The agent id a legacy file belongs to, or nothing when the name is no legacy file's.
std::optional<std::string> legacy_id(const std::string& name) {
  if (!is_valid_utf8(name)) return std::nullopt;
  for (const auto& legacy : LEGACY_NAMES) {
    if (!name.ends_with(legacy.suffix)) continue;
    std::string id = name.substr(0, name.size() - legacy.suffix.size());
    // The store's own folders, and anything that is not an id as the command line would take it.
    if (id == "seed" || id == "agents" || id == "projects" || !validate_id_chars(id)) return std::nullopt;
    return id;
  }
  return std::nullopt;
}

// "live_context.md" -> "live_context.legacy.md", then "live_context.legacy-2.md" ...: the names beside
// `file_name` that a legacy file is kept under when `file_name` is taken.
constexpr int MAX_LEGACY_COPIES = 100;

std::string legacy_copy_name(std::string_view file_name, int n) {
  const fs::path name = path_from_utf8(file_name);
  std::string stem = path_to_utf8(name.stem());
  std::string ext = path_to_utf8(name.extension());
  return n == 1 ? fmt::format("{}.legacy{}", stem, ext) : fmt::format("{}.legacy-{}{}", stem, n, ext);
}

// A name beside `file_name` in `dir` that nothing stands on yet.
std::optional<std::string> free_legacy_name(const fs::path& dir, std::string_view file_name) {
  for (int n = 1; n <= MAX_LEGACY_COPIES; ++n) {
    std::string candidate = legacy_copy_name(file_name, n);
    if (!exists_no_follow(dir / candidate)) return candidate;
  }
  return std::nullopt;
}

// True when `file_name` in `dir`, or one of the copies kept beside it, already holds the legacy file's
// bytes: a legacy file that could be copied but not removed would otherwise be copied again, and
// committed, at every run.
bool already_migrated(const fs::path& legacy, const fs::path& dir, std::string_view file_name) {
  auto bytes = read_file_bytes(legacy);
  if (!bytes) return false;
  auto holds_bytes = [&](const std::string& name) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(dir / name, ec))) return false;
    auto other = read_file_bytes(dir / name);
    return other && *other == *bytes;
  };
  if (holds_bytes(std::string(file_name))) return true;
  for (int n = 1; n <= MAX_LEGACY_COPIES; ++n) {
    std::string copy = legacy_copy_name(file_name, n);
    if (!exists_no_follow(dir / copy)) return false;
    if (holds_bytes(copy)) return true;
  }
  return false;
}

// Moves one legacy file to `dest` without ever replacing what stands there; true when `dest` now holds
// its content (and so is to be staged).
bool move_legacy_file(const fs::path& legacy, const fs::path& dest) {
  if (platform::rename_no_replace(legacy, dest)) return true;
  // Another file system, or a rename refused for another reason: copy, then remove the original.
  std::error_code ec;
  fs::copy_file(legacy, dest, fs::copy_options::none, ec);
  if (ec) {
    // A half-written copy is ours to remove; a file that appeared there meanwhile is not.
    if (ec != std::errc::file_exists) {
      std::error_code ignored;
      fs::remove(dest, ignored);
    }
    warn(fmt::format("WARNING: cannot migrate {}: rename failed and copy failed ({})", path_to_utf8(legacy), ec.message()));
    return false;
  }
  fs::remove(legacy, ec);
  if (ec) {
    warn(fmt::format("WARNING: copied {} to {} but could not remove legacy: {}", path_to_utf8(legacy), path_to_utf8(dest),
                     ec.message()));
  }
  return true;
}

// The files of one agent that can be moved: regular files, not links, in table order.
std::vector<std::pair<fs::path, std::string_view>> candidates_of(const fs::path& root, const std::string& id) {
  std::vector<std::pair<fs::path, std::string_view>> found;
  for (const auto& legacy : LEGACY_NAMES) {
    fs::path path = root / fmt::format("{}{}", id, legacy.suffix);
    std::error_code ec;
    auto followed = fs::status(path, ec);
    if (ec || !fs::exists(followed)) continue;  // missing, or a link to nothing
    auto own = fs::symlink_status(path, ec);
    if (ec) {
      warn(fmt::format("WARNING: cannot stat legacy file {}: {}", path_to_utf8(path), ec.message()));
      continue;
    }
    if (fs::is_symlink(own)) {
      warn(fmt::format("WARNING: skipping symlinked legacy file {}", path_to_utf8(path)));
      continue;
    }
    if (!fs::is_regular_file(own)) {
      warn(fmt::format("WARNING: skipping non-regular legacy file {}", path_to_utf8(path)));
      continue;
    }
    found.emplace_back(std::move(path), legacy.worktree);
  }
  return found;
}

// Migrates one agent; true when its commit succeeded.
bool migrate_agent(const fs::path& root, const std::string& id, bool orphan_recovery) {
  auto candidates = candidates_of(root, id);
  if (candidates.empty()) return false;
  auto worktree = ensure_agent_worktree(id);
  if (!worktree) {
    warn(fmt::format("WARNING: cannot create worktree for {}: {} (skipping migration for this agent)", id,
                     one_line(worktree.error())));
    return false;
  }

  std::vector<std::string> staged;
  for (const auto& [legacy, file_name] : candidates) {
    std::string name(file_name);
    if (already_migrated(legacy, *worktree, file_name)) continue;
    if (exists_no_follow(*worktree / name)) {
      // What stands in the worktree may hold changes not yet committed: keep both.
      auto beside = free_legacy_name(*worktree, file_name);
      if (!beside) {
        warn(fmt::format("WARNING: cannot migrate {}: {} already exists and no free name is left beside it",
                         path_to_utf8(legacy), path_to_utf8(*worktree / name)));
        continue;
      }
      warn(fmt::format("WARNING: {} already exists (legacy {} kept beside it as {})", path_to_utf8(*worktree / name),
                       path_to_utf8(legacy), *beside));
      name = *beside;
    }
    if (move_legacy_file(legacy, *worktree / name)) staged.push_back(name);
  }
  if (staged.empty()) return false;

  if (synthesize_tracked_info(id) || exists_no_follow(tracked_agent_info_path(id))) staged.emplace_back("info.json");

  std::string subject = fmt::format("migrate: {} \u2014 import legacy flat layout{}", id,
                                    orphan_recovery ? " (orphan recovery)" : "");
  auto committed = commit_agent_payload_with_timeout(id, staged, subject, MIGRATION_COMMIT_TIMEOUT);
  if (!committed) {
    warn(fmt::format("WARNING: migration commit failed for {}: {} (files moved on disk but not committed)", id,
                     one_line(committed.error())));
    return false;
  }
  return true;
}

}  // namespace

std::vector<ProjectHistoryEntry> project_history_from_values(const std::vector<Json>& values,
                                                             std::string_view timestamp) {
  std::vector<ProjectHistoryEntry> entries;
  for (const auto& value : values) {
    if (value.is_string()) {
      std::string ts(timestamp);
      entries.push_back(ProjectHistoryEntry{value.get<std::string>(), "", ts, ts});
    } else if (value.is_object()) {
      // A perch record's entry is whole or not at all: the shared reader forgives a missing branch,
      // which an entry written by the perch always has.
      if (!find_member(value, "branch")) continue;
      if (auto entry = ProjectHistoryEntry::from_value(value)) entries.push_back(*std::move(entry));
    }
  }
  return entries;
}

bool synthesize_tracked_info(std::string_view agent_id) {
  if (!validate_id_chars(agent_id)) return false;
  fs::path target = tracked_agent_info_path(agent_id);
  if (exists_no_follow(target)) return false;

  fs::path perch_record = info_file(agent_id);
  std::string stamp_text;
  if (auto modified = platform::modification_time(perch_record)) {
    stamp_text = iso_utc_at(std::chrono::duration_cast<std::chrono::seconds>(modified->time_since_epoch()).count());
  } else {
    stamp_text = now_iso_utc();
  }

  Json record = Json::object();
  if (auto text = read_file_bytes(perch_record)) {
    if (auto parsed = parse_json_strict(*text)) record = *std::move(parsed);
  }
  std::vector<Json> history_values;
  if (const Json* history = find_member(record, "project_history"); history && history->is_array()) {
    history_values.assign(history->begin(), history->end());
  }

  std::string host = hostname();
  TrackedAgentInfo info;
  info.agent_id = std::string(agent_id);
  info.last_started = stamp_text;
  info.last_machine_name = host;
  info.project_history = project_history_from_values(history_values, stamp_text);
  if (!info.project_history.empty()) info.last_project_name = info.project_history.front().name;
  info.machine_history.push_back(MachineHistoryEntry{host, stamp_text, stamp_text});
  return atomic_write_string_unique(target, info.to_json()).has_value();
}

TrackedResult<std::size_t> migrate_legacy(bool orphan_recovery) {
  if (migration_running) return 0;
  RunningFlag running;

  fs::path root = tracked_root();
  std::error_code ec;
  if (auto root_status = fs::status(root, ec); ec || !fs::exists(root_status)) return 0;

  std::set<std::string> ids;
  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(TrackedError{TrackedErrorKind::Io, ec.message()});
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    auto status = it->symlink_status(entry_ec);
    if (entry_ec || fs::is_directory(status)) continue;
    if (auto id = legacy_id(path_to_utf8(it->path().filename()))) ids.insert(*std::move(id));
  }

  std::size_t migrated = 0;
  for (const auto& id : ids) {
    if (migrate_agent(root, id, orphan_recovery)) ++migrated;
  }
  if (migrated > 0) warn(fmt::format("migrated {} agents to forked layout", migrated));
  return migrated;
}

}  // namespace common
