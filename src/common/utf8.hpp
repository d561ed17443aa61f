#pragma once
// UTF-8 decoding for code that must look at characters rather than bytes (trimming Unicode
// whitespace, checking that a value from outside is text at all).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common {

struct Utf8Char {
  char32_t code_point;
  std::size_t length;  // bytes taken by the character, 1 to 4
};

// The character that starts at byte `pos`, or nothing when the bytes there are not well-formed
// UTF-8 (overlong forms, surrogates and values above U+10FFFF included) or `pos` is at the end.
std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t pos);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The text with every byte that does not start a well-formed character replaced by U+FFFD.
std::string to_lossy_utf8(std::string_view text);

// The path that UTF-8 text names (a value from the environment). Where the system names files in
// UTF-16, a path made from plain text would read it in a narrower code page; elsewhere the bytes are
// the name as they are. Text that is not UTF-8 is taken the plain way.
std::filesystem::path path_from_utf8(std::string_view text);

// The UTF-8 text of a path, for messages, JSON, command arguments and SQLite. Where the system names
// files in UTF-16, a unit that is half of a pair and alone (a name no text can spell) becomes U+FFFD;
// elsewhere the bytes are the name as they are.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace common
