#pragma once
// `whoami`: which active perch belongs to the calling Claude Code session.
#include <optional>
#include <string>

#include "cli/records.hpp"
#include "common/zelkery.hpp"

namespace zelk {

// The session's own perch among the perches in service (a "ready" file, and not a psyche, spine,
// touch or working perch): the one whose record carries ZELK_SESSION_ID when that is set, else the
// one whose parent_pid is our Claude Code ancestor (or, without one, our parent process).
std::optional<common::PerchEntry> find_own_perch();

// The id a command was given, else the id of the session's own perch; nullopt when neither exists.
std::optional<std::string> given_or_own_perch_id(const std::optional<std::string>& given);

// Prints the id of the session's perch; without one, a NO_PERCH line on stderr and exit code 1.
int run_whoami(const cli::WhoamiArgs& args);

}  // namespace zelk
