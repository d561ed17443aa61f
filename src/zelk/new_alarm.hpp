#pragma once
// The input side of `new-alarm`: when an alarm fires (its time spec) and what it says (its body).
// Nothing here writes anything; failures come back as error texts for the command to print.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zelk {

// The current whole UNIX second. A clock set before 1970 ends the process.
std::int64_t now_secs();

// Whole seconds from the epoch to `t`, fraction dropped; a time before the epoch ends the process
// with "System clock before UNIX epoch", since no alarm time can be trusted then.
std::int64_t secs_since_epoch(std::chrono::system_clock::time_point t);

// The fire time named by a time spec: "+Nm", "+Nh", "+NhMm" (counts may be negative) from `now`; an
// RFC 3339 date-time with "Z" or an offset; or "YYYY-MM-DDTHH:MM:SS" in the local time zone, refused
// when daylight saving skips or repeats it. The spec is taken exactly as given, not trimmed.
common::Result<std::int64_t> parse_time_spec(std::string_view spec, std::int64_t now);

// The same with now read from the clock first, whatever the spec.
common::Result<std::int64_t> parse_time_spec(std::string_view spec);

// Gives everything on standard input as raw bytes, or the reason it could not be read.
using StdinReader = std::function<common::Result<std::string>()>;

// The alarm body: the words joined by spaces unless they are blank, else the message file, else
// standard input; file and stdin bodies lose their trailing line breaks. Later sources are read only
// when the earlier ones give nothing.
common::Result<std::string> resolve_body(const std::vector<std::string>& words,
                                         const std::optional<std::string>& message_file,
                                         const StdinReader& read_stdin);

// The same, reading the process's standard input.
common::Result<std::string> resolve_body(const std::vector<std::string>& words,
                                         const std::optional<std::string>& message_file);

// True when an MSYS shell has plainly rewritten the body into a path (a slash command turned into a
// drive path, a path under the Git installation, an MSYS virtual root) before the program saw it.
bool is_msys_mangled(std::string_view body);

}  // namespace zelk
