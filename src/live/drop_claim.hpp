#pragma once
// Taking a drop file (Self's "<id>-commune.md" or "<id>-signoff.md" in a project's .claude folder) for
// exactly one consumer. The download's pending fold and the psyche wrapper both consume these files;
// each claims a drop before it reads it, so the two never both take the same text:
//
//   auto claim = claim_drop_file(path);          // renamed aside, then read
//   if (!claim) { ...Absent: someone else has it, or nothing is pending... }
//   ...use claim->text...
//   success: mark_drop_claim_used(*claim);       // renamed to its used name: never taken again
//            finish_drop_claim(*claim);          // the text is used up: delete it
//   failure: return_drop_claim(*claim);          // back under its name for the next attempt
//
// A consumer that ends while it holds a claim (stopped, killed, crashed mid-run) leaves the claimed
// copy behind under its own pid. The next consumer finds it with abandoned_claims and either gives it
// back under the drop's name or takes it over; both are one rename, so exactly one consumer gets it.
// A consumer that ends after it used the text but before it removed the file leaves it under its used
// name (".<name>.used.<pid>.<n>.<time>"), which the next consumer removes with remove_used_claims.
//
// A drop lies in a folder that a cloned repository controls, so only a regular file is ever taken: a
// symbolic link (to a private file, say) or anything else at the drop's name is refused and left alone.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/fs.hpp"

namespace live {

struct DropClaim {
  std::filesystem::path drop;     // the name Self wrote it under
  std::filesystem::path claimed;  // where it lies while claimed: ".<name>.claimed.<pid>.<n>.<time>" beside it
  std::string text;               // the whole content, bytes as written (not checked for UTF-8)
  platform::SystemTime modified;  // when Self last wrote it (a rename keeps it)
};

enum class DropRefusal {
  Absent,      // nothing there, or another consumer claimed it first
  NotRegular,  // a symbolic link, a folder or another kind of file: left untouched
  TooLarge,    // over the caller's limit: left in place
  Unreadable,  // a system error: left in place
};

struct DropClaimError {
  DropRefusal refusal;
  std::string message;  // empty for Absent
};

// Claims the drop at `drop`: renames it aside to a name no other process uses, then reads it without
// following links. Every refusal but Absent leaves the drop under its own name.
std::expected<DropClaim, DropClaimError> claim_drop_file(const std::filesystem::path& drop,
                                                         std::optional<std::uint64_t> max_bytes = std::nullopt);

// The text has been used (the psyche run that took it has ended): renames the claimed file to its used
// name and flushes the folder, so that a consumer which finds it after this one ended removes it instead
// of taking it again. `claim.claimed` names the file's new place; on a failure it is left as it was.
common::Result<void> mark_drop_claim_used(DropClaim& claim);

// The text is used up: removes the claimed file. A failure comes back (the file is hidden and never
// read again, but the caller's report should say it is still there).
common::Result<void> finish_drop_claim(const DropClaim& claim);

// Puts the claimed file back under the drop's name, for a later attempt. When a newer drop has taken
// that name meanwhile, nothing is replaced: the claimed file stays where it is and false comes back, so
// the caller can name `claim.claimed` in its report.
bool return_drop_claim(const DropClaim& claim);

// The claimed copies of `drop` whose claimer is no longer running (its pid names no process, or one
// that is not this program), oldest first. The caller must hold
// no claim of `drop` itself while it asks: a copy claimed under its own pid counts as abandoned (it is
// one that a newer drop kept from going back).
std::vector<std::filesystem::path> abandoned_claims(const std::filesystem::path& drop);

// Removes the used copies of `drop` (see mark_drop_claim_used) whose consumer is no longer running, and
// names them. A copy under a claimed name is never touched.
std::vector<std::filesystem::path> remove_used_claims(const std::filesystem::path& drop);

// Takes an abandoned copy over as a claim of this process and reads it, as claim_drop_file does for
// the drop itself. Absent when another consumer took it first.
std::expected<DropClaim, DropClaimError> reclaim_drop_file(const std::filesystem::path& abandoned,
                                                           const std::filesystem::path& drop,
                                                           std::optional<std::uint64_t> max_bytes = std::nullopt);

// Gives an abandoned copy back under the drop's name, for the next consumer. False when the name is
// taken (by a newer drop) or the copy is gone (another consumer took it).
bool restore_abandoned_claim(const std::filesystem::path& abandoned, const std::filesystem::path& drop);

}  // namespace live
