#include "live/pending.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/context_lock.hpp"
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

void warn(std::string_view message) { std::fprintf(stderr, "\x1b[31m\u26a0 %.*s\x1b[0m\n", static_cast<int>(message.size()), message.data()); }

// Where a claim that is not used up goes: back under the drop's name, or, when a newer drop holds that
// name, kept where it is (a later fold takes it over once this process has ended).
std::string give_back(const DropClaim& claim) {
  if (return_drop_claim(claim)) return " (drop file retained for retry)";
  return fmt::format(" (a newer drop took its name; this one is kept at {})", common::path_to_utf8(claim.claimed));
}

// The drops of one kind, claimed: the copies that consumers which ended left behind, oldest first, then
// the drop itself. Texts that are not UTF-8 stay where a consumer finds them, unread.
struct KindClaim {
  DropClaim claim;
  bool left_by_another = false;  // taken over from a consumer that ended while it held it
};

std::vector<KindClaim> claim_kind(const std::filesystem::path& drop) {
  std::vector<KindClaim> claims;
  auto keep = [&](std::expected<DropClaim, DropClaimError> claim, bool left) {
    if (!claim) return;
    if (!common::is_valid_utf8(claim->text)) {
      return_drop_claim(*claim);
      return;
    }
    claims.push_back({std::move(*claim), left});
  };
  // A copy that a psyche run used, left by a wrapper that ended before removing it, is not pending.
  (void)remove_used_claims(drop);
  for (const auto& abandoned : abandoned_claims(drop)) keep(reclaim_drop_file(abandoned, drop), true);
  keep(claim_drop_file(drop), false);
  return claims;
}

}  // namespace

std::string dated_section(std::string_view label, std::int64_t written, std::string_view text) {
  std::string section = fmt::format("\n## {} (written {})\n", label, common::local_rfc3339_at(written));
  section += text;
  if (text.empty() || text.back() != '\n') section += '\n';
  return section;
}

bool append_pending_sections(std::string& out, const std::filesystem::path& cwd, std::string_view self_id) {
  if (!common::validate_kept_agent_id(self_id)) return false;
  const auto context_path = live_context_path(self_id);
  // Taken at the first drop and held to the end: an amendment or a routing that rewrites the file
  // meanwhile would erase the section after the drop is gone. Not had in time, it is not asked for
  // again, and every drop stays pending.
  std::optional<common::Result<platform::FileLock>> lock;
  bool appended = false;
  for (const auto& [kind, label] : kKinds) {
    const auto drop = cwd / ".claude" / fmt::format("{}-{}.md", self_id, kind);
    for (const auto& [claim, left_by_another] : claim_kind(drop)) {
      if (!lock) {
        // Only a drop to fold needs the agent's folder in the store (its git runs cost a session start
        // more than everything else). Whatever the store answers, the section still goes into the
        // agent's folder, which the append makes.
        (void)common::ensure_agent_worktree(self_id);
        lock = common::lock_agent_context(self_id);
      }
      if (!*lock) {
        warn(fmt::format("psyche-download: live context of {} is held by another writer: {}{}", self_id,
                         lock->error().message, give_back(claim)));
        continue;
      }
      const auto written = std::chrono::duration_cast<std::chrono::seconds>(claim.modified.time_since_epoch()).count();
      const std::string section = dated_section(label, written, claim.text);
      // The branch holds the memory while the worktree is the user's: the section goes onto it there.
      StoredSource stored = stored_source(context_path.parent_path());
      // A fold killed between its append and the claim's removal left the claim to us: the section, with
      // the drop's own time in its heading, is in the context already and is not added twice.
      const auto current = left_by_another || stored.branch ? read_stored_text(stored, LIVE_CONTEXT_FILE) : std::nullopt;
      if (left_by_another && current && current->find(section) != std::string::npos) {
        (void)finish_drop_claim(claim);
        continue;
      }
      const std::string subject = common::compose_commit_subject("pending", self_id, "live_context", label);
      if (auto onto = save_onto_branch(stored, LIVE_CONTEXT_FILE, current.value_or("") + section, subject)) {
        if (!*onto) {
          warn(fmt::format("psyche-download: failed to add pending {} for {} to {}: {}{}", kind, self_id,
                           *stored.branch, onto->error().message, give_back(claim)));
          continue;
        }
      } else if (auto added = append_context_text(context_path, section); !added) {
        warn(fmt::format("psyche-download: failed to append pending {} for {} to {}: {}{}", kind, self_id,
                         common::path_to_utf8(context_path), added.error().message, give_back(claim)));
        continue;
      }
      (void)finish_drop_claim(claim);
      if (!out.empty() && out.back() != '\n') out += '\n';
      out += section;
      appended = true;
    }
  }
  return appended;
}

}  // namespace live
