#include "live/wrapper/init_signoff.hpp"

#include <string>

namespace live::wrapper {

bool is_init_signoff_envelope(std::string_view msg) {
  // Only A-Z are folded: a locale's notion of case must not turn other bytes into the opening.
  std::string lowered(msg);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find(INIT_SIGNOFF_OPENING) != std::string::npos;
}

}  // namespace live::wrapper
