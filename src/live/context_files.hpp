#pragma once
// Where a live agent's context files lie in the tracked store, and the reads and writes every
// component uses on them: the live context and the memory-format document in the agent's worktree,
// the agent's context for one project in that project's worktree.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace live {

inline constexpr std::string_view LIVE_CONTEXT_FILE = "live_context.md";
inline constexpr std::string_view MEMFORMAT_FILE = "memformat.xml";

// <tracked root>/agents/<self_id>/live_context.md and .../memformat.xml. The id is joined unchanged:
// callers check it with the agent id rule first.
std::filesystem::path live_context_path(std::string_view self_id);
std::filesystem::path memformat_path(std::string_view self_id);
// <tracked root>/projects/<project>/<self_id>.md.
std::filesystem::path project_context_path(std::string_view project, std::string_view self_id);

// The whole file as UTF-8 text; nothing when it is missing, not a file, unreadable or not UTF-8.
std::optional<std::string> read_context_text(const std::filesystem::path& path);

// Where a session is given one worktree's stored files from: the files on disk, as the worktree is
// settled on its own branch (told from git's own files, no git run); otherwise its branch's tip, one git
// run for each file read, and never the older files, the user's edits or git's conflict markers that the
// worktree holds then: the branch is the memory, and the worktree the user's.
struct StoredSource {
  std::filesystem::path worktree;
  std::optional<std::string> branch;  // the worktree's own branch, when the worktree is not settled on it
  std::string why;                    // how it is not
  std::string unread;                 // why the branch could not be read, when the files on disk were read instead
};
StoredSource stored_source(const std::filesystem::path& worktree);

// A file as a session is given it: `stored_source` of its folder, then `read_stored_text`.
std::optional<std::string> read_stored_file(const std::filesystem::path& path);

// `file` of the worktree as a session is given it (see StoredSource); nothing when it is missing or not
// UTF-8 text. A branch that cannot be read leaves the file on disk to read, and says why in `unread`.
std::optional<std::string> read_stored_text(StoredSource& source, std::string_view file);

// A save of `text` as `file` while the worktree is not settled on its branch: committed onto the branch
// with `subject` (see common::commit_onto_branch), the worktree left as the user has it. Nothing when the
// worktree is settled: the caller writes the file and commits it there.
std::optional<common::Result<void>> save_onto_branch(const StoredSource& source, std::string_view file,
                                                     std::string_view text, std::string_view subject);

// The one line that tells whoever is given the stored files that the worktree is not settled on its
// branch (they are the branch's then) and names `zelk doctor --fix`; nothing when it is.
std::optional<std::string> off_branch_warning(const StoredSource& source);

// Replaces the file whole with `text` (creating its folder when missing), through a temporary name of
// its own, so a reader never sees half of it. The error holds the system's reason.
common::Result<void> write_context_text(const std::filesystem::path& path, std::string_view text);

// Adds `text` after the file's last byte, creating the file (and its folder) when missing. A failed
// write leaves the file as it was: its old length is restored, and a file this call created is removed.
// The error holds the system's reason.
common::Result<void> append_context_text(const std::filesystem::path& path, std::string_view text);

}  // namespace live
