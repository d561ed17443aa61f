#pragma once
// `hook-check` (PreToolUse) and `hook-prompt` (UserPromptSubmit): hand the messages waiting for the
// session's perch to Claude Code as one <zelk_messages> block of additional context. Each message is
// shown once; with nothing waiting the hooks print nothing. They always exit 0.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/records.hpp"
#include "common/zelkery.hpp"

namespace zelk {

// Hands the messages waiting for the perch, deferred ones included, to `show` as one block (reading no
// more of them than the block can show), and marks delivered those the block shows whole once `show`
// reports the block shown (gives true). A first message too large for the block is shown by its head
// and then left to `poll`, so the messages behind it come at the next hook. Messages the size limit left
// out, and every message of a block that could not be shown, stay waiting for `poll` or the next hook;
// a hook killed before the marks leaves them all waiting. Nothing is shown when nothing waits, the perch
// has no spool yet, or the spool cannot be read. Gives whether a block was shown.
bool show_pending_block(std::string_view perch_id, const common::fs::path& zelkery,
                        const std::function<bool(const std::string&)>& show);

int run_hook_check(const cli::HookCheckArgs& args);
int run_hook_prompt(const cli::HookPromptArgs& args);

}  // namespace zelk
