#pragma once
#include <string_view>

namespace common {

// The program's own version, as `zelk --version` prints it after the name.
std::string_view program_version();

// The file name of the program's executable, in every installed version directory.
inline constexpr std::string_view EXECUTABLE_NAME = "zelk";

}  // namespace common
