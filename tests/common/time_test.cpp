/*
 * Checks the time helpers against fixed instants and fixed TZ settings: relative ages in buckets,
 * local timestamps whose zone label comes from the UTC offset, UTC ISO stamps, local RFC 3339
 * stamps, clock-of-day strings, and RFC 3339 parsing to the nanosecond. Each local-time case sets
 * TZ through ScopedTz for that case only, so the zone comes from the POSIX TZ string rather than
 * the machine. The functions ending in _at take fixed epoch seconds and are compared exactly.
 * Their counterparts without it read the clock, so they are checked only for shape.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

// Sets TZ for one test and puts back what was there.
using ScopedTz = test_support::ScopedEnv;

constexpr std::int64_t MAY_20_0800_UTC = 1779264000;   // 2026-05-20T08:00:00Z
constexpr std::int64_t JAN_15_1200_UTC = 1768478400;   // 2026-01-15T12:00:00Z
// Seconds in a day; the bucket cases write 14, 60 and 730 days through it.
constexpr std::int64_t DAY = 86400;

}  // namespace

// Each case measures from 1000 to 1000 + delta, so only the difference matters. The pairs sit on
// the bucket edges: 59 s stays seconds, 86399 s is still 23h, 604800 s (7 days) is 1w, 2592000 s
// (30 days) is 1mo, and 31536000 s (365 days) is 1y. Counts are truncated within a bucket: 3599 s
// gives 59m, 2591999 s gives 4w, and 31535999 s gives 12mo.
TEST(RelativeTime, Buckets) {
  struct Case {
    std::int64_t delta;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{0, "0s ago"},
                                         {30, "30s ago"},
                                         {59, "59s ago"},
                                         {60, "1m ago"},
                                         {300, "5m ago"},
                                         {3599, "59m ago"},
                                         {3600, "1h ago"},
                                         {10800, "3h ago"},
                                         {86399, "23h ago"},
                                         {86400, "1d ago"},
                                         {604799, "6d ago"},
                                         {604800, "1w ago"},
                                         {14 * DAY, "2w ago"},
                                         {2591999, "4w ago"},
                                         {2592000, "1mo ago"},
                                         {60 * DAY, "2mo ago"},
                                         {31535999, "12mo ago"},
                                         {31536000, "1y ago"},
                                         {730 * DAY, "2y ago"}}) {
    // The first argument is the earlier instant and the second is now, so the text reads as an
    // age.
    EXPECT_EQ(common::relative_time(1000, 1000 + c.delta), c.want) << "delta " << c.delta;
  }
}

// A first instant later than the second is clamped to 0s ago rather than shown as a negative age.
// From min to max, and from -5 to max, the true difference exceeds the int64 range. Both are
// expected to give the year count of INT64_MAX seconds, so the difference is held at that maximum
// instead of wrapping.
TEST(RelativeTime, FutureAndExtremes) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(common::relative_time(2000, 1000), "0s ago");
  EXPECT_EQ(common::relative_time(max, min), "0s ago");
  EXPECT_EQ(common::relative_time(min, max), std::to_string(max / 31536000) + "y ago");
  EXPECT_EQ(common::relative_time(-5, max), std::to_string(max / 31536000) + "y ago");
}

// The label depends only on the UTC offset in force at the instant, never on the zone name in TZ.
// Under POSIX TZ rules XXX8 is UTC-8 and gets PST, and XXX7 is UTC-7 and gets PDT. Every other
// offset gets PT, including UTC, UTC+1 and the half-hour XXX8:30, which moves 08:00Z back to 23:30
// the day before. The rule-bearing TZ gives PDT in May (01:00) and PST in January (04:00).
TEST(FormatTimestamp, ZoneLabelFollowsTheOffsetOnly) {
  struct Case {
    const char* tz;
    std::int64_t at;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"XXX8", MAY_20_0800_UTC, "2026-05-20 00:00:00 PST"},
           {"XXX7", MAY_20_0800_UTC, "2026-05-20 01:00:00 PDT"},
           {"UTC0", MAY_20_0800_UTC, "2026-05-20 08:00:00 PT"},
           {"XXX-1", MAY_20_0800_UTC, "2026-05-20 09:00:00 PT"},
           {"XXX8:30", MAY_20_0800_UTC, "2026-05-19 23:30:00 PT"},
#ifndef _WIN32  // the Windows C runtime reads no daylight-saving rules from TZ
           {"PST8PDT,M3.2.0,M11.1.0", MAY_20_0800_UTC, "2026-05-20 01:00:00 PDT"},
           {"PST8PDT,M3.2.0,M11.1.0", JAN_15_1200_UTC, "2026-01-15 04:00:00 PST"},
#endif
       }) {
    // Scoped per iteration, so each case's TZ is restored before the next case sets its own.
    ScopedTz tz("TZ", c.tz);
    EXPECT_EQ(common::format_timestamp_at(c.at), c.want) << c.tz;
  }
}

// The clock is live, so only the shape is compared. The regex is searched rather than matched and
// covers the 19-character date and time plus the following space. ends_with checks the label, and
// the size check rules out anything extra between them.
TEST(FormatTimestamp, ReadsTheClock) {
  const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  for (const auto& [tz, label] : std::vector<std::pair<const char*, std::string>>{
           {"XXX8", " PST"}, {"XXX7", " PDT"}, {"UTC0", " PT"}}) {
    ScopedTz scoped("TZ", tz);
    const std::string stamp = common::format_timestamp();
    EXPECT_TRUE(stamp.ends_with(label)) << stamp;
    EXPECT_EQ(stamp.size(), 19 + label.size()) << stamp;
    EXPECT_TRUE(std::regex_search(stamp, shape)) << stamp;
  }
}

// Only exactly -28800 and -25200 seconds get their own labels. The opposite sign, and an offset
// one second away (-28799), fall to PT.
TEST(ZoneLabel, Table) {
  EXPECT_EQ(common::zone_label(-28800), "PST");
  EXPECT_EQ(common::zone_label(-25200), "PDT");
  EXPECT_EQ(common::zone_label(0), "PT");
  EXPECT_EQ(common::zone_label(28800), "PT");
  EXPECT_EQ(common::zone_label(-28799), "PT");
}

TEST(IsoUtc, FixedTimes) {
  ScopedTz tz("TZ", "XXX8");  // the local zone must not leak into UTC stamps
  EXPECT_EQ(common::iso_utc_at(MAY_20_0800_UTC), "2026-05-20T08:00:00Z");
  EXPECT_EQ(common::iso_utc_at(0), "1970-01-01T00:00:00Z");
  // A leap day in a century year, which checks the calendar conversion past February.
  EXPECT_EQ(common::iso_utc_at(951782400), "2000-02-29T00:00:00Z");
}

// Whole seconds only, with no fraction and no +00:00. The fixed-width form sorts as text in time
// order, so the second call's stamp compares no smaller than the first.
TEST(IsoUtc, NowHasTheTwentyCharacterForm) {
  const std::string a = common::now_iso_utc();
  const std::string b = common::now_iso_utc();
  EXPECT_TRUE(std::regex_match(a, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << a;
  EXPECT_EQ(a.size(), 20u);
  EXPECT_EQ(a.find_first_of(".+"), std::string::npos);
  EXPECT_LE(a, b);
}

// POSIX TZ offsets count west as positive, so XXX-5:30 is written +05:30 and XXX3:45 is written
// -03:45, turning 08:00Z into 04:15. UTC is written +00:00, not Z.
TEST(LocalRfc3339, OffsetIsWrittenWithAColon) {
  struct Case {
    const char* tz;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{"XXX7", "2026-05-20T01:00:00-07:00"},
                                         {"UTC0", "2026-05-20T08:00:00+00:00"},
                                         {"XXX-5:30", "2026-05-20T13:30:00+05:30"},
                                         {"XXX3:45", "2026-05-20T04:15:00-03:45"}}) {
    ScopedTz tz("TZ", c.tz);
    EXPECT_EQ(common::local_rfc3339_at(MAY_20_0800_UTC), c.want) << c.tz;
  }
  ScopedTz tz("TZ", "XXX8");
  // Reads the clock, so only the offset suffix is checked.
  EXPECT_TRUE(common::now_local_rfc3339().ends_with("-08:00"));
}

TEST(LocalClock, TimeOfDayInTheLocalZone) {
  ScopedTz tz("TZ", "XXX7");
  // 08:03:07Z under UTC-7 is 01:03:07, with each field zero-padded to two digits.
  EXPECT_EQ(common::local_clock_at(MAY_20_0800_UTC + 3 * 60 + 7), "01:03:07");
  EXPECT_TRUE(std::regex_match(common::now_local_clock(), std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}")));
}

TEST(Rfc3339, TheFractionIsKeptToTheNanosecond) {
  using common::PreciseTime;
  struct Case {
    const char* text;
    std::optional<PreciseTime> want;
  };
  for (const auto& c : std::vector<Case>{
           {"2026-05-20T08:00:00Z", PreciseTime{MAY_20_0800_UTC, 0}},
           {"2026-05-20T08:00:00.5Z", PreciseTime{MAY_20_0800_UTC, 500'000'000}},
           {"2026-05-20T08:00:00.000000001Z", PreciseTime{MAY_20_0800_UTC, 1}},
           {"2026-05-20T08:00:00.1234567899Z", PreciseTime{MAY_20_0800_UTC, 123'456'789}},
           {"2026-05-20T10:00:00.25+02:00", PreciseTime{MAY_20_0800_UTC, 250'000'000}},
           {"2026-05-20T07:59:59.75-00:00", PreciseTime{MAY_20_0800_UTC - 1, 750'000'000}},
           {"2026-05-20T08:00:00.Z", std::nullopt},
           {"2026-05-20T08:00:00.5", std::nullopt},
           {"2026-05-20T08:00:00,5Z", std::nullopt},
       }) {
    EXPECT_EQ(common::parse_rfc3339_precise(c.text), c.want) << c.text;
    const auto whole = common::parse_rfc3339(c.text);
    // The whole-second parser must accept and refuse exactly the same texts. It returns the
    // seconds of the precise result, so 07:59:59.75 gives the earlier second, one below 08:00.
    EXPECT_EQ(whole, c.want ? std::optional<std::int64_t>(c.want->seconds) : std::nullopt) << c.text;
  }
}
