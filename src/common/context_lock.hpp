#pragma once
// The locks that order the writers of context files in the tracked store. A writer of an agent's
// live_context.md (signoff routing, amend-signoff, and any other writer that replaces or appends to it)
// holds the agent's lock from before it reads or writes the file until its commit has ended, so two
// writers neither lose each other's text nor meet on git's index lock in the one worktree. A project
// context file has the same per project. The lock files lie beside the worktrees, never in them.
// Whoever takes a lock first commits a save of that context that did not land (commit_unsaved); a save
// that still does not land is said on stderr, with where its text is kept.
#include <chrono>
#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "platform/fs.hpp"

namespace common {

// Longer than a holder's bounded git runs take even on a loaded machine; a waiter that gives up goes on
// without the lock rather than drop the user's text.
inline constexpr std::chrono::milliseconds CONTEXT_LOCK_WAIT{30000};

std::filesystem::path agent_context_lock_path(std::string_view agent_id);  // agents/.<id>.live_context.lock
std::filesystem::path project_context_lock_path(std::string_view project);  // projects/.<name>.lock

// Takes the lock, creating its folder when missing. An id that could leave its folder is refused.
Result<platform::FileLock> lock_agent_context(std::string_view agent_id,
                                              std::chrono::milliseconds wait = CONTEXT_LOCK_WAIT);
Result<platform::FileLock> lock_project_context(std::string_view project,
                                                std::chrono::milliseconds wait = CONTEXT_LOCK_WAIT);

// The same lock of the context whose worktree is `worktree` (agents/<id>, projects/<store name>), named
// by the folder, and taken without committing a save left first: for `doctor --fix`, which writes no
// context, and whose repair of the store must not set the store up anew (a prune among it) midway.
Result<platform::FileLock> lock_worktree_context(const std::filesystem::path& worktree,
                                                 std::chrono::milliseconds wait = CONTEXT_LOCK_WAIT);

}  // namespace common
