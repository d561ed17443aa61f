/*
 * Decides whether diagnostic tracing is on by reading the QEV_TRACE environment variable afresh at
 * each call.
 */
#include "common/trace.hpp"

#include <cstdlib>
#include <string_view>

#include "common/utf8.hpp"
#include "platform/env.hpp"

namespace common {

bool trace_enabled() {
  const auto value = platform::get_env(TRACE_ENV);
  return value && !value->empty() && *value != "0" && is_valid_utf8(*value);
}

}  // namespace common
