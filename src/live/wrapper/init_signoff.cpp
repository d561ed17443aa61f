/*
 * Detects a signoff envelope by folding only A-Z in a copy of the message and searching that copy
 * for the lower-case opening.
 */
#include "live/wrapper/init_signoff.hpp"

namespace live::wrapper {

std::string ascii_lower_copy(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

bool is_init_signoff_envelope(std::string_view msg) {
  return ascii_lower_copy(msg).find(INIT_SIGNOFF_OPENING) != std::string::npos;
}

}  // namespace live::wrapper
