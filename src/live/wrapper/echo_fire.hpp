#pragma once
// The wrapper's launches of the echo commune: at once on the FIRE_ECHO_COMMUNE_NOW control line that
// Self's session sends after a /clear or /compact, and on a cadence once Self has been idle for a while
// (the idle sentinel that Self's idle hook leaves in the psyche perch has come of age). Both start
// `_echo-commune` detached and never wait for it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "live/wrapper/state.hpp"

namespace live::wrapper {

// The file in the psyche perch that Self's idle hook writes; its age is how long Self has been idle.
inline constexpr std::string_view IDLE_SENTINEL = ".more-done";

// Test-only: the tests of the cadence name its window in milliseconds here (the real one is a quarter
// of an hour). Unset, as it always is outside the tests, the window is `window`.
inline constexpr const char* TEST_ECHO_WINDOW_ENV = "ZELK_TEST_ECHO_WINDOW_MS";
std::chrono::milliseconds echo_commune_window_or_test(std::chrono::milliseconds window);

// ---- The control line ----

struct FireLine {
  std::string prior_session;  // as it stood in the line, case kept
  bool forward_to_self = false;
  std::string source;  // "clear" or "compact"

  friend bool operator==(const FireLine&, const FireLine&) = default;
};

// The line's three values: the token "FIRE_ECHO_COMMUNE_NOW" (any case) and after it, up to the first
// "<", pieces split at white space; "prior_session" (UUID shape), "forward_to_self" ("true"/"false")
// and "source" ("clear"/"compact") must all be present, and a bad value spoils the whole line. Other
// pieces are ignored; a later valid value replaces an earlier one.
std::optional<FireLine> parse_fire_echo_commune_now(std::string_view msg);

// Why a well-formed line may not start a commune, or nothing when it may: it must come from Self
// (a message event whose sender is `self_id`) and name a transcript of Self's that the commune finds
// too (common::find_self_transcript). Anything else is an ordinary message: other agents' sessions in
// the same project are not ours to distil, and their briefs must not be pushed into Self's inbox.
std::optional<std::string> fire_refusal(std::string_view self_id, std::string_view msg, const FireLine& line);

// Starts `_echo-commune` detached with our own executable and environment; the pid, or why it failed.
common::Result<std::uint32_t> fire_echo_commune_inner(const WrapperState& state, std::string_view session_uuid,
                                                      bool force, bool forward_to_self);

// The forced fire of a control line: logs and launches with "--force".
void fire_echo_commune_force(const WrapperState& state, const FireLine& line);

// ---- The cadence ----

enum class EchoFireKind { Fire, SkipNoSentinel, SkipSentinelFresh };

struct EchoFireDecision {
  EchoFireKind kind = EchoFireKind::SkipNoSentinel;
  std::chrono::nanoseconds remaining{0};  // SkipSentinelFresh only: how long until the sentinel is of age

  friend bool operator==(const EchoFireDecision&, const EchoFireDecision&) = default;
};

// How long ago the sentinel was created (its modification time where the file system records no
// creation time); nothing when it cannot be read. A creation time in the future reads as an endless age.
std::optional<std::chrono::nanoseconds> sentinel_age(const std::filesystem::path& sentinel);

// No sentinel: SkipNoSentinel; one at least `window` old, or one whose age cannot be read: Fire;
// else SkipSentinelFresh with the time left.
EchoFireDecision echo_fire_decision(const std::filesystem::path& sentinel, std::chrono::nanoseconds window);
bool should_fire(const std::filesystem::path& sentinel, std::chrono::nanoseconds window);

// The pulse interval that wakes the wrapper once `remaining` has passed: whole seconds rounded up (so the
// sentinel is of age when it wakes), never under `floor`.
std::uint64_t clamp_short_pulse(std::chrono::nanoseconds remaining,
                                std::chrono::nanoseconds floor = std::chrono::seconds(60));

}  // namespace live::wrapper
