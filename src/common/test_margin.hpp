#pragma once
// The test harness's margin on the program's own bounds for work it waits on (each git run and the waits
// derived from those, a wake frame's read). On a machine busy with other work those bounds are overrun
// by tests that are not about them; the harness sets ZELK_TEST_TIME_MARGIN to a whole factor (1 to 100)
// that multiplies them. Unset, as it always is outside the tests, or not such a factor, every bound is
// the program's own. Read at each use, one look at the environment: cheap for a process started per
// hook, and a test about a bound takes the margin away for itself.
#include <charconv>
#include <chrono>
#include <string>
#include <system_error>

#include "platform/env.hpp"

namespace common {

inline constexpr const char* TEST_TIME_MARGIN_ENV = "ZELK_TEST_TIME_MARGIN";

inline std::chrono::milliseconds with_test_margin(std::chrono::milliseconds bound) {
  const auto text = platform::get_env(TEST_TIME_MARGIN_ENV);
  if (!text) return bound;
  int factor = 0;
  const char* end = text->data() + text->size();
  const auto [stop, ec] = std::from_chars(text->data(), end, factor);
  if (ec != std::errc() || stop != end || factor < 1 || factor > 100) return bound;
  return bound * factor;
}

}  // namespace common
