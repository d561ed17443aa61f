#include "platform/input.hpp"

#include <windows.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace platform {

namespace {

common::Result<std::optional<std::size_t>> read_input_now(HANDLE in, std::span<char> into) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 20));
  if (::ReadFile(in, into.data(), want, &got, nullptr)) return static_cast<std::size_t>(got);
  const DWORD err = ::GetLastError();
  // The writer's end of a pipe closed: the end of the input.
  if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::size_t{0};
  return common::fail(fmt::format("Failed to read the input: error {}", err));
}

}  // namespace

std::chrono::steady_clock::time_point input_clock_now() { return std::chrono::steady_clock::now(); }

// A pipe is looked at in short slices until it holds bytes or its writer is gone; a file reads at once.
// A pipe that cannot be looked at (Wine's pipes from a Unix shell refuse it) is read as a file is: the
// payload still comes in whole, only the wait is not bounded.
common::Result<std::optional<std::size_t>> read_input_until(std::span<char> into,
                                                            std::chrono::steady_clock::time_point deadline) {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return std::size_t{0};
  if (::GetFileType(in) != FILE_TYPE_PIPE) return read_input_now(in, into);
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
      return read_input_now(in, into);
    }
    if (available > 0) return read_input_now(in, into.first(std::min<std::size_t>(into.size(), available)));
    if (input_clock_now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace platform
