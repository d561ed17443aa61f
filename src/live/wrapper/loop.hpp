#pragma once
// The psyche wrapper's loop. The wrapper never listens itself: each iteration runs an inner `poll` of
// the psyche perch that returns one message, a pulse trigger or nothing; control messages are handled
// here, everything else is fed to the psyche's session. When a newer executable is installed, the
// wrapper passes its state to a successor started from it and ends (the hand-off).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "live/wrapper/state.hpp"
#include "platform/env.hpp"

namespace live::wrapper {

// Consecutive inner polls with blank output after which the loop ends.
inline constexpr std::uint32_t MAX_CONSECUTIVE_EMPTY_EXITS = 3;
// A fresh session is started when more than this many seconds passed since the last fresh launch.
inline constexpr std::int64_t DAILY_REFRESH_SECONDS = 86400;

struct PollResult {
  std::int32_t exit_code = 0;
  std::string output;  // standard output, untrimmed
};

// The pulse interval of the next poll: the one-shot override (which is cleared), else the period.
std::uint64_t select_pulse_period(WrapperState& state);

// The inner poll's environment: ours with ZELK_UNDER_WRAPPER=1 exactly once, and, after a successor
// failed to start, ZELK_HANDOFF_CHILD=1 so that the poll stops asking for the hand-off.
platform::EnvVars inner_poll_environment(const WrapperState& state);

// Runs one inner poll and waits for it; nothing when it cannot be started.
std::optional<PollResult> poll_psyche(WrapperState& state);

// Hands over to `newer_exe`: writes the state file, starts the successor detached with
// QEV_WRAPPER_HANDOFF=1, points the pid file at it and ends the process without clean-up. Returns
// only when the successor could not be started.
void perform_wrapper_handoff(WrapperState& state, const std::filesystem::path& newer_exe);

// Tells Self of the messages kept and not yet told, takes the psyche perch out of service and removes
// the pid file when it still names this process.
void cleanup(WrapperState& state);

// The start-up and the loop; returns when the loop has ended and the clean-up is done.
void run(WrapperState& state);

}  // namespace live::wrapper
