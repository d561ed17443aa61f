#include "live/context_block.hpp"

#include <filesystem>
#include <optional>

#include "common/id_validate.hpp"
#include "common/repo_names.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"

namespace live {

namespace {

std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = common::read_file_bytes(path);
  if (!bytes || !common::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

std::string compose_context_block(std::string_view agent_id) {
  // An id that could name a folder outside the store reads as an agent without context.
  bool valid = common::validate_agent_id(agent_id).has_value();
  std::optional<std::string> live_text;
  if (valid) live_text = read_text(common::agent_worktree_path(agent_id) / "live_context.md");

  std::string block = "CURRENT_LIVE_CONTEXT:\n";
  block += live_text ? *live_text : std::string(NO_LIVE_CONTEXT_YET);
  if (!valid) return block;

  auto names = common::derive_current_repo_names();
  if (names.empty()) return block;
  auto project_text = read_text(common::project_worktree_path(names.front()) / (std::string(agent_id) + ".md"));
  if (project_text) {
    block += "\n\nCURRENT_PROJECT_CONTEXT:\n";
    block += *project_text;
  }
  return block;
}

}  // namespace live
