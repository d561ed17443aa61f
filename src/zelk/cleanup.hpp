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

}  // namespace zelk
