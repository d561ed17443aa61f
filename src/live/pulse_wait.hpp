#pragma once
// `live pulse-wait SECONDS`: a live agent's one-shot wait on its own perch, for a session that cannot
// keep a listener running: the first message or, when none comes in time, a pulse.
#include "cli/records.hpp"

namespace zelk {

// Polls the calling session's own live perch once: prints its first EVENT line, or PULSE_TRIGGER when
// SECONDS pass without one (0: only what is waiting now), and returns the poll's exit code. Without a
// live perch of the session: "PULSE-WAIT-INVALID: no live perch for this session" on stderr, exit 1.
int run_live_pulse_wait(const cli::LivePulseWaitArgs& args);

}  // namespace zelk
