#pragma once
// What the processes on both sides of a hand-off to a newer executable share. The names are fixed:
// the two sides may come from different versions.

namespace common {

inline constexpr const char* UNDER_WRAPPER_ENV = "ZELK_UNDER_WRAPPER";
inline constexpr const char* WRAPPER_HANDOFF_ENV = "QEV_WRAPPER_HANDOFF";
inline constexpr const char* HANDOFF_CHILD_ENV = "ZELK_HANDOFF_CHILD";

}  // namespace common
