#include "common/context_lock.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <system_error>

#include "common/test_margin.hpp"
#include "common/tracked.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"

namespace common {

namespace fs = std::filesystem;

namespace {

Result<platform::FileLock> lock_at(std::string_view id, const fs::path& lock_path, std::chrono::milliseconds wait) {
  if (auto ok = check_perch_id(id); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  fs::create_directories(lock_path.parent_path(), ec);
  // The wait outlasts a holder's git runs, which a test margin widens: it widens the wait as much.
  return platform::lock_file(lock_path, with_test_margin(wait));
}

// A save that its catch-up could not commit either, said on stderr: the writer that holds the lock
// goes on to replace the file, and the user learns where the earlier text is.
void warn_left(std::string_view what, const std::optional<UnsavedLeft>& left) {
  if (!left) return;
  std::string kept = "it stays marked for the next writer";
  if (!left->kept_beside.empty()) {
    kept = "its text is kept beside it as";
    for (const auto& copy : left->kept_beside) kept += " " + copy;
    kept += ", which the next commit takes";
  }
  fmt::print(stderr, "WARNING: an earlier save of {} is still not in its history ({}); {}\n", what,
             to_string(left->error), kept);
}

}  // namespace

fs::path agent_context_lock_path(std::string_view agent_id) {
  return tracked_root() / "agents" / fmt::format(".{}.live_context.lock", agent_id);
}

namespace {

fs::path store_name_lock_path(std::string_view store_name) {
  return tracked_root() / "projects" / path_from_utf8(fmt::format(".{}.lock", store_name));
}

}  // namespace

fs::path project_context_lock_path(std::string_view project) {
  return store_name_lock_path(project_store_name(project));
}

// The holder of a context's lock is its next writer: a save that did not land is committed first, so
// its words reach history before the file is read or replaced. Without the lock another writer may be
// in its own commit, and the save is left to the next holder.
Result<platform::FileLock> lock_agent_context(std::string_view agent_id, std::chrono::milliseconds wait) {
  auto lock = lock_at(agent_id, agent_context_lock_path(agent_id), wait);
  if (lock) warn_left(fmt::format("the live context of {}", agent_id), commit_unsaved(WorktreeKind::Agent, agent_id));
  return lock;
}

Result<platform::FileLock> lock_project_context(std::string_view project, std::chrono::milliseconds wait) {
  auto lock = lock_at(project_store_name(project), project_context_lock_path(project), wait);
  if (lock) {
    warn_left(fmt::format("the project context of {}", project), commit_unsaved(WorktreeKind::Project, project));
  }
  return lock;
}

Result<platform::FileLock> lock_worktree_context(const fs::path& worktree, std::chrono::milliseconds wait) {
  const std::string name = path_to_utf8(worktree.filename());
  // A project's folder is named by its store name already, which mapping again could change (a folder
  // named by hand): its lock is found by that name as it stands.
  const bool agent = worktree.parent_path().filename() == "agents";
  return lock_at(name, agent ? agent_context_lock_path(name) : store_name_lock_path(name), wait);
}

}  // namespace common
