#include "common/trace.hpp"

#include <cstdlib>
#include <string_view>

#include "common/utf8.hpp"

namespace common {

bool trace_enabled() {
  const char* raw = std::getenv(TRACE_ENV);
  if (!raw) return false;
  const std::string_view value(raw);
  return !value.empty() && value != "0" && is_valid_utf8(value);
}

}  // namespace common
