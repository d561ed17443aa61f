#pragma once
// What the wrapper reads of Self, the live agent it serves: whether Self is still there, its current
// Claude session, and the project folder it works in. Self's perch is written by other processes at any
// time, so every call reads it anew.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/types.hpp"
#include <string>
#include <string_view>

namespace live::wrapper {

// Self is there when its perch's ready file exists and the process its record names is alive: the
// Claude Code session (parent_pid) when recorded, else a numeric listener pid; a record with neither
// (no listener yet, "BUSY") or no readable record counts as alive.
bool self_alive(std::string_view self_id);

// The process that shows a session holds Self: the Claude Code session its record names (parent_pid)
// while a Claude Code process runs under that id; else the listener it names (a numeric pid) while a
// poll of the perch by this program runs under that id. Nothing when the perch is out of service, or
// when neither process runs as what the record says it is ("BUSY" and no session process, an id taken
// since by an unrelated process): nothing then shows a session, and the agent is free to be taken up.
// A session that ends without a signoff leaves the perch online with its own, ended, process recorded;
// such an agent is free to be taken up by the next session too, even while a poll it left runs on. A
// recorded process that runs but is no Claude Code (the shell of a start from a terminal) leaves it to
// the listener.
std::optional<std::uint32_t> holding_process(const std::filesystem::path& perch, const common::InfoJson& record);

// Whether a session holds Self, by the rule above.
bool held_by_a_session(const std::filesystem::path& perch, const common::InfoJson& record);
bool held_by_a_session(std::string_view self_id);

// The process of a session other than the caller's that holds Self, by the same rule; nothing when none
// does or the caller's holds it (the record names the caller's session id or its Claude Code process).
std::optional<std::uint32_t> held_by_another_session(const std::filesystem::path& perch,
                                                     const common::InfoJson& record,
                                                     const std::optional<std::string>& our_session,
                                                     std::optional<std::uint32_t> our_process);

// Self's current Claude session id from its record; nothing when the record is missing, unreadable or
// holds an empty one.
std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id);

// The folder Self works in: its record's cwd, else ours (the wrapper starts in Self's project).
std::filesystem::path self_project_dir(std::string_view self_id);

// Where Claude Code keeps the transcript of `session_uuid` for sessions run in `project_dir`.
std::filesystem::path transcript_path(const std::filesystem::path& project_dir, std::string_view session_uuid);

}  // namespace live::wrapper
