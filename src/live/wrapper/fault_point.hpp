#pragma once
// Test-only fault points of the wrapper. A kill or a stop can land between any two writes of a psyche
// run's bookkeeping; tests reach such a step by naming it in ZELK_TEST_FAULT as "<step>:kill" (the
// wrapper ends there at once, with no clean-up, as after a SIGKILL) or "<step>:pause" (it logs
// "[FAULT] paused at <step>" and waits there to be ended). Unset, as it always is outside the tests,
// nothing happens.
#include <string_view>

#include "live/wrapper/state.hpp"

namespace live::wrapper {

inline constexpr const char* TEST_FAULT_ENV = "ZELK_TEST_FAULT";

// The step after a message's run has ended and its outcome (answer or failure) is on file, before the
// answer is routed or the failure kept.
inline constexpr std::string_view FAULT_OUTCOME_RECORDED = "outcome-recorded";

// The step after a message whose run gave no answer has been kept, before its in-flight record goes.
inline constexpr std::string_view FAULT_KEPT = "kept";

// The step after a drop's run has ended and its claim is renamed to say so, before the claim is removed.
inline constexpr std::string_view FAULT_DROP_USED = "drop-used";

void fault_point(const WrapperState& state, std::string_view step);

}  // namespace live::wrapper
