#pragma once
// `live list`: the perch listing restricted to live agents (each with its psyche and worker perches);
// verbose adds a line on each agent's psyche wrapper.
#include <string>
#include <string_view>

#include "common/list_filter.hpp"

namespace live {

// The row of a flat perch whose record is in state live.
bool is_live_agent(const common::ListRow& row);

// "psyche: wrapper_pid=N alive=true|false gen=G session_uuid=U", a "-" for what is not known.
std::string psyche_summary_line(std::string_view self_id);

}  // namespace live
