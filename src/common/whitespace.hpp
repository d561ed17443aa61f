#pragma once
// White space as Unicode defines it (the White_Space property), over UTF-8 text. Bytes that do not
// form one of those characters, valid UTF-8 or not, count as non-space.
#include <cstddef>
#include <string_view>
#include <vector>

namespace common {

// Length in bytes of the white-space character that starts at s[i], or 0 when none starts there.
std::size_t space_length_at(std::string_view s, std::size_t i);

std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);

// True when the text is empty or holds nothing but white space.
bool is_blank(std::string_view s);

// The lines of `text`, split at "\n", a "\r" before the "\n" (or at the very end) dropped; no empty
// line after a final line end.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace common
