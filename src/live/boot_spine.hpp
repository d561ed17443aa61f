#pragma once
// The spine, the supervisor of live agents: what it reads out of the messages its touch sends it, and
// what it does about them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace live {

// How the touch reports a psyche whose wrapper died: this marker, then the psyche perch id.
inline constexpr std::string_view PSYCHE_DEAD_MARKER = "PSYCHE_DEAD: ";

// The psyche id of the first dead-psyche report in a message (bare, or inside an <EVENT> line): the
// text after the first marker up to "<", a line feed or the end, trimmed; nothing when there is no
// marker or that text is not one or more of A-Z, a-z, 0-9, "_" and "-". Later markers are not tried.
std::optional<std::string_view> extract_psyche_dead_id(std::string_view message);

// The spine: `live boot-spine ID` registers the spine's perch ID (state spine) and its touch's perch
// ID-touch (state touch) and starts `_spine-wrapper ID ID-touch`, detached. The spine waits on its perch,
// keeps its touch running, and acts on the touch's dead-psyche reports: a psyche whose wrapper is
// still dead is revived while its Self is online, else taken out of service.

// A spine or touch loop hands itself over to a newer installed executable: it starts its successor
// (`args`, run from the newer executable), records the successor's pid in `pid_file` and ends. After a
// successor that could not start, the next try waits LOOP_HANDOVER_RETRY_GAP.
inline constexpr std::chrono::seconds LOOP_HANDOVER_RETRY_GAP{60};

struct LoopHandover {
  std::vector<std::string> args;
  std::filesystem::path pid_file;
  std::filesystem::path log;
  std::string log_prefix;  // "[SPINE]", "[TOUCH]"
  std::optional<std::chrono::steady_clock::time_point> failed_at{};
};

// True while a failed hand-over is fresh: no new try yet.
bool handover_paused(const LoopHandover& handover);

// Starts the successor when a newer executable is installed and no failure is fresh, and logs it; true
// when the successor runs and the caller must end.
bool hand_over_loop(LoopHandover& handover);

// "<status dir>/.spine-<spine_id>.pid" and "<status dir>/.touch-<spine_id>.pid".
std::filesystem::path spine_pid_file(std::string_view spine_id);
std::filesystem::path touch_pid_file(std::string_view spine_id);

// The pid in `pid_file` when that process runs this program as `loop_command` ("_spine-wrapper" or
// "_touch-wrapper") for `spine_id`; nothing otherwise (no file, a dead or reused pid).
std::optional<std::uint32_t> running_loop_pid(const std::filesystem::path& pid_file, std::string_view loop_command,
                                              std::string_view spine_id);

enum class DeadReportOutcome {
  Ignored,       // no report, not from our touch, or the psyche was stopped meanwhile
  StillRunning,  // the wrapper runs after all (a hand-off, or revived by hand)
  Revived,
  ReviveFailed,
  SoftStopped,   // Self is gone: the psyche perch is taken out of service
};

// What the spine does with one line its poll printed. Only reports from `touch_id` count, and the
// wrapper is looked at again before anything is done, so a quoted marker or a stale report is harmless.
DeadReportOutcome act_on_dead_report(std::string_view touch_id, std::string_view line);

}  // namespace live
