#pragma once
// The YAML block at the head of an agent's live context: the provenance stamp of the project state the
// context was written against. Both functions are pure readers: what they cannot accept gives no stamp,
// or the text unchanged.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/git.hpp"

namespace live {

// A head block holds at most this many lines between its fences (blank lines count).
inline constexpr std::size_t FRONTMATTER_MAX_LINES = 10;

// The stamp of the head block of `text`. Nothing when there is no head block, a line of it is not
// "key: value" with a key of a-z and "_", or `machine` or `project` is missing. Keys in any order;
// other keys are ignored; a repeated key takes its later value; a value in double quotes loses them
// and its "\\" and "\"" escapes.
std::optional<common::Stamp> parse_frontmatter_text(std::string_view text);

// parse_frontmatter_text of the whole file; a missing, unreadable or non-UTF-8 file gives nothing.
std::optional<common::Stamp> parse_yaml_frontmatter(const std::filesystem::path& path);

// `text` without its head block: what follows the closing fence, or the whole text when it opens
// with no head block. A view into `text`: it lives as long as the caller's text.
std::string_view strip_frontmatter(std::string_view text);

}  // namespace live
