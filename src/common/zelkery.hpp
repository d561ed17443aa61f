#pragma once
// The per-user home and every path below it. Resolvers keep no state: each call reads the
// environment again, so a change of QEV_HOME takes effect at the next call. Folders marked
// "creates" are made (with parents) when missing; a failure to make them ends the process.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common {

namespace fs = std::filesystem;

fs::path qev_home();         // creates the home
fs::path zelkery_dir();      // {home}/zelkery, creates it
// The same folder, created the same way, but a failure comes back as an error instead of ending the
// process: for the hooks, which must never fail the Claude Code session that runs them.
Result<fs::path> try_zelkery_dir();
fs::path tracked_root();     // {home}/psyches/tracked, creates it
fs::path status_dir();       // {home}/status, creates it
fs::path pulse_dir();        // {home}/pulses, creates it
fs::path bin_dir();          // {home}/bin, creates it
fs::path seed_path();        // tracked_root/seed
fs::path agent_worktree_path(std::string_view agent_id);      // tracked_root/agents/{id}
fs::path tracked_agent_info_path(std::string_view agent_id);  // .../agents/{id}/info.json
fs::path project_worktree_path(std::string_view project);     // tracked_root/projects/{name}
fs::path echo_input_path(std::int64_t epoch);                 // tracked_root/echo-input-{epoch}.jsonl
std::string agent_branch_name(std::string_view agent_id);     // "a-" + id
std::string project_branch_name(std::string_view project);    // "p-" + name

fs::path claude_projects_root();  // {CLAUDE_CONFIG_DIR}/projects, else {profile}/.claude/projects
std::string encode_project_path(const fs::path& path);  // every char but [A-Za-z0-9-] becomes '-'
std::string to_forward_slash(const fs::path& path);

// Perch paths. Ids are joined unchanged; callers check ids from outside with check_perch_id first.
fs::path perch_dir(std::string_view id);
fs::path info_file(std::string_view id);
fs::path ready_file(std::string_view id);
fs::path inbox_dir(std::string_view id);
fs::path info_file_at(const fs::path& perch);
fs::path ready_file_at(const fs::path& perch);
fs::path inbox_dir_at(const fs::path& perch);
fs::path nested_perch_dir(std::string_view parent_id, std::string_view child_id);
fs::path last_commune_epoch_path(std::string_view id);

bool is_worker_perch(std::string_view id);         // "{parent}-w{digits}"
bool is_worker_perch_path(const fs::path& path);   // a worker id directly under a "nested" folder
bool is_psyche_perch_path(const fs::path& path);   // "{x}-psyche" directly under a "nested" folder

// Writes the commune cursor through the atomic write; every failure is ignored.
void write_last_commune_epoch(std::string_view id, std::int64_t epoch);

// A perch id names exactly one folder: empty, ".", "..", or any of "/", "\", ":" or NUL is refused.
Result<void> check_perch_id(std::string_view id);

// Replaces `path` as a whole: writes NAME.tmp beside it, then renames it over the target, so a reader
// sees the old or the new content and never a part. The target's folder must exist.
Result<void> atomic_write_string(const fs::path& path, std::string_view contents);
fs::path atomic_temp_path(const fs::path& path);

}  // namespace common
