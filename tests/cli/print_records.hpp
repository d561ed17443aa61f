#pragma once
// Lets GoogleTest print command records through their debug rendering.
#include <ostream>

#include "cli/cli.hpp"

namespace cli {

inline void PrintTo(const Commands& command, std::ostream* os) { *os << debug_string(command); }
inline void PrintTo(const LiveCommand& command, std::ostream* os) { *os << debug_string(command); }
inline void PrintTo(const Cli& cli, std::ostream* os) { *os << debug_string(cli); }

}  // namespace cli
