#pragma once
// Breaking a moment down into calendar fields, in the local time zone and in UTC.
#include <cstdint>
#include <ctime>
#include <optional>

namespace platform {

struct LocalTime {
  std::tm tm{};
  std::int64_t offset = 0;  // seconds east of UTC in force at that moment
};

// The moment in the local time zone, which is looked up afresh on every call (TZ included); none
// when the system cannot break it down.
std::optional<LocalTime> local_time(std::time_t t);

// The moment in UTC; none when the system cannot break it down.
std::optional<std::tm> utc_time(std::time_t t);

}  // namespace platform
