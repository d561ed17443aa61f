#include "live/wrapper/lifecycle.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/handoff.hpp"
#include "common/hints.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/whitespace.hpp"
#include "common/wrapper_state.hpp"
#include "common/zelkery.hpp"
#include "live/stop.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/echo_fire.hpp"
#include "live/wrapper/init_signoff.hpp"
#include "live/wrapper/log.hpp"
#include "live/wrapper/markers.hpp"
#include "live/wrapper/undelivered.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "zelk/send.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace {

// How long a run left over from an earlier wrapper may take to end when asked, before it is forced.
constexpr auto kLeftoverRunGrace = std::chrono::seconds(3);

// A psyche run of the session: the CLI in print mode given the session after --resume or --session-id.
bool runs_session(const std::vector<std::string>& args, std::string_view session_uuid) {
  if (std::find(args.begin(), args.end(), "-p") == args.end()) return false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == session_uuid && (args[i - 1] == "--resume" || args[i - 1] == "--session-id")) return true;
  }
  return false;
}

void write_launch_outcome(const WrapperState& state, const LaunchOutcome& outcome) {
  nlohmann::json record = {{"ok", outcome.ok}};
  if (!outcome.ok) record["failure"] = outcome.failure;
  const std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto written = common::atomic_write_string(launch_outcome_path(state.psyche_id), text); !written) {
    log(state, fmt::format("[PSYCHE] launch outcome not written: {}", written.error().message));
  }
}

// The message an earlier wrapper was feeding to the psyche when it ended. It is this record's: the
// spool row it came from goes first, whatever the inner poll had done with it. A run that had ended is
// not run again: its answer is routed (perhaps a second time, should the earlier wrapper have ended after
// routing it) or its failure kept. A run cut off is ended if it still goes on, and the message kept for
// the psyche to be offered again. A message the undelivered file holds already is not kept twice.
void recover_in_flight(WrapperState& state) {
  const platform::TerminationHold hold;
  const auto in_flight = read_in_flight(state.psyche_id);
  if (!in_flight) return;
  take_over_spool_row(state, *in_flight);
  if (in_flight->answer) {
    log(state, "[PSYCHE] routing the answer of a run that an earlier wrapper finished");
    route_markers(state, *in_flight->answer, in_flight->message);
    clear_in_flight(state);
    return;
  }
  const bool kept = already_kept(state.psyche_id, *in_flight);
  if (in_flight->failure) {
    log(state, kept ? "[PSYCHE] the message of a failed run that an earlier wrapper left is kept already"
                    : "[PSYCHE] keeping the message of a failed run that an earlier wrapper left");
    const bool offered = !in_flight->kept_ts.empty() && *in_flight->failure != CUT_OFF_REASON;
    if (!kept) keep_undelivered(state, in_flight->message, *in_flight->failure, offered, in_flight->id);
    clear_in_flight(state);
    return;
  }
  if (!in_flight->session_uuid.empty() && in_flight->session_uuid != state.session_uuid) {
    end_runs_of_session(state, in_flight->session_uuid);
  }
  if (!kept) keep_undelivered(state, in_flight->message, CUT_OFF_REASON, false, in_flight->id);
  clear_in_flight(state);
}

// After a first launch that failed once its start had returned: Self's perch goes out of service while
// its record still names the session that ran the start. A session that took the agent up since keeps it.
void take_self_out_of_service(const WrapperState& state, std::string_view starter_session) {
  const auto record = common::read_perch_record(common::perch_dir(state.self_id));
  if (starter_session.empty() || !record || record->session_id != starter_session) return;
  common::soft_stop_perch(common::perch_dir(state.self_id));
  log(state, fmt::format("[PSYCHE] {} taken out of service: its psyche did not start", state.self_id));
}

}  // namespace

fs::path launch_outcome_path(std::string_view psyche_id) {
  return common::perch_dir(psyche_id) / "launch-outcome.json";
}

fs::path unwatched_launch_path(std::string_view psyche_id) {
  return common::perch_dir(psyche_id) / "launch-unwatched";
}

std::optional<LaunchOutcome> read_launch_outcome(std::string_view psyche_id) {
  const auto text = common::read_file_bytes(launch_outcome_path(psyche_id));
  if (!text) return std::nullopt;
  const auto record = nlohmann::json::parse(*text, nullptr, false);
  if (!record.is_object() || !record.contains("ok") || !record["ok"].is_boolean()) return std::nullopt;
  return LaunchOutcome{record["ok"].get<bool>(), record.value("failure", std::string())};
}

void end_runs_of_session(const WrapperState& state, std::string_view session_uuid) {
  if (session_uuid.empty()) return;
  const std::uint32_t self = platform::current_pid();
  for (std::uint32_t pid : platform::running_processes()) {
    if (pid == self) continue;
    const auto args = platform::process_command_line(pid);
    if (!args || !runs_session(*args, session_uuid)) continue;
    log(state, fmt::format("[PSYCHE] ending run {} of session {}, left by an earlier wrapper", pid, session_uuid));
    if (!end_wrapper_processes(pid, kLeftoverRunGrace)) log(state, fmt::format("[PSYCHE] run {} did not end", pid));
  }
}

WrapperState new_wrapper_state(std::string_view self_id, std::uint64_t period, std::uint32_t gen,
                               std::string_view session_name) {
  WrapperState state;
  state.self_id = std::string(self_id);
  state.psyche_id = psyche_id_of(self_id);
  state.period = period;
  state.gen = gen;
  state.session_name = std::string(session_name);
  state.log_path = wrapper_log_path(state.psyche_id);
  if (auto exe = platform::self_executable_path()) state.exe = *exe;
  state.last_fresh_launch = std::chrono::steady_clock::now();
  state.timings.echo_commune_window = echo_commune_window_or_test(state.timings.echo_commune_window);

  if (platform::get_env(common::WRAPPER_HANDOFF_ENV) == "1") {
    const auto path = common::wrapper_state_path(state.psyche_id);
    if (auto taken = common::load_and_delete(path)) {
      state.session_uuid = taken->session_uuid;
      state.gen = taken->gen;
      state.last_fresh_launch = epoch_to_instant(taken->last_fresh_launch_epoch);
      state.hydrated_from_handoff = true;
      if (auto written = common::write_atomic(path, *taken); !written) {
        log(state, fmt::format("HANDOFF: state write-back failed: {}", written.error().message));
      }
    }
  }
  state.revived = platform::get_env(WRAPPER_REVIVE_ENV) == "1";
  platform::remove_env(common::WRAPPER_HANDOFF_ENV);
  platform::remove_env(WRAPPER_REVIVE_ENV);
  return state;
}

std::vector<common::SpoolRow> waiting_signoffs(std::string_view psyche_id) {
  const auto base = common::try_zelkery_dir();
  if (!base) return {};
  auto rows = common::peek_all(psyche_id, *base);
  if (!rows) return {};
  std::erase_if(*rows, [](const common::SpoolRow& row) { return !is_init_signoff_envelope(row.body); });
  return std::move(*rows);
}

void drain_stale_init_signoffs(const WrapperState& state) {
  std::vector<std::int64_t> stale;
  for (const auto& row : waiting_signoffs(state.psyche_id)) stale.push_back(row.id);
  if (stale.empty()) return;
  const auto base = common::try_zelkery_dir();
  if (!base) return;
  (void)common::mark_delivered(state.psyche_id, stale, *base);
  log(state, fmt::format("discarded {} stale INIT_SIGNOFF(s) from spool for {}", stale.size(), state.psyche_id));
}

bool start_up(WrapperState& state) {
  log(state, fmt::format("wrapper started gen={} session={} handoff_hydrated={}", state.gen, state.session_name,
                         state.hydrated_from_handoff));
  const bool successor = state.hydrated_from_handoff && !state.revived;
  if (!successor) {
    if (state.hydrated_from_handoff) end_runs_of_session(state, state.session_uuid);
    recover_in_flight(state);
    drain_stale_init_signoffs(state);
  }
  report_untold_kept_messages(state);
  if (state.hydrated_from_handoff) {
    log(state, "HANDOFF: skipping init_session, rehydrated from wrapper-state.json");
    return true;
  }
  if (!init_session(state, false)) {
    // No session exists: nothing may name one (signoff rows, `live list`), and the start says why.
    std::error_code ec;
    fs::remove(common::wrapper_state_path(state.psyche_id), ec);
    write_launch_outcome(state, LaunchOutcome{false, state.launch_failure});
    log(state, "[PSYCHE] the first fresh launch failed; the psyche does not start");
    // Looked for after the outcome is on file: a start still waiting reads the outcome and says it; one
    // that has given up left this file, and only Self can be told now.
    if (const auto starter = common::read_file_bytes(unwatched_launch_path(state.psyche_id))) {
      const std::string why =
          fmt::format("the psyche's first claude run failed ({}) after the start had returned", state.launch_failure);
      zelk::deliver_body(state.self_id, state.psyche_id,
                         common::hints::live_start_failed(state.self_id, why, common::path_to_utf8(state.log_path)));
      take_self_out_of_service(state, common::trim(*starter));
      fs::remove(unwatched_launch_path(state.psyche_id), ec);
    }
    return false;
  }
  write_launch_outcome(state, LaunchOutcome{true, {}});
  return true;
}

std::int64_t instant_to_epoch(SteadyTime instant) {
  const std::int64_t now = std::max<std::int64_t>(common::unix_now(), 0);
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - instant);
  return now - elapsed.count();
}

SteadyTime epoch_to_instant(std::int64_t epoch) {
  const auto now = std::chrono::steady_clock::now();
  const std::int64_t now_epoch = common::unix_now();
  if (epoch >= now_epoch) return now;
  // How many whole seconds the monotonic clock can go back from now without leaving its range; counted
  // in seconds, so that neither this nor the age can overflow.
  using std::chrono::seconds;
  const std::int64_t reach = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count() -
                             std::chrono::duration_cast<seconds>(SteadyTime::duration::min()).count() - 1;
  if (epoch < now_epoch - reach) return now;
  return now - seconds(now_epoch - epoch);
}

}  // namespace live::wrapper
