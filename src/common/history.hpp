#pragma once
// Where an agent has been: the machine and project histories that perch records and tracked agent
// records keep, and the perch record's project history on disk. Histories are edited as generic JSON
// so that entries in any older form, and keys this program does not know, pass through unchanged.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace common {

// Records one sighting of `name` at `now` (a now_iso_utc() text). The first object entry whose string
// `name` equals `name` (exact bytes) is bumped: its `last_seen` becomes `now` and, when a branch is
// given, its `branch` becomes that branch; every other key keeps its value and place. Without a match
// a record {name, branch (only when given), first_seen, last_seen} is appended. Bare strings and other
// values are never matched or changed. Returns true in both outcomes; callers that need to know
// whether anything changed compare the array with their copy.
bool append_history_entry(Json::array_t& entries, std::string_view name, const std::optional<std::string>& branch,
                          std::string_view now);

// Turns the legacy bare-string entries into records {name, branch "", first_seen, last_seen} with both
// times `fallback_ts`, in place; a string whose name already has a record anywhere in the array (or
// that repeats an earlier string) is removed instead. Everything else keeps its place. A second run
// changes nothing.
void normalize_legacy_strings_to_objects(Json::array_t& entries, std::string_view fallback_ts);

// The one update of a project history: bare strings become records (times `now`), then each of
// `names` is appended or refreshed in order. True when the array changed.
bool record_projects(Json::array_t& entries, const std::vector<std::string>& names,
                     const std::optional<std::string>& branch, std::string_view now);

// Records that the perch works in each of `names` (in order) on `branch`, in the perch record's
// `project_history`: legacy strings are converted, then one sighting per name is added at the current
// time. The record is rewritten (compact, every other key kept in place, through the atomic write) only
// when the history changed. True when it was rewritten; false on empty `names`, no change, an invalid
// perch id, a record that is missing or not a JSON object, or a failed write.
bool append_project_history(std::string_view perch_id, const std::vector<std::string>& names,
                            const std::optional<std::string>& branch);
// The same with the time of the operation given.
bool append_project_history_at(std::string_view perch_id, const std::vector<std::string>& names,
                               const std::optional<std::string>& branch, std::string_view now);

// Whether the perch's project history names `name`: a record whose `name` is that text, or a legacy
// bare string equal to it. False on any failure (invalid id, missing or unreadable record).
bool perch_has_repo_history(std::string_view perch_id, std::string_view name);
// Whether it names any of `names`; false for an empty list.
bool perch_has_any_repo_history(std::string_view perch_id, const std::vector<std::string>& names);
// The same for the perch folder at `perch` (a flat or a nested perch).
bool perch_has_any_repo_history_at(const std::filesystem::path& perch, const std::vector<std::string>& names);

}  // namespace common
