#pragma once
#include <string_view>

namespace common {

// Ends the process for the few failures after which nothing can go on (a home that cannot be created,
// a clock before 1970): prints "MESSAGE: REASON" (or MESSAGE alone) on stderr and exits with code 1.
[[noreturn]] void fatal(std::string_view message, std::string_view reason = {});

}  // namespace common
