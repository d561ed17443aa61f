#pragma once
// The JSON payload that Claude Code writes to a hook's stdin, the JSON line through which a hook adds
// context to the session, and the perch a hook speaks for. Whatever stdin holds, reading it never
// fails: an unreadable payload reads as one with every key absent.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <span>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/zelkery.hpp"

namespace zelk {

// Stdin beyond this many bytes is read and dropped, and the payload counts as unreadable.
inline constexpr std::size_t HOOK_PAYLOAD_MAX_BYTES = std::size_t{16} << 20;

// The keys the hooks look at. Each is present only when the payload is one JSON object whose member
// holds a non-empty string; any other value makes it absent, and a key given twice at the top level or
// a text that is not strict UTF-8 JSON makes them all absent. Unknown keys are ignored, and what nested
// values hold is only checked to be JSON, so reading takes time in proportion to the payload's size.
struct HookPayload {
  std::optional<std::string> session_id;
  std::optional<std::string> hook_event_name;
  std::optional<std::string> agent_id;  // the subagent a hook runs for (absent in the main session)
  std::optional<std::string> notification_type;
};

HookPayload parse_hook_payload(std::string_view text);

// One step's own reading of the payload, for the steps that look at a few keys only and must not be
// put off by the others: the value of each of `keys`, in that order, as a string (empty ones kept) or
// nothing when the key is absent or null. Nothing at all when the text is not one JSON object, or when
// one of `keys` holds any other kind of value or occurs twice at the top level; duplicates and values
// of other keys do not matter.
std::optional<std::vector<std::optional<std::string>>> payload_strings(std::string_view text,
                                                                       std::initializer_list<std::string_view> keys);

// Everything on `in` up to `max` bytes; nothing when there was more (the rest is read and dropped so
// the writer is never cut off) or a read error occurred.
std::optional<std::string> read_all_capped(std::FILE* in, std::size_t max = HOOK_PAYLOAD_MAX_BYTES);

// Where the first JSON value of a text ends, found as the text arrives piece by piece. Only an object,
// an array or a string has an end of its own; any other start (a number, a word, nothing but blanks)
// is never done, and its text ends with the input.
class FirstJsonValueEnd {
 public:
  // Takes the next piece; gives whether the first value is whole by now.
  bool feed(std::string_view piece);
  bool done() const { return done_; }

 private:
  int depth_ = 0;
  bool started_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
  bool open_ended_ = false;
  bool done_ = false;
};

// How long a hook waits for its payload at most, and how long it still waits for the end of its input
// once the first JSON value is whole: Claude Code closes the input after the payload, but a caller that
// keeps it open must not hold the hook up.
inline constexpr std::chrono::milliseconds HOOK_INPUT_WAIT{3000};
inline constexpr std::chrono::milliseconds HOOK_INPUT_GRACE{100};

// Reads one piece of input into the buffer by the deadline: the count read, 0 at the end of the input,
// nothing when the deadline passed first.
using InputReader = std::function<common::Result<std::optional<std::size_t>>(
    std::span<char>, std::chrono::steady_clock::time_point)>;

// The input up to its end, up to HOOK_INPUT_GRACE after its first JSON value is whole, or up to
// HOOK_INPUT_WAIT, whichever comes first. Nothing when it held more than `max` bytes (what comes
// beyond is read and dropped, so the writer is never cut off) or a read failed.
std::optional<std::string> read_hook_input(const InputReader& read, std::size_t max = HOOK_PAYLOAD_MAX_BYTES);
// The same on this process's stdin.
std::optional<std::string> read_hook_input();

// The payload on this process's stdin.
HookPayload read_hook_payload();

// One line of compact JSON, {"hookSpecificOutput":{"hookEventName":...,"additionalContext":...}}, with a
// final line feed: the form in which Claude Code takes context from every hook event that accepts it.
std::string hook_context_line(std::string_view event_name, std::string_view context);

// The event name the answer carries: the payload's own when it is one that takes additional context,
// else `fallback` (the event the command is registered for).
std::string answer_event_name(const HookPayload& payload, std::string_view fallback);

// The session's own perch: the self perch carrying the payload's session id (through the session
// cache), else the one of the calling Claude Code process. One enumeration at most.
std::optional<common::PerchEntry> session_perch(const HookPayload& payload);

// The working perch made for the subagent `agent_id` (its record's agent_id), or nothing.
std::optional<common::PerchEntry> subagent_perch(std::string_view agent_id);

// The zelkery folder when the home can be had; the hooks do nothing without one.
std::optional<common::fs::path> hook_zelkery_dir();

}  // namespace zelk
