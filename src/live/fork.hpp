#pragma once
// `live fork`: a new live agent that starts from a copy of an existing agent's context. The copy is
// committed in the new agent's branch of the tracked store; then the new agent is started.
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace live {

// Checks both ids, copies the source's live_context.md (and memformat.xml when it has one) into the new
// agent's folder of the tracked store, stamps the new agent's record and commits the copy. Refused,
// with a text that opens with an upper-case tag and a colon: an invalid id (INVALID_SRC, INVALID_NEW_ID,
// also for a new id that names a psyche or worker perch), equal ids (INVALID_FORK), a new id that
// already has a perch or stored context (COLLISION: a fork never overwrites an agent's memory), a
// source without live context (NO_CONTEXT), a failed copy (COPY_FAILED). A failed commit is a warning.
std::expected<void, std::string> fork_files_only(std::string_view src, std::string_view new_id);

}  // namespace live
