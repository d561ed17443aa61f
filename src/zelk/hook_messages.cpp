#include "zelk/hook_messages.hpp"

#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <system_error>
#include <vector>

#include "common/hook_output.hpp"
#include "common/spool.hpp"
#include "common/utf8.hpp"
#include "zelk/dispatch.hpp"
#include "zelk/echo_commune.hpp"
#include "zelk/hook_payload.hpp"

namespace zelk {

namespace {

// A tool call inside a subagent carries the subagent's id: it gets its own working perch's messages,
// never those of the main session.
std::optional<common::PerchEntry> perch_for(const HookPayload& payload) {
  if (payload.agent_id) return subagent_perch(*payload.agent_id);
  return session_perch(payload);
}

int run_pending_hook(std::string_view registered_event) {
  try {
    HookPayload payload = read_hook_payload();
    auto zelkery = hook_zelkery_dir();
    if (!zelkery) return 0;
    auto perch = perch_for(payload);
    if (!perch) return 0;
    // A prompt begins the session's next turn: a signoff whose read began in the last one was given up,
    // and what the session says is to be echoed again.
    if (registered_event == "UserPromptSubmit" && payload.session_id && !payload.agent_id) {
      end_signoff_read(perch->id, *payload.session_id);
    }
    const std::string event = answer_event_name(payload, registered_event);
    show_pending_block(perch->id, *zelkery, [&](const std::string& block) {
      const std::string line = hook_context_line(event, block);
      return std::fputs(line.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
    });
  } catch (const std::exception&) {
    // Whatever went wrong, the session goes on: messages not yet drained stay waiting.
  }
  return 0;
}

}  // namespace

bool show_pending_block(std::string_view perch_id, const common::fs::path& zelkery,
                        const std::function<bool(const std::string&)>& show) {
  if (!common::check_perch_id(perch_id)) return false;
  // Without a spool nothing waits; draining would only create an empty one on every tool call.
  std::error_code ec;
  if (!common::fs::exists(zelkery / common::path_from_utf8(perch_id) / "spool.db", ec)) return false;
  // The block goes out before anything is marked, and only what it showed whole is marked then: what
  // it left out waits on in place, in its order, for the next hook or a poll. Only as much of the
  // waiting messages is read as a block can show.
  bool shown = false;
  (void)common::drain_all_shown(perch_id, zelkery, common::ZELK_MESSAGES_MAX_BYTES,
                                [&](std::vector<common::HookRow> rows) -> common::HookShown {
                                  if (rows.empty()) return {};
                                  std::vector<common::PendingMessage> messages;
                                  messages.reserve(rows.size());
                                  for (common::HookRow& row : rows) {
                                    messages.push_back({std::move(row.from_id), std::move(row.body), row.cut});
                                  }
                                  const auto block = common::render_zelk_messages(messages, perch_id);
                                  shown = show(block.text);
                                  if (!shown) return {};
                                  return {block.whole, block.head};
                                });
  return shown;
}

int run_hook_check(const cli::HookCheckArgs&) { return run_pending_hook("PreToolUse"); }

int run_hook_prompt(const cli::HookPromptArgs&) { return run_pending_hook("UserPromptSubmit"); }

}  // namespace zelk
