#pragma once
// The orphan check: when Self, the live agent the wrapper serves, has gone without signing off, its last
// session is saved by a synchronous echo commune, and after a grace period in which Self may come back
// (a listener being replaced), the psyche is told to sign off and the wrapper ends.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "live/wrapper/state.hpp"

namespace live::wrapper {

struct Captured {
  std::int32_t exit_code = -1;
  std::uint64_t stdout_bytes = 0;
  std::uint64_t stderr_bytes = 0;

  friend bool operator==(const Captured&, const Captured&) = default;
};

struct SpawnFailed {
  std::string error;

  friend bool operator==(const SpawnFailed&, const SpawnFailed&) = default;
};

// How the blocking echo commune went: its exit and output sizes (the output itself is discarded), or
// why it could not start.
using DispatchOutcome = std::variant<Captured, SpawnFailed>;

// Runs `exe` with `args` and our environment, waits for it without a time-out (the echo commune bounds
// its own model run) and counts what it printed.
DispatchOutcome dispatch_orphan_fire(const std::filesystem::path& exe, const std::vector<std::string>& args);

// The re-check's verdict as the check's result: true when Self is still gone.
bool classify_orphan_return(bool still_gone);

}  // namespace live::wrapper
