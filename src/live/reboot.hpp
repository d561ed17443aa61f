#pragma once
// `reboot [ID]`: a live agent started afresh: its wrapper is stopped and a cold start follows, with a
// new generation and a new session. Unlike `live revive`, which continues the psyche's session of a
// wrapper that is gone, reboot acts on a running agent too.
#include "cli/records.hpp"

namespace zelk {

// Without an id, the calling session's own perch. Prints the stop's and the start's lines; the exit
// code is the start's, or 1 for an id that cannot be a live agent, a session without a perch, or an
// agent that another living session holds (LIVE-START-HELD, as a start says it; nothing is stopped).
int run_reboot(const cli::RebootArgs& args);

}  // namespace zelk
