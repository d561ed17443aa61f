#pragma once
// The wrapper's start: the fresh session of a cold start, the discard of signoffs left for an earlier
// wrapper, and the conversions between the wrapper's monotonic launch time and the UNIX seconds that
// cross a hand-off.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/spool.hpp"
#include "live/wrapper/state.hpp"

namespace live::wrapper {

// The state of a new wrapper process from its command line. With QEV_WRAPPER_HANDOFF=1 the state file
// that the predecessor left is consumed and, when it holds a record, its session taken over and the
// file written back at once for the commands that read it; without a usable file the wrapper starts
// cold. ZELK_WRAPPER_REVIVE=1 marks a revive. Both variables are then removed from our environment, so
// that nothing we start passes them on.
WrapperState new_wrapper_state(std::string_view self_id, std::uint64_t period, std::uint32_t gen,
                               std::string_view session_name);

// The rows of the psyche spool that hold a signoff envelope and wait, oldest first; none when the spool
// cannot be read.
std::vector<common::SpoolRow> waiting_signoffs(std::string_view psyche_id);

// Marks delivered every undelivered row of the psyche spool that holds a signoff envelope, and logs how
// many. Such a row was meant for an earlier wrapper and would end this one at its first poll. An
// unreadable spool discards nothing; a failed marking is logged all the same.
void drain_stale_init_signoffs(const WrapperState& state);

// What the first fresh launch of a cold start came to, for `live start`, which waits for it: the file
// "launch-outcome.json" in the psyche perch, {"ok": true} or {"ok": false, "failure": "..."}.
struct LaunchOutcome {
  bool ok = false;
  std::string failure;
};
std::filesystem::path launch_outcome_path(std::string_view psyche_id);
std::optional<LaunchOutcome> read_launch_outcome(std::string_view psyche_id);
// Left in the psyche perch by a start that stopped waiting for the first launch, holding the session
// that Self's record named then: nobody reads the outcome any more, so a first launch that fails after
// all tells Self itself, and takes Self's perch out of service while its record still names that
// session (a start that sees the failure puts the record back): an agent whose psyche did not start
// must not look live.
std::filesystem::path unwatched_launch_path(std::string_view psyche_id);

// Ends the CLI runs of the session `session_uuid` that are still going (a wrapper ended during one),
// with the processes they started: a run left over must not answer into the session beside ours.
void end_runs_of_session(const WrapperState& state, std::string_view session_uuid);

// The start of the loop. Every start but a hand-off successor's first ends the runs an earlier wrapper
// left behind, keeps the message it left in flight (Self is told) and discards the stale signoffs: no
// wrapper ran before it, so a signoff waiting in the spool was meant for an earlier one. A successor
// discards nothing (its predecessor was alive, so whatever waits is current). Cold: the fresh session
// starts after the discard, so a signoff that arrives while the fresh launch runs stays for the first
// poll; when that first launch fails the psyche does not start (the outcome file says why) and false
// is returned: the wrapper ends. Hydrated: nothing is launched.
bool start_up(WrapperState& state);

// UNIX seconds of a past monotonic time point: now less the whole seconds elapsed since it (0 for a
// clock before 1970).
std::int64_t instant_to_epoch(SteadyTime instant);
// The monotonic time point of UNIX seconds; a time now or in the future, or too far back for the
// monotonic clock, gives now.
SteadyTime epoch_to_instant(std::int64_t epoch);

}  // namespace live::wrapper
