#pragma once
// The per-user home and every path below it. Resolvers keep no state: each call reads the
// environment again, so a change of QEV_HOME takes effect at the next call. Folders marked
// "creates" are made (with parents) when missing; a failure to make them ends the process.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"
#include "common/types.hpp"

namespace common {

namespace fs = std::filesystem;

fs::path qev_home();         // creates the home
fs::path zelkery_dir();      // {home}/zelkery, creates it
// The same folder, created the same way, but a failure comes back as an error instead of ending the
// process: for the hooks, which must never fail the Claude Code session that runs them.
Result<fs::path> try_zelkery_dir();
fs::path tracked_root();     // {home}/psyches/tracked, creates it
// The home and the tracked root, created the same way, with a failure as an error: for roads that
// must end with nothing rather than end the process (the download payload a hook injects).
Result<fs::path> try_qev_home();
Result<fs::path> try_tracked_root();
// For the hooks, which start on every tool call: a home shut to everyone but this user is taken after
// one look at it and at its perch folder, without the check of its other folders or the tightening of
// an old home (the next command that is no hook does both). A home others can reach gets the whole
// check.
void use_hook_home_check();
fs::path status_dir();       // {home}/status, creates it
fs::path pulse_dir();        // {home}/pulses, creates it
fs::path bin_dir();          // {home}/bin, creates it
fs::path seed_path();        // tracked_root/seed
fs::path agent_worktree_path(std::string_view agent_id);      // tracked_root/agents/{id}
fs::path tracked_agent_info_path(std::string_view agent_id);  // .../agents/{id}/info.json
fs::path project_worktree_path(std::string_view project);     // tracked_root/projects/{name}
fs::path echo_input_path(std::int64_t epoch);                 // tracked_root/echo-input-{epoch}.jsonl
std::string agent_branch_name(std::string_view agent_id);     // "a-" + id
std::string project_branch_name(std::string_view project);    // "p-" + name
// The name under which a project folder's context is stored (folder under projects/, branch after
// "p-"): a name of letters, digits, "_" and "-" (not leading) of at most 200 bytes as it stands, any
// other name its safe letters with "_" for the rest, cut to 48, then "-" and 16 hex digits of a hash
// of the whole name. Always a valid store id, and a stored name maps to itself.
std::string project_store_name(std::string_view project);

fs::path claude_projects_root();  // {CLAUDE_CONFIG_DIR}/projects, else {profile}/.claude/projects
// Claude Code's configuration folder: CLAUDE_CONFIG_DIR, else ".claude" in USERPROFILE, else in HOME;
// an empty variable counts as unset, so the answer is never a path relative to the current folder.
std::optional<fs::path> claude_config_dir();
std::string encode_project_path(const fs::path& path);  // every char but [A-Za-z0-9-] becomes '-'

// The transcript Claude Code keeps of one session of a live agent (Self). Claude Code files a session
// under the folder it started in, while Self's record names the folder `live start` ran in, which a `cd`
// in the session can have moved below it; every reader of Self's transcripts looks for them this way,
// so that what one of them finds the others find too.
struct TranscriptLookup {
  fs::path path;  // where it is; when not found, the first place looked at
  bool found = false;
};
// "<session_uuid>.jsonl" in the projects folder of the folder Self's record names, else of the current
// folder, else in whichever project folder holds it. Only a regular file counts.
TranscriptLookup find_self_transcript(std::string_view session_uuid, std::string_view self_id);
std::string to_forward_slash(const fs::path& path);

// Perch paths. Ids are joined unchanged; callers check ids from outside with check_perch_id first.
fs::path perch_dir(std::string_view id);
fs::path info_file(std::string_view id);
fs::path ready_file(std::string_view id);
fs::path inbox_dir(std::string_view id);
fs::path info_file_at(const fs::path& perch);
fs::path ready_file_at(const fs::path& perch);
fs::path inbox_dir_at(const fs::path& perch);
fs::path nested_perch_dir(std::string_view parent_id, std::string_view child_id);
// Where the perch of `id` may live, in the order to look: its flat folder, then, for the id of a
// worker ("{parent}-w{digits}") or a psyche ("{parent}-psyche"), the folder nested under that parent.
std::vector<fs::path> perch_dirs_of(std::string_view id);
fs::path last_commune_epoch_path(std::string_view id);

bool is_worker_perch(std::string_view id);         // "{parent}-w{digits}"
bool is_worker_perch_path(const fs::path& path);   // a worker id directly under a "nested" folder
bool is_psyche_perch_path(const fs::path& path);   // "{x}-psyche" directly under a "nested" folder

// The commune cursor: when the agent last had a commune, signoff or amend-signoff take effect; the
// transcript lines stamped after it are new to the next echo commune. Kept to the nanosecond, as
// "<seconds>.<nine digits>", so that a line written later in the same second is still new.
// Writes it through the atomic write (a temporary name of its own, since communes, signoffs and
// amendments of one agent may write it at once); every failure is ignored. A time before the epoch is
// written as the epoch.
void write_commune_cursor(std::string_view id, PreciseTime at);
// The cursor of `id`. A cursor in whole seconds (as written before the fraction was kept) stands for
// the end of its second, so only lines of later seconds are new, as they were; a missing or unreadable
// cursor reads as the end of the epoch's first second.
PreciseTime read_commune_cursor(std::string_view id);

// A fresh session id for a perch that is given none: the nanoseconds since the UNIX epoch, "-", and
// the current process id. A clock before the epoch ends the process.
std::string generate_session_id();

// A perch id names exactly one folder of the perch home and nothing else in it: empty, ".", "..", any
// of "/", "\", ":" or NUL, a leading "." (the home's own files) and control characters are refused.
Result<void> check_perch_id(std::string_view id);

// Replaces `path` as a whole: writes NAME.tmp beside it, then renames it over the target, so a reader
// sees the old or the new content and never a part. The target's folder must exist.
Result<void> atomic_write_string(const fs::path& path, std::string_view contents);
fs::path atomic_temp_path(const fs::path& path);
// The same through a temporary name no other writer uses (NAME.tmp.<pid>.<n>), for files that several
// processes or threads may replace at once; the temporary file is removed when the write fails.
Result<void> atomic_write_string_unique(const fs::path& path, std::string_view contents);
fs::path unique_atomic_temp_path(const fs::path& path);

// The largest record or state file the program reads (16 MiB).
inline constexpr std::uint64_t MAX_RECORD_BYTES = std::uint64_t{16} << 20;

// The whole content of a file as bytes (links followed), or nothing when it is missing, a folder, or
// cannot be opened or read. A fifo, a device or a file over MAX_RECORD_BYTES standing there is never
// read (nothing waits on it) and gives nothing with a warning on standard error.
std::optional<std::string> read_file_bytes(const fs::path& path);

// A small record of one entry a line: its non-blank lines, trimmed, in order; none when it cannot be read.
std::vector<std::string> read_record_lines(const fs::path& path);
// Replaces such a record with the latest `kept` of `lines` (through NAME.tmp: its writers take a lock);
// an empty list removes it.
Result<void> write_record_lines(const fs::path& path, std::vector<std::string> lines, std::size_t kept);

// Whether anything stands at `path`, a link counted as itself and not followed; false when it cannot
// be told.
bool exists_no_follow(const fs::path& path);

// Moves a file that cannot be read as what it should be beside itself, as "<name>.bad-<time>" (the UTC
// time `now_iso` without dashes and colons; "-2", "-3" ... follow when the name is taken), so that a
// fresh file can take its place while what it held is kept. The new path, or nothing when it could not
// be moved.
std::optional<fs::path> set_aside_file(const fs::path& file, std::string_view now_iso);
// The folder's own name when it is valid UTF-8.
std::optional<std::string> utf8_name(const fs::path& path);
// The directories directly inside `dir`, in listing order; unreadable items are skipped and a folder
// that cannot be listed gives nothing. Links are followed when judging what is a directory.
std::vector<fs::path> child_dirs(const fs::path& dir);

// The perch record of a perch folder: info.json read as UTF-8 and parsed strictly. Nothing when it is
// missing, unreadable or malformed; a record caught mid-rewrite reads as nothing too.
std::optional<InfoJson> read_perch_record(const fs::path& perch);

// Takes a perch out of service and keeps its record: removes "ready", "poison", ".idle-ready",
// ".has-messages" and the inbox files whose extension is exactly "msg". Folders, info.json, spool.db
// and every other file stay. Failures leave that item as it was; nothing is created.
void soft_stop_perch(const fs::path& perch);

// Whether the perch can take deliveries now: "ready" exists, the record parses, and its pid is a text
// (such as "BUSY") or names a live process. Every failure reads as offline.
bool is_perch_online(std::string_view id);  // the flat perch of that id
bool is_perch_online_at(const fs::path& perch);
// The same judged on a record the caller has just read (an enumerated perch's), so that a listing
// reads each record once.
bool is_perch_online_at(const fs::path& perch, const InfoJson& record);

// How long a perch folder without a record must have gone unmodified before a sweep may delete it.
inline constexpr std::uint64_t REMOVE_GRACE_SECS = 30;

// Whether the perch folder may be deleted: it holds an info.json (whatever its content), it cannot be
// examined, its modification time lies in the future, or it is at least the grace period old.
bool safe_to_remove(const fs::path& perch);

// Replaces the grace period of safe_to_remove on the calling thread only; nothing restores the default.
void set_remove_grace_override(std::optional<std::uint64_t> seconds);

// One perch with a readable record: `id` is the folder's own name (a nested perch's child name);
// `ready` tells whether its "ready" file stood there when the perch was scanned, and `online` holds
// the scan's judgement of is_perch_online_at when the scan was asked to make it.
struct PerchEntry {
  std::string id;
  InfoJson info;
  fs::path path;
  bool ready = false;
  std::optional<bool> online = std::nullopt;
};

// is_perch_online_at judged on what the scan found: its judgement when it made one, else the "ready"
// flag it found and the liveness of the record's process.
bool is_perch_online(const PerchEntry& entry);

// What a scan of the perches finds: each perch's record and "ready" flag, or whether it is online too
// (for callers that judge every perch, which lets the scan's threads share that work).
enum class PerchScan { Records, WithOnline };

// Tells a scan, from a perch's id and a glance at its record, whether the caller wants the perch:
// false only for a perch the caller would pass over whatever the rest of its record holds.
using PerchSieve = std::function<bool(std::string_view id, const InfoJsonGlance& glance)>;

// Every flat perch in listing order, each followed by its nested perches (one level only). A folder
// without a readable record is left out, though its nested perches are still visited. A nested id
// hides a flat perch of the same id. Never fails: an unreadable zelkery folder gives an empty list.
// With a sieve, a perch it turns down on the glance is left out unparsed (and its "ready" unprobed):
// the list is then the whole list less perches the sieve turns down on their records (a record that
// does not glance plainly is parsed and kept as without a sieve).
std::vector<PerchEntry> enumerate_perches(PerchScan scan = PerchScan::Records, const PerchSieve& sieve = {});

// Deletes the caller's own worker perches ("{self}-w{N}", nested under its perch and in the old flat
// layout) that are offline and safe to remove; returns how many were deleted. Other agents' workers
// are never touched; an id that is not a valid perch id deletes nothing.
std::uint64_t sweep_own_orphaned_workers(std::string_view self_id);

}  // namespace common
