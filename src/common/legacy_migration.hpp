#pragma once
// Moves an agent's context from the old flat layout (loose files in the tracked root: <id>.log,
// <id>.md, <id>-memformat.xml) into its worktree (daemon.log, live_context.md, memformat.xml), gives
// it an info.json record when it has none, and commits each agent's files as one commit on its branch.
// ensure_seed runs it on every call; with nothing to move it lists the root once and does nothing else.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/tracked.hpp"
#include "common/types.hpp"

namespace common {

// Migrates every legacy agent found in the tracked root; returns how many agents' commits succeeded.
// Problems with one file or one agent are reported as "WARNING: ..." lines on stderr and never stop
// the others. A file already standing in a worktree is never replaced: the legacy file is moved in
// beside it under a ".legacy" name instead. A nested call on the same thread (through ensure_seed)
// returns 0 at once. The only error is an unlistable tracked root.
TrackedResult<std::size_t> migrate_legacy(bool orphan_recovery);

// Writes agents/<id>/info.json from the perch record <zelkery>/<id>/info.json when the worktree has
// none; true when it wrote the file in this call. Never replaces an existing record.
bool synthesize_tracked_info(std::string_view agent_id);

// Project history entries from a perch record's list: a string is a project seen at `timestamp` on no
// known branch, an object is read as an entry, anything else (and an object that does not read) is
// dropped. Input order is kept; nothing is merged.
std::vector<ProjectHistoryEntry> project_history_from_values(const std::vector<Json>& values,
                                                             std::string_view timestamp);

}  // namespace common
