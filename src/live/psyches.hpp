#pragma once
// `live list-psyches` and `live clear-psyche`: looking at and resetting the psyches' own state.
#include <string>
#include <string_view>

#include "cli/records.hpp"

namespace live {

// The psyche perch id of a live agent.
std::string psyche_perch_id(std::string_view self_id);

// Whether the agent's psyche wrapper may be running: its psyche perch is online, or the wrapper's pid
// file names a live process of this program.
bool psyche_wrapper_running(std::string_view self_id);

}  // namespace live

namespace zelk {

// One line "<id> online|offline" per psyche perch, flat and nested; "No psyche perches" on stderr when
// there is none. Always exit code 0.
int run_live_list_psyches(const cli::LiveListPsychesArgs& args);

// Removes the agent's psyche status file and its psyche's hand-off state, so that the next start
// begins afresh; the tracked context, the spool and the perch records stay. Without an id, the
// calling session's own perch. Refused (exit code 1) for an invalid id, without a perch of the
// session, and while the psyche's wrapper runs. Prints "CLEARED: <id>".
int run_live_clear_psyche(const cli::LiveClearPsycheArgs& args);

}  // namespace zelk
