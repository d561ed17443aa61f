#pragma once
// The psyche wrapper's record: everything one wrapper process knows about its psyche. The loop owns it;
// the psyche runs, the log and the start-up read and update it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace live::wrapper {

using SteadyTime = std::chrono::steady_clock::time_point;

// The program that runs the psyche's session unless the pulse recovery switched to the fallback.
inline constexpr const char* DEFAULT_CLI = "claude";
// The outside CLI that accepts the same arguments, tried when the default one stops answering pulses.
inline constexpr const char* FALLBACK_CLI = "ccs";

// Set to "1" by `live revive` beside the hand-off variable: the wrapper continues the session of one
// that ended without handing over (a crash, a kill, a stop), so it does what any start does that a
// live predecessor's hand-off makes needless.
inline constexpr const char* WRAPPER_REVIVE_ENV = "ZELK_WRAPPER_REVIVE";

// How long the psyche runs may take and how they are retried. Tests shorten them.
struct RunTimings {
  // A `claude` run that takes longer is ended and counts as failed: a CLI that hangs (an unreachable
  // API) must not stall the wrapper, which alone notices a teardown or a signoff.
  std::chrono::milliseconds run_timeout = std::chrono::minutes(30);
  // The pause before a pulse that got no answer is tried once more.
  std::chrono::milliseconds recovery_retry_delay = std::chrono::seconds(10);
  // The first and the largest pause before another fresh launch after a failed one.
  std::chrono::milliseconds fresh_retry_first = std::chrono::seconds(60);
  std::chrono::milliseconds fresh_retry_max = std::chrono::minutes(10);
  // Self hears of messages the psyche could not take at most this often, and a burst of them is told
  // at the latest this long after its first message was kept. Short, so that messages kept just after
  // a notice (the rest of a burst that came a few seconds apart) are told soon after it.
  std::chrono::milliseconds undelivered_notice_gap = std::chrono::minutes(1);
  // After a message's run could not be started, the pause before its kept message is offered again.
  std::chrono::milliseconds start_retry_pause = std::chrono::seconds(3);
  // After a successor that could not be started, the pause before the hand-off is tried again.
  std::chrono::milliseconds handoff_retry_gap = std::chrono::seconds(60);
  // Self found gone is judged again after this pause before the psyche is told to sign off: a Self
  // between two listeners (a hand-off, a restart) comes back within it.
  std::chrono::milliseconds orphan_grace = std::chrono::seconds(5);
  // How long Self must have been idle (the age of the idle sentinel) before the echo commune fires.
  std::chrono::milliseconds echo_commune_window = std::chrono::minutes(15);
  // The shortest poll that waiting for the idle sentinel to come of age may ask for.
  std::chrono::milliseconds short_pulse_floor = std::chrono::seconds(60);
};

struct WrapperState {
  std::string self_id;
  std::string psyche_id;     // self_id + "-psyche"
  std::string session_uuid;  // empty until the first fresh launch unless taken over at a hand-off
  std::uint64_t period = 0;  // seconds between pulses; 0: none
  std::uint32_t gen = 0;
  std::string session_name;
  std::uint32_t iteration = 0;
  std::filesystem::path log_path;
  std::filesystem::path exe;  // our own executable
  std::string cli_binary = DEFAULT_CLI;
  SteadyTime last_fresh_launch{};
  std::optional<std::uint64_t> next_pulse_override;
  bool hydrated_from_handoff = false;
  // Started by `live revive`, not by a predecessor handing over: no wrapper ran just before this one.
  bool revived = false;

  // Set while the session cannot take messages: its fresh launch failed, or the CLI no longer knows
  // it. Until a fresh launch succeeds, messages had better wait in the spool.
  bool needs_fresh = false;
  // When the next fresh launch may be tried after a failed one, and the pause after that one.
  SteadyTime next_fresh_attempt{};
  std::chrono::milliseconds fresh_retry_delay{0};
  // Why the last fresh launch failed, with the CLI's own first words; empty after one that succeeded.
  std::string launch_failure;
  // The last psyche run gave no answer: kept messages are offered again only after one that answers.
  bool last_run_failed = false;
  // The last message's run could not even be started (a CLI being replaced, a passing failure of the
  // system): its kept message is offered again after a short pause, not only after a run that answers.
  bool retry_unstarted_run = false;

  // An inner poll said that it drops wake connections whose owner the system cannot tell: every later
  // one would say it again, and it is logged once.
  bool told_unknown_owner = false;

  // Messages kept because the psyche could not take them since Self was last told: when the first of
  // them was kept (none: nothing to tell) and why the last one was; and when Self was last told.
  std::optional<SteadyTime> unreported_since;
  std::string undelivered_last_reason;
  std::optional<SteadyTime> last_undelivered_notice;
  // The next inner poll's pulse was asked for only to wake the loop when that notice is due: it is not
  // fed to the psyche.
  bool pulse_wakes_only = false;

  // When a successor last failed to start. While set, inner polls ignore the newer executable (else
  // each would end at once, asking for the hand-off), and the hand-off is retried after a pause.
  std::optional<SteadyTime> handoff_failed_at;

  RunTimings timings;
};

// The psyche perch of an agent is its id with this suffix; no agent id ends with it.
inline constexpr std::string_view PSYCHE_SUFFIX = "-psyche";
inline std::string psyche_id_of(std::string_view self_id) { return std::string(self_id) + std::string(PSYCHE_SUFFIX); }

}  // namespace live::wrapper
