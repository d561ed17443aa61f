#pragma once
// `hook-check` (PreToolUse) and `hook-prompt` (UserPromptSubmit): hand the messages waiting for the
// session's perch to Claude Code as one <zelk_messages> block of additional context. Each message is
// shown once; with nothing waiting the hooks print nothing. They always exit 0.
#include <optional>
#include <string>
#include <string_view>

#include "cli/records.hpp"
#include "common/zelkery.hpp"

namespace zelk {

// Drains every waiting message of the perch, deferred ones included, and gives the block. Messages
// that the size limit cut out of the block are spooled again, so `poll` or the next hook still shows
// them. Nothing when no message waits, the perch has no spool yet, or the spool cannot be read.
std::optional<std::string> take_pending_block(std::string_view perch_id, const common::fs::path& zelkery);

int run_hook_check(const cli::HookCheckArgs& args);
int run_hook_prompt(const cli::HookPromptArgs& args);

}  // namespace zelk
