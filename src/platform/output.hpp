#pragma once
// Writing the process's standard output without ever being stuck on a reader that has stopped reading:
// a write gives up after a wait and says how far it got, so the caller can look after other things
// (its own end, senders waiting on it) and go on writing later.
#include <chrono>
#include <cstddef>
#include <string_view>

#include "common/error.hpp"

namespace platform {

// Writes `bytes` to standard output, as much of it as the reader takes within `wait`, and gives how
// many bytes went out (fewer than all only when the wait ran out). A reader that has gone (a closed
// pipe) or any other write failure is an error.
common::Result<std::size_t> write_output(std::string_view bytes, std::chrono::milliseconds wait);

}  // namespace platform
