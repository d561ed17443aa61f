#include "common/context_lock.hpp"

#include <fmt/core.h>

#include <system_error>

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
  return platform::lock_file(lock_path, wait);
}

}  // namespace

fs::path agent_context_lock_path(std::string_view agent_id) {
  return tracked_root() / "agents" / fmt::format(".{}.live_context.lock", agent_id);
}

fs::path project_context_lock_path(std::string_view project) {
  return tracked_root() / "projects" / path_from_utf8(fmt::format(".{}.lock", project_store_name(project)));
}

// The holder of a context's lock is its next writer: a save that did not land is committed first, so
// its words reach history before the file is read or replaced. Without the lock another writer may be
// in its own commit, and the save is left to the next holder.
Result<platform::FileLock> lock_agent_context(std::string_view agent_id, std::chrono::milliseconds wait) {
  auto lock = lock_at(agent_id, agent_context_lock_path(agent_id), wait);
  if (lock) commit_unsaved(WorktreeKind::Agent, agent_id);
  return lock;
}

Result<platform::FileLock> lock_project_context(std::string_view project, std::chrono::milliseconds wait) {
  auto lock = lock_at(project_store_name(project), project_context_lock_path(project), wait);
  if (lock) commit_unsaved(WorktreeKind::Project, project);
  return lock;
}

}  // namespace common
