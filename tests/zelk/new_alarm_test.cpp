/*
 * Tests the alarm side of zelk. parse_time_spec turns relative specs (+Nh, +Nm) or absolute ones
 * into epoch seconds, resolve_body picks the message from words, a file or a stdin reader, and
 * is_msys_mangled flags path-shaped bodies. The second half drives the per-perch JSON alarm file:
 * write_back and load_with_mtime fix its format and what reading tolerates, append_alarm adds to
 * it, and fire_expired_inline, drain_due_into_cache and watch_alarms with tend_alarms move due
 * entries into the perch's spool and write the rest back. Zone and AlarmHome pin TZ and QEV_HOME,
 * so the expected epochs and paths hold on any machine.
 */
#include "zelk/new_alarm.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <time.h>

#include "common/event.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/zelkery.hpp"
#include "platform/fs.hpp"
#include "support/test_support.hpp"

namespace {

using test_support::TempDir;
using test_support::write_file;
using zelk::parse_time_spec;
using zelk::resolve_body;

// A fixed "now" passed to parse_time_spec makes relative results exact: "+30m" must come back as
// kNow + 1800.
constexpr std::int64_t kNow = 1'780'000'000;

// These hint texts end every "unrecognized time spec" error. The ISO one follows a spec that does
// not start with '+', and the relative one follows a spec that does.
const std::string kIsoHint = "expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)";
const std::string kRelHint = "expected +Nm, +Nh, or +NhMm";

// A zone for the length of one test; the one before comes back after it (under Wine every test runs
// in the same process). The C library is told at once, as its own clock functions may not look again.
class Zone {
 public:
  // ScopedEnv sets TZ for as long as it lives; tzset makes the C library pick up the new value
  // now.
  explicit Zone(const char* tz) : tz_(std::in_place, "TZ", tz) { tzset(); }
  // The ScopedEnv is reset first so TZ holds its earlier value again before tzset reads it; in the
  // other order the library would keep this test's zone.
  ~Zone() {
    tz_.reset();
    tzset();
  }
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;

 private:
  // Kept in an optional so the destructor can end its life before the final tzset.
  std::optional<test_support::ScopedEnv> tz_;
};

TEST(ParseTimeSpec, RelativeForms) {
  struct Case {
    const char* spec;
    std::int64_t delta;
  };
  // Each part may carry its own sign and leading zeros: "+1h-30m" is 3600 - 1800 = 1800, "+-2h" is
  // -7200 and "+007m" is 420. Minutes above 59 and hours above 23 are allowed, so "+90m" is 5400.
  for (const auto& c : std::vector<Case>{
           {"+30m", 1800}, {"+1h30m", 5400}, {"+2h", 7200}, {"+0m", 0}, {"+0h", 0}, {"+90m", 5400},
           {"+-30m", -1800}, {"+1h-30m", 1800}, {"+1h+30m", 5400}, {"+-2h", -7200}, {"+007m", 420},
           {"+1h0m", 3600}, {"+25h", 90000},
       }) {
    auto got = parse_time_spec(c.spec, kNow);
    ASSERT_TRUE(got) << c.spec << ": " << got.error().message;
    EXPECT_EQ(*got, kNow + c.delta) << c.spec;
  }
}

TEST(ParseTimeSpec, ErrorTexts) {
  struct Case {
    std::string spec;
    std::string error;
  };
  // After the '+', an error that names "invalid hours" or "invalid minutes" quotes only the text
  // after the sign. Whole-spec errors quote the full spec when the form is not recognised at all.
  for (const auto& c : std::vector<Case>{
           {"bad", "unrecognized time spec 'bad': " + kIsoHint},
           {"", "unrecognized time spec '': " + kIsoHint},
           {"+xyz", "unrecognized time spec '+xyz': " + kRelHint},
           {"+", "unrecognized time spec '+': " + kRelHint},
           {"+2H", "unrecognized time spec '+2H': " + kRelHint},
           {"+2", "unrecognized time spec '+2': " + kRelHint},
           {"+m", "invalid minutes in 'm'"},
           {"+h", "invalid hours in 'h'"},
           {"+1hm", "invalid minutes in '1hm'"},
           {"+1m30h", "invalid hours in '1m30h'"},
           {"+2hx", "unrecognized time spec '2hx': " + kRelHint},
           {"+1h2h", "unrecognized time spec '1h2h': " + kRelHint},
           {"+1h30mm", "invalid minutes in '1h30mm'"},
           {"+ 30m", "invalid minutes in ' 30m'"},
           {"+--30m", "invalid minutes in '--30m'"},
           {"+++30m", "invalid minutes in '++30m'"},
           {"+-m", "invalid minutes in '-m'"},
           {"+1_000m", "invalid minutes in '1_000m'"},
           {"+x1h", "invalid hours in 'x1h'"},
           {"+\xD9\xA3m", "invalid minutes in '\xD9\xA3m'"},  // a non-ASCII digit is no digit
           // Counts beyond the 64-bit range, or whose product or sum leaves it.
           {"+9223372036854775808m", "invalid minutes in '9223372036854775808m'"},
           {"+9223372036854775807m", "invalid minutes in '9223372036854775807m'"},
           {"+2562047788015215h", "invalid hours in '2562047788015215h'"},
           {"+0h153722867280912930m", "invalid minutes in '0h153722867280912930m'"},
           // The spec is taken as given: no trimming.
           {" +30m", "unrecognized time spec ' +30m': " + kIsoHint},
           {"+30m ", "unrecognized time spec '+30m ': " + kRelHint},
           {"+1h30m ", "unrecognized time spec '1h30m ': " + kRelHint},
           // Absolute forms that are neither RFC 3339 nor exactly the local pattern.
           {"2026-03-29", "unrecognized time spec '2026-03-29': " + kIsoHint},
           {"2026-03-29T15:30:00.5", "unrecognized time spec '2026-03-29T15:30:00.5': " + kIsoHint},
           {"2026-03-29T15:30:00 ", "unrecognized time spec '2026-03-29T15:30:00 ': " + kIsoHint},
           {"2026-03-29T15:30:00x", "unrecognized time spec '2026-03-29T15:30:00x': " + kIsoHint},
           {"2026-03-29 15:30:00", "unrecognized time spec '2026-03-29 15:30:00': " + kIsoHint},
           {"2026-03-29t15:30:00", "unrecognized time spec '2026-03-29t15:30:00': " + kIsoHint},
           {"2026-3-29T15:30:00", "unrecognized time spec '2026-3-29T15:30:00': " + kIsoHint},
           {"2026-02-29T00:00:00", "unrecognized time spec '2026-02-29T00:00:00': " + kIsoHint},
           {"2026-13-01T00:00:00Z", "unrecognized time spec '2026-13-01T00:00:00Z': " + kIsoHint},
           {"2026-03-29T24:00:00Z", "unrecognized time spec '2026-03-29T24:00:00Z': " + kIsoHint},
           {"2026-03-29T15:30:00+24:00", "unrecognized time spec '2026-03-29T15:30:00+24:00': " + kIsoHint},
           {"2026-03-29T15:30:00+02:60", "unrecognized time spec '2026-03-29T15:30:00+02:60': " + kIsoHint},
           {"2026-03-29T15:30:00+0200", "unrecognized time spec '2026-03-29T15:30:00+0200': " + kIsoHint},
           {"2026-03-29T15:30:00Z ", "unrecognized time spec '2026-03-29T15:30:00Z ': " + kIsoHint},
           {"2026-03-29T15:30:00.Z", "unrecognized time spec '2026-03-29T15:30:00.Z': " + kIsoHint},
       }) {
    auto got = parse_time_spec(c.spec, kNow);
    // On a wrongly successful parse, the failure message prints the epoch it produced.
    ASSERT_FALSE(got) << "'" << c.spec << "' gave " << *got;
    EXPECT_EQ(got.error().message, c.error) << "'" << c.spec << "'";
  }
}

#ifndef _WIN32  // a zone named by its place is read from the POSIX zone files
// Offsets are applied against UTC: "+02:00" means the clock reads two hours ahead, so 7200 is
// subtracted, and "-05:30" adds 5 * 3600 + 1800 = 19800. Fractions are dropped, and 't', 'z' or a
// space may stand for 'T' and 'Z' in this form only.
TEST(ParseTimeSpec, Rfc3339NamesAnInstantInAnyZone) {
  Zone zone("America/Los_Angeles");
  struct Case {
    const char* spec;
    std::int64_t want;
  };
  // The "+23:59" row checks the largest offset accepted: 23 * 3600 + 59 * 60 = 86340 seconds. The
  // "+24:00" row among the error cases is the first one refused.
  for (const auto& c : std::vector<Case>{
           {"1970-01-01T00:00:00Z", 0},
           {"2026-03-29T15:30:00Z", 1774798200},
           {"2026-03-29t15:30:00z", 1774798200},
           {"2026-03-29 15:30:00Z", 1774798200},
           {"2026-03-29T15:30:00.999Z", 1774798200},
           {"2026-03-29T15:30:00+02:00", 1774798200 - 7200},
           {"2026-03-29T15:30:00-05:30", 1774798200 + 19800},
           {"2026-03-29T15:30:00-00:00", 1774798200},
           {"2026-03-29T15:30:00.25+23:59", 1774798200 - 86340},
           {"2024-02-29T00:00:00Z", 1709164800},
           {"1969-12-31T23:59:59Z", -1},
           {"0001-01-01T00:00:00Z", -62135596800},
           {"2016-12-31T23:59:60Z", 1483228800},  // a leap second counts as the next minute's first
           // Falls in the local spring-forward gap, yet names a UTC instant: no ambiguity.
           {"2026-03-08T02:30:00-08:00", 1772965800},
       }) {
    auto got = parse_time_spec(c.spec, kNow);
    ASSERT_TRUE(got) << c.spec << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.spec;
  }
}

// Local forms need exactly 'T', no offset and no fraction. A wall time that never happens, or that
// happens twice, is refused rather than guessed.
TEST(ParseTimeSpec, LocalFormUsesTheZoneAndItsDaylightSaving) {
  Zone zone("America/Los_Angeles");
  struct Case {
    const char* spec;
    std::optional<std::int64_t> want;  // none: refused as ambiguous
  };
  for (const auto& c : std::vector<Case>{
           {"2026-01-15T12:00:00", 1768507200},            // PST, UTC-8
           {"2026-07-01T12:00:00", 1782932400},            // PDT, UTC-7
           {"2026-03-08T01:59:59", 1772963999},            // last second before the gap
           {"2026-03-08T02:00:00", std::nullopt},          // the gap: 02:00 to 02:59:59 never shows
           {"2026-03-08T02:30:00", std::nullopt},
           {"2026-03-08T02:59:59", std::nullopt},
           {"2026-03-08T03:00:00", 1772964000},            // first second of daylight time
           {"2026-11-01T00:59:59", 1793519999},            // before the overlap
           {"2026-11-01T01:00:00", std::nullopt},          // the overlap: 01:00 to 01:59:59 shows twice
           {"2026-11-01T01:30:00", std::nullopt},
           {"2026-11-01T01:59:59", std::nullopt},
           {"2026-11-01T02:00:00", 1793527200},            // standard time again
       }) {
    // A case with no value must fail with the ambiguity message; the others must give that exact
    // epoch.
    auto got = parse_time_spec(c.spec, kNow);
    if (c.want) {
      ASSERT_TRUE(got) << c.spec << ": " << got.error().message;
      EXPECT_EQ(*got, *c.want) << c.spec;
    } else {
      ASSERT_FALSE(got) << c.spec << " gave " << *got;
      EXPECT_EQ(got.error().message, std::string("ambiguous local datetime '") + c.spec + "'");
    }
  }
}

// The gap here is half an hour, so a time in it is refused, while one just past it resolves.
TEST(ParseTimeSpec, HalfHourDaylightShift) {
  Zone zone("Australia/Lord_Howe");  // clocks go from 02:00 to 02:30 on 2026-10-04
  auto gap = parse_time_spec("2026-10-04T02:15:00", kNow);
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().message, "ambiguous local datetime '2026-10-04T02:15:00'");
  EXPECT_EQ(parse_time_spec("2026-10-04T02:45:00", kNow), 1791042300);  // UTC+11 from then on
}
#endif

// A fixed zone has no gap or overlap, so every local wall time maps to exactly one epoch.
TEST(ParseTimeSpec, LocalFormWithoutDaylightSaving) {
  {
    Zone zone("UTC0");
    // Under UTC0 the local form gives the same epoch as the same text with a Z.
    EXPECT_EQ(parse_time_spec("2026-03-29T15:30:00", kNow), 1774798200);
    EXPECT_EQ(parse_time_spec("1970-01-01T00:00:00", kNow), 0);
#ifndef _WIN32  // the Windows C runtime has no local time before 1970
    EXPECT_EQ(parse_time_spec("1969-12-31T23:59:59", kNow), -1);
#endif
  }
  Zone zone("XXX8");  // eight hours west of UTC, all year (glibc ignores zone names under 3 letters)
  // Eight hours west means local 15:30 is 23:30 UTC: 1774798200 + 28800.
  EXPECT_EQ(parse_time_spec("2026-03-29T15:30:00", kNow), 1774798200 + 8 * 3600);
}

// Without a now argument the clock is read inside the call. Bracketing it between two reads allows
// for a second boundary passing during the test.
TEST(ParseTimeSpec, ReadsTheClockForRelativeSpecs) {
  const std::int64_t before = zelk::now_secs();
  auto got = parse_time_spec("+30m");
  const std::int64_t after = zelk::now_secs();
  ASSERT_TRUE(got);
  EXPECT_GE(*got, before + 1800);
  EXPECT_LE(*got, after + 1800);
  // Absolute specs do not depend on the clock at all.
  EXPECT_EQ(parse_time_spec("2026-03-29T15:30:00Z"), 1774798200);
}

// The conversion truncates: 1999 ms is 1 second, not 2.
TEST(NowSecs, DropsTheFraction) {
  using namespace std::chrono;
  EXPECT_EQ(zelk::secs_since_epoch(system_clock::time_point{}), 0);
  EXPECT_EQ(zelk::secs_since_epoch(system_clock::time_point{} + milliseconds(1999)), 1);
  EXPECT_EQ(zelk::secs_since_epoch(system_clock::time_point{} + seconds(kNow) + milliseconds(999)), kNow);
}

// A clock before the epoch ends the process with status 1 and this exact single line on stderr,
// instead of returning a negative count.
TEST(NowSecsDeathTest, ClockBeforeTheEpochEndsTheProcess) {
  using namespace std::chrono;
  EXPECT_EXIT(zelk::secs_since_epoch(system_clock::time_point{} - milliseconds(1)), ::testing::ExitedWithCode(1),
              "^System clock before UNIX epoch\n$");
}

// A stdin reader that records whether it was asked.
struct FakeStdin {
  // The Result handed back on each call, either a text or an error.
  common::Result<std::string> text;
  bool read = false;
  // The lambda keeps a pointer to this object, so the FakeStdin must outlive every reader taken
  // from it.
  zelk::StdinReader reader() {
    return [this] {
      read = true;
      return text;
    };
  }
};

// Words, when any is not blank, are used without opening the file or reading stdin, so a path that
// does not exist raises no error.
TEST(ResolveBody, WordsWinOverFileAndStdin) {
  FakeStdin in{std::string("from stdin")};
  // The file does not exist: words make it irrelevant.
  auto got = resolve_body({"hello", "world"}, std::string("/nonexistent/message.txt"), in.reader());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "hello world");
  EXPECT_FALSE(in.read);

  // Words are kept exactly, surrounding white space and line breaks included.
  EXPECT_EQ(resolve_body({" a ", "", "b\n"}, std::nullopt, in.reader()), " a   b\n");
}

// Blank words count as none and fall through to the file. Only trailing line breaks (CR and LF)
// are cut from the file, so trailing spaces and tabs stay, and a file of spaces alone is a body.
TEST(ResolveBody, FileWinsOverStdin) {
  TempDir dir;
  FakeStdin in{std::string("from stdin")};
  struct Case {
    std::vector<std::string> words;
    std::string content;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{}, "from file\n", "from file"},
           {{"", "  ", "\t"}, "from file\r\n\r\n\n\r", "from file"},  // blank words count as none
           {{"\xE3\x80\x80"}, "x", "x"},                              // an ideographic space is blank too
           {{}, "  indented\n\tbody \t\n", "  indented\n\tbody \t"},
           {{}, "   ", "   "},
           {{}, "line one\nline two", "line one\nline two"},
       }) {
    // The same file is rewritten each round, so every row reads only its own content.
    write_file(dir / "m.txt", c.content);
    auto got = resolve_body(c.words, (dir / "m.txt").string(), in.reader());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(in.read);
}

// A file that is missing, holds only line breaks, is empty, is not UTF-8, or is a folder gives an
// error carrying the path. None of these falls back to stdin.
TEST(ResolveBody, FileErrors) {
  TempDir dir;
  FakeStdin in{std::string("from stdin")};
  const std::string missing = (dir / "missing.txt").string();
  auto got = resolve_body({}, missing, in.reader());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "NEW-ALARM-INVALID: cannot read message file " + missing + ": No such file or directory");

  write_file(dir / "breaks.txt", "\r\n\n");
  got = resolve_body({}, (dir / "breaks.txt").string(), in.reader());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "NEW-ALARM-INVALID: message file " + (dir / "breaks.txt").string() + " is empty");

  write_file(dir / "empty.txt", "");
  got = resolve_body({}, (dir / "empty.txt").string(), in.reader());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "NEW-ALARM-INVALID: message file " + (dir / "empty.txt").string() + " is empty");

  write_file(dir / "latin1.txt", "caf\xE9\n");
  got = resolve_body({}, (dir / "latin1.txt").string(), in.reader());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "NEW-ALARM-INVALID: cannot read message file " + (dir / "latin1.txt").string() + ": not valid UTF-8");

  // Reading a folder fails with a reason the platform words, so only the prefix is compared.
  got = resolve_body({}, dir.path().string(), in.reader());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("NEW-ALARM-INVALID: cannot read message file " + dir.path().string() + ": "))
      << got.error().message;
  EXPECT_FALSE(in.read);
}

// Stdin is used only with no words and no file. The same trailing line-break rule applies, and a
// reader error is wrapped as "stdin read failed: ".
TEST(ResolveBody, Stdin) {
  struct Case {
    common::Result<std::string> input;
    common::Result<std::string> want;
  };
  // Builds an expected failure Result from a message text.
  const auto invalid = [](const char* m) { return common::Result<std::string>(common::fail(m)); };
  for (const auto& c : std::vector<Case>{
           {std::string("piped\n"), std::string("piped")},
           {std::string(" spaced body \r\n"), std::string(" spaced body ")},
           {std::string("\xF0\x9F\x94\x94 ring"), std::string("\xF0\x9F\x94\x94 ring")},
           {std::string(""),
            invalid("NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on "
                    "stdin.")},
           {std::string("\n\r\n"),
            invalid("NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on "
                    "stdin.")},
           {std::string("bad \xC3\x28"), invalid("NEW-ALARM-INVALID: stdin read failed: not valid UTF-8")},
           {invalid("Input/output error"), invalid("NEW-ALARM-INVALID: stdin read failed: Input/output error")},
       }) {
    FakeStdin in{c.input};
    // std::nullopt for the file path is what lets the reader be asked.
    auto got = resolve_body({}, std::nullopt, in.reader());
    EXPECT_TRUE(in.read);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? *got : got.error().message);
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message, c.want.error().message);
    }
  }
}

// Without a reader argument, resolve_body reads the real standard input, so stdin is reopened on a
// file for the length of the call.
TEST(ResolveBody, ReadsTheProcessStandardInput) {
#ifdef _WIN32
  constexpr const char* kNullDevice = "NUL";
#else
  constexpr const char* kNullDevice = "/dev/null";
#endif
  TempDir dir;
  write_file(dir / "in.txt", "from the pipe\r\n");
  // Opened in binary mode so the CR before the LF reaches the function and has to be cut by it.
  ASSERT_NE(std::freopen((dir / "in.txt").string().c_str(), "rb", stdin), nullptr);
  auto got = resolve_body({}, std::nullopt);
  // Let go of the file: the tests after this one may share the process (under Wine).
  std::freopen(kNullDevice, "rb", stdin);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "from the pipe");
}

// Leading blanks are skipped before matching, and the table pairs each flagged shape with near
// misses that differ in one respect: case, drive letter, separator, depth, or words before the
// path.
TEST(IsMsysMangled, Table) {
  struct Case {
    const char* body;
    bool mangled;
  };
  for (const auto& c : std::vector<Case>{
           {"/usr/local/bin/foo", true},
           {"/mingw64/bin/bar", true},
           {"/mingw32/bin/bar", true},
           {"/c/Users/x", true},
           {"/d/work", true},
           {"C:/Program Files/Git/gsd-plan-phase 19", true},
           {"D:/Program Files/Git/foo", true},
           {"C:/Users/me/gsd-audit-uat", true},
           {"C:/tmp/qev:live-foo", true},
           {"c:/Users/me/GSD-Plan", true},
           {"C:/Users/me/Claude/x", true},
           {"  /usr/local/bin/foo", true},
           {"\t\n/c/Users/x", true},
           {"   C:/Users/me/gsd-audit-uat", true},
           {"\xC2\xA0/mingw64/bin/bar", true},
           {"Check if CI pipeline finished", false},
           {"Review PR #42 before EOD", false},
           {"/gsd-plan-phase 19 --research", false},
           {"//gsd-plan-phase 19", false},
           {"C:/Users/x/notes", false},
           {"C:/program files/git/foo", false},
           {"C:/Users/me/.claude/x", false},  // the Git folder is matched with its exact case
           {"/e/work", false},                   // only two drive roots count
           {"/USR/bin", false},
           {"/c", false},
           {"C:\\Users\\me\\gsd-x", false},
           {"1:/gsd-x", false},
           {"remember C:/Users/me/gsd-audit", false},
           {"", false},
           {"  ", false},
       }) {
    EXPECT_EQ(zelk::is_msys_mangled(c.body), c.mangled) << "'" << c.body << "'";
  }
}

}  // namespace

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;
using zelk::AlarmEntry;

using Entries = std::vector<AlarmEntry>;

// A fresh home in a fixed zone, eight hours west of UTC, without trace lines unless a test asks.
struct AlarmHome {
  // dir is declared first because home's value is built from it. Members are destroyed in reverse
  // order, so the variables get their earlier values back before the folder is removed.
  TempDir dir;
  ScopedEnv home{"QEV_HOME", (dir / "qev").string()};
  // Alarm times are rendered in local time, and a fixed zone keeps those strings stable.
  ScopedEnv zone{"TZ", "XXX8"};
  // Unsetting QEV_TRACE keeps debug lines out of captured stderr unless a test sets it.
  ScopedEnv trace{"QEV_TRACE", std::nullopt};

  // Dereferenced without a check, so only ids that alarm_file_path accepts may be passed.
  fs::path file(const char* id = "alpha") const { return *zelk::alarm_file_path(id); }
  // A spool that cannot be read counts as empty rather than failing the test here.
  std::vector<common::SpoolRow> spooled(const char* id = "alpha") const {
    auto rows = common::peek_all(id, common::zelkery_dir());
    return rows ? *rows : std::vector<common::SpoolRow>{};
  }
};

// The exact text write_back produces for two entries: two-space indent, epoch before message, no
// trailing newline.
std::string pretty_two() {
  return "[\n  {\n    \"epoch\": 1700000000,\n    \"message\": \"first\"\n  },\n"
         "  {\n    \"epoch\": 1700000100,\n    \"message\": \"second\"\n  }\n]";
}

TEST(AlarmFile, WritesExactlyThisFormatAndReadsItBack) {
  AlarmHome home;
  const fs::path file = home.file();
  EXPECT_EQ(file, fs::path(home.dir / "qev" / "pulses" / "alpha.json"));

  // An empty list is still written, as "[]", rather than leaving the file absent.
  zelk::write_back(file, {});
  EXPECT_EQ(read_file(file), "[]");

  const Entries two{{1700000000, "first"}, {1700000100, "second"}};
  zelk::write_back(file, two);
  EXPECT_EQ(read_file(file), pretty_two());
  // The write goes through a sibling ".tmp" file, which must be gone once the write is done.
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  auto loaded = zelk::load_with_mtime(file);
  EXPECT_EQ(loaded.entries, two);
  EXPECT_TRUE(loaded.modified.has_value());

  // Only the quote, the backslash and control characters are escaped.
  zelk::write_back(file, {{-5, "a/b \xC3\xBC \"q\" \\ \t\nz"}});
  // The slash and the non-ASCII bytes pass through unescaped; the quote, the backslash, the tab
  // and the newline are escaped.
  EXPECT_NE(read_file(file).find(R"("message": "a/b )" "\xC3\xBC" R"( \"q\" \\ \t\nz")"), std::string::npos);
  EXPECT_EQ(zelk::load_with_mtime(file).entries, (Entries{{-5, "a/b \xC3\xBC \"q\" \\ \t\nz"}}));
}

// write_back returns nothing. A missing parent folder is neither created nor reported.
TEST(AlarmFile, WriteFailuresAreSwallowed) {
  TempDir dir;
  const fs::path file = dir / "missing-folder" / "alpha.json";
  zelk::write_back(file, {{1, "x"}});
  EXPECT_FALSE(fs::exists(dir / "missing-folder"));
}

// A missing file gives no mtime. A file that exists but is not a readable list gives no entries
// and still gives an mtime.
TEST(AlarmFile, ReadingKeepsOnlyWellFormedEntries) {
  TempDir dir;
  const fs::path file = dir / "alpha.json";
  auto missing = zelk::load_with_mtime(file);
  EXPECT_TRUE(missing.entries.empty());
  EXPECT_FALSE(missing.modified.has_value());

  for (const char* text : {"{\"epoch\": 1, \"message\": \"x\"}", "not json", "", "[1,", "\xEF\xBB\xBF[]", "[] []"}) {
    write_file(file, text);
    auto loaded = zelk::load_with_mtime(file);
    EXPECT_TRUE(loaded.entries.empty()) << text;
    EXPECT_TRUE(loaded.modified.has_value()) << text;
  }

  // An entry is kept only with an integer epoch that fits 64 bits and a string message. A repeated
  // "message" key drops the entry, while repeated keys elsewhere do not. Extra keys, any key
  // order, INT64_MIN and an empty message are accepted.
  write_file(file, R"([
    {"epoch": 10, "message": "kept"},
    {"epoch": 1.5, "message": "fraction"},
    {"epoch": 1e3, "message": "exponent"},
    {"epoch": "20", "message": "epoch as text"},
    {"epoch": 9223372036854775808, "message": "beyond 64 bits"},
    {"epoch": 30},
    {"epoch": 40, "message": 7},
    {"message": "no epoch"},
    [50, "array"],
    "text",
    null,
    {"message": "keys in any order", "extra": true, "epoch": -9223372036854775808},
    {"epoch": 70, "message": "said", "message": "twice"},
    {"epoch": 80, "message": "note said twice", "note": 1, "note": {"k": 1, "k": 2}},
    {"epoch": 60, "message": ""}
  ])");
  EXPECT_EQ(zelk::load_with_mtime(file).entries,
            (Entries{{10, "kept"}, {INT64_MIN, "keys in any order"}, {80, "note said twice"}, {60, ""}}));

  // A byte-order mark that an editor saved in front says nothing about the alarms.
  write_file(file, "\xEF\xBB\xBF[{\"epoch\": 5, \"message\": \"after a mark\"}]");
  EXPECT_EQ(zelk::load_with_mtime(file).entries, (Entries{{5, "after a mark"}}));
}

// Input order does not matter; entries at or before now are never the next one.
TEST(AlarmFile, NextPulseIsTheEarliestStrictlyFutureTime) {
  const std::int64_t now = zelk::now_secs();
  EXPECT_EQ(zelk::next_pulse_epoch({{now - 10, "a"}, {now + 9999, "b"}, {now + 500, "c"}}), now + 500);
  EXPECT_EQ(zelk::next_pulse_epoch({{now - 10, "a"}, {now - 5, "b"}}), std::nullopt);
  EXPECT_EQ(zelk::next_pulse_epoch({}), std::nullopt);
  // Due at this very second: no longer next.
  const auto at_now = zelk::next_pulse_epoch({{zelk::now_secs(), "due"}, {now + 3600, "later"}});
  // The due entry carries the current second and the later one now + 3600, so now + 3600 is the
  // only strictly future epoch.
  EXPECT_EQ(at_now, now + 3600);
}

TEST(AlarmFile, TimeTextIsLocalWithItsOffset) {
  ScopedEnv zone("TZ", "XXX8");
  EXPECT_EQ(zelk::alarm_time_text(1774798200), "2026-03-29T07:30:00-08:00");
#ifndef _WIN32  // the Windows C runtime has no local time before 1970
  EXPECT_EQ(zelk::alarm_time_text(-1), "1969-12-31T15:59:59-08:00");
#endif
  // Epochs the local-time conversion cannot take are printed as bare decimal numbers.
  EXPECT_EQ(zelk::alarm_time_text(INT64_MAX), "9223372036854775807");
  EXPECT_EQ(zelk::alarm_time_text(INT64_MIN), "-9223372036854775808");
}

// Due entries (epoch at or before now) are spooled in input order with the perch itself as sender;
// future ones come back in kept.
TEST(FireExpired, SpoolsDueEntriesFromTheTargetItself) {
  AlarmHome home;
  const std::int64_t now = zelk::now_secs();
  const std::string before = common::now_local_rfc3339();
  auto outcome = zelk::fire_expired_inline({{now - 60, "past"}, {now + 3600, "future"}, {now - 1, "two\nlines"}},
                                           "alpha");
  const std::string after = common::now_local_rfc3339();
  EXPECT_EQ(outcome.fired, 2u);
  EXPECT_EQ(outcome.kept, (Entries{{now + 3600, "future"}}));

  auto rows = home.spooled();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(row.from_id, "alpha");
  // Each spooled body is "TIMED PULSE (target=<alarm time>; fired=<local now>): <message>", and
  // the message keeps its own line breaks.
  const std::string head = "TIMED PULSE (target=" + zelk::alarm_time_text(now - 60) + "; fired=";
  ASSERT_TRUE(rows[0].body.starts_with(head)) << rows[0].body;
  // The fired time may fall in either second read around the call, and both readings are the same
  // length, so it is sliced using before's length.
  const std::string fired_at = rows[0].body.substr(head.size(), before.size());
  EXPECT_TRUE(fired_at == before || fired_at == after) << rows[0].body;
  EXPECT_EQ(rows[0].body.substr(head.size() + fired_at.size()), "): past");
  EXPECT_TRUE(rows[1].body.ends_with("): two\nlines")) << rows[1].body;

  // The perch's own poll prints it as an alarm line.
  auto line = common::assemble_event_line("alpha", rows[0].from_id, rows[0].body);
  // The same row turns into an alarm EVENT with the target and fired times as attributes and the
  // message as content.
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "<EVENT type=\"alarm\" target-time=\"" + zelk::alarm_time_text(now - 60) + "\" current-time=\"" +
                       fired_at + "\">past</EVENT>");
}

// An alarm whose spool cannot be written is kept, said once, and fires at a later wake once it can.
TEST(FireExpired, AnAlarmWhoseSpoolCannotBeWrittenIsKeptAndFiresLater) {
  AlarmHome home;
  // A file where the perch folder should be: the spool cannot be opened.
  write_file(common::zelkery_dir() / "alpha", "in the way");
  // Two due entries and one future one; on failure all three come back, in order.
  const std::int64_t now = zelk::now_secs();
  const Entries due{{now - 1, "kept"}, {now - 1, "kept too"}, {now + 3600, "future"}};
  // Both calls write to the captured stderr, so the single newline counted below covers both of
  // them.
  testing::internal::CaptureStderr();
  auto outcome = zelk::fire_expired_inline(due, "alpha");
  auto again = zelk::fire_expired_inline(due, "alpha");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome.fired, 0u);
  EXPECT_EQ(outcome.kept, due);
  EXPECT_EQ(again.kept, due);
  EXPECT_TRUE(err.starts_with("[FIRE-ERROR] spool write failed for alpha: ")) << err;
  EXPECT_TRUE(err.ends_with("; the alarm is kept and fires later\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  // With the blocking file gone, handing the kept list back fires the two due entries and keeps
  // only the future one.
  fs::remove(common::zelkery_dir() / "alpha");
  auto later = zelk::fire_expired_inline(outcome.kept, "alpha");
  EXPECT_EQ(later.fired, 2u);
  EXPECT_EQ(later.kept, (Entries{{now + 3600, "future"}}));
  EXPECT_EQ(home.spooled().size(), 2u);
}

// An empty cache returns before touching the disk: no alarm file and no lock file appear.
TEST(DrainDue, EmptyCacheTouchesNothing) {
  TempDir dir;
  Entries cache;
  zelk::drain_due_into_cache(cache, "alpha", dir / "alpha.json");
  EXPECT_TRUE(cache.empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// After firing, the file holds exactly what stays in the cache.
TEST(DrainDue, FiresDueEntriesAndWritesTheRestBack) {
  AlarmHome home;
  const std::int64_t now = zelk::now_secs();
  Entries cache{{now - 5, "fire-me"}, {now + 7200, "stay"}};
  zelk::drain_due_into_cache(cache, "alpha", home.file());
  EXPECT_EQ(cache, (Entries{{now + 7200, "stay"}}));
  EXPECT_EQ(zelk::load_with_mtime(home.file()).entries, cache);
  ASSERT_EQ(home.spooled().size(), 1u);
  EXPECT_TRUE(home.spooled()[0].body.ends_with("): fire-me"));

  // Nothing due: neither the cache nor the file changes.
  write_file(home.file(), "[]");
  // The file is not rewritten when nothing fires: it keeps "[]" even though the cache holds an
  // entry.
  zelk::drain_due_into_cache(cache, "alpha", home.file());
  EXPECT_EQ(cache, (Entries{{now + 7200, "stay"}}));
  EXPECT_EQ(read_file(home.file()), "[]");
}

// Firing works from the file as it stands at drain time, not from the cache alone. Of its five
// entries the three due ones fire in file order, duplicates included, and the cache ends equal to
// the two that remain.
TEST(DrainDue, KeepsAndFiresAlarmsAppendedSinceTheCacheWasLoaded) {
  AlarmHome home;
  const std::int64_t now = zelk::now_secs();
  ASSERT_TRUE(zelk::append_alarm(home.file(), {now - 5, "due"}));
  ASSERT_TRUE(zelk::append_alarm(home.file(), {now + 600, "later"}));
  // The cache holds only the first two entries; the next three exist only in the file.
  Entries cache = zelk::load_with_mtime(home.file()).entries;
  // new-alarm runs between the listener's load and its firing.
  ASSERT_TRUE(zelk::append_alarm(home.file(), {now + 900, "appended later"}));
  ASSERT_TRUE(zelk::append_alarm(home.file(), {now - 1, "appended due"}));
  ASSERT_TRUE(zelk::append_alarm(home.file(), {now - 5, "due"}));  // the same alarm twice counts twice

  zelk::drain_due_into_cache(cache, "alpha", home.file());
  const Entries left{{now + 600, "later"}, {now + 900, "appended later"}};
  EXPECT_EQ(cache, left);
  EXPECT_EQ(zelk::load_with_mtime(home.file()).entries, left);
  std::vector<std::string> fired;
  // Keeps the message part of each body, after the "): " that ends the header.
  for (const auto& row : home.spooled()) fired.push_back(row.body.substr(row.body.find("): ") + 3));
  EXPECT_EQ(fired, (std::vector<std::string>{"due", "appended due", "due"}));
}

TEST(DrainDue, WaitsForTheLockAndFiresNothingWithoutIt) {
  AlarmHome home;
  const std::int64_t now = zelk::now_secs();
  zelk::write_back(home.file(), {{now - 5, "due"}});
  Entries cache = zelk::load_with_mtime(home.file()).entries;
  {
    auto held = platform::lock_file(home.file().string() + ".lock");
    ASSERT_TRUE(held);
    testing::internal::CaptureStderr();
    zelk::drain_due_into_cache(cache, "alpha", home.file());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("[DRAIN-ERROR] alarms of alpha not fired yet: ")) << err;
  }
  EXPECT_EQ(cache, (Entries{{now - 5, "due"}}));
  EXPECT_TRUE(home.spooled().empty());
  // Once the lock is released the same cache drains normally.
  zelk::drain_due_into_cache(cache, "alpha", home.file());
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(home.spooled().size(), 1u);
}

// A folder at the file's path cannot be read. The due entry still fires and leaves the cache, but
// the folder is not replaced by a written file.
TEST(DrainDue, AnUnreadableFileIsNotOverwritten) {
  AlarmHome home;
  const std::int64_t now = zelk::now_secs();
  fs::create_directories(home.file());  // exists, yet cannot be read as a file
  Entries cache{{now - 5, "due"}, {now + 60, "later"}};
  zelk::drain_due_into_cache(cache, "alpha", home.file());
  EXPECT_EQ(cache, (Entries{{now + 60, "later"}}));
  EXPECT_TRUE(fs::is_directory(home.file()));
  EXPECT_EQ(home.spooled().size(), 1u);
}

// With QEV_TRACE set, each step prints a tagged line; messages are shown quoted with escapes, and
// INT64_MAX is never due.
TEST(DrainDue, TraceLines) {
  AlarmHome home;
  ScopedEnv trace("QEV_TRACE", "1");
  Entries cache;
  testing::internal::CaptureStderr();
  zelk::drain_due_into_cache(cache, "alpha", home.file());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[DRAIN-DEBUG] called with 0 entries\n[DRAIN-DEBUG] cache empty, returning early\n");

  const std::int64_t epoch = 1'700'000'000;  // long past
  cache = {{epoch, "say \"hi\"\nnow"}, {INT64_MAX, "never"}};
  testing::internal::CaptureStderr();
  zelk::drain_due_into_cache(cache, "alpha", home.file());
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string target = zelk::alarm_time_text(epoch);
  EXPECT_TRUE(err.starts_with("[DRAIN-DEBUG] called with 2 entries\n[DRAIN-DEBUG] now_secs()=")) << err;
  EXPECT_NE(err.find(", entries: [(1700000000, \"say \\\"hi\\\"\\nnow\"), (9223372036854775807, \"never\")]\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\n[FIRE] epoch=1700000000 target=" + target + " message=\"say \\\"hi\\\"\\nnow\"\n"
                     "[FIRE] spooled to alpha\n[DRAIN-DEBUG] fired=1, remaining=1\n"),
            std::string::npos)
      << err;
}

// Appending to a missing file creates it in exactly the format write_back uses.
TEST(AppendAlarm, AppendsAtTheEnd) {
  AlarmHome home;
  ASSERT_TRUE(zelk::append_alarm(home.file(), {1700000000, "first"}));
  ASSERT_TRUE(zelk::append_alarm(home.file(), {1700000100, "second"}));
  EXPECT_EQ(read_file(home.file()), pretty_two());

}

// What an alarm file holds beyond its readable alarms is never written over: the file is first set
// aside whole, with one warning, and its readable alarms are kept before the new one.
TEST(AppendAlarm, AFileItCannotReadWholeIsSetAsideFirst) {
  // Each row holds the file's text, the alarms expected to survive, and whether the file must be
  // set aside. A leading byte-order mark or an empty file is read whole and needs no copy.
  struct Case {
    std::string text;
    Entries kept;
    bool set_aside;
  };
  // Each round builds its own AlarmHome, so set-aside copies from one row never meet the next.
  for (const auto& c : std::vector<Case>{
           {"{broken", {}, true},
           {R"({"epoch": 1, "message": "an object, not a list"})", {}, true},
           {R"([{"epoch": 1, "message": "keep1"}, {"epoch": 2, "message": "x", "message": "y"}])", {{1, "keep1"}}, true},
           {R"([{"epoch": 1, "message": "keep1"}, {"epoch": 1.5, "message": "fraction"}])", {{1, "keep1"}}, true},
           {"\xEF\xBB\xBF[{\"epoch\": 1, \"message\": \"keep1\"}]", {{1, "keep1"}}, false},
           // Damaged files: every object of the list that still reads on its own is kept.
           {R"([{"epoch": 1, "message": "keep1"}] garbage)", {{1, "keep1"}}, true},
           {R"([{"epoch": 1, "message": "keep1"},{"epoch":)", {{1, "keep1"}}, true},
           {R"([{"epoch": 1, "message": "keep1"} /* c */, {"epoch": 2, "message": "keep2"}])", {{1, "keep1"}, {2, "keep2"}}, true},
           {"[{\"epoch\": 1, \"message\": \"keep1\"},{\"epoch\": 2, \"message\": \"\xff\"}]", {{1, "keep1"}}, true},
           {std::string("[{\"epoch\": 1, \"message\": \"keep1\"}]\0", 35), {{1, "keep1"}}, true},
           {"", {}, false},
       }) {
    // The literal in the NUL row gives a length of 35, one more than the 34-character list, so the
    // trailing NUL byte is really written.
    AlarmHome home;
    write_file(home.file(), c.text);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(zelk::append_alarm(home.file(), {5, "fresh"})) << c.text;
    const std::string err = testing::internal::GetCapturedStderr();
    Entries want = c.kept;
    want.push_back({5, "fresh"});
    EXPECT_EQ(zelk::load_with_mtime(home.file()).entries, want) << c.text;
    std::vector<fs::path> aside;
    // Set-aside copies are found by their "alpha.json.bad-" prefix, whatever follows it.
    for (const auto& entry : fs::directory_iterator(home.file().parent_path())) {
      if (entry.path().filename().string().starts_with("alpha.json.bad-")) aside.push_back(entry.path());
    }
    if (!c.set_aside) {
      EXPECT_TRUE(aside.empty()) << c.text;
      EXPECT_EQ(err, "") << c.text;
      continue;
    }
    ASSERT_EQ(aside.size(), 1u) << c.text;
    // The copy holds the original bytes unchanged, damage included.
    EXPECT_EQ(test_support::read_file(aside[0]), c.text);
    EXPECT_EQ(err, "WARNING: alarm file " + home.file().string() + " holds what does not read as alarms; kept as " +
                       aside[0].filename().string() + ", and its readable alarms stay\n");
    // The next alarm finds a whole file: nothing more is set aside.
    testing::internal::CaptureStderr();
    // The rewritten file reads whole, so this append is silent.
    ASSERT_TRUE(zelk::append_alarm(home.file(), {6, "next"}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

// When the path cannot be read at all, the append fails with "cannot read <path>", and nothing is
// set aside or written.
TEST(AppendAlarm, AFileThatCannotBeReadIsLeftAlone) {
  AlarmHome home;
  fs::create_directories(home.file());
  auto appended = zelk::append_alarm(home.file(), {5, "x"});
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message, "cannot read " + home.file().string());
  EXPECT_TRUE(fs::is_directory(home.file()));
}

// tend_alarms fires what is due, writes the rest back and returns the earliest future epoch. A
// missing file gives none and is not created.
TEST(AlarmWatch, PicksUpNewAlarmsFiresEachOnceAndNamesTheNext) {
  AlarmHome home;
  auto watch = zelk::watch_alarms("alpha");
  EXPECT_EQ(zelk::tend_alarms(watch), std::nullopt);  // no file yet
  EXPECT_FALSE(fs::exists(home.file()));

  const std::int64_t now = zelk::now_secs();
  ASSERT_TRUE(zelk::append_alarm(home.file(), {now + 3600, "later"}));
  // A file that appears after the watch was made is picked up on the next call.
  EXPECT_EQ(zelk::tend_alarms(watch), now + 3600);
  ASSERT_TRUE(zelk::append_alarm(home.file(), {now - 1, "due"}));
  ASSERT_TRUE(zelk::append_alarm(home.file(), {now + 60, "sooner"}));
  // now - 1 fires and now + 60 is now the earliest future epoch.
  EXPECT_EQ(zelk::tend_alarms(watch), now + 60);
  // A second call with no new entries fires nothing again: the spool still holds one row.
  EXPECT_EQ(zelk::tend_alarms(watch), now + 60);
  ASSERT_EQ(home.spooled().size(), 1u);
  EXPECT_EQ(zelk::load_with_mtime(home.file()).entries, (Entries{{now + 3600, "later"}, {now + 60, "sooner"}}));

  // An id that cannot name a file has no alarms.
  auto bad = zelk::watch_alarms("../alpha");
  // An id that walks out of the folder gets an empty path, and every call on it returns none.
  EXPECT_TRUE(bad.path.empty());
  EXPECT_EQ(zelk::tend_alarms(bad), std::nullopt);
}

// Even when the write-back fails and the due entry stays in the file, repeated calls spool it only
// once.
TEST(AlarmWatch, AFailedWriteBackDoesNotFireAgainAndAgain) {
  AlarmHome home;
  const std::int64_t now = zelk::now_secs();
  ASSERT_TRUE(zelk::append_alarm(home.file(), {now - 1, "once"}));
  auto watch = zelk::watch_alarms("alpha");
  // A folder in the temporary file's place makes the write-back fail.
  fs::create_directories(home.file().string() + ".tmp");
  // Three calls against the same failing write-back.
  for (int i = 0; i < 3; ++i) zelk::tend_alarms(watch);
  EXPECT_EQ(home.spooled().size(), 1u);
}

// A block appears only when the file is a list with at least one future entry. Future entries are
// listed in file order, not sorted, and malformed or past ones are left out.
TEST(PassiveContext, Table) {
  AlarmHome home;
  EXPECT_EQ(zelk::compose_passive_context("alpha"), "");  // no file

  const std::int64_t now = zelk::now_secs();
  const std::string path = home.file().string();
  // Wraps the expected entry lines in the block's fixed header and the closing line that names the
  // file.
  auto block = [&](const std::string& lines) {
    return "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n" + lines + "File path: " + path + "\n[/PASSIVE_CONTEXT]\n";
  };
  struct Case {
    std::string content;
    std::string want;
  };
  // Shortens building epoch fields inside the JSON texts.
  const auto e = [](std::int64_t epoch) { return std::to_string(epoch); };
  for (const auto& c : std::vector<Case>{
           {"[]", ""},
           {"{\"epoch\": 1, \"message\": \"x\"}", ""},
           {"not json", ""},
           {"[{\"epoch\": " + e(now - 10) + ", \"message\": \"a\"}, {\"epoch\": " + e(now - 3600) +
                ", \"message\": \"b\"}]",
            ""},
           {"[{\"epoch\": " + e(now - 100) + ", \"message\": \"expired\"}, {\"epoch\": " + e(now + 3600) +
                ", \"message\": \"future\"}]",
            block("  epoch " + e(now + 3600) + ": \"future\"\n")},
           {"[{\"epoch\": " + e(now + 200) + ", \"message\": \"b\"}, {\"epoch\": 1.5, \"message\": \"odd\"}, {\"epoch\": " +
                e(now + 100) + ", \"message\": \"a\"}]",
            block("  epoch " + e(now + 200) + ": \"b\"\n  epoch " + e(now + 100) + ": \"a\"\n")},
           {"[{\"epoch\": " + e(now + 100) + ", \"message\": \"say \\\"hi\\\"\\nthen go\"}]",
            block("  epoch " + e(now + 100) + ": \"say \\\"hi\\\"\\nthen go\"\n")},
       }) {
    write_file(home.file(), c.content);
    EXPECT_EQ(zelk::compose_passive_context("alpha"), c.want) << c.content;
  }
  // An id that cannot name a file gives an empty string, like a missing file.
  EXPECT_EQ(zelk::compose_passive_context("../alpha"), "");
}

}  // namespace
