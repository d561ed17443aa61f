#include "live/reboot.hpp"

#include <string>

#include <fmt/format.h>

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
  live::stop_live_agent(id);
  // A restart of the psyche, not a take-up: a session that holds the agent keeps it, served again.
  return live::start_live_agent(id, std::nullopt, live::StartKind::Start, live::IfHeld::ServeHolder);
}

}  // namespace zelk
