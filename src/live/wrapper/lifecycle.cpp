#include "live/wrapper/lifecycle.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "common/handoff.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/wrapper_state.hpp"
#include "common/zelkery.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/init_signoff.hpp"
#include "live/wrapper/log.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace live::wrapper {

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
  platform::remove_env(common::WRAPPER_HANDOFF_ENV);
  return state;
}

void drain_stale_init_signoffs(const WrapperState& state) {
  const auto base = common::try_zelkery_dir();
  if (!base) return;
  auto rows = common::peek_all(state.psyche_id, *base);
  if (!rows) return;
  std::vector<std::int64_t> stale;
  for (const auto& row : *rows) {
    if (is_init_signoff_envelope(row.body)) stale.push_back(row.id);
  }
  if (stale.empty()) return;
  (void)common::mark_delivered(state.psyche_id, stale, *base);
  log(state, fmt::format("discarded {} stale INIT_SIGNOFF(s) from spool for {}", stale.size(), state.psyche_id));
}

void start_up(WrapperState& state) {
  log(state, fmt::format("wrapper started gen={} session={} handoff_hydrated={}", state.gen, state.session_name,
                         state.hydrated_from_handoff));
  if (state.hydrated_from_handoff) {
    log(state, "HANDOFF: skipping init_session, rehydrated from wrapper-state.json");
    return;
  }
  drain_stale_init_signoffs(state);
  init_session(state);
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
