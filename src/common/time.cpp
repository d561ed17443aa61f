/*
 * Turns Unix seconds into text (local time with a zone label, UTC ISO form, RFC 3339 with its
 * offset, a bare clock, a relative age) and reads RFC 3339 text back into seconds and nanoseconds.
 * Local and UTC breakdowns go through the platform layer and fall back to the epoch. The parser
 * moves one position cursor through small readers (fixed_digits, take) that advance it only on a
 * match. It then turns the civil date into days with era arithmetic and subtracts the written
 * offset.
 */
#include "common/time.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <optional>

#include "platform/local_time.hpp"

namespace common {
namespace {

using platform::LocalTime;

// A time too far out for the C library to break down reads as the epoch, since these forms cannot fail.
LocalTime local_at(std::int64_t unix_seconds) {
  if (auto local = platform::local_time(static_cast<std::time_t>(unix_seconds))) return *local;
  return LocalTime{*platform::utc_time(0), 0};
}

std::tm utc_at(std::int64_t unix_seconds) {
  if (auto tm = platform::utc_time(static_cast<std::time_t>(unix_seconds))) return *tm;
  return *platform::utc_time(0);
}

std::string date_time(const std::tm& tm, char separator) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     separator, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Clamps instead of overflowing; for example a = INT64_MAX, b = -1 satisfies a > max + b and
// returns max. The checks are written so that neither max + b nor min + b can overflow.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  if (b < 0 && a > max + b) return max;
  if (b > 0 && a < min + b) return min;
  return a - b;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` ASCII digits at `pos` and moves past them.
std::optional<int> fixed_digits(std::string_view s, std::size_t& pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_digit(s[pos + i])) return std::nullopt;
    value = value * 10 + (s[pos + i] - '0');
  }
  pos += n;
  return value;
}

bool take(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Gregorian rule: 2000 and 2024 are leap years, 1900 is not.
bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the given civil date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Years are counted from March so that February's leap day falls at the end of a year. Worked
  // example: 1970-03-01 gives era 4, yoe 370, doy 0, doe 135139, and 584388 + 135139 - 719468 =
  // 59, which is 31 + 28 days.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

PreciseTime precise_now() {
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
  // floor rather than truncation keeps the nanosecond part in 0..999999999 even for instants
  // before 1970.
  const auto whole = floor<seconds>(since);
  return {whole.count(), static_cast<std::int32_t>((since - whole).count())};
}

std::string format_timestamp() { return format_timestamp_at(unix_now()); }

std::string format_timestamp_at(std::int64_t unix_seconds) {
  const LocalTime local = local_at(unix_seconds);
  return fmt::format("{} {}", date_time(local.tm, ' '), zone_label(local.offset));
}

std::string_view zone_label(std::int64_t utc_offset_seconds) {
  // Only these two exact offsets get a seasonal label; any other offset, UTC included, reads "PT".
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
  // The offset is split from its magnitude so that the minutes come out positive: -19800 seconds
  // prints "-05:30".
  return fmt::format("{}{}{:02}:{:02}", date_time(local.tm, 'T'), sign, magnitude / 3600, magnitude % 3600 / 60);
}

std::string now_local_clock() { return local_clock_at(unix_now()); }

std::string local_clock_at(std::int64_t unix_seconds) {
  const std::tm tm = local_at(unix_seconds).tm;
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string relative_time(std::int64_t then, std::int64_t now) {
  const std::int64_t d = saturating_sub(now, then);
  // A time in the future gives a negative difference and reads "0s ago".
  if (d < 60) return fmt::format("{}s ago", d < 0 ? 0 : d);
  struct Unit {
    std::int64_t below;
    std::int64_t size;
    const char* name;
  };
  // Each unit applies while the age is below its bound; for example 7200 s is not below 3600 but
  // is below 86400, giving 7200 / 3600 = "2h ago". Months count as 30 days and years as 365.
  constexpr Unit units[] = {
      {3600, 60, "m"}, {86400, 3600, "h"}, {604800, 86400, "d"}, {2592000, 604800, "w"}, {31536000, 2592000, "mo"},
  };
  for (const auto& unit : units) {
    if (d < unit.below) return fmt::format("{}{} ago", d / unit.size, unit.name);
  }
  return fmt::format("{}y ago", d / 31536000);
}

std::optional<CivilDateTime> read_civil_date_time(std::string_view s, std::size_t& pos, std::string_view separators,
                                                  bool leap_second) {
  auto year = fixed_digits(s, pos, 4);
  if (!year || !take(s, pos, '-')) return std::nullopt;
  auto month = fixed_digits(s, pos, 2);
  if (!month || !take(s, pos, '-')) return std::nullopt;
  auto day = fixed_digits(s, pos, 2);
  if (!day || pos >= s.size() || separators.find(s[pos]) == std::string_view::npos) return std::nullopt;
  ++pos;
  auto hour = fixed_digits(s, pos, 2);
  if (!hour || !take(s, pos, ':')) return std::nullopt;
  auto minute = fixed_digits(s, pos, 2);
  if (!minute || !take(s, pos, ':')) return std::nullopt;
  auto second = fixed_digits(s, pos, 2);
  if (!second) return std::nullopt;
  // Ranges are checked only after every field has been read, so on failure pos has still moved
  // past whatever matched.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > (leap_second ? 60 : 59)) return std::nullopt;
  return CivilDateTime{*year, *month, *day, *hour, *minute, *second};
}

std::int64_t civil_to_unix(const CivilDateTime& dt) {
  // An accepted leap second 60 lands on the next minute's zero second: 23:59:60 equals the next
  // day's 00:00:00.
  return days_from_civil(dt.year, dt.month, dt.day) * 86400 + dt.hour * 3600 + dt.minute * 60 + dt.second;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  const auto precise = parse_rfc3339_precise(s);
  if (!precise) return std::nullopt;
  return precise->seconds;
}

std::optional<PreciseTime> parse_rfc3339_precise(std::string_view s) {
  std::size_t pos = 0;
  auto dt = read_civil_date_time(s, pos, "Tt ", true);
  if (!dt) return std::nullopt;
  std::int32_t nanos = 0;
  if (take(s, pos, '.')) {
    const std::size_t start = pos;
    // The first digit is worth 10^8 ns; after nine digits scale reaches 0, so further digits are
    // read but add nothing. For example ".5" gives 500000000.
    for (std::int32_t scale = 100000000; pos < s.size() && is_digit(s[pos]); ++pos, scale /= 10) {
      nanos += static_cast<std::int32_t>(s[pos] - '0') * scale;
    }
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (take(s, pos, 'Z') || take(s, pos, 'z')) {
    offset = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool negative = s[pos] == '-';
    ++pos;
    auto hours = fixed_digits(s, pos, 2);
    if (!hours || !take(s, pos, ':')) return std::nullopt;
    auto minutes = fixed_digits(s, pos, 2);
    if (!minutes || *minutes > 59) return std::nullopt;
    offset = *hours * 3600 + *minutes * 60;
    // fixed_digits allows hours up to 99; this bound keeps the offset under one day, so 23:59 is
    // the largest accepted.
    if (offset >= 86400) return std::nullopt;
    if (negative) offset = -offset;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Subtracting the offset gives UTC: 12:00+05:30 becomes 06:30Z.
  return PreciseTime{civil_to_unix(*dt) - offset, nanos};
}

}  // namespace common
