#include "platform/input.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace platform {

std::chrono::steady_clock::time_point input_clock_now() {
  // The steady clock is the monotonic one; asked by a system call, not through the vDSO's data page.
  timespec now{};
  if (::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now) != 0) return std::chrono::steady_clock::now();
  return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

common::Result<std::optional<std::size_t>> read_input_until(std::span<char> into,
                                                            std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  for (;;) {
    const auto left = duration_cast<milliseconds>(deadline - input_clock_now()).count();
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
    if (input_clock_now() >= deadline) return std::nullopt;
  }
}

}  // namespace platform
