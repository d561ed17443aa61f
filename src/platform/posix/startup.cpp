#include "platform/startup.hpp"

namespace platform {

std::vector<std::string> program_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

// POSIX streams never translate line ends.
void use_binary_standard_streams() {}

}  // namespace platform
