#pragma once
// The file-drop arm: Self hands a commune, or its signoff, to the psyche by writing
// "<self id>-commune.md" or "<self id>-signoff.md" in its project's .claude folder; Self's listener
// announces the file to the psyche perch, and the wrapper feeds the file's text to the psyche's session
// and deletes it once the psyche took it. The announcement's own text never reaches the session.
//
// An announcement is an ordinary message on the wire, which any local process can send. So the path it
// names is only taken when it is exactly this agent's drop file in Self's project, and the file only
// when it is a regular file of sane size; anything else is treated like an announcement that did not
// parse, and nothing is read or deleted.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "live/wrapper/seams.hpp"
#include "live/wrapper/state.hpp"

namespace live::wrapper {

// A drop larger than this is not read: a commune is a few pages of text.
inline constexpr std::uint64_t DROP_FILE_MAX_BYTES = 4 * 1024 * 1024;

// The value of the first `key="..."` in `header`, unescaped ("&amp;" last, so "&amp;lt;" gives "&lt;");
// nothing when the key is missing, its value unterminated or empty.
std::optional<std::string> extract_attr_value(std::string_view header, std::string_view key);

// (kind, path) of the first `<EVENT type="file_drop"` announcement in `msg` (tag in any case, up to a
// closing "</EVENT>" in any case): kind "commune" or "signoff", a path that ends with "-<kind>.md" and
// holds "/.claude/". Nothing otherwise.
std::optional<std::pair<std::string, std::string>> parse_file_drop_event(std::string_view msg);

// Why `path` is not Self's drop of `kind` in `project_dir`, or nothing when it is: it must be absolute,
// free of "." and ".." parts, named "<self_id>-<kind>.md", lie in a folder that is project_dir/.claude
// once both are resolved, and be a regular file (not a link) of at most DROP_FILE_MAX_BYTES, or absent.
std::optional<std::string> drop_path_refusal(std::string_view self_id, const std::filesystem::path& project_dir,
                                             std::string_view kind, std::string_view path);

// Claims the drop, feeds it to the psyche (a commune envelope through a resume run, a signoff envelope
// through the final run) and deletes it when the run succeeded, else puts it back. Continue for a
// commune (whatever happened), BreakLoop for a signoff that reached its final run.
FileDropOutcome process_file_drop(WrapperState& state, std::string_view kind, std::string_view path);

}  // namespace live::wrapper
