/*
 * Prints a fatal message on stderr and exits the process with code 1.
 */
#include "common/fatal.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

namespace common {

void fatal(std::string_view message, std::string_view reason) {
  // Flushing stdout first keeps earlier output ahead of the message.
  std::fflush(stdout);
  if (reason.empty()) {
    fmt::print(stderr, "{}\n", message);
  } else {
    fmt::print(stderr, "{}: {}\n", message, reason);
  }
  std::exit(1);
}

}  // namespace common
