#pragma once
// An agent's record in the tracked store (agents/{id}/info.json): the one operation that keeps it
// current, and the summary that diagnostics read from it or, failing that, from the agent's perch.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Updates the agent's record for an event named by `trigger`. Every trigger records this machine
// (`last_machine_name`, `machine_history`); "boot" and "migrate" also set `last_started`; "commune",
// "signoff" and "migrate" with project names set `last_project_name` to the first and add each name,
// on `branch`, to `project_history` (converting legacy bare strings). The record is edited as generic
// JSON (unknown keys kept, replaced keys in place, new keys last), started afresh when missing or not
// JSON, and written compact through the atomic write only when something changed. The agent's worktree
// is ensured first. True when the record was rewritten; false when nothing changed, the id is refused,
// the file holds JSON that is not an object, or the write failed.
bool bump_tracked_agent_info(std::string_view agent_id, std::string_view trigger,
                             const std::vector<std::string>& project_names, const std::optional<std::string>& branch);
// The same with the time of the operation given (a now_iso_utc() text).
bool bump_tracked_agent_info_at(std::string_view agent_id, std::string_view trigger,
                                const std::vector<std::string>& project_names,
                                const std::optional<std::string>& branch, std::string_view now);

// When an agent last started, on which machine, and in which project.
struct TrackedAgentSummary {
  std::string last_started;
  std::string last_machine_name;
  std::optional<std::string> last_project_name;

  friend bool operator==(const TrackedAgentSummary&, const TrackedAgentSummary&) = default;
};

// From the agent's tracked record when it reads as a TrackedAgentInfo; otherwise from its perch record
// read as generic JSON (`started` verbatim, this machine's name, the first project-history entry's
// name); nothing when neither can be read or the id could leave its folder. Writes nothing, runs no git.
std::optional<TrackedAgentSummary> read_tracked_agent_info_or_fallback(std::string_view agent_id);

}  // namespace common
