#pragma once
// The one-time `<qev-primer>` block handed to Claude right after the plugin is installed.
#include <string>

namespace zelk::primer {

std::string build_primer_body();

}  // namespace zelk::primer
