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
  std::string id;

  // "invalid agent_id '<id>': must match [A-Za-z0-9_-]{1,64}"
  std::string message() const;
};

// Accepts 1 to 64 characters of A-Z, a-z, 0-9, '_' and '-'; nothing is trimmed or changed.
std::expected<void, InvalidAgentId> validate_agent_id(std::string_view id);

}  // namespace common
