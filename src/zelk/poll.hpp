#pragma once
// `poll` and `setup`: registering a perch, and the loop that holds its wake listener and prints every
// message it receives as an EVENT line. Also the loop's pieces: drop-file announcements, the loop
// deadline, the hand-over to a newer executable.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/types.hpp"

namespace zelk {

// Exit code of a poll that found a newer executable while running under the psyche wrapper.
inline constexpr int HANDOFF_DEFER_EXIT_CODE = 2;

// The line a poll prints, bare, when its pulse interval passes without a message.
inline constexpr std::string_view PULSE_TRIGGER = "PULSE_TRIGGER";

// A drop file that an agent leaves for its psyche: kind "commune" or "signoff", and its absolute path
// with forward slashes.
struct DropFile {
  std::string kind;
  std::string path;

  friend bool operator==(const DropFile&, const DropFile&) = default;
};

// The drop files of `self_id` in `project_dir`/.claude, commune first. Any entry counts, empty or not.
std::vector<DropFile> scan_drop_files(const std::filesystem::path& project_dir, std::string_view self_id);

// The files of this scan not announced yet; `seen` forgets files that have gone, so a file written
// anew is announced again.
std::vector<DropFile> dedupe_drops(std::set<std::string>& seen, const std::vector<DropFile>& scan);

// When Self's listener announces a drop file to its psyche. A drop is announced when it appears. The
// psyche's wrapper takes a drop away for its run and gives it back unchanged when the run failed; were
// it announced again at once, a run that keeps failing (a CLI logged out, offline, rate-limited) would
// be started again and again. So a drop that comes back as the same version is announced again only
// after a pause that doubles with each announcement of it, while one that comes back as a new version
// (Self wrote it anew) is announced at once. A drop found unchanged after the pause without having
// been seen gone (a run that failed faster than a scan gave it back) is announced again as well.
//
// The pause before the first repeat, and the longest pause.
inline constexpr std::chrono::seconds DROP_RETRY_FIRST{30};
inline constexpr std::chrono::seconds DROP_RETRY_MAX{30 * 60};

// The pause after the `tries`-th announcement of one version: DROP_RETRY_FIRST doubled for each
// announcement before it, never over DROP_RETRY_MAX.
std::chrono::seconds drop_retry_pause(std::uint32_t tries);

// What tells one written text from another: a rename (the wrapper's claim and its return) keeps both.
struct DropVersion {
  std::filesystem::file_time_type modified;
  std::uintmax_t size = 0;

  friend bool operator==(const DropVersion&, const DropVersion&) = default;
};

// The version of the file at `path`; nothing when it cannot be read.
std::optional<DropVersion> drop_version(const std::filesystem::path& path);

struct ScannedDrop {
  DropFile file;
  std::optional<DropVersion> version;  // none: unknown, never taken for the same version
};

class DropAnnouncer {
 public:
  using Clock = std::chrono::steady_clock;

  // The drops of this scan to announce now, in scan order.
  std::vector<DropFile> due(const std::vector<ScannedDrop>& scan, Clock::time_point now);

 private:
  struct Announced {
    std::optional<DropVersion> version;
    std::uint32_t tries = 0;  // announcements of this version
    Clock::time_point at;     // the last one
  };

  std::set<std::string> present_;               // the paths of the last scan
  std::map<std::string, Announced> announced_;  // by path
  std::set<std::string> held_;                  // came back unchanged: waiting for the pause to pass
};

// `<EVENT type="file_drop" kind="{K}" path="{P}" from="{F}"></EVENT>`, values attribute-escaped.
std::string compose_file_drop_event(std::string_view kind, std::string_view path, std::string_view from);

// The unescaped `from` attribute of the first EVENT element in `text`; nothing when it has none or
// an empty one.
std::optional<std::string> parse_event_from_attr(std::string_view text);

// When the loop's current wait ends: after the pulse interval, or at the next alarm when that comes
// first (an alarm in the past: now). Far-off times saturate instead of overflowing.
std::chrono::steady_clock::time_point compute_loop_deadline(std::uint64_t pulse_interval_ms,
                                                            std::optional<std::int64_t> next_alarm_epoch);

// True in a process that a hand-over started (ZELK_HANDOFF_CHILD is present).
bool is_handoff_child();

// The kind of perch the flags ask for: --psyche wins over --live; neither is a plain listener.
common::PerchState perch_state_for(bool live, bool psyche);

struct PerchRegistration {
  std::string id{};
  std::string mode = "listen";
  common::PerchState state = common::PerchState::Listener;
  std::optional<std::string> session_id{};  // a fresh one is generated when absent
  common::PidValue pid{};
};

// Writes the perch whole: its folder with "inbox", a fresh info.json (atomically) and then "ready".
// A live perch records the current folder as its cwd.
common::Result<void> register_perch(const PerchRegistration& registration);

// The handlers of `setup` and `poll`, run_setup and run_poll, are declared with the dispatch.
// `setup` registers the perch with no process behind it yet (pid "BUSY"): it is online, and messages
// wait in its spool until a poll starts. `poll` claims the perch (afresh with --setup or when it has no
// valid record, else by pointing the record's pid at itself), holds its wake listener and prints one
// EVENT line per message: spooled ones first, then frames as they come. With --once it ends after the
// first; with a pulse interval it prints PULSE_TRIGGER and ends when the interval passes without a
// message. A live perch also announces its drop files to its psyche.

}  // namespace zelk
