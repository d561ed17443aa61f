#pragma once
// The control message that makes a psyche's wrapper run its echo commune at once, for a session that
// has just been cleared or compacted. The SessionStart hook writes it and the wrapper reads it: both
// sides take the prefix and the session id rule from here.
#include <string_view>

namespace common {

// The message begins with this; the wrapper compares it without regard to case.
inline constexpr std::string_view FIRE_ECHO_COMMUNE_NOW_PREFIX = "FIRE_ECHO_COMMUNE_NOW prior_session=";

// The shape of a Claude Code session id, checked byte by byte: 36 bytes, '-' at 8, 13, 18 and 23,
// an ASCII hexadecimal digit of either case everywhere else. No version or variant check.
bool is_claude_uuid_shape(std::string_view text);

}  // namespace common
