#include "live/wrapper/orphan.hpp"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "cli/self_argv.hpp"
#include "common/fire_echo.hpp"
#include "common/git.hpp"
#include "common/time.hpp"
#include "common/zelkery.hpp"
#include "live/signoff.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/log.hpp"
#include "live/wrapper/seams.hpp"
#include "live/wrapper/self_record.hpp"
#include "platform/spawn.hpp"
#include "zelk/echo_commune.hpp"
#include "zelk/send.hpp"

namespace live::wrapper {

DispatchOutcome dispatch_orphan_fire(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  auto run = platform::spawn_capture_no_inherit(exe, args, {});
  if (!run) return SpawnFailed{run.error().message};
  return Captured{run->exit_code, run->out.size(), run->err.size()};
}

bool classify_orphan_return(bool still_gone) { return still_gone; }

bool check_orphan(WrapperState& state) {
  if (self_alive(state.self_id)) return false;
  // A signoff takes Self's perch out of service after it has sent its envelope. When the envelope came
  // while the wrapper was busy, it waits in the psyche's spool: Self ended on purpose, and the poll
  // hands the envelope over in its turn for the final run.
  if (!waiting_signoffs(state.psyche_id).empty()) {
    log(state, "Self signed off; its signoff waits in the spool");
    return false;
  }

  // Self's last session; when the record names no Claude Code session, the sessions the agent was taken
  // from alone, so that the commune echoes those at least (it echoes the queue either way).
  auto session = read_self_session_uuid_from_info(state.self_id);
  bool queue_only = false;
  if (!session || !common::is_claude_uuid_shape(*session)) {
    if (auto queued = zelk::queued_echo_sessions(state.self_id); !queued.empty()) {
      session = queued.front();
      queue_only = true;
    }
  }
  if (session) {
    log(state, "[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)");
    const auto args = queue_only ? cli::build_queued_echo_args(*session, state.self_id, state.psyche_id, false)
                                 : cli::build_orphan_fire_args(*session, state.self_id, state.psyche_id);
    const auto outcome = dispatch_orphan_fire(state.exe, args);
    if (const auto* captured = std::get_if<Captured>(&outcome)) {
      log(state, fmt::format("[ECHO-FIRE] orphan-path: exit={} stdout_bytes={} stderr_bytes={}", captured->exit_code,
                             captured->stdout_bytes, captured->stderr_bytes));
    } else {
      log(state, fmt::format("[ECHO-FIRE] orphan-path: spawn FAILED: {}", std::get<SpawnFailed>(outcome).error));
    }
  } else {
    log(state, "[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune");
  }

  log(state,
      "Self parent session is gone (orphan detected via parent_pid), entering grace period before INIT_SIGNOFF");
  std::this_thread::sleep_for(state.timings.orphan_grace);
  if (self_alive(state.self_id)) {
    log(state, "Self parent recovered during grace period, continuing normally");
    return classify_orphan_return(false);
  }
  log(state, "Self parent confirmed gone after grace period, delivering INIT_SIGNOFF");
  const std::string envelope =
      compose_init_signoff_payload(state.self_id, common::now_local_rfc3339(), common::stamp(), std::nullopt);
  if (common::exists_no_follow(common::ready_file(state.psyche_id))) {
    try {
      zelk::deliver_body_anonymous(state.psyche_id, envelope);
    } catch (const std::exception&) {
      // The wrapper ends either way; a psyche that missed the envelope keeps its last context.
    }
  }
  return classify_orphan_return(true);
}

}  // namespace live::wrapper
