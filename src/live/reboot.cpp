#include "live/reboot.hpp"

#include <string>

#include <fmt/format.h>

#include "common/hints.hpp"
#include "live/start.hpp"
#include "live/stop.hpp"
#include "zelk/dispatch.hpp"
#include "zelk/whoami.hpp"

namespace zelk {

int run_reboot(const cli::RebootArgs& args) {
  const auto given = given_or_own_perch_id(args.id);
  if (!given) {
    fmt::print(stderr, "REBOOT-INVALID: give an ID; this session has no perch\n");
    return 1;
  }
  const std::string& id = *given;
  if (auto refusal = live::live_id_refusal(id)) {
    fmt::print(stderr, "REBOOT-INVALID: {}\n", *refusal);
    return 1;
  }
  // Another session works as the agent: its psyche is not stopped under it, and nothing here leads this
  // session to that session's perch.
  if (const auto holder = live::other_session_holding(id)) {
    fmt::print(stderr, "{}\n", common::hints::live_start_held(id, *holder));
    return 1;
  }
  live::stop_live_agent(id);
  // A restart of the psyche, not a take-up: the session that holds the agent keeps it, served again.
  return live::start_live_agent(id, std::nullopt, live::StartKind::Start, live::IfHeld::ServeHolder);
}

}  // namespace zelk
