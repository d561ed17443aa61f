#pragma once
// What a starting session learns of the perches it already owns: one active-perch block for every
// perch the session may claim, and for a live agent also its stored context and, when its listener
// has ended, how to restart it. The same blocks, wrapped, re-orient a session after /clear or /compact.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/zelkery.hpp"

namespace zelk::resume {

// The blocks, each line ending in "\n".
std::string live_block(std::string_view id);
std::string listener_block(std::string_view id);
// The payload without its trailing white space, then the closing tag on a line of its own.
std::string psyche_context_block(std::string_view id, std::string_view payload);
std::string orphan_warning(std::string_view id);

// Whether a session run by the Claude Code process `claude` may claim the perch: a self perch (in
// service, not a psyche, spine or touch perch), no worker perch, a textual pid or a live process, and
// a record that names no owning process or names `claude`. With `claude` unknown, any owner passes.
bool may_claim(const common::PerchEntry& perch, std::optional<std::uint32_t> claude);

// Whether the perch's listener has ended: its record, read again now, holds no pid of a live process.
bool listener_ended(const common::PerchEntry& perch);

// The blocks of every perch of `perches` the session may claim, in their order. Each live perch is
// first recorded in the project's agent registry as re-attached. The stored context printed for a live
// perch is recorded as shown to `session`, the Claude session that receives it, when one is named.
std::string active_perch_context(const std::vector<common::PerchEntry>& perches, std::optional<std::uint32_t> claude,
                                 const std::optional<std::string>& session = std::nullopt);

// The same for the whole perch home, printed on stdout.
void inject_active_perch_context(const std::optional<std::string>& session);

// A scripted session that wants no resume says so with ZELK_SKIP_RESUME, whatever its value.
bool resume_skipped();

// What a starting session gets: the active-perch context of `perches`, or nothing when resume is skipped.
std::string resume_context(const std::vector<common::PerchEntry>& perches, std::optional<std::uint32_t> claude,
                           const std::optional<std::string>& session = std::nullopt);

// The resume logic of `session-resume`: resume_context of the whole perch home on stdout, nothing when
// there is no perch home. The receiving session is the payload's session id, else (run from the
// session's shell, with no payload) ZELK_SESSION_ID.
void run_with_input(std::string_view payload);

// The re-orientation after /clear or /compact (`source` is "clear" or "compact") of a session that
// owns `perch`: the block it would get on resume, wrapped in a <quorvane-reorientation> tag.
std::string reorientation_block(const common::PerchEntry& perch, bool is_live, std::string_view source,
                                const std::optional<std::string>& session = std::nullopt);
// Prints it as the one JSON line through which SessionStart takes additional context.
void inject_reorientation(const common::PerchEntry& perch, bool is_live, std::string_view source,
                          const std::optional<std::string>& session);

}  // namespace zelk::resume
