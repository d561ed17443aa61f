#include "live/live_id.hpp"

#include <fmt/core.h>

#include "common/id_validate.hpp"

namespace live {

common::Result<void> check_live_agent_id(std::string_view id) {
  if (!common::validate_agent_id(id) || id.front() == '-') return common::fail(fmt::format("INVALID_ID:{}", id));
  return {};
}

}  // namespace live
