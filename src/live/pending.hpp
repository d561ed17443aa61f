#pragma once
// Pending sections: commune and signoff drops that Self left in a project and nobody has consumed yet
// are folded into the agent's live context when its payload is next built, each under a dated heading.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace live {

// One section as it is added after the live context's last byte: "\n## <label> (written <time>)\n",
// the text, and a line feed when the text does not end with one. The time is `written` (UNIX seconds)
// in local time, "%Y-%m-%dT%H:%M:%S%:z".
std::string dated_section(std::string_view label, std::int64_t written, std::string_view text);

// Folds `<cwd>/.claude/<self_id>-commune.md`, then `...-signoff.md`: each present drop (a regular
// file holding UTF-8 text), after the copies of it that a consumer which has ended left claimed, is
// claimed, appended to the agent's live_context.md under the agent's context lock as
//   "\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\n" + text [+ "\n"]
// (the time is the drop's modification time in local time), deleted, and added to `out` as well.
// A drop that cannot be appended stays pending: the file is restored to its old length, the drop goes
// back under its name and one red warning line goes to stderr. True when at least one section was
// added. An id outside the agent id rule touches nothing.
bool append_pending_sections(std::string& out, const std::filesystem::path& cwd, std::string_view self_id);

}  // namespace live
