#include "platform/local_time.hpp"

#include <time.h>

namespace platform {

std::optional<LocalTime> local_time(std::time_t t) {
  // Re-read TZ each time: the C runtime otherwise keeps the zone it saw first.
  _tzset();
  LocalTime local;
  if (localtime_s(&local.tm, &t) != 0) return std::nullopt;
  // The runtime's broken-down time carries no offset: it is the local fields read back as UTC,
  // less the moment itself.
  std::tm fields = local.tm;
  const std::time_t as_utc = _mkgmtime(&fields);
  if (as_utc == static_cast<std::time_t>(-1)) return std::nullopt;
  local.offset = static_cast<std::int64_t>(as_utc - t);
  return local;
}

std::optional<std::tm> utc_time(std::time_t t) {
  std::tm tm{};
  if (gmtime_s(&tm, &t) != 0) return std::nullopt;
  return tm;
}

}  // namespace platform
