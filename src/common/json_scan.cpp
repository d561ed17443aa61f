/*
 * Finds where JSON strings and values end by scanning raw bytes, and reads string bodies that need
 * no unescaping.
 */
#include "common/json_scan.hpp"

namespace common::json_scan {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view s, std::size_t at) {
  while (at < s.size() && is_json_space(s[at])) ++at;
  return at;
}

std::size_t skip_string(std::string_view s, std::size_t at) {
  for (std::size_t from = at + 1;;) {
    const std::size_t quote = s.find('"', from);
    if (quote == NONE) return NONE;
    std::size_t run = quote;
    while (run > at + 1 && s[run - 1] == '\\') --run;
    // An even run of backslashes before the quote escapes only itself, so the quote closes the
    // string. For "a\\" the closing quote is at index 4 and run stops at 2; 4 - 2 = 2 is even, so
    // 4 is returned.
    if ((quote - run) % 2 == 0) return quote;
    from = quote + 1;
  }
}

std::size_t skip_value(std::string_view s, std::size_t at) {
  if (at >= s.size()) return NONE;
  if (s[at] == '"') {
    const std::size_t close = skip_string(s, at);
    return close == NONE ? NONE : close + 1;
  }
  if (s[at] == '{' || s[at] == '[') {
    // Both bracket kinds share one counter, so this tracks nesting depth but does not check
    // pairing. Strings are jumped over whole, so brackets inside them are never counted.
    std::size_t depth = 0;
    for (std::size_t i = at; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '"') {
        i = skip_string(s, i);
        if (i == NONE) return NONE;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return NONE;
  }
  std::size_t end = at;
  while (end < s.size() && !is_json_space(s[end]) && s[end] != ',' && s[end] != '}' && s[end] != ']') ++end;
  return end == at ? NONE : end;
}

std::optional<std::string_view> plain_text(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"') return std::nullopt;
  const std::string_view text = raw.substr(1, raw.size() - 2);
  // Escaped text differs from its decoded value, so it is refused.
  if (text.find('\\') != NONE) return std::nullopt;
  return text;
}

}  // namespace common::json_scan
