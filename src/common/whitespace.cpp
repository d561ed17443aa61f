/*
 * Matches Unicode white space by its UTF-8 byte patterns without decoding. Trimming, blank tests
 * and line splitting are built on that match, and all of them return views into the input.
 */
#include "common/whitespace.hpp"

namespace common {

std::size_t space_length_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  // Past the end this gives 0, which matches no pattern, so a sequence cut short counts as
  // non-space.
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = at(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;      // U+1680
  if (c == 0xE2 && at(1) == 0x80) {                                 // U+2000..200A, 2028, 2029, 202F
    const unsigned e = at(2);
    if ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF) return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (std::size_t n = space_length_at(s, i)) i += n;
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Characters have to be read from the front, so remember where the last non-space one ended.
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t n = space_length_at(s, i)) {
      i += n;
    } else {
      // Only one byte is stepped. A multi-byte non-space character is walked byte by byte, so
      // `end` lands after its last byte.
      end = ++i;
    }
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Examples: "a\r\n" gives ["a"], "\n" gives [""], and "" gives no lines.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

}  // namespace common
