#include "platform/local_time.hpp"

#include <time.h>

namespace platform {

std::optional<LocalTime> local_time(std::time_t t) {
  // Re-read TZ each time: the C library otherwise keeps the zone it saw first.
  tzset();
  LocalTime local;
  if (localtime_r(&t, &local.tm) == nullptr) return std::nullopt;
  local.offset = local.tm.tm_gmtoff;
  return local;
}

std::optional<std::tm> utc_time(std::time_t t) {
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

}  // namespace platform
