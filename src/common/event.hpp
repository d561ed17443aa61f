#pragma once
// The <EVENT> line: one delivery per line for the agents and the psyche wrapper that read poll's
// output. Every writer of an EVENT line, whatever its type, escapes through the two escapers here.
#include <chrono>
#include <cstddef>
#include <optional>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Lines longer than this many bytes are printed as EVENT-PART pieces (never for a psyche perch).
inline constexpr std::size_t EVENT_LINE_THRESHOLD = 400;

// "&", "<", ">" and the double quote become "&amp;", "&lt;", "&gt;", "&quot;", and every control
// character but the tab (C0, DEL and C1) a character reference such as "&#x1B;", so that a value can
// neither end its line nor reach a terminal as a command.
std::string event_attr_escape(std::string_view text);
// The attribute value as it was before event_attr_escape.
std::string event_attr_unescape(std::string_view text);

// As event_attr_escape, except that each line break (a line feed, or a carriage return and line feed)
// becomes "<br>", so a body always stays on one line.
std::string event_body_escape(std::string_view text);

// A text that already is markup (a typed envelope) made safe for one line: line breaks become "<br>"
// and other control characters references, as in event_body_escape; "&", "<", ">" and quotes stay.
std::string event_line_escape(std::string_view text);

// True when the text already is a whole EVENT line: "<EVENT " ... "</EVENT>".
bool body_is_typed_event_envelope(std::string_view body);

// The line for one message of perch `self_id` from `from` (possibly empty), or none when the message
// is a working-perch notice from another perch. Typed envelopes pass as written but kept on one line
// (event_line_escape), the perch's own fired alarms become alarm lines, and everything else becomes a
// msg line. The line never holds a line break or any other control character but the tab.
std::optional<std::string> assemble_event_line(std::string_view self_id, std::string_view from,
                                               std::string_view body);

// The lines to print in place of `line`: the line itself, or, when it is an EVENT line longer than
// `max` bytes, its EVENT-PART pieces, each at most `max` bytes, cut only at UTF-8 character starts.
std::vector<std::string> chunk_if_oversized(std::string_view line, std::size_t max);

// The 8 lowercase hex digits that tie the pieces of one split line together, derived from the clock.
std::string event_part_id(std::chrono::system_clock::time_point now);

// What printing an assembled line writes, one line feed after each printed line: the line whole for a
// psyche perch, otherwise split at EVENT_LINE_THRESHOLD.
std::string event_output(std::string_view line, bool psyche_perch);

// Writes `event_output` of the line to `out` and flushes. False when the output is gone.
bool emit_event_line(std::FILE* out, std::string_view line, bool psyche_perch);

}  // namespace common
