#include "platform/output.hpp"

#include <cstdio>

namespace platform {

// A console or pipe write cannot be given up part-way here, so the write takes as long as the reader
// does: the wait is not used.
common::Result<std::size_t> write_output(std::string_view bytes, std::chrono::milliseconds) {
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  if (std::fflush(stdout) != 0 || written != bytes.size()) return common::fail("Failed to write the output");
  return written;
}

}  // namespace platform
