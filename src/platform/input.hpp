#pragma once
// Reading the process's standard input without waiting on it for good: a writer that keeps its end open
// after it has written all it will (a payload written, the pipe never closed) holds a reader only as
// long as the reader allows.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include "common/error.hpp"

namespace platform {

// The time the deadlines below are told by (the steady clock). Where the system serves the clock from
// pages mapped into every process, those pages cost a short run two faults, more than asking the
// system itself.
std::chrono::steady_clock::time_point input_clock_now();

// Reads what standard input holds, up to `into.size()` bytes, waiting for something to read no later
// than `deadline`. Gives the count read, 0 at the end of the input (a closed or missing input
// included); nothing when the deadline passed with nothing to read. A read failure is an error.
common::Result<std::optional<std::size_t>> read_input_until(std::span<char> into,
                                                            std::chrono::steady_clock::time_point deadline);

}  // namespace platform
