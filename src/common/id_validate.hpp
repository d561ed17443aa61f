#pragma once
// The one rule an agent id must meet before it names a folder, a file, a branch or an argument.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace common {

inline constexpr std::size_t AGENT_ID_MAX_LENGTH = 64;

// A rejected id, kept unchanged.
struct InvalidAgentId {
  enum class Why { Characters, LeadingDash };
  std::string id;
  Why why = Why::Characters;

  // "invalid agent_id '<id>': must match [A-Za-z0-9_-]{1,64}" (a control character in the id shown as
  // \u{hex}, so the text stays one line), or "invalid agent_id '<id>': it may not begin with '-'".
  std::string message() const;
};

// Accepts 1 to 64 characters of A-Z, a-z, 0-9, '_' and '-'; nothing is trimmed or changed.
std::expected<void, InvalidAgentId> validate_agent_id(std::string_view id);

// The same without a leading "-": the id of an agent that lives (a perch, a wrapper process, a folder
// and a branch of the tracked store, arguments of the commands run for it). A leading "-" would read as
// an option wherever the id meets a command line, and the store refuses it. Every live command and
// everything that keeps an agent checks its ids with this.
std::expected<void, InvalidAgentId> validate_kept_agent_id(std::string_view id);

}  // namespace common
