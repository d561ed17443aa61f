/*
 * Accepts agent ids of 1 to 64 ASCII letters, digits, '_' or '-', with a stricter form that also
 * refuses a leading '-'. A rejected id is kept in the error so its message can show it.
 */
#include "common/id_validate.hpp"

#include <algorithm>

#include "common/quoted.hpp"

namespace common {
namespace {

bool allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string InvalidAgentId::message() const {
  // Only validate_kept_agent_id sets LeadingDash, and only after the character check has passed,
  // so this id holds no control characters and needs no escaping.
  if (why == Why::LeadingDash) return "invalid agent_id '" + id + "': it may not begin with '-'";
  return "invalid agent_id '" + escape_controls(id) + "': must match [A-Za-z0-9_-]{1,64}";
}

std::expected<void, InvalidAgentId> validate_agent_id(std::string_view id) {
  if (id.empty() || id.size() > AGENT_ID_MAX_LENGTH || !std::ranges::all_of(id, allowed)) {
    return std::unexpected(InvalidAgentId{std::string(id)});
  }
  return {};
}

std::expected<void, InvalidAgentId> validate_kept_agent_id(std::string_view id) {
  // The general check runs first, so an empty id is refused before front() below reads it.
  if (auto valid = validate_agent_id(id); !valid) return valid;
  if (id.front() == '-') return std::unexpected(InvalidAgentId{std::string(id), InvalidAgentId::Why::LeadingDash});
  return {};
}

}  // namespace common
