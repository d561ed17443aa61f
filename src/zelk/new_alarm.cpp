#include "zelk/new_alarm.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <set>
#include <system_error>

#include "common/fatal.hpp"
#include "common/hints.hpp"
#include "common/id_validate.hpp"
#include "common/json.hpp"
#include "common/json_scan.hpp"
#include "common/quoted.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/trace.hpp"
#include "common/utf8.hpp"
#include "common/whitespace.hpp"
#include "common/zelkery.hpp"
#include "platform/fs.hpp"
#include "platform/local_time.hpp"
#include "zelk/dispatch.hpp"

namespace zelk {

namespace {

using common::fail;
using common::Result;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t positive) {
  if (a > kMax / positive || a < kMin / positive) return std::nullopt;
  return a * positive;
}

std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  if ((b > 0 && a > kMax - b) || (b < 0 && a < kMin - b)) return std::nullopt;
  return a + b;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal count: one optional sign, then ASCII digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_count(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  // from_chars takes a minus sign but not a plus sign.
  std::string_view number = text[0] == '+' ? digits : text;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// now + count * unit, or none when the count or the result leaves the 64-bit range.
std::optional<std::int64_t> shifted(std::int64_t now, std::string_view count_text, std::int64_t unit) {
  auto count = parse_count(count_text);
  if (!count) return std::nullopt;
  auto delta = checked_mul(*count, unit);
  if (!delta) return std::nullopt;
  return checked_add(now, *delta);
}

Result<std::int64_t> parse_relative(std::string_view rest, std::int64_t now) {
  const std::size_t h = rest.find('h');
  if (h != std::string_view::npos) {
    auto with_hours = shifted(now, rest.substr(0, h), 3600);
    if (!with_hours) return fail(fmt::format("invalid hours in '{}'", rest));
    std::string_view tail = rest.substr(h + 1);
    if (tail.empty()) return *with_hours;
    if (!rest.ends_with('m')) {
      return fail(fmt::format("unrecognized time spec '{}': expected +Nm, +Nh, or +NhMm", rest));
    }
    auto total = shifted(*with_hours, tail.substr(0, tail.size() - 1), 60);
    if (!total) return fail(fmt::format("invalid minutes in '{}'", rest));
    return *total;
  }
  if (!rest.ends_with('m')) {
    return fail(fmt::format("unrecognized time spec '+{}': expected +Nm, +Nh, or +NhMm", rest));
  }
  auto total = shifted(now, rest.substr(0, rest.size() - 1), 60);
  if (!total) return fail(fmt::format("invalid minutes in '{}'", rest));
  return *total;
}

// Exactly "YYYY-MM-DDTHH:MM:SS", nothing before or after.
std::optional<common::CivilDateTime> parse_local_pattern(std::string_view s) {
  std::size_t pos = 0;
  auto dt = common::read_civil_date_time(s, pos, "T", false);
  if (!dt || pos != s.size()) return std::nullopt;
  return dt;
}

// The one instant at which the local clock shows `dt`, or none when daylight saving skips that wall
// time or shows it twice. Each reading (as standard time, as daylight time) is kept only when the
// instant converts back to the same wall time.
std::optional<std::int64_t> local_instant(const common::CivilDateTime& dt) {
  std::optional<std::time_t> found;
  int matches = 0;
  for (int isdst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = dt.year - 1900;
    tm.tm_mon = dt.month - 1;
    tm.tm_mday = dt.day;
    tm.tm_hour = dt.hour;
    tm.tm_min = dt.minute;
    tm.tm_sec = dt.second;
    tm.tm_isdst = isdst;
    const std::time_t t = std::mktime(&tm);
    const auto local = platform::local_time(t);
    if (!local) continue;
    const std::tm& back = local->tm;
    const bool same = back.tm_year == dt.year - 1900 && back.tm_mon == dt.month - 1 && back.tm_mday == dt.day &&
                      back.tm_hour == dt.hour && back.tm_min == dt.minute && back.tm_sec == dt.second;
    if (!same || (found && *found == t)) continue;
    found = t;
    ++matches;
  }
  if (matches != 1) return std::nullopt;
  return static_cast<std::int64_t>(*found);
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    if (len > 1) {
      // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
      const auto b1 = static_cast<unsigned char>(s[i + 1]);
      if ((len == 2 && c < 0xC2) || (len == 3 && c == 0xE0 && b1 < 0xA0) || (len == 3 && c == 0xED && b1 >= 0xA0) ||
          (len == 4 && c == 0xF0 && b1 < 0x90) || (len == 4 && (c > 0xF4 || (c == 0xF4 && b1 >= 0x90)))) {
        return false;
      }
    }
    i += len;
  }
  return true;
}

constexpr std::string_view kNotUtf8 = "not valid UTF-8";

std::string errno_reason(int err) { return std::generic_category().message(err); }

// Reads an open stream to its end; the stream stays open.
Result<std::string> read_stream(std::FILE* f) {
  std::string out;
  char buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(f)) return fail(errno_reason(errno));
  return out;
}

std::string last_error_reason(std::string_view otherwise) {
  return errno != 0 ? errno_reason(errno) : std::string(otherwise);
}

// The name is UTF-8 text as typed; a stream opened on the path it names reaches any file name.
Result<std::string> read_file_text(const std::string& name) {
  const std::filesystem::path path = common::path_from_utf8(name);
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return fail(std::make_error_code(std::errc::is_a_directory).message());
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(last_error_reason("cannot be opened"));
  std::string out;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) out.append(buf, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return fail(last_error_reason("read failed"));
  if (!is_valid_utf8(out)) return fail(std::string(kNotUtf8));
  return out;
}

Result<std::string> read_standard_input() {
  errno = 0;
  return read_stream(stdin);
}

void strip_trailing_line_breaks(std::string& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace fs = std::filesystem;

// How long new-alarm waits for a listener that is busy firing, and a listener for new-alarm: both hold
// the lock for one small read and write, so a lock still taken after this is stuck, not busy.
constexpr std::chrono::milliseconds kAppendLockWait{10'000};
constexpr std::chrono::milliseconds kDrainLockWait{2'000};

void log_line(std::string_view line) { fmt::print(stderr, "{}\n", line); }

fs::path lock_path_for(const fs::path& alarm_file) {
  fs::path lock = alarm_file;
  lock += ".lock";
  return lock;
}

std::optional<AlarmEntry> entry_from(const common::Json& element) {
  if (!element.is_object()) return std::nullopt;
  const common::Json* epoch = common::find_member(element, "epoch");
  const common::Json* message = common::find_member(element, "message");
  if (epoch == nullptr || message == nullptr) return std::nullopt;
  auto e = common::i64_value(*epoch);
  auto m = common::string_value(*message);
  if (!e || !m) return std::nullopt;
  return AlarmEntry{*e, std::move(*m)};
}

// The alarms an alarm file's text holds, and whether they are all it holds.
struct AlarmFileRead {
  std::optional<std::vector<AlarmEntry>> entries;  // none: the text is no JSON array
  bool whole = false;                               // every element counted (an empty text counts as whole)
};

// The alarms that can still be read from a damaged file's text: each object in its top-level array
// (from its first "[") that parses on its own and reads as an alarm, up to where the text stops making
// sense (it is cut off, or holds an unbalanced quote). Nothing when there is no array.
std::optional<std::vector<AlarmEntry>> salvage_alarm_objects(std::string_view text) {
  namespace scan = common::json_scan;
  const std::size_t open = text.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  std::vector<AlarmEntry> entries;
  std::size_t at = open + 1;
  for (;;) {
    at = text.find_first_of("{]", at);
    if (at == std::string_view::npos || text[at] == ']') break;
    const std::size_t end = scan::skip_value(text, at);
    if (end == scan::NONE) break;
    if (auto parsed = common::parse_json_strict(text.substr(at, end - at))) {
      if (auto entry = entry_from(*parsed)) entries.push_back(std::move(*entry));
    }
    at = end;
  }
  return entries;
}

AlarmFileRead read_alarm_text(std::string_view text) {
  if (common::is_blank(text)) return {std::vector<AlarmEntry>{}, true};
  // A byte-order mark an editor saved in front says nothing about the alarms.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto parsed = common::parse_json_noting_repeats(text);
  if (!parsed || !parsed->value.is_array()) return {salvage_alarm_objects(text), false};
  // An element that gives its time or its message twice says two things: it counts as no alarm.
  std::set<std::string> doubled;
  for (const auto& repeat : parsed->repeated_keys) {
    if (repeat.path.size() == 1 && (repeat.key == "epoch" || repeat.key == "message")) doubled.insert(repeat.path[0]);
  }
  AlarmFileRead read{std::vector<AlarmEntry>{}, true};
  for (std::size_t i = 0; i < parsed->value.size(); ++i) {
    auto entry = doubled.contains(std::to_string(i)) ? std::nullopt : entry_from(parsed->value[i]);
    if (entry) {
      read.entries->push_back(std::move(*entry));
    } else {
      read.whole = false;
    }
  }
  return read;
}

// The entries of an alarm file's text; anything but a JSON array has none.
std::optional<std::vector<AlarmEntry>> parse_alarm_array(std::string_view text) {
  return read_alarm_text(text).entries;
}

// The file's entries for a writer that holds the lock: none when it does not exist, an error when it
// exists and cannot be read. A file that holds more than its entries (text that is no JSON array, or
// elements that are no alarms) is first set aside as "<name>.bad-<time>" with a warning, so that the
// write that follows loses nothing of it; an error when even that fails, so that nothing is written.
Result<std::vector<AlarmEntry>> read_entries_for_update(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(fmt::format("cannot read {}: {}", common::path_to_utf8(path), ec.message()));
  }
  if (ec || !fs::exists(st)) return std::vector<AlarmEntry>{};
  auto text = common::read_file_bytes(path);
  if (!text) return fail(fmt::format("cannot read {}", common::path_to_utf8(path)));
  auto read = read_alarm_text(*text);
  if (read.whole) return std::move(*read.entries);
  const auto aside = common::set_aside_file(path, common::now_iso_utc());
  if (!aside) return fail(fmt::format("{} holds what does not read as alarms and cannot be set aside", common::path_to_utf8(path)));
  log_line(fmt::format("WARNING: alarm file {} holds what does not read as alarms; kept as {}, and its readable "
                       "alarms stay",
                       common::path_to_utf8(path), common::path_to_utf8(aside->filename())));
  return read.entries.value_or(std::vector<AlarmEntry>{});
}

std::string alarm_file_text(const std::vector<AlarmEntry>& entries) {
  if (entries.empty()) return "[]";
  common::Json array = common::Json::array();
  for (const auto& entry : entries) {
    common::Json object = common::Json::object();
    object["epoch"] = entry.epoch;
    object["message"] = entry.message;
    array.push_back(std::move(object));
  }
  return common::to_pretty_json(array);
}

Result<void> write_entries(const fs::path& path, const std::vector<AlarmEntry>& entries) {
  auto written = common::atomic_write_string(path, alarm_file_text(entries));
  if (!written) return written;
  (void)platform::flush_to_disk(path);
  return {};
}

// The entries of `in_file` beyond those of `known`, counting equal entries one by one.
std::vector<AlarmEntry> added_since(const std::vector<AlarmEntry>& known, const std::vector<AlarmEntry>& in_file) {
  std::vector<bool> matched(known.size(), false);
  std::vector<AlarmEntry> added;
  for (const auto& entry : in_file) {
    bool found = false;
    for (std::size_t i = 0; i < known.size() && !found; ++i) {
      if (!matched[i] && known[i] == entry) matched[i] = found = true;
    }
    if (!found) added.push_back(entry);
  }
  return added;
}

std::string describe_entries(const std::vector<AlarmEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})", entries[i].epoch, common::quoted_form(entries[i].message));
  }
  out += ']';
  return out;
}

struct FileStamp {
  std::optional<std::chrono::system_clock::time_point> modified;
  std::optional<std::uintmax_t> size;
};

FileStamp stamp_of(const fs::path& path) {
  FileStamp stamp;
  if (auto modified = platform::modification_time(path)) stamp.modified = *modified;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!ec) stamp.size = size;
  return stamp;
}

}  // namespace

std::int64_t secs_since_epoch(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) common::fatal("System clock before UNIX epoch");
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::int64_t now_secs() { return secs_since_epoch(std::chrono::system_clock::now()); }

Result<std::int64_t> parse_time_spec(std::string_view spec, std::int64_t now) {
  if (spec.starts_with('+')) return parse_relative(spec.substr(1), now);
  if (auto instant = common::parse_rfc3339(spec)) return *instant;
  auto local = parse_local_pattern(spec);
  if (!local) {
    return fail(fmt::format(
        "unrecognized time spec '{}': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)", spec));
  }
  if (auto instant = local_instant(*local)) return *instant;
  return fail(fmt::format("ambiguous local datetime '{}'", spec));
}

Result<std::int64_t> parse_time_spec(std::string_view spec) { return parse_time_spec(spec, now_secs()); }

Result<std::string> resolve_body(const std::vector<std::string>& words, const std::optional<std::string>& message_file,
                                 const StdinReader& read_stdin) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  if (!common::is_blank(joined)) return joined;

  if (message_file) {
    auto text = read_file_text(*message_file);
    if (!text) {
      return fail(fmt::format("NEW-ALARM-INVALID: cannot read message file {}: {}", *message_file,
                              text.error().message));
    }
    strip_trailing_line_breaks(*text);
    if (text->empty()) return fail(fmt::format("NEW-ALARM-INVALID: message file {} is empty", *message_file));
    return text;
  }

  auto text = read_stdin();
  if (!text) return fail(fmt::format("NEW-ALARM-INVALID: stdin read failed: {}", text.error().message));
  if (!is_valid_utf8(*text)) return fail(fmt::format("NEW-ALARM-INVALID: stdin read failed: {}", kNotUtf8));
  strip_trailing_line_breaks(*text);
  if (text->empty()) {
    return fail(
        "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on stdin.");
  }
  return text;
}

Result<std::string> resolve_body(const std::vector<std::string>& words,
                                 const std::optional<std::string>& message_file) {
  return resolve_body(words, message_file, read_standard_input);
}

bool is_msys_mangled(std::string_view body) {
  const std::string_view t = common::trim_start(body);
  if (t.size() >= 3 && is_ascii_letter(t[0]) && t[1] == ':' && t[2] == '/') {
    const std::string_view rest = t.substr(3);
    if (rest.starts_with("Program Files/Git/")) return true;
    const std::string lower = ascii_lower(rest);
    return lower.find("gsd-") != std::string::npos || lower.find("/qev:") != std::string::npos ||
           lower.find("/claude") != std::string::npos;
  }
  for (std::string_view root : {"/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/"}) {
    if (t.starts_with(root)) return true;
  }
  return false;
}

Result<fs::path> alarm_file_path(std::string_view self_id) {
  if (auto ok = common::check_perch_id(self_id); !ok) return std::unexpected(ok.error());
  return common::pulse_dir() / fmt::format("{}.json", self_id);
}

std::string alarm_time_text(std::int64_t epoch) {
  constexpr std::int64_t kFirst = -62'135'596'800;  // 0001-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253'402'300'799;   // 9999-12-31T23:59:59Z
  if (epoch < kFirst || epoch > kLast) return fmt::format("{}", epoch);
  return common::local_rfc3339_at(epoch);
}

LoadedAlarms load_with_mtime(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::status(path, ec)) || ec) return {};
  LoadedAlarms loaded;
  if (auto modified = platform::modification_time(path)) loaded.modified = *modified;
  auto text = common::read_file_bytes(path);
  if (!text) return loaded;
  if (auto entries = parse_alarm_array(*text)) loaded.entries = std::move(*entries);
  return loaded;
}

void write_back(const fs::path& path, const std::vector<AlarmEntry>& entries) { (void)write_entries(path, entries); }

std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries) {
  const std::int64_t now = now_secs();
  std::optional<std::int64_t> next;
  for (const auto& entry : entries) {
    if (entry.epoch > now && (!next || entry.epoch < *next)) next = entry.epoch;
  }
  return next;
}

namespace {

// Said once while it lasts: an alarm kept for a spool that cannot be written is tried at every wake.
void report_fire_error(const std::string& line) {
  static std::string last;
  if (line == last) return;
  last = line;
  log_line(line);
}

}  // namespace

FiredAlarms fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view target) {
  const std::int64_t now = now_secs();
  FiredAlarms result;
  for (const auto& entry : entries) {
    if (entry.epoch > now) {
      result.kept.push_back(entry);
      continue;
    }
    const std::string fired_at = common::now_local_rfc3339();
    const std::string target_time = alarm_time_text(entry.epoch);
    if (common::trace_enabled()) {
      log_line(fmt::format("[FIRE] epoch={} target={} message={}", entry.epoch, target_time,
                           common::quoted_form(entry.message)));
    }
    const std::string body = fmt::format("TIMED PULSE (target={}; fired={}): {}", target_time, fired_at, entry.message);
    const fs::path base = common::zelkery_dir();
    // One alarm that cannot be spooled must not keep the others from firing; it stays in the file and
    // fires at a later wake, once its spool can be written again.
    bool spooled_ok = false;
    try {
      if (auto spooled = common::spool_message(target, target, body, base)) {
        spooled_ok = true;
        if (common::trace_enabled()) log_line(fmt::format("[FIRE] spooled to {}", target));
      } else {
        report_fire_error(fmt::format("[FIRE-ERROR] spool write failed for {}: {}; the alarm is kept and fires later",
                                      target, spooled.error().message));
      }
    } catch (const std::exception& e) {
      log_line(fmt::format("[FIRE-PANIC] {}: {}", target, e.what()));
    } catch (...) {
      log_line(fmt::format("[FIRE-PANIC] {}: unknown failure", target));
    }
    if (!spooled_ok) {
      result.kept.push_back(entry);
      continue;
    }
    ++result.fired;
  }
  return result;
}

void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view target, const fs::path& path) {
  if (common::trace_enabled()) log_line(fmt::format("[DRAIN-DEBUG] called with {} entries", cache.size()));
  if (cache.empty()) {
    if (common::trace_enabled()) log_line("[DRAIN-DEBUG] cache empty, returning early");
    return;
  }
  const std::int64_t now = now_secs();
  if (common::trace_enabled()) {
    log_line(fmt::format("[DRAIN-DEBUG] now_secs()={}, entries: {}", now, describe_entries(cache)));
  }
  const bool any_due = std::any_of(cache.begin(), cache.end(), [&](const AlarmEntry& e) { return e.epoch <= now; });
  if (!any_due) {
    if (common::trace_enabled()) log_line(fmt::format("[DRAIN-DEBUG] fired=0, remaining={}", cache.size()));
    return;
  }

  auto lock = platform::lock_file(lock_path_for(path), kDrainLockWait);
  if (!lock) {
    log_line(fmt::format("[DRAIN-ERROR] alarms of {} not fired yet: {}", target, lock.error().message));
    return;
  }
  // new-alarm may have appended since the cache was loaded: those alarms join the cache (and fire when
  // due) instead of being overwritten by the write-back below.
  const auto in_file = read_entries_for_update(path);
  std::vector<AlarmEntry> merged = cache;
  if (in_file) {
    for (auto& entry : added_since(cache, *in_file)) merged.push_back(std::move(entry));
  }
  auto outcome = fire_expired_inline(merged, target);
  if (common::trace_enabled()) {
    log_line(fmt::format("[DRAIN-DEBUG] fired={}, remaining={}", outcome.fired, outcome.kept.size()));
  }
  if (outcome.fired == 0) {
    cache = std::move(merged);
    return;
  }
  cache = std::move(outcome.kept);
  // A file that could not be read is not overwritten: what it holds is unknown, and a later load
  // brings back the fired alarms at worst, never loses one.
  if (in_file) write_back(path, cache);
}

Result<void> append_alarm(const fs::path& path, const AlarmEntry& entry) {
  auto lock = platform::lock_file(lock_path_for(path), kAppendLockWait);
  if (!lock) return std::unexpected(lock.error());
  auto entries = read_entries_for_update(path);
  if (!entries) return std::unexpected(entries.error());
  entries->push_back(entry);
  return write_entries(path, *entries);
}

AlarmWatch watch_alarms(std::string_view self_id) {
  AlarmWatch watch;
  watch.self_id = std::string(self_id);
  if (auto path = alarm_file_path(self_id)) watch.path = std::move(*path);
  return watch;
}

std::optional<std::int64_t> tend_alarms(AlarmWatch& watch) {
  if (watch.path.empty()) return std::nullopt;
  // The stamp is taken before the read: a change in between shows as a new stamp at the next wake.
  const FileStamp stamp = stamp_of(watch.path);
  if (!watch.loaded || stamp.modified != watch.modified || stamp.size != watch.size) {
    watch.cache = load_with_mtime(watch.path).entries;
    watch.modified = stamp.modified;
    watch.size = stamp.size;
    watch.loaded = true;
  }
  drain_due_into_cache(watch.cache, watch.self_id, watch.path);
  return next_pulse_epoch(watch.cache);
}

std::string compose_passive_context(std::string_view self_id) {
  auto path = alarm_file_path(self_id);
  if (!path) return {};
  std::error_code ec;
  if (!fs::exists(fs::status(*path, ec)) || ec) return {};
  auto text = common::read_file_bytes(*path);
  if (!text) return {};
  auto entries = parse_alarm_array(*text);
  if (!entries) return {};
  // No process is ended over the context text: a clock before 1970 just makes every alarm outstanding.
  const std::int64_t now = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::string lines;
  for (const auto& entry : *entries) {
    if (entry.epoch > now) lines += fmt::format("  epoch {}: {}\n", entry.epoch, common::quoted_form(entry.message));
  }
  if (lines.empty()) return {};
  return fmt::format("\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n{}File path: {}\n[/PASSIVE_CONTEXT]\n", lines,
                     common::path_to_utf8(*path));
}

namespace {

// Only an agent's own listener fires alarms: for the id of a psyche's or a worker's perch, the refusal
// that names the agent's own id instead.
std::optional<std::string> perch_without_alarms(std::string_view id) {
  for (const fs::path& dir : common::perch_dirs_of(id)) {
    const auto record = common::read_perch_record(dir);
    if (!record) continue;
    const char* kind = record->state == common::PerchState::Psyche    ? "a psyche's"
                       : record->state == common::PerchState::Working ? "a worker's"
                                                                      : nullptr;
    if (kind == nullptr) return std::nullopt;
    const std::string owner = record->parent_id.value_or(std::string(id.substr(0, id.rfind('-'))));
    return common::hints::alarm_needs_agent(id, kind, owner);
  }
  return std::nullopt;
}

int refuse(std::string_view message) {
  log_line(message);
  return 1;
}

}  // namespace

int run_new_alarm(const cli::NewAlarmArgs& args) {
  if (auto valid = common::validate_agent_id(args.self_id); !valid) {
    return refuse(fmt::format("NEW-ALARM-INVALID: {}", valid.error().message()));
  }
  auto epoch = parse_time_spec(args.time_spec);
  if (!epoch) return refuse(fmt::format("NEW-ALARM-INVALID: {}", epoch.error().message));

  std::optional<std::string> message_file;
  if (args.message_file) message_file = common::path_to_utf8(*args.message_file);
  auto body = resolve_body(args.message, message_file);
  if (!body) return refuse(body.error().message);
  // Only words from the command line pass through the shell; a file or stdin body arrives as written.
  const bool from_words = std::any_of(args.message.begin(), args.message.end(),
                                      [](const std::string& word) { return !common::is_blank(word); });
  if (from_words && is_msys_mangled(*body)) {
    return refuse(fmt::format(
        "NEW-ALARM-INVALID: the message {} looks like a path that the MSYS shell made of it; pass the body "
        "with --message-file <path> or on stdin instead.",
        common::quoted_form(*body)));
  }

  if (auto fires_none = perch_without_alarms(args.self_id)) return refuse(*fires_none);

  auto path = alarm_file_path(args.self_id);
  if (!path) return refuse(fmt::format("NEW-ALARM-INVALID: {}", path.error().message));
  if (auto appended = append_alarm(*path, AlarmEntry{*epoch, *body}); !appended) {
    return refuse(fmt::format("NEW-ALARM-FAILED: alarm not saved: {}", appended.error().message));
  }
  fmt::print("NEW-ALARM-SET: epoch={} target={} message={}\n", *epoch, alarm_time_text(*epoch),
             common::quoted_form(*body));
  return 0;
}

}  // namespace zelk
