#pragma once
// `cleanup-session`: takes down every perch of one Claude Code session. Working perches are removed,
// psyche perches are left alone, every other perch is soft-stopped (its record and spool stay), and the
// listener a record names is ended when it is alive and is this program. One cyan line on stderr per
// perch handled; nothing on stdout.
#include <optional>
#include <string>
#include <string_view>

#include "cli/records.hpp"

namespace zelk {

// The session to clean: the argument when given and not empty, else ZELK_SESSION_ID when it is set,
// valid UTF-8 and not empty, else none: no session id ever selects perches by being empty.
std::optional<std::string> cleanup_session_id(const std::optional<std::string>& argument);

// The text a perch record carries for the session: the key and the id exactly as the compact record
// writer stores them ("session_id":"ID", the id JSON-escaped).
std::string session_id_needle(std::string_view session_id);

// The stderr line for one perch: ESC[36m, "✖ CLEANED:", the id, " (session cleanup)", ESC[0m, newline.
std::string cleaned_line(std::string_view perch_id);

// Clears the session cache, then handles each flat perch and each perch nested under one whose record
// carries the session (with `session_id` none, only the cache is cleared). Never fails.
void cleanup(const std::optional<std::string>& session_id);

// Passes the argument (or ZELK_SESSION_ID) to cleanup; exit code 0.
int run_cleanup_session(const cli::CleanupSessionArgs& args);

// The session that a SessionEnd payload ends, or none: no readable non-empty session id, or a /clear,
// after which the same Claude Code process goes on with its perch under a new session id.
std::optional<std::string> ended_session(std::string_view payload);

// The SessionEnd hook: takes down the perches of a session that a user attended, once it ended (a
// print-mode session keeps them for its next run). The session's own perch first
// learns the session id, as at every hook, since one made in the session may not carry it yet. Reads
// the payload from stdin; exit code 0 whatever happens, as a hook never fails its session.
int run_hook_session_end(const cli::HookSessionEndArgs& args);

}  // namespace zelk
