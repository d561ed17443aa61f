#pragma once
// The touch: the spine's health check. It looks at every psyche wrapper that `live start` recorded and
// tells the spine, once per death, about a psyche whose perch is in service while its wrapper is gone.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace live {

// The psyche perch id to report for the agent `self_id`, or nothing: its psyche perch must be in service
// and no wrapper of the agent may run, looked at twice `recheck_after` apart (a wrapper that hands off
// to a newer executable rewrites its pid file in between).
std::optional<std::string> dead_psyche_of(std::string_view self_id, std::chrono::milliseconds recheck_after);

}  // namespace live
