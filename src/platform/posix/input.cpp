#include "platform/input.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace platform {

common::Result<std::optional<std::size_t>> read_input_until(std::span<char> into,
                                                            std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  for (;;) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    pollfd in{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&in, 1, static_cast<int>(std::clamp<long long>(left, 0, 60'000)));
    if (ready < 0 && errno != EINTR) {
      return common::fail(fmt::format("Failed to wait for the input: {}", std::strerror(errno)));
    }
    if (ready > 0) {
      const ssize_t n = ::read(STDIN_FILENO, into.data(), into.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      // An input someone else made non-blocking can have nothing after all: wait again.
      if (errno != EINTR && errno != EAGAIN) {
        return common::fail(fmt::format("Failed to read the input: {}", std::strerror(errno)));
      }
    }
    if (steady_clock::now() >= deadline) return std::nullopt;
  }
}

}  // namespace platform
