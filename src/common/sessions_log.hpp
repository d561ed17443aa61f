#pragma once
// The sessions log of a live agent: `sessions.log` in the agent's worktree, one compact JSON row per
// line naming a psyche session, what it was used for and when that last happened. A seal commits the
// rows of the ending generation to the agent's branch and empties the file.
//
// Appends and seals of one agent's log take an exclusive lock on a file beside the worktree
// (agents/.<id>.sessions.log.lock), so no row written by one process is lost to another's rewrite
// or to a seal that empties the file after its commit.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/tracked.hpp"
#include "platform/fs.hpp"

namespace common {

inline constexpr std::string_view SESSIONS_LOG_FILE = "sessions.log";

struct SessionEntry {
  std::string ts;            // UTC "2026-05-20T08:00:00Z"
  std::string session_uuid;  // stored as given
  std::string trigger;       // "boot", "pulse", "commune" or "signoff"

  friend bool operator==(const SessionEntry&, const SessionEntry&) = default;
};

// {"ts":"..","session_uuid":"..","trigger":".."} and "\n". Quote, backslash and control characters are
// escaped, everything else is written as UTF-8 (a byte that is not UTF-8 becomes U+FFFD, so every line
// reads back).
std::string compose_session_line(std::string_view ts, std::string_view session_uuid, std::string_view trigger);
// The lines of all rows, in order; empty for no rows.
std::string compose_session_log(const std::vector<SessionEntry>& entries);
// The rows of a log text. A line is a row when it holds one JSON object (JSON white space around it
// allowed) in which each of the three keys occurs exactly once with a string value; other keys are
// ignored. Every other line is dropped.
std::vector<SessionEntry> parse_session_lines(std::string_view text);

// Exactly "boot", "pulse", "commune" or "signoff".
bool validate_trigger(std::string_view trigger);

// Records one event in the agent's log: the first row with the same session and trigger gets the
// current time, else a new row is added at the end. The whole file is rewritten from the rows that
// could be read. An invalid id or trigger touches nothing; an unreadable file is left alone (Io).
TrackedResult<void> append_session_entry(std::string_view agent_id, std::string_view session_uuid,
                                         std::string_view trigger);

// The lock that orders every writer of the log of the agent whose worktree is `worktree`: held from a
// read of the file to its rewrite, so that no row another writer adds meanwhile is lost. Waits `wait`:
// a seal holds the lock for its commit (a handful of git runs, each bounded), and a writer that waits
// longer gives up with an error rather than hang its caller.
inline constexpr std::chrono::milliseconds SESSION_LOG_LOCK_WAIT{10000};
TrackedResult<platform::FileLock> lock_session_log(const std::filesystem::path& worktree, std::string_view agent_id,
                                                   std::chrono::milliseconds wait = SESSION_LOG_LOCK_WAIT);

// Commits the log as "sessions: <id> seal gen <generation>" and then empties it. A missing or blank
// log succeeds without a commit; a failed commit keeps every row for the next seal.
TrackedResult<void> seal_and_rotate(std::string_view agent_id, std::uint32_t generation);

}  // namespace common
