#include "live/context_block.hpp"

#include <optional>

#include "common/id_validate.hpp"
#include "common/repo_names.hpp"
#include "live/context_files.hpp"

namespace live {

std::string compose_context_block(std::string_view agent_id) {
  // An id that could name a folder outside the store reads as an agent without context.
  bool valid = common::validate_agent_id(agent_id).has_value();
  std::optional<std::string> live_text;
  // As sessions are given it: the branch's text while the store's worktree is off its branch.
  if (valid) live_text = read_stored_file(live_context_path(agent_id));

  std::string block = "CURRENT_LIVE_CONTEXT:\n";
  block += live_text ? *live_text : std::string(NO_LIVE_CONTEXT_YET);
  if (!valid) return block;

  auto names = common::derive_current_repo_names();
  if (names.empty()) return block;
  if (auto project_text = read_stored_file(project_context_path(names.front(), agent_id))) {
    block += "\n\nCURRENT_PROJECT_CONTEXT:\n";
    block += *project_text;
  }
  return block;
}

}  // namespace live
