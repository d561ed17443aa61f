/*
 * Holds the checks that live commands make on an agent id. check_live_agent_id wraps the
 * kept-agent id rule into an INVALID_ID refusal. is_known_agent looks for any trace of the agent
 * on disk without creating anything. refuse_unknown_agent combines the two to stop a command on a
 * valid id that names no agent.
 */
#include "live/live_id.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/id_validate.hpp"
#include "common/psyche_status.hpp"
#include "common/quoted.hpp"
#include "common/zelkery.hpp"
#include "live/psyches.hpp"

namespace live {

namespace fs = std::filesystem;

common::Result<void> check_live_agent_id(std::string_view id) {
  if (!common::validate_kept_agent_id(id)) return common::fail(fmt::format("INVALID_ID:{}", common::escape_controls(id)));
  return {};
}

bool is_known_agent(std::string_view id) {
  // The agent's own perch is checked first, then its psyche's perch, each for a record or a ready
  // file.
  for (const std::string& perch : {std::string(id), psyche_perch_id(id)}) {
    const fs::path dir = common::perch_dir(perch);
    if (common::exists_no_follow(common::info_file_at(dir)) || common::exists_no_follow(common::ready_file_at(dir))) {
      return true;
    }
  }
  return common::exists_no_follow(common::agent_worktree_path(id)) ||
         common::exists_no_follow(common::psyche_status_path(id));
}

bool refuse_unknown_agent(std::string_view id, std::string_view what) {
  // An invalid id returns false here, so the command's own id check reports it instead of
  // NO_AGENT.
  if (!check_live_agent_id(id) || is_known_agent(id)) return false;
  fmt::print(stderr, "{}: {}: no perch and no stored context; nothing to {}\n", NO_AGENT_TAG, id, what);
  return true;
}

}  // namespace live
