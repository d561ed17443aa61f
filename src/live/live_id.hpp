#pragma once
// The check every live command makes before an agent id reaches a path, a perch or a process.
#include <string_view>

#include "common/error.hpp"

namespace live {

// The agent id rule (1 to 64 of A-Z, a-z, 0-9, "_", "-") without a leading "-", which would read as an
// option wherever the id meets a command line and which the tracked store refuses. The refusal is
// "INVALID_ID:<id>".
common::Result<void> check_live_agent_id(std::string_view id);

}  // namespace live
