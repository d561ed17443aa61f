/*
 * Lets a spine supervise live agents. run_live_boot_spine checks the id and refuses a perch that
 * is online in another state. If no spine loop runs yet, it registers the spine and touch perches
 * and starts the detached `_spine-wrapper` loop. That loop, run_spine_wrapper, repeats while the
 * spine's ready file exists: it may hand itself to a newer executable, restarts the touch when
 * none runs, runs one poll, and passes each `<EVENT` line with a dead-psyche marker to
 * act_on_dead_report. Pid files in the status dir tie the loops together, checked against each
 * process's command line by running_loop_pid.
 */
#include "live/boot_spine.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli/self_argv.hpp"
#include "common/handoff.hpp"
#include "common/id_validate.hpp"
#include "common/listener.hpp"
#include "common/utf8.hpp"
#include "common/whitespace.hpp"
#include "common/zelkery.hpp"
#include "live/start.hpp"
#include "live/stop.hpp"
#include "live/wrapper/log.hpp"
#include "live/wrapper/self_record.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "zelk/dispatch.hpp"
#include "zelk/poll.hpp"
#include "zelk/stop.hpp"

namespace live {

namespace {

// Plain ASCII ranges: only A-Z, a-z, 0-9, "_" and "-" pass, so any other byte in the candidate id
// rejects the whole report.
bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::optional<std::string_view> extract_psyche_dead_id(std::string_view message) {
  const std::size_t marker = message.find(PSYCHE_DEAD_MARKER);
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view rest = message.substr(marker + PSYCHE_DEAD_MARKER.size());
  // When neither "<" nor a line feed follows, find_first_of gives npos and substr keeps the rest
  // of the message. Example: "PSYCHE_DEAD: ada-psyche</EVENT>" cuts to "ada-psyche", while
  // "PSYCHE_DEAD: ada psyche" keeps the inner space and fails the check below.
  rest = rest.substr(0, rest.find_first_of("<\n"));
  const std::string_view id = common::trim(rest);
  // An empty id means the marker ended the message or was followed only by blanks.
  if (id.empty() || !std::all_of(id.begin(), id.end(), is_id_char)) return std::nullopt;
  return id;
}

}  // namespace live

namespace live {

namespace fs = std::filesystem;

namespace {

// How long the spine's poll waits before it looks at its touch again.
constexpr std::uint64_t kSpinePollSeconds = 60;
// A poll that fails at once (a perch held by someone else, a broken home) is not retried in a tight loop.
constexpr auto kSpineRetryPause = std::chrono::seconds(2);

// The spine's log sits inside its own perch directory, beside the perch it serves.
fs::path spine_log(std::string_view spine_id) { return common::perch_dir(spine_id) / "spine.log"; }

// Nothing of a Self session or a hand-off may reach the loops or what they start.
platform::EnvVars loop_environment() {
  return common::environment_without(
      {common::WRAPPER_HANDOFF_ENV, common::UNDER_WRAPPER_ENV, common::HANDOFF_CHILD_ENV, "ZELK_SESSION_ID"});
}

common::Result<std::uint32_t> spawn_loop_from(const fs::path& exe, const std::vector<std::string>& args,
                                               const fs::path& pid_file) {
  // Used both for fresh loops (current executable) and for hand-overs (newer executable); either
  // way the child gets the stripped environment.
  auto pid = platform::spawn_detached_no_inherit(exe, args, loop_environment());
  if (!pid) return pid;
  (void)common::atomic_write_string(pid_file, std::to_string(*pid));
  return pid;
}

common::Result<std::uint32_t> spawn_loop(const std::vector<std::string>& args, const fs::path& pid_file) {
  auto exe = platform::self_executable_path();
  if (!exe) return std::unexpected(exe.error());
  return spawn_loop_from(*exe, args, pid_file);
}

// The spine's poll leaves a newer executable to the spine (exit code 2), which hands itself over; after
// a failed hand-over the poll is told to stay.
platform::EnvVars spine_poll_environment(const LoopHandover& handover) {
  platform::EnvVars overrides{{common::UNDER_WRAPPER_ENV, "1"}};
  if (handover_paused(handover)) overrides.emplace_back(common::HANDOFF_CHILD_ENV, "1");
  return common::environment_with(overrides);
}

void ensure_touch(std::string_view spine_id, std::string_view touch_id) {
  // Checked every round, so a touch that is already running for this spine is never started twice;
  // a failed start is only logged and retried on the next round.
  if (running_loop_pid(touch_pid_file(spine_id), "_touch-wrapper", spine_id)) return;
  auto pid = spawn_loop(cli::touch_wrapper_args(spine_id, touch_id), touch_pid_file(spine_id));
  wrapper::log_to(spine_log(spine_id), pid ? fmt::format("[SPINE] touch {} started (pid {})", touch_id, *pid)
                                           : fmt::format("[SPINE] touch {} not started: {}", touch_id,
                                                         pid.error().message));
}

std::string_view outcome_name(DeadReportOutcome outcome) {
  switch (outcome) {
    case DeadReportOutcome::Ignored: return "ignored";
    case DeadReportOutcome::StillRunning: return "wrapper still running";
    case DeadReportOutcome::Revived: return "revived";
    case DeadReportOutcome::ReviveFailed: return "revive failed";
    case DeadReportOutcome::SoftStopped: return "Self offline: psyche perch stopped";
  }
  // Reached only for a value outside the enum's listed cases.
  return "?";
}

void remove_own_pid_file(const fs::path& pid_file) {
  // The file is removed only while it still holds this process's pid, so a file that another loop
  // has since rewritten with its own pid is left alone.
  if (read_pid_file(pid_file) == platform::current_pid()) {
    std::error_code ec;
    // The error_code form ignores a missing file or a failed removal.
    fs::remove(pid_file, ec);
  }
}

// Each loop perch is registered as listening, with no session and the BUSY pid text; a failure is
// reported on stderr and returns false.
bool register_loop_perch(std::string_view id, common::PerchState state) {
  auto registered = zelk::register_perch(zelk::PerchRegistration{
      .id = std::string(id),
      .mode = "listen",
      .state = state,
      .session_id = std::nullopt,
      .pid = common::PidValue::text(std::string(common::BUSY_PID))});
  if (!registered) fmt::print(stderr, "BOOT-SPINE-FAILED: perch {} not registered: {}\n", id, registered.error().message);
  return registered.has_value();
}

}  // namespace

bool handover_paused(const LoopHandover& handover) {
  // Example: a hand-over that failed at t is paused at t+30s and tried again from t+60s, since the
  // gap is 60 seconds; no recorded failure means never paused.
  return handover.failed_at && std::chrono::steady_clock::now() - *handover.failed_at < LOOP_HANDOVER_RETRY_GAP;
}

bool hand_over_loop(LoopHandover& handover) {
  if (handover_paused(handover)) return false;
  const auto newer = common::handoff_available();
  if (!newer) return false;
  // The successor gets this loop's own arguments and writes its pid into the same pid file before
  // this process ends.
  auto pid = spawn_loop_from(*newer, handover.args, handover.pid_file);
  if (!pid) {
    wrapper::log_to(handover.log, fmt::format("{} hand-over to {} failed: {}", handover.log_prefix, common::path_to_utf8(*newer),
                                              pid.error().message));
    // Recording the failure makes the next calls return false, and makes the spine's poll stay,
    // until the gap has passed.
    handover.failed_at = std::chrono::steady_clock::now();
    return false;
  }
  wrapper::log_to(handover.log, fmt::format("{} handed over to {} (pid {}), exiting", handover.log_prefix,
                                            common::path_to_utf8(*newer), *pid));
  // failed_at is not cleared on success: the caller returns at once.
  return true;
}

fs::path spine_pid_file(std::string_view spine_id) {
  return common::status_dir() / fmt::format(".spine-{}.pid", spine_id);
}

// Keyed by the spine id, not the touch id: a touch's pid file is named after its spine.
fs::path touch_pid_file(std::string_view spine_id) {
  return common::status_dir() / fmt::format(".touch-{}.pid", spine_id);
}

std::optional<std::uint32_t> running_loop_pid(const fs::path& pid_file, std::string_view loop_command,
                                              std::string_view spine_id) {
  const auto pid = read_pid_file(pid_file);
  // is_own_program turns away a pid that is alive but has been reused by another program.
  if (!pid || !platform::is_process_alive(*pid) || !zelk::is_own_program(*pid)) return std::nullopt;
  const auto args = platform::process_command_line(*pid);
  if (!args) return std::nullopt;
  // The first argument equal to the loop command must be followed, after an optional "--", by the
  // spine id. Example: "<exe> _spine-wrapper -- ops ops-touch" matches spine "ops"; "<exe>
  // _spine-wrapper ops2 ops2-touch" does not.
  auto at = std::find(args->begin(), args->end(), loop_command);
  if (at == args->end()) return std::nullopt;
  if (++at != args->end() && *at == "--") ++at;
  if (at == args->end() || *at != spine_id) return std::nullopt;
  return pid;
}

DeadReportOutcome act_on_dead_report(std::string_view touch_id, std::string_view line) {
  const auto psyche_id = extract_psyche_dead_id(line);
  // Only psyche perches count: the id must end in "-psyche".
  if (!psyche_id || !psyche_id->ends_with("-psyche")) return DeadReportOutcome::Ignored;
  // The event's from attribute must name this spine's touch; a report from anyone else is ignored.
  if (zelk::parse_event_from_attr(line) != std::optional<std::string>(touch_id)) return DeadReportOutcome::Ignored;
  // Example: "ada-psyche" gives the Self id "ada".
  const std::string_view self_id = psyche_id->substr(0, psyche_id->size() - std::string_view("-psyche").size());
  if (live_id_refusal(self_id)) return DeadReportOutcome::Ignored;
  // A wrapper found running means the report is stale, and nothing is done.
  if (running_wrapper_pid(self_id)) return DeadReportOutcome::StillRunning;
  std::error_code ready_ec;
  // The error_code form counts an unreadable ready file as absent, so the report is ignored.
  if (!fs::exists(common::ready_file(*psyche_id), ready_ec)) return DeadReportOutcome::Ignored;
  (void)end_leftover_psyche_polls(*psyche_id);
  // Revived only for a Self that a session still holds: one whose session has ended is taken up by
  // the next session's own start.
  if (wrapper::held_by_a_session(self_id)) {
    // A return of 0 from start_live_agent counts as revived; any other value counts as a failed
    // revival.
    return start_live_agent(self_id, std::nullopt, StartKind::Revive, IfHeld::ServeHolder) == 0
               ? DeadReportOutcome::Revived
               : DeadReportOutcome::ReviveFailed;
  }
  // With no session holding the Self, its psyche perch is taken out of service instead.
  common::soft_stop_perch(common::perch_dir(*psyche_id));
  return DeadReportOutcome::SoftStopped;
}

}  // namespace live

namespace zelk {

using namespace live;

// Returns 0 when the spine was started or already runs, and 1 for a bad id, a perch online in
// another state, or a failed registration or spawn.
int run_live_boot_spine(const cli::LiveBootSpineArgs& args) {
  const std::string& spine_id = args.id;
  const std::string touch_id = spine_id + "-touch";
  // The spine's id names perches, pid files and the arguments of the loop it starts, as an agent's does.
  if (auto valid = common::validate_kept_agent_id(spine_id); !valid) {
    fmt::print(stderr, "BOOT-SPINE-INVALID: {}\n", valid.error().message());
    return 1;
  }
  if (auto running = live::running_loop_pid(live::spine_pid_file(spine_id), "_spine-wrapper", spine_id)) {
    fmt::print("BOOT-SPINE: {} already running (spine pid {})\n", spine_id, *running);
    return 0;
  }
  // The spine's perch must not take over the perch of an agent or a session by the same name.
  if (auto record = common::read_perch_record(common::perch_dir(spine_id));
      record && record->state != common::PerchState::Spine && common::is_perch_online(spine_id)) {
    fmt::print(stderr, "BOOT-SPINE-INVALID: perch {} is in service as {}\n", spine_id,
               common::perch_state_name(record->state));
    return 1;
  }
  // The touch is registered only after the spine's perch was; a spine registration that succeeded
  // stays when the touch's then fails.
  if (!register_loop_perch(spine_id, common::PerchState::Spine) ||
      !register_loop_perch(touch_id, common::PerchState::Touch)) {
    return 1;
  }
  // The touch is not started here: the wrapper's loop starts it through ensure_touch.
  auto pid = spawn_loop(cli::spine_wrapper_args(spine_id, touch_id), live::spine_pid_file(spine_id));
  if (!pid) {
    fmt::print(stderr, "BOOT-SPINE-FAILED: spine not started: {}\n", pid.error().message);
    return 1;
  }
  fmt::print("BOOT-SPINE: {} spine_pid={}\n", spine_id, *pid);
  return 0;
}

int run_spine_wrapper(const cli::SpineWrapperArgs& args) {
  const std::string& spine_id = args.spine_id;
  const std::string& touch_id = args.touch_id;
  // Both ids arrive on the command line and name perch folders, so they are checked before
  // anything is logged under them.
  if (!common::validate_kept_agent_id(spine_id) || !common::check_perch_id(touch_id)) {
    fmt::print(stderr, "SPINE-INVALID: bad perch ids\n");
    return 1;
  }
  const fs::path log = spine_log(spine_id);
  wrapper::log_to(log, fmt::format("[SPINE] started (pid {}), touch {}", platform::current_pid(), touch_id));
  auto exe = platform::self_executable_path();
  if (!exe) {
    wrapper::log_to(log, fmt::format("[SPINE] own executable not found: {}", exe.error().message));
    return 1;
  }
  const std::vector<std::string> poll_args{
      "poll", spine_id, "listen", "--once", "--pulse-interval", std::to_string(kSpinePollSeconds)};
  // The successor is started with this wrapper's own arguments, so it goes on serving the same
  // spine and touch.
  LoopHandover handover{.args = cli::spine_wrapper_args(spine_id, touch_id),
                        .pid_file = live::spine_pid_file(spine_id),
                        .log = log,
                        .log_prefix = "[SPINE]"};
  std::error_code ready_ec;
  // The error_code form ends the loop both when the ready file is gone and when its existence
  // cannot be read.
  while (fs::exists(common::ready_file(spine_id), ready_ec)) {
    // Checked at the top of each round, before the touch is ensured or a poll runs, so a newer
    // executable takes over between polls.
    if (hand_over_loop(handover)) return 0;
    ensure_touch(spine_id, touch_id);
    auto run = platform::spawn_capture_no_inherit(*exe, poll_args, spine_poll_environment(handover));
    // The defer exit code counts only with empty standard output; a poll that printed anything is
    // read as a normal poll.
    if (run && run->exit_code == zelk::HANDOFF_DEFER_EXIT_CODE && run->out.empty()) {
      wrapper::log_to(log, fmt::format("[SPINE] poll left a newer executable to the spine: {}", common::trim(run->err)));
      if (hand_over_loop(handover)) return 0;
      // None to be seen after all: polls stay for a while instead of asking again at once.
      if (!handover_paused(handover)) handover.failed_at = std::chrono::steady_clock::now();
      continue;
    }
    // A nonzero exit that still printed something falls through, and its lines are read; only a
    // failed start, or a nonzero exit with no output, waits 2 seconds.
    if (!run || (run->exit_code != 0 && run->out.empty())) {
      wrapper::log_to(log, run ? fmt::format("[SPINE] poll exited {}: {}", run->exit_code, common::trim(run->err))
                               : fmt::format("[SPINE] poll not started: {}", run.error().message));
      std::this_thread::sleep_for(kSpineRetryPause);
      continue;
    }
    // Splits the output on line feeds; a last line with no line feed is handled when find gives
    // npos.
    for (std::string_view rest = run->out; !rest.empty();) {
      const std::size_t lf = rest.find('\n');
      const std::string_view line = common::trim(rest.substr(0, lf));
      rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
      // Bare markers are skipped here: only trimmed lines that start with "<EVENT" count.
      if (!line.starts_with("<EVENT")) continue;
      const auto psyche_id = live::extract_psyche_dead_id(line);
      // Lines without a report are skipped before act_on_dead_report, so they are not logged.
      if (!psyche_id) continue;
      const auto outcome = live::act_on_dead_report(touch_id, line);
      // "?" stands in when the line has no from attribute.
      wrapper::log_to(log, fmt::format("[SPINE] report {} from {}: {}", *psyche_id,
                                       parse_event_from_attr(line).value_or("?"), outcome_name(outcome)));
    }
  }
  wrapper::log_to(log, "[SPINE] ready file gone, exiting");
  // No successor runs here, so the spine's pid file is removed, but only while it still holds this
  // pid.
  remove_own_pid_file(live::spine_pid_file(spine_id));
  return 0;
}

}  // namespace zelk
