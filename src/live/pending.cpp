#include "live/pending.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/id_validate.hpp"
#include "common/time.hpp"
#include "common/tracked.hpp"
#include "common/utf8.hpp"
#include "live/context_files.hpp"
#include "live/drop_claim.hpp"

namespace live {

namespace {

struct PendingKind {
  std::string_view kind;
  std::string_view label;
};

constexpr PendingKind kKinds[] = {{"commune", "Pending Commune"}, {"signoff", "Pending Signoff"}};

std::string pending_section(std::string_view label, std::int64_t written, std::string_view text) {
  std::string section = fmt::format("\n## {} (written {})\n", label, common::local_rfc3339_at(written));
  section += text;
  if (text.empty() || text.back() != '\n') section += '\n';
  return section;
}

void warn(std::string_view message) { std::fprintf(stderr, "\x1b[31m\u26a0 %.*s\x1b[0m\n", static_cast<int>(message.size()), message.data()); }

}  // namespace

bool append_pending_sections(std::string& out, const std::filesystem::path& cwd, std::string_view self_id) {
  if (!common::validate_agent_id(self_id)) return false;
  // Whatever the store answers, the section still goes into the agent's folder, which the append makes.
  (void)common::ensure_agent_worktree(self_id);
  const auto context_path = live_context_path(self_id);
  bool appended = false;
  for (const auto& [kind, label] : kKinds) {
    const auto drop = cwd / ".claude" / fmt::format("{}-{}.md", self_id, kind);
    auto claim = claim_drop_file(drop);
    if (!claim) continue;
    if (!common::is_valid_utf8(claim->text)) {
      return_drop_claim(*claim);
      continue;
    }
    const auto written = std::chrono::duration_cast<std::chrono::seconds>(claim->modified.time_since_epoch()).count();
    const std::string section = pending_section(label, written, claim->text);
    if (auto added = append_context_text(context_path, section); !added) {
      std::string message = fmt::format("psyche-download: failed to append pending {} for {} to {}: {}", kind, self_id,
                                        context_path.string(), added.error().message);
      if (return_drop_claim(*claim)) {
        message += " (drop file retained for retry)";
      } else {
        message += fmt::format(" (a newer drop took its name; this one is kept at {})", claim->claimed.string());
      }
      warn(message);
      continue;
    }
    finish_drop_claim(*claim);
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += section;
    appended = true;
  }
  return appended;
}

}  // namespace live
