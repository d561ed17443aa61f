#pragma once
// The context block: the agent's current live context and, when there is one, its context for the
// current project, as one plain text that the psyche (in the signoff envelope) and the echo commune's
// model are shown. Reading only: nothing is created, verified or written.
#include <string>
#include <string_view>

namespace live {

// Stands in for a live context that cannot be read as text.
inline constexpr std::string_view NO_LIVE_CONTEXT_YET = "(none \u2014 first commune)";

// "CURRENT_LIVE_CONTEXT:\n" and the whole of agents/<id>/live_context.md (frontmatter included), or
// NO_LIVE_CONTEXT_YET; then, when the current directory names a project whose projects/<name>/<id>.md
// can be read, "\n\nCURRENT_PROJECT_CONTEXT:\n" and that file's whole text. Never fails.
std::string compose_context_block(std::string_view agent_id);

}  // namespace live
