#pragma once
// The check every live command makes before an agent id reaches a path, a perch or a process, and
// whether an id names an agent at all.
#include <string_view>

#include "common/error.hpp"

namespace live {

// The id rule of an agent that is kept (validate_kept_agent_id). The refusal is "INVALID_ID:<id>", a
// control character in the id shown as \u{hex}.
common::Result<void> check_live_agent_id(std::string_view id);

// True when something of the agent exists: its perch or its psyche's (a record or a ready file), its
// folder in the tracked store, or its psyche status. Nothing is created for an id that has none, so a
// mistyped id can be told apart from an agent that merely is not running.
bool is_known_agent(std::string_view id);

// The refusal of a command that acts on an agent which does not exist.
inline constexpr std::string_view NO_AGENT_TAG = "NO_AGENT";

// For a command that acts on an existing agent: when `id`, valid by the rule above, names no agent,
// prints "NO_AGENT: <id>: no perch and no stored context; nothing to <what>" on standard error and
// returns true; the command then creates nothing. An invalid id is left to the command's own check.
bool refuse_unknown_agent(std::string_view id, std::string_view what);

}  // namespace live
