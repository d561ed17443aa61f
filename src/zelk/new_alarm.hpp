#pragma once
// One-shot alarms: `new-alarm` reads when an alarm fires (its time spec) and what it says (its body)
// and appends it to the agent's alarm file; the agent's own listener fires due alarms into its spool;
// the psyche wrapper shows the ones still outstanding.
//
// The alarm file <home>/pulses/<id>.json is a JSON array of {"epoch": N, "message": "..."}. Every
// writer replaces it whole (a temporary file renamed over it) while holding the lock file beside it,
// so readers never see half a file and an append never overwrites a firing, nor a firing an append.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zelk {

// The current whole UNIX second. A clock set before 1970 ends the process.
std::int64_t now_secs();

// Whole seconds from the epoch to `t`, fraction dropped; a time before the epoch ends the process
// with "System clock before UNIX epoch", since no alarm time can be trusted then.
std::int64_t secs_since_epoch(std::chrono::system_clock::time_point t);

// The fire time named by a time spec: "+Nm", "+Nh", "+NhMm" (counts may be negative) from `now`; an
// RFC 3339 date-time with "Z" or an offset; or "YYYY-MM-DDTHH:MM:SS" in the local time zone, refused
// when daylight saving skips or repeats it. The spec is taken exactly as given, not trimmed.
common::Result<std::int64_t> parse_time_spec(std::string_view spec, std::int64_t now);

// The same with now read from the clock first, whatever the spec.
common::Result<std::int64_t> parse_time_spec(std::string_view spec);

// Gives everything on standard input as raw bytes, or the reason it could not be read.
using StdinReader = std::function<common::Result<std::string>()>;

// The alarm body: the words joined by spaces unless they are blank, else the message file, else
// standard input; file and stdin bodies lose their trailing line breaks. Later sources are read only
// when the earlier ones give nothing.
common::Result<std::string> resolve_body(const std::vector<std::string>& words,
                                         const std::optional<std::string>& message_file,
                                         const StdinReader& read_stdin);

// The same, reading the process's standard input.
common::Result<std::string> resolve_body(const std::vector<std::string>& words,
                                         const std::optional<std::string>& message_file);

// True when an MSYS shell has plainly rewritten the body into a path (a slash command turned into a
// drive path, a path under the Git installation, an MSYS virtual root) before the program saw it.
bool is_msys_mangled(std::string_view body);

// One scheduled alarm.
struct AlarmEntry {
  std::int64_t epoch = 0;  // fire time, UNIX seconds
  std::string message;     // fired unchanged

  friend bool operator==(const AlarmEntry&, const AlarmEntry&) = default;
};

// The alarm file of an agent, <home>/pulses/<id>.json (the folder is created), or the reason the id
// cannot name a file there.
common::Result<std::filesystem::path> alarm_file_path(std::string_view self_id);

// The local time text of an alarm time, "%Y-%m-%dT%H:%M:%S%:z"; a time outside the years 1 to 9999
// is given as its decimal UNIX seconds instead.
std::string alarm_time_text(std::int64_t epoch);

struct LoadedAlarms {
  std::vector<AlarmEntry> entries;
  std::optional<std::chrono::system_clock::time_point> modified;  // none when the file is missing
};

// The entries of an alarm file in file order. A missing or unreadable file has none; of a damaged one,
// the objects of its array that still parse on their own; elements that are not {"epoch": integer,
// "message": string} are skipped, other keys ignored.
LoadedAlarms load_with_mtime(const std::filesystem::path& path);

// Replaces the file with the entries ("[]" for none) and flushes it to disk. Failures are swallowed:
// the old file stays. Takes no lock; callers that read first hold the file's lock.
void write_back(const std::filesystem::path& path, const std::vector<AlarmEntry>& entries);

// The earliest alarm time strictly after now, or none.
std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries);

struct FiredAlarms {
  std::vector<AlarmEntry> kept;  // not yet due, in order
  std::size_t fired = 0;
};

// Spools every due entry (time at or before now) into `target`'s spool as a TIMED PULSE message from
// `target` itself. A failed insertion is said on stderr and the entry kept with those not yet due, so
// that it fires at a later wake.
FiredAlarms fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view target);

// Fires the cache's due entries and, when any fired, drops them from the cache and from the file. Under
// the file's lock it first takes in the alarms that were added to the file since the cache was loaded,
// so they are neither lost by the write nor left unfired. When the lock is not free in time nothing
// fires and the caller tries again at its next wake.
void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view target,
                          const std::filesystem::path& path);

// Appends one alarm at the end of the file under its lock. A file that exists but cannot be read is
// left alone and reported, so that its alarms are not overwritten.
common::Result<void> append_alarm(const std::filesystem::path& path, const AlarmEntry& entry);

// What a listener keeps of its perch's alarm file between wakes.
struct AlarmWatch {
  std::string self_id;
  std::filesystem::path path;  // empty when the id cannot name a file: such a perch has no alarms
  std::vector<AlarmEntry> cache;
  bool loaded = false;
  // What the file looked like when the cache was loaded; a change in either means it was rewritten.
  std::optional<std::chrono::system_clock::time_point> modified;
  std::optional<std::uintmax_t> size;
};

AlarmWatch watch_alarms(std::string_view self_id);

// One wake of the listener: reloads the cache when the file changed, fires what is due into the
// perch's own spool and gives the next alarm time, which bounds the listener's next wait.
std::optional<std::int64_t> tend_alarms(AlarmWatch& watch);

// The passive-context block of the agent's alarms still in the future, for the end of the psyche's
// input: empty when there are none (or no readable file), else a line feed, then
// "[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]", one "  epoch N: \"message\"" line each, "File path: ..."
// and "[/PASSIVE_CONTEXT]", every line ended by a line feed.
std::string compose_passive_context(std::string_view self_id);

}  // namespace zelk
