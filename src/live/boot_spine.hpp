#pragma once
// What the spine reads out of the messages the touch sends it.
#include <optional>
#include <string_view>

namespace live {

// How the touch reports a psyche whose wrapper died: this marker, then the psyche perch id.
inline constexpr std::string_view PSYCHE_DEAD_MARKER = "PSYCHE_DEAD: ";

// The psyche id of the first dead-psyche report in a message (bare, or inside an <EVENT> line): the
// text after the first marker up to "<", a line feed or the end, trimmed; nothing when there is no
// marker or that text is not one or more of A-Z, a-z, 0-9, "_" and "-". Later markers are not tried.
std::optional<std::string_view> extract_psyche_dead_id(std::string_view message);

}  // namespace live
