#pragma once
#include <string_view>

namespace common {

// The program's own version, as `zelk --version` prints it after the name.
std::string_view program_version();

}  // namespace common
