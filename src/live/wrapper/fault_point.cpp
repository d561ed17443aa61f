/*
 * Test hook: when ZELK_TEST_FAULT reads "<step>:<action>" for this step, it either ends the
 * process at once or stalls it there forever.
 */
#include "live/wrapper/fault_point.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "live/wrapper/log.hpp"
#include "platform/env.hpp"

namespace live::wrapper {

void fault_point(const WrapperState& state, std::string_view step) {
  const auto wanted = platform::get_env(TEST_FAULT_ENV);
  // The colon must directly follow the step, so "kept" does not match "keptx:kill"; any action
  // other than kill or pause does nothing.
  if (!wanted || !wanted->starts_with(step) || wanted->size() <= step.size() || (*wanted)[step.size()] != ':') return;
  const std::string_view action = std::string_view(*wanted).substr(step.size() + 1);
  if (action == "kill") {
    log(state, fmt::format("[FAULT] killed at {}", step));
    std::_Exit(137);  // no clean-up of any kind, as after a SIGKILL
  } else if (action == "pause") {
    log(state, fmt::format("[FAULT] paused at {}", step));
    // Never returns: the wrapper waits here until something ends it.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace live::wrapper
