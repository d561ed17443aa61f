#pragma once
// A cheap look at JSON text that builds nothing, for readers that drop most of what they read before a
// full parse. Strings are skipped with a search for their closing quote, and nested values by counting
// brackets. The scan is only trusted to drop: on valid JSON it finds exactly the top-level members and
// items the full parse finds; on invalid JSON it may find anything, and the full parse fails there
// anyway. Whatever it cannot read plainly (escapes in a member name, an unusual shape) it refuses, and
// the caller leaves that text to the full parse.
#include <cstddef>
#include <optional>
#include <string_view>

namespace common::json_scan {

inline constexpr std::size_t NONE = std::string_view::npos;

bool is_json_space(char c);
std::size_t skip_space(std::string_view s, std::size_t at);
// Just past the string whose opening quote is at `at`; NONE when it does not close.
std::size_t skip_string(std::string_view s, std::size_t at);
// Just past the value that starts at `at`; NONE when it does not end.
std::size_t skip_value(std::string_view s, std::size_t at);

// The text of a raw JSON string value without escapes, or nothing (not a string, or it holds escapes).
std::optional<std::string_view> plain_text(std::string_view raw);

// Hands the name and raw value of each member of the object that `s` starts with (after spaces) to
// `visit`, in order; false when it cannot be read plainly: a name with escapes, a shape not followed.
template <typename Visit>
bool each_member(std::string_view s, Visit&& visit) {
  std::size_t at = skip_space(s, 0);
  if (at >= s.size() || s[at] != '{') return false;
  at = skip_space(s, at + 1);
  if (at < s.size() && s[at] == '}') return true;
  for (;;) {
    if (at >= s.size() || s[at] != '"') return false;
    const std::size_t close = skip_string(s, at);
    if (close == NONE) return false;
    const std::string_view name = s.substr(at + 1, close - at - 1);
    if (name.find('\\') != NONE) return false;
    at = skip_space(s, close + 1);
    if (at >= s.size() || s[at] != ':') return false;
    at = skip_space(s, at + 1);
    const std::size_t end = skip_value(s, at);
    if (end == NONE) return false;
    visit(name, s.substr(at, end - at));
    at = skip_space(s, end);
    if (at >= s.size()) return false;
    if (s[at] == '}') return true;
    if (s[at] != ',') return false;
    at = skip_space(s, at + 1);
  }
}

// The same for the raw items of the array that `s` starts with.
template <typename Visit>
bool each_item(std::string_view s, Visit&& visit) {
  std::size_t at = skip_space(s, 0);
  if (at >= s.size() || s[at] != '[') return false;
  at = skip_space(s, at + 1);
  if (at < s.size() && s[at] == ']') return true;
  for (;;) {
    const std::size_t end = skip_value(s, at);
    if (end == NONE) return false;
    visit(s.substr(at, end - at));
    at = skip_space(s, end);
    if (at >= s.size()) return false;
    if (s[at] == ']') return true;
    if (s[at] != ',') return false;
    at = skip_space(s, at + 1);
  }
}

// A member the scan reads: its raw value and how often it appeared.
struct Member {
  std::string_view raw;
  int seen = 0;
};

// Records the member called `wanted` into `member`.
inline auto recorder(std::string_view wanted, Member& member) {
  return [wanted, &member](std::string_view name, std::string_view raw) {
    if (name != wanted) return;
    member.raw = raw;
    ++member.seen;
  };
}

}  // namespace common::json_scan
