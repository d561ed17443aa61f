// The hook payload readers: Claude Code hands every hook a JSON payload on stdin, and a hook must never
// break the session, whatever arrives. The strict reader refuses or reads (and what it reads writes
// back the same); the payload's keys come only from a well-formed object; the session id that reaches
// the shell-sourced environment file stays one line; and the context a hook prints is one line of
// JSON that gives back the messages block, however the messages were made.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/hook_output.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "fuzz_support.hpp"
#include "zelk/hook_payload.hpp"
#include "zelk/plugin_env.hpp"

namespace {

std::filesystem::path env_file() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("zelk-fuzz-env-" + std::to_string(getpid()));
  return path;
}

void check_payload(std::string_view text) {
  auto strict = common::parse_json_strict(text);
  if (strict) {
    // What the strict reader takes, it writes back to a text it takes again as the same value.
    const std::string written = common::to_compact_json(*strict);
    auto again = common::parse_json_strict(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *strict);
  }

  // The payload's keys come from a text that is one strict JSON object but for repeats below its top.
  auto noted = common::parse_json_noting_repeats(text);
  const bool top_repeated = noted && std::any_of(noted->repeated_keys.begin(), noted->repeated_keys.end(),
                                                 [](const common::RepeatedKey& r) { return r.path.empty(); });
  const zelk::HookPayload payload = zelk::parse_hook_payload(text);
  for (const auto* key : {&payload.session_id, &payload.hook_event_name, &payload.agent_id,
                          &payload.notification_type}) {
    if (!key->has_value()) continue;
    FUZZ_CHECK(noted && noted->value.is_object() && !top_repeated);
    FUZZ_CHECK(!(*key)->empty());
  }
  if (payload.session_id) {
    const common::Json* member = common::find_member(noted->value, "session_id");
    FUZZ_CHECK(member != nullptr && member->is_string() && member->get<std::string>() == *payload.session_id);
  }

  // The environment file gets one complete line for a session id, or nothing.
  std::error_code ec;
  std::filesystem::remove(env_file(), ec);
  zelk::plugin_env::write_session_id_at(env_file(), text);
  if (std::FILE* f = std::fopen(env_file().c_str(), "rb")) {
    std::string written;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) written.append(buffer, n);
    std::fclose(f);
    FUZZ_CHECK(written.starts_with("export ZELK_SESSION_ID=\""));
    FUZZ_CHECK(written.ends_with("\"\n"));
    FUZZ_CHECK(written.find('\n') == written.size() - 1);
    FUZZ_CHECK(written.find('\r') == std::string::npos);
    FUZZ_CHECK(written.find('\0') == std::string::npos);
  }
}

// Messages from the input: records split at 0x1E, each a sender and a body split at 0x1F.
std::vector<common::PendingMessage> messages_from(std::string_view text) {
  std::vector<common::PendingMessage> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\x1e');
    std::string_view record = text.substr(0, end);
    const std::size_t split = record.find('\x1f');
    if (split == std::string_view::npos) {
      out.push_back({"", std::string(record)});
    } else {
      out.push_back({std::string(record.substr(0, split)), std::string(record.substr(split + 1))});
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

void check_block(std::string_view text) {
  const auto messages = messages_from(text);
  const common::ZelkMessagesBlock block = common::render_zelk_messages(messages, "alpha");
  FUZZ_CHECK(block.whole + (block.head ? 1 : 0) <= messages.size());
  FUZZ_CHECK(block.text.starts_with("<zelk_messages>\n"));
  // Within the limit, the truncation line aside; a list with messages always shows one at least.
  constexpr std::string_view kTruncation = "\n[Messages truncated. Run $ZELK poll to see remaining.]";
  const std::string_view kept = block.text.ends_with(kTruncation)
                                    ? std::string_view(block.text).substr(0, block.text.size() - kTruncation.size())
                                    : std::string_view(block.text);
  FUZZ_CHECK(kept.size() <= common::ZELK_MESSAGES_MAX_BYTES);
  FUZZ_CHECK(messages.empty() || block.whole > 0 || block.head);
  if (block.whole == messages.size()) {
    // Whole: one element per message, and no text of theirs opens or closes one.
    std::size_t opened = 0;
    for (std::size_t at = block.text.find("<zelk_message "); at != std::string::npos;
         at = block.text.find("<zelk_message ", at + 1)) {
      ++opened;
    }
    FUZZ_CHECK(opened == messages.size());
  }

  const std::string line = zelk::hook_context_line("PreToolUse", block.text);
  FUZZ_CHECK(line.ends_with("\n"));
  FUZZ_CHECK(line.find('\n') == line.size() - 1);
  auto parsed = common::parse_json_strict(std::string_view(line).substr(0, line.size() - 1));
  FUZZ_CHECK(parsed.has_value());
  const common::Json* output = common::find_member(*parsed, "hookSpecificOutput");
  FUZZ_CHECK(output != nullptr);
  const common::Json* context = common::find_member(*output, "additionalContext");
  FUZZ_CHECK(context != nullptr && context->is_string());
  if (common::is_valid_utf8(block.text)) FUZZ_CHECK(context->get<std::string>() == block.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_payload(text);
  check_block(text);
  return 0;
}
