#pragma once
// Splitting a context update into its live and project slices, each wrapped in its own tag.
#include <optional>
#include <string>
#include <string_view>

namespace common {

struct TwoSlice {
  std::optional<std::string> live;     // body of <live-context>...</live-context>
  std::optional<std::string> project;  // body of <project-context>...</project-context>

  friend bool operator==(const TwoSlice&, const TwoSlice&) = default;
};

// The body of the first "<tag>" up to the first "</tag>" after it, trimmed of Unicode whitespace;
// nothing when either tag is missing. `tag` is the bare name, without angle brackets.
std::optional<std::string> extract_tag(std::string_view text, std::string_view tag);

// Both slices as found. A payload with neither slice is taken whole, trimmed, as the live slice,
// so that untagged updates keep working.
TwoSlice parse_two_slice(std::string_view payload);

}  // namespace common
