#pragma once
// Starting a live agent: `live start` and `live revive` spawn the psyche wrapper of an agent, detached,
// and record the start (pid file, psyche status, boot row, the project's agent id registry). One wrapper
// runs per agent: starts of the same agent take a lock, and a wrapper already running is left alone.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/records.hpp"

namespace live {

// The pulse period when `--period` is not given, in seconds.
inline constexpr std::uint64_t DEFAULT_PULSE_PERIOD = 1200;

// Moves the content of `source` to `dest_dir`/`dest_name` (replacing a file there) and empties the
// source, which stays in place. A missing or empty source, or a failed copy, changes nothing.
void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                       std::string_view dest_name);

// Right after the wrapper's spawn: seals the agent's sessions log for the generation in its status
// file, waits (at most eight reads 250 ms apart) for the wrapper to publish its session, then appends
// the boot row of that session and stamps the agent's tracked record. Problems are warnings on stderr.
void emit_boot_trigger_after_spawn(std::string_view self_id, std::string_view psyche_id);

// "<status dir>/.psyche-wrapper-<self_id>.pid": the running wrapper's process id, decimal.
std::filesystem::path psyche_wrapper_pid_file(std::string_view self_id);

// The pid a pid file names: one decimal number, surrounding whitespace allowed; nullopt for anything else.
std::optional<std::uint32_t> read_pid_file(const std::filesystem::path& file);

// True when `pid` runs this program as the psyche wrapper of `self_id`. A pid file can outlive its
// wrapper, and the system hands its number to another process sooner or later.
bool is_psyche_wrapper_of(std::uint32_t pid, std::string_view self_id);

// The pid in the agent's pid file when that process is the agent's wrapper; nothing otherwise.
std::optional<std::uint32_t> running_wrapper_pid(std::string_view self_id);

// Why an id cannot be a live agent, or nothing when it can: it must be a valid agent id that names
// neither a psyche perch (that suffix is how an agent's psyche is named) nor a worker perch (those are
// swept when their parent's session ends).
std::optional<std::string> live_id_refusal(std::string_view id);

// The process of the living session, not the caller's, that holds the agent (its Claude Code process,
// else its listener); nothing when no session holds it, or the caller's does (the caller's session id
// or Claude Code process is the one its record names). The one rule by which a start leaves Self to the
// session that holds it, and by which every command that would take the agent or its psyche from that
// session refuses (LIVE-START-HELD).
std::optional<std::uint32_t> other_session_holding(std::string_view self_id);

enum class StartKind { Start, Revive };

// What a start does with an agent that a living session other than the caller's holds: a take-up
// (`live start`, `live revive`, `live fork`) leaves it to that session, says so (LIVE-START-HELD) and
// changes nothing; a restart of the agent's psyche on that session's behalf (the spine bringing back a
// psyche that died, and `reboot` once it has found that no other session holds the agent) starts it for
// that session.
enum class IfHeld { Refuse, ServeHolder };

// The whole start of one agent as `live start` (or, with Revive, `live revive`) runs it; prints its
// lines and returns the exit code. A revive continues the psyche's session when its hand-off state can
// be read.
int start_live_agent(std::string_view id, std::optional<std::uint64_t> period, StartKind kind,
                     IfHeld if_held = IfHeld::Refuse);

}  // namespace live
