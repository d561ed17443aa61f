#include "zelk/hook_idle.hpp"

#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>

#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "zelk/dispatch.hpp"
#include "zelk/echo_commune.hpp"
#include "zelk/hook_payload.hpp"

namespace zelk {

namespace fs = std::filesystem;

bool echo_commune_guard_set() {
  const auto value = platform::get_env(ECHO_COMMUNE_ENV);
  return value && !value->empty() && common::is_valid_utf8(*value);
}

void write_idle_sentinel(std::string_view self_id) {
  if (echo_commune_guard_set()) return;
  if (!common::check_perch_id(self_id)) return;
  auto info = common::read_perch_record(common::perch_dir(self_id));
  if (!info || info->state != common::PerchState::Live || info->session_id.empty()) return;
  const std::string psyche = std::string(self_id) + "-psyche";
  if (!common::exists_no_follow(common::ready_file(psyche))) return;
  (void)platform::write_file(common::perch_dir(psyche) / ".more-done", "");
}

int run_hook_idle(const cli::HookIdleArgs&) {
  try {
    HookPayload payload = read_hook_payload();
    if (echo_commune_guard_set()) return 0;
    // Registered for idle prompts; any other notification (a permission prompt) is not idleness.
    if (payload.notification_type && *payload.notification_type != "idle_prompt") return 0;
    if (!hook_zelkery_dir()) return 0;
    auto perch = session_perch(payload);
    if (!perch) return 0;
    // Idle, the session's turn is over: a signoff whose read began in it was given up, and what the
    // session said is to be echoed again, by the echo this idle spell arms.
    if (payload.session_id) end_signoff_read(perch->id, *payload.session_id);
    write_idle_sentinel(perch->id);
  } catch (const std::exception&) {
    // The session goes on whatever happened here.
  }
  return 0;
}

}  // namespace zelk
