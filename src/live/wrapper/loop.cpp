#include "live/wrapper/loop.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cli/self_argv.hpp"
#include "common/handoff.hpp"
#include "common/listener.hpp"
#include "common/spool.hpp"
#include "common/utf8.hpp"
#include "common/whitespace.hpp"
#include "common/wrapper_state.hpp"
#include "common/zelkery.hpp"
#include "live/start.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/init_signoff.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/log.hpp"
#include "live/wrapper/seams.hpp"
#include "live/wrapper/undelivered.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "common/id_validate.hpp"
#include "zelk/dispatch.hpp"
#include "zelk/poll.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

bool ready_file_exists(const WrapperState& state) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(common::ready_file(state.psyche_id), ec));
}

bool handoff_retry_allowed(const WrapperState& state) {
  return !state.handoff_failed_at || Clock::now() - *state.handoff_failed_at >= state.timings.handoff_retry_gap;
}

// A signoff waiting in the psyche spool, taken (marked delivered); nothing when there is none.
std::optional<std::string> take_spooled_signoff(const WrapperState& state) {
  auto signoffs = waiting_signoffs(state.psyche_id);
  const auto base = common::try_zelkery_dir();
  if (signoffs.empty() || !base) return std::nullopt;
  const std::int64_t ids[] = {signoffs.front().id};
  (void)common::mark_delivered(state.psyche_id, ids, *base);
  return std::move(signoffs.front().body);
}

enum class BrokenSession { Relaunched, Signoff, TornDown };

// While no session can take messages, nothing is polled: messages wait in the spool for the session
// that a later fresh launch starts. Only a signoff is taken meanwhile, and a teardown noticed.
BrokenSession wait_for_fresh_launch(WrapperState& state, std::string& signoff) {
  log(state, "session unavailable; messages wait in the spool until a fresh launch succeeds");
  for (;;) {
    if (!ready_file_exists(state)) return BrokenSession::TornDown;
    report_kept_messages(state);
    if (auto taken = take_spooled_signoff(state)) {
      signoff = std::move(*taken);
      return BrokenSession::Signoff;
    }
    const auto now = Clock::now();
    if (fresh_launch_due(state, now)) {
      if (init_session(state)) emit_inwrapper_boot(state.self_id, state.session_uuid);
      return BrokenSession::Relaunched;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(state.next_fresh_attempt - now);
    std::this_thread::sleep_for(std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(500)));
  }
}

// Starts the hand-off when a newer executable is installed. Returns whether a hand-off was tried and
// failed (a successful one never returns).
bool try_handoff(WrapperState& state, std::string_view line_prefix) {
  const auto target = common::handoff_available();
  if (!target) return false;
  log(state, fmt::format("{}{}", line_prefix, common::path_to_utf8(*target)));
  perform_wrapper_handoff(state, *target);
  return true;
}

// Offers the oldest kept message to the psyche once more, as its own run, so that a reply goes to its
// sender. Only while the psyche answers: after a run that failed they wait for one that answers, except
// after a run that could not be started, whose message is offered once more after a short pause.
bool offer_kept_message(WrapperState& state) {
  const bool unstarted = std::exchange(state.retry_unstarted_run, false);
  if (state.last_run_failed && !unstarted) return false;
  if (unstarted) std::this_thread::sleep_for(state.timings.start_retry_pause);
  auto kept = take_kept_message(state);
  if (!kept) return false;
  log(state, fmt::format("[PSYCHE] offering a kept message again (kept {}: {})", kept->ts, kept->reason));
  (void)resume_session_checked(state, kept->message, &*kept);
  return true;
}

// With messages kept that Self has not been told of, the next poll comes back when the notice is due,
// even when no message or pulse would wake it sooner: by a pulse of its own that is not fed to the
// psyche. A pulse asked for already that comes in time serves as well.
void wake_when_notice_due(WrapperState& state) {
  const auto due = next_notice_due(state, false);
  if (!due) return;
  const auto left = std::chrono::ceil<std::chrono::seconds>(*due - Clock::now());
  const std::uint64_t seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 1));
  const std::uint64_t planned = state.next_pulse_override.value_or(state.period);
  if (planned != 0 && planned <= seconds) return;
  state.next_pulse_override = seconds;
  state.pulse_wakes_only = true;
  log(state, fmt::format("[PSYCHE] kept messages to tell Self of; next poll in {}s", seconds));
}

// What an inner poll wrote on standard error, less the notice of unknown owners once it was logged.
std::string poll_stderr_for_log(WrapperState& state, std::string err) {
  const std::size_t at = err.find(common::UNKNOWN_OWNER_NOTICE);
  if (at == std::string::npos) return err;
  if (!std::exchange(state.told_unknown_owner, true)) return err;
  const std::size_t end = err.find('\n', at);
  err.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
  return err;
}

}  // namespace

std::uint64_t select_pulse_period(WrapperState& state) {
  const auto override_value = std::exchange(state.next_pulse_override, std::nullopt);
  return override_value ? *override_value : state.period;
}

platform::EnvVars inner_poll_environment(const WrapperState& state) {
  platform::EnvVars overrides{{common::UNDER_WRAPPER_ENV, "1"}};
  if (state.handoff_failed_at) overrides.emplace_back(common::HANDOFF_CHILD_ENV, "1");
  return common::environment_with(overrides);
}

std::optional<PollResult> poll_psyche(WrapperState& state) {
  const std::uint64_t interval = select_pulse_period(state);
  auto run = platform::spawn_capture_no_inherit(state.exe, cli::inner_poll_args(state.psyche_id, interval),
                                                inner_poll_environment(state));
  if (!run) {
    log(state, fmt::format("poll spawn FAILED: {}", run.error().message));
    return std::nullopt;
  }
  log(state, fmt::format("poll exited code={} stderr={}", run->exit_code,
                         common::trim(poll_stderr_for_log(state, common::to_lossy_utf8(run->err)))));
  return PollResult{run->exit_code, common::to_lossy_utf8(run->out)};
}

void perform_wrapper_handoff(WrapperState& state, const fs::path& newer_exe) {
  // This wrapper ends without its clean-up: what Self has not been told goes now, before the successor
  // looks for kept messages nobody told of.
  report_kept_messages(state, true);
  const common::WrapperHandoffState handed{state.session_uuid, state.gen, instant_to_epoch(state.last_fresh_launch)};
  if (auto written = common::write_atomic(common::wrapper_state_path(state.psyche_id), handed); !written) {
    log(state, fmt::format("HANDOFF wrapper: state write failed: {}", written.error().message));
  }
  const auto args = cli::psyche_wrapper_args(state.self_id, state.period, state.gen, state.session_name);
  auto started = platform::spawn_detached_no_inherit(
      newer_exe, args, common::environment_with({{common::WRAPPER_HANDOFF_ENV, "1"}}));
  if (!started) {
    log(state, "HANDOFF wrapper: spawn_detached returned err");
    log(state, fmt::format("HANDOFF wrapper: {}", started.error().message));
    state.handoff_failed_at = Clock::now();
    return;
  }
  const auto pid_file = psyche_wrapper_pid_file(state.self_id);
  if (auto written = common::atomic_write_string(pid_file, std::to_string(*started)); !written) {
    log(state, fmt::format("HANDOFF wrapper: failed to update pid file {}: {}", common::path_to_utf8(pid_file),
                           written.error().message));
  }
  log(state, fmt::format("HANDOFF wrapper: new pid={}, exiting", *started));
  // No clean-up: it would take the psyche perch out of service, which the successor reads as a teardown.
  std::exit(0);
}

void cleanup(WrapperState& state) {
  report_kept_messages(state, true);
  common::soft_stop_perch(common::perch_dir(state.psyche_id));
  const auto pid_file = psyche_wrapper_pid_file(state.self_id);
  if (auto text = common::read_file_bytes(pid_file);
      text && common::trim(*text) == std::to_string(platform::current_pid())) {
    std::error_code ec;
    fs::remove(pid_file, ec);
  }
  log(state, "wrapper exiting");
}

void run(WrapperState& state) {
  if (!start_up(state)) {
    cleanup(state);
    return;
  }
  recover_abandoned_drops(state);
  std::uint32_t consecutive_empty = 0;
  for (;;) {
    ++state.iteration;
    log(state, fmt::format("poll iteration {} starting", state.iteration));
    if (check_orphan(state)) {
      log(state, "orphan confirmed, breaking inner-poll loop");
      break;
    }
    fire_echo_commune_if_due(state);
    report_kept_messages(state);
    if (handoff_retry_allowed(state) && try_handoff(state, "HANDOFF wrapper: new target=")) {
      log(state, "HANDOFF wrapper: spawn failed, continuing as self");
    }

    const bool ready = ready_file_exists(state);
    log(state, fmt::format("ready file exists: {}", ready));
    if (!ready) {
      log(state, "ready file gone before poll, exiting");
      break;
    }

    if (!state.needs_fresh && Clock::now() - state.last_fresh_launch > std::chrono::seconds(DAILY_REFRESH_SECONDS)) {
      log(state, "24h daily refresh: starting fresh session (re-injecting psyche.md)");
      if (init_session(state)) emit_inwrapper_boot(state.self_id, state.session_uuid);
    }
    if (state.needs_fresh) {
      std::string signoff;
      const BrokenSession broken = wait_for_fresh_launch(state, signoff);
      if (broken == BrokenSession::TornDown) {
        log(state, "ready file gone while no session was available, exiting");
        break;
      }
      if (broken == BrokenSession::Signoff) {
        (void)final_session(state, signoff);
        break;
      }
      continue;
    }
    if (offer_kept_message(state)) {
      if (!ready_file_exists(state)) break;
      continue;
    }

    wake_when_notice_due(state);
    auto polled = poll_psyche(state);
    const bool wake_only = std::exchange(state.pulse_wakes_only, false);
    if (!polled) {
      // Our own file goes with its install folder once a newer install is current: hand over to it.
      if (try_handoff(state, "HANDOFF wrapper (poll not started): target=")) {
        log(state, "HANDOFF wrapper (poll not started): spawn failed");
      }
      break;
    }

    bool deferred = false;
    if (polled->exit_code == zelk::HANDOFF_DEFER_EXIT_CODE) {
      log(state, "poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff");
      deferred = true;
      if (try_handoff(state, "HANDOFF wrapper (from defer): target=")) {
        log(state, "HANDOFF wrapper (from defer): spawn failed, continuing as self");
      } else {
        log(state, "HANDOFF wrapper (from defer): handoff_available now None — race? continuing");
        // The poll (perhaps of another version, judging by its own rule) keeps asking for a hand-off
        // that we cannot see: later polls are told to stay, and we look again after the pause.
        state.handoff_failed_at = Clock::now();
      }
    }

    const std::string& message = polled->output;
    if (common::is_blank(message)) {
      // A poll that ended between recording its line and printing it left the line in the spool.
      clear_in_flight(state);
      // A poll that only asked for a hand-off says nothing about the perch; counting it would end the
      // psyche within three rounds of an upgrade.
      if (deferred) continue;
      ++consecutive_empty;
      log(state, fmt::format("poll returned empty stdout (consecutive_empty={}/{}, re-checking ready file and re-arming)",
                             consecutive_empty, MAX_CONSECUTIVE_EMPTY_EXITS));
      if (consecutive_empty >= MAX_CONSECUTIVE_EMPTY_EXITS) {
        log(state, "poll returned empty stdout too many times in a row, exiting loop as safety backstop");
        break;
      }
      if (!ready_file_exists(state)) {
        log(state, "ready file gone after empty poll, exiting");
        break;
      }
      continue;
    }
    consecutive_empty = 0;
    log(state, fmt::format("poll returned {} bytes", message.size()));
    // The line is ours now: its spool row must not come back, should the poll have ended before it
    // marked the row.
    if (const auto handed = read_in_flight(state.psyche_id); handed && handed->message == message) {
      take_over_spool_row(state, *handed);
    }

    if (is_init_signoff_envelope(message)) {
      clear_in_flight(state);  // a signoff is not kept for a later wrapper
      (void)final_session(state, message);
      break;
    }
    if (handle_fire_echo_commune_arm(state, message)) continue;
    const FileDropOutcome drop = handle_file_drop_arm(state, message);
    if (drop == FileDropOutcome::Continue) continue;
    if (drop == FileDropOutcome::BreakLoop) {
      log(state, "file_drop signoff teardown — breaking inner-poll loop");
      break;
    }

    const bool pulse = is_pulse_message(message);
    if (pulse && wake_only) {
      log(state, "[PSYCHE] woken to tell Self of kept messages; the pulse is not fed to the psyche");
      continue;
    }
    const auto response = resume_session_checked(state, message);
    if (pulse && !response) handle_pulse_trigger_recovery(state, message);
    if (!ready_file_exists(state)) break;
  }
  cleanup(state);
}

}  // namespace live::wrapper

namespace zelk {

int run_psyche_wrapper(const cli::PsycheWrapperArgs& args) {
  // The id names the psyche perch's folder and the pid file; a hidden command is still a command line.
  if (auto valid = common::validate_kept_agent_id(args.self_id); !valid) {
    std::fprintf(stderr, "PSYCHE-WRAPPER-INVALID: %s\n", valid.error().message().c_str());
    return 1;
  }
  auto state = live::wrapper::new_wrapper_state(args.self_id, args.period, args.gen, args.session_name);
  live::wrapper::run(state);
  return 0;
}

}  // namespace zelk
