#include "common/time.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <limits>

namespace common {
namespace {

struct LocalTime {
  std::tm tm{};
  std::int64_t offset = 0;  // seconds east of UTC
};

// A time too far out for the C library to break down reads as the epoch, since these forms cannot fail.
LocalTime local_at(std::int64_t unix_seconds) {
  // Re-read TZ each time: the C library otherwise keeps the zone it saw first.
  tzset();
  LocalTime local;
  const auto t = static_cast<std::time_t>(unix_seconds);
  if (localtime_r(&t, &local.tm)) {
    local.offset = local.tm.tm_gmtoff;
  } else {
    const std::time_t epoch = 0;
    gmtime_r(&epoch, &local.tm);
  }
  return local;
}

std::tm utc_at(std::int64_t unix_seconds) {
  std::tm tm{};
  const auto t = static_cast<std::time_t>(unix_seconds);
  if (!gmtime_r(&t, &tm)) {
    const std::time_t epoch = 0;
    gmtime_r(&epoch, &tm);
  }
  return tm;
}

std::string date_time(const std::tm& tm, char separator) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     separator, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  if (b < 0 && a > max + b) return max;
  if (b > 0 && a < min + b) return min;
  return a - b;
}

}  // namespace

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string format_timestamp() { return format_timestamp_at(unix_now()); }

std::string format_timestamp_at(std::int64_t unix_seconds) {
  const LocalTime local = local_at(unix_seconds);
  return fmt::format("{} {}", date_time(local.tm, ' '), zone_label(local.offset));
}

std::string_view zone_label(std::int64_t utc_offset_seconds) {
  if (utc_offset_seconds == -8 * 3600) return "PST";
  if (utc_offset_seconds == -7 * 3600) return "PDT";
  return "PT";
}

std::string now_iso_utc() { return iso_utc_at(unix_now()); }

std::string iso_utc_at(std::int64_t unix_seconds) { return date_time(utc_at(unix_seconds), 'T') + "Z"; }

std::string now_local_rfc3339() { return local_rfc3339_at(unix_now()); }

std::string local_rfc3339_at(std::int64_t unix_seconds) {
  const LocalTime local = local_at(unix_seconds);
  const char sign = local.offset < 0 ? '-' : '+';
  const std::int64_t magnitude = local.offset < 0 ? -local.offset : local.offset;
  return fmt::format("{}{}{:02}:{:02}", date_time(local.tm, 'T'), sign, magnitude / 3600, magnitude % 3600 / 60);
}

std::string now_local_clock() { return local_clock_at(unix_now()); }

std::string local_clock_at(std::int64_t unix_seconds) {
  const std::tm tm = local_at(unix_seconds).tm;
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string relative_time(std::int64_t then, std::int64_t now) {
  const std::int64_t d = saturating_sub(now, then);
  if (d < 60) return fmt::format("{}s ago", d < 0 ? 0 : d);
  struct Unit {
    std::int64_t below;
    std::int64_t size;
    const char* name;
  };
  constexpr Unit units[] = {
      {3600, 60, "m"}, {86400, 3600, "h"}, {604800, 86400, "d"}, {2592000, 604800, "w"}, {31536000, 2592000, "mo"},
  };
  for (const auto& unit : units) {
    if (d < unit.below) return fmt::format("{}{} ago", d / unit.size, unit.name);
  }
  return fmt::format("{}y ago", d / 31536000);
}

}  // namespace common
