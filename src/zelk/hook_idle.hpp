#pragma once
// `hook-idle` (Notification, idle_prompt): when the idle session's agent is live and its psyche perch
// is up, leaves the empty sentinel ".more-done" in the psyche's perch folder; the psyche wrapper fires
// its periodic echo commune only while that sentinel exists. Prints nothing, reports nothing.
#include <string_view>

#include "cli/records.hpp"

namespace zelk {

// Set to a non-empty value inside the echo commune's own Claude Code run, whose hooks must not arm
// the sentinel.
inline constexpr const char* ECHO_COMMUNE_ENV = "ZELK_ECHO_COMMUNE";

// Whether ZELK_ECHO_COMMUNE holds a non-empty value that is valid UTF-8.
bool echo_commune_guard_set();

// Writes {zelkery}/{self_id}-psyche/.more-done (empty, truncating any content) when the guard is not
// set, the flat perch record of `self_id` reads with state live and a non-empty session id, and the
// flat psyche perch has its "ready" file. Every failure ends it quietly.
void write_idle_sentinel(std::string_view self_id);

int run_hook_idle(const cli::HookIdleArgs& args);

}  // namespace zelk
