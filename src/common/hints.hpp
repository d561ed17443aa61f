#pragma once
// The lines that tell a session which command to run next. They name the program `zelk`, as a session's
// shell finds it on its PATH (the plugin's bin folder), so that one allow rule, Bash(zelk:*), covers the
// call Claude copies from them; no rule can allow a command that starts with a variable such as $ZELK.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common::hints {

// The notice a subagent's worker perch is given: its name, and how it sends.
std::string worker_perch_notice(std::string_view worker, std::string_view parent_id);

// The refusal of a second listener of a perch, naming the running poll when it is known.
std::string perch_busy(std::string_view id, std::optional<std::uint32_t> holder_pid);

// What follows the head of a message too large for the hooks' block: its size, and how to read it whole.
// An empty reader id stands as "<perch id>".
std::string message_cut_note(std::size_t shown, std::size_t total, std::string_view reader_id);

// The listener a session runs for its live agent, after a start.
std::string listen_lead(std::string_view self_id);

// The command that prints a live agent's stored context.
std::string context_lead(std::string_view self_id);

// A live agent whose psyche's first `claude` run failed: why, how to start it again, where the log is.
std::string live_start_failed(std::string_view self_id, std::string_view why, std::string_view log_path);

// A start of a live agent that another living session holds (its Claude Code process or listener runs
// as `holder_pid`): not taken up, and what the user can do instead.
std::string live_start_held(std::string_view self_id, std::uint32_t holder_pid);

// An alarm asked for the perch of a psyche or a worker (`kind`, "a psyche's" or "a worker's"): only its
// agent `owner` fires alarms.
std::string alarm_needs_agent(std::string_view id, std::string_view kind, std::string_view owner);

}  // namespace common::hints
