#pragma once
// The text forms of time that the program writes into records and messages. Each form has a pure
// function of a UNIX time (seconds) and a wrapper that reads the clock.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// The current UNIX time in whole seconds.
std::int64_t unix_now();

// An instant to the nanosecond: the UNIX second it falls in and the nanoseconds past that second.
struct PreciseTime {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;  // 0 to 999999999

  friend auto operator<=>(const PreciseTime&, const PreciseTime&) = default;
};

// The current time to the clock's precision.
PreciseTime precise_now();

// Local "%Y-%m-%d %H:%M:%S" and a zone label chosen by the local UTC offset alone:
// "2026-05-20 11:00:00 PDT".
std::string format_timestamp();
std::string format_timestamp_at(std::int64_t unix_seconds);

// "PST" at UTC-8, "PDT" at UTC-7, "PT" at every other offset (seconds east of UTC).
std::string_view zone_label(std::int64_t utc_offset_seconds);

// UTC "%Y-%m-%dT%H:%M:%SZ", always 20 characters: "2026-05-20T08:00:00Z".
std::string now_iso_utc();
std::string iso_utc_at(std::int64_t unix_seconds);

// Local time with its numeric offset, "%Y-%m-%dT%H:%M:%S%:z": "2026-05-20T11:00:00-07:00".
std::string now_local_rfc3339();
std::string local_rfc3339_at(std::int64_t unix_seconds);

// The local time of day, "%H:%M:%S": "11:00:00".
std::string now_local_clock();
std::string local_clock_at(std::int64_t unix_seconds);

// The age of `then` seen from `now` (both UNIX seconds): "0s ago", "5m ago", "2mo ago", "1y ago".
// A moment in the future reads "0s ago".
std::string relative_time(std::int64_t then, std::int64_t now);

// A calendar date and a wall time as written, in no particular zone.
struct CivilDateTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Reads "YYYY-MM-DD", one of the characters of `separators`, then "HH:MM:SS" at `pos` and moves past
// them. Ranges are checked, with a second of 60 allowed only when `leap_second` is set.
std::optional<CivilDateTime> read_civil_date_time(std::string_view text, std::size_t& pos,
                                                  std::string_view separators, bool leap_second);

// The UNIX time of a date and time read as UTC.
std::int64_t civil_to_unix(const CivilDateTime& dt);

// An RFC 3339 date-time ("Z" or a numeric offset, optional fractional seconds, which are dropped):
// the instant it names, independent of the local zone; nothing when the text is anything else.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);
// The same, keeping the fraction (digits past the ninth are dropped).
std::optional<PreciseTime> parse_rfc3339_precise(std::string_view text);

}  // namespace common
