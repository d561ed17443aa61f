#pragma once
// The wrapper's own log. The wrapper runs without a console, so everything it does is told here: one
// line per event behind the local time, and multi-line texts (what `claude` was given, its answer, its
// error output) as indented blocks. Logging is best effort: nothing here fails or throws.
//
// The log holds the psyche's messages, so it is created readable by its owner alone.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "live/wrapper/state.hpp"

namespace live::wrapper {

// A block body longer than this many bytes is cut (at a character boundary) and its remainder counted,
// so that one oversized message cannot bloat the log.
inline constexpr std::size_t LOG_BLOCK_BODY_CAP = 64 * 1024;

// Where a psyche's wrapper keeps its log: "wrapper.log" in the psyche perch's folder, beside its spool.
std::filesystem::path wrapper_log_path(std::string_view psyche_id);

// "[HH:MM:SS] " (local time), the message and a line feed. A message with line feeds is written as it
// is, so only its first line carries the time.
std::string format_log_line(std::string_view message);

// The lines of a block body: ">>>  " and each line of the body (a carriage return before a line feed
// dropped, no extra line for a final line feed, blank lines kept), or ">>>  (empty)" for a body that is
// empty or white space only; a cut body ends with ">>>  … (N more bytes)".
std::string format_block_body(std::string_view body, std::size_t cap = LOG_BLOCK_BODY_CAP);

// Appends one log line to the file at `log_path`, opened for this line only. A file that cannot be opened
// or written loses the line.
void log_to(const std::filesystem::path& log_path, std::string_view message);

// Appends the header as a log line, then the body's block lines.
void log_block(const std::filesystem::path& log_path, std::string_view header, std::string_view body);

// The same two on the wrapper's own log.
void log(const WrapperState& state, std::string_view message);
void log_block(const WrapperState& state, std::string_view header, std::string_view body);

}  // namespace live::wrapper
