/*
 * Returns the version string compiled in through ZELK_VERSION.
 */
#include "common/version.hpp"

namespace common {

std::string_view program_version() { return ZELK_VERSION; }

}  // namespace common
