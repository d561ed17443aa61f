#pragma once
// Worker perches: the SubagentStart hook gives each subagent of an agent a perch of its own, nested
// under the agent's perch and named after it ("{parent}-w{N}"). The perch outlives the subagent: its
// agent's sweep or the session's cleanup removes it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/records.hpp"

namespace zelk {

// The worker number after the counter file's text: the trimmed text read as an unsigned 32-bit decimal
// number (an optional leading '+') plus one, wrapping to 0 after 4294967295; 1 when there is no counter
// or it does not read.
std::uint32_t next_worker_number(const std::optional<std::string>& counter_text);

// "{parent}-w{number}".
std::string worker_id(std::string_view parent_id, std::uint32_t number);

// Numbers and creates a worker perch {zelkery}/{parent}/nested/{parent}-w{N} with an empty inbox, a
// "ready" file and its record (pid 0, state working, the session id or "", the agent id when given),
// written atomically. The counter {zelkery}/{parent}/.working-counter is advanced before anything is
// created, so a number is used up also when a later step fails; spawns for one parent take turns, and a
// number whose worker folder already exists is passed over. Nothing when the parent id cannot name a
// perch, the inbox cannot be created, or the record cannot be written.
std::optional<std::string> spawn_worker_perch(std::string_view parent_id, const std::optional<std::string>& session_id,
                                              const std::optional<std::string>& agent_id);

// SubagentStart: a worker perch under the session's own (flat) perch, and the notice as additional
// context for the subagent; nothing when the session has no perch. SubagentStop: reads its payload and
// prints nothing. Both always exit 0.
int run_hook_subagent_start(const cli::HookSubagentStartArgs& args);
int run_hook_subagent_stop(const cli::HookSubagentStopArgs& args);

}  // namespace zelk
