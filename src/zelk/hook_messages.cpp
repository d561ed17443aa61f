#include "zelk/hook_messages.hpp"

#include <cstdio>
#include <exception>
#include <system_error>
#include <vector>

#include "common/hook_output.hpp"
#include "common/spool.hpp"
#include "zelk/dispatch.hpp"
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
    auto block = take_pending_block(perch->id, *zelkery);
    if (!block) return 0;
    std::fputs(hook_context_line(answer_event_name(payload, registered_event), *block).c_str(), stdout);
    std::fflush(stdout);
  } catch (const std::exception&) {
    // Whatever went wrong, the session goes on: messages not yet drained stay waiting.
  }
  return 0;
}

}  // namespace

std::optional<std::string> take_pending_block(std::string_view perch_id, const common::fs::path& zelkery) {
  if (!common::check_perch_id(perch_id)) return std::nullopt;
  // Without a spool nothing waits; draining would only create an empty one on every tool call.
  std::error_code ec;
  if (!common::fs::exists(zelkery / common::fs::path(std::string(perch_id)) / "spool.db", ec)) return std::nullopt;
  // Only messages shown whole are marked delivered; what the size cut leaves out waits on in place,
  // in its order, for the next hook or a poll.
  std::optional<std::string> text;
  auto drained = common::drain_all_shown(perch_id, zelkery, [&](std::vector<std::string> texts) -> std::size_t {
    if (texts.empty()) return 0;
    std::vector<common::PendingMessage> messages;
    messages.reserve(texts.size());
    for (const std::string& t : texts) messages.push_back(common::pending_from_drained(t));
    common::ZelkMessagesBlock block = common::render_zelk_messages(messages);
    text = std::move(block.text);
    return block.whole;
  });
  if (!drained) return std::nullopt;
  return text;
}

int run_hook_check(const cli::HookCheckArgs&) { return run_pending_hook("PreToolUse"); }

int run_hook_prompt(const cli::HookPromptArgs&) { return run_pending_hook("UserPromptSubmit"); }

}  // namespace zelk
