#pragma once
// What each Self session was shown of its agent's stored context. Whatever prints the stored context
// into a session (the download, the session resume) keeps a copy of the live context it printed, and
// of the agent's context for the project it printed it in, keyed by the Claude session that received
// it; a signoff from that session then keeps, with each part of its final words, what that part of the
// stored context gained since: the saves it was never shown.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace live {

// The heading under which a signoff keeps the lines its session was not shown.
inline constexpr std::string_view UNSEEN_SAVE_LABEL = "Unseen Save";

// How many sessions' copies an agent keeps besides the session that holds it; the oldest go first.
inline constexpr std::size_t SHOWN_COPIES_KEPT = 8;

// What a session was shown of the agent's context for one project: the project as the user's folder
// names it, and the text (empty when there was none).
struct ShownProject {
  std::string project;
  std::string text;
};

// <perch of self_id>/.shown/<session>.md
std::filesystem::path shown_copy_path(std::string_view self_id, std::string_view session);
// <perch of self_id>/.shown/<session>.project-<the project's store name>.md
std::filesystem::path shown_project_copy_path(std::string_view self_id, std::string_view session,
                                              std::string_view project);

// The Claude session a command runs in (ZELK_SESSION_ID), when it has the shape of one.
std::optional<std::string> own_session();

// Replaces the copies of what `session` was shown: the live context, and the context of the project it
// was printed in (nothing when it was printed outside a project); its copies of other projects'
// contexts stay, as the session still holds what it was shown of them (a /clear or /compact starts a
// new session). The copies of the oldest other sessions beyond SHOWN_COPIES_KEPT are dropped, except
// those of the session the agent's record names. Nothing is kept for an id outside the agent id rule, a
// session that is not a session id, or an agent without a perch folder.
void record_shown(std::string_view self_id, std::string_view session, std::string_view live,
                  const std::optional<ShownProject>& project);

// After a signoff, what the session wrote becomes what it was shown of that part; the other part's
// copy stays as it is. A copy that cannot be written is said on stderr and removed, so that no older copy
// stands for it.
void replace_shown_live(std::string_view self_id, std::string_view session, std::string_view live);
void replace_shown_project(std::string_view self_id, std::string_view session, const ShownProject& project);

// The copy of the live context kept for the session; nothing when there is none. A copy that is there
// but cannot be read counts as shown nothing (empty), and is said on stderr.
std::optional<std::string> read_shown(std::string_view self_id, std::string_view session);

// What the session was shown of the project's context: its copy, or empty when the session was shown
// the stored context without it. Nothing when the session has no copy at all.
std::optional<std::string> read_shown_project(std::string_view self_id, std::string_view session,
                                              std::string_view project);

// One part of the final words followed by the lines of `stored` that the session was not shown: lines
// that neither `shown` nor `words` hold, blank lines and the head frontmatter left out, each once, in
// their order, with one blank line before each dated heading after the first line.
// They go under one dated heading (UNSEEN_SAVE_LABEL, `written`), unless they begin with a dated
// heading of their own (an earlier signoff's, a brief's or a pending section's), which then stands for
// them. The words alone when no such line is left.
std::string keep_unseen(std::string_view words, std::string_view stored, std::string_view shown,
                        std::int64_t written);

}  // namespace live
