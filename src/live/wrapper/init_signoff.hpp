#pragma once
// Telling a signoff envelope from text that only talks about one. A false match would end the psyche in
// the middle of its session, so only the raw opening of the envelope counts: poll escapes every plain
// message body, so a body that merely mentions the envelope never carries that opening.
#include <string>
#include <string_view>

namespace live::wrapper {

// A copy of `text` with A-Z folded to a-z and every other byte unchanged, so that offsets in the copy
// are offsets in the text. Only A-Z: a locale's notion of case must not turn other bytes into a marker.
std::string ascii_lower_copy(std::string_view text);

// `<event type="init_signoff"`, the opening that marks a signoff envelope, in lower case.
inline constexpr std::string_view INIT_SIGNOFF_OPENING = "<event type=\"init_signoff\"";

// True when the opening occurs anywhere in `msg`, with ASCII letters compared without regard to case
// (other bytes compare exactly). Spacing and quoting must be exactly the envelope's own.
bool is_init_signoff_envelope(std::string_view msg);

}  // namespace live::wrapper
