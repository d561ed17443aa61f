#pragma once
// The wrapper's start: the fresh session of a cold start, the discard of signoffs left for an earlier
// wrapper, and the conversions between the wrapper's monotonic launch time and the UNIX seconds that
// cross a hand-off.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "live/wrapper/state.hpp"

namespace live::wrapper {

// The state of a new wrapper process from its command line. With QEV_WRAPPER_HANDOFF=1 the state file
// that the predecessor left is consumed and, when it holds a record, its session taken over and the
// file written back at once for the commands that read it; without a usable file the wrapper starts
// cold. The variable is then removed from our environment, so that nothing we start passes it on.
WrapperState new_wrapper_state(std::string_view self_id, std::uint64_t period, std::uint32_t gen,
                               std::string_view session_name);

// Marks delivered every undelivered row of the psyche spool that holds a signoff envelope, and logs how
// many. Such a row was meant for an earlier wrapper and would end this one at its first poll. An
// unreadable spool discards nothing; a failed marking is logged all the same.
void drain_stale_init_signoffs(const WrapperState& state);

// The start of the loop. Cold: stale signoffs are discarded first, then the fresh session starts, so a
// signoff that arrives while the fresh launch runs stays for the first poll. Hydrated from a hand-off:
// nothing is discarded (the predecessor was alive, so whatever waits is current) and nothing launched.
void start_up(WrapperState& state);

// UNIX seconds of a past monotonic time point: now less the whole seconds elapsed since it (0 for a
// clock before 1970).
std::int64_t instant_to_epoch(SteadyTime instant);
// The monotonic time point of UNIX seconds; a time now or in the future, or too far back for the
// monotonic clock, gives now.
SteadyTime epoch_to_instant(std::int64_t epoch);

}  // namespace live::wrapper
