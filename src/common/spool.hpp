#pragma once
// A perch's message spool: the SQLite file {base}/{id}/spool.db with the one table `messages`.
// Every operation opens its own connection and closes it before it returns; callers pass the
// zelkery directory as `base`. A delivered row is marked, never deleted; only expiry deletes rows.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace common {

// A waiting row as peek_all hands it out; `id` is the handle for mark_delivered.
struct SpoolRow {
  std::int64_t id = 0;
  std::string from_id;  // empty for an anonymous message
  std::string body;
  std::int64_t created_at = 0;  // UNIX seconds
};

// A drained message with its sender kept apart from the body.
struct DrainedMessage {
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
};

// Inserts one waiting message (no lifetime) and touches the perch's ".has-messages" marker.
// Any failure is returned and leaves the marker alone.
Result<void> spool_message(std::string_view perch_id, std::string_view from_id, std::string_view body,
                           const std::filesystem::path& base);
// The same for a message that waits for the hooks: the stream-side drains and count leave it alone.
Result<void> spool_message_deferred(std::string_view perch_id, std::string_view from_id, std::string_view body,
                                    const std::filesystem::path& base);

// Waiting rows that have not expired; the first counts deferred rows too, the second does not.
Result<std::int64_t> pending_count(std::string_view perch_id, const std::filesystem::path& base);
Result<std::int64_t> pending_count_non_deferred(std::string_view perch_id, const std::filesystem::path& base);

// Drains hand out each waiting row once, oldest first, and mark exactly the rows they return; a
// drain that fails marks nothing. Texts carry a "__REPLY_TO__:{from}\n" header when there is a sender.
//
// Every waiting row, deferred ones included: the hooks' drain.
Result<std::vector<std::string>> drain_all(std::string_view perch_id, const std::filesystem::path& base);
// A waiting row as the hooks read it: its sender, and its body whole or only its head.
struct HookRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;       // the whole body, or its first bytes (cut at a character's start)
  std::size_t cut = 0;    // bytes of the body (or of the sender) left unread; 0 when both are whole
};

// What the hooks showed of the rows handed to them: how many, from the front, whole; and whether the
// row after those was shown by its head, after which it is no hook's any more and waits for a poll.
struct HookShown {
  std::size_t whole = 0;
  bool head = false;
};

// The hooks' drain, which reads only what a block can show. The waiting rows, deferred included and
// oldest first, go to `show`, their senders and bodies read in place up to `max_bytes` in all: the row
// that reaches the limit comes cut and ends the list, so a cut last row means more may wait. Rows whose
// head a hook has shown before are passed over. The rows shown whole are marked delivered; every row
// not shown whole waits on, no longer deferred, so a poll can hand it out; a row shown by its head is
// remembered (beside the spool, in ".hook-heads") and never handed to the hooks again. The read and the
// marks share one transaction, as in every drain.
Result<void> drain_all_shown(std::string_view perch_id, const std::filesystem::path& base, std::size_t max_bytes,
                             const std::function<HookShown(std::vector<HookRow>)>& show);
// The oldest waiting row, deferred included (so not for the listening stream); nothing when none waits.
Result<std::optional<std::string>> drain_one(std::string_view perch_id, const std::filesystem::path& base);
// Waiting rows that are not deferred: the listening stream's drains.
Result<std::vector<std::string>> drain_non_deferred(std::string_view perch_id, const std::filesystem::path& base);
Result<std::vector<DrainedMessage>> drain_non_deferred_with_metadata(std::string_view perch_id,
                                                                     const std::filesystem::path& base);
// The oldest waiting row that is not deferred: a one-shot poll hands out one message and leaves the
// rest waiting. Rows that cannot be read are passed over and stay waiting, as with the list drains.
// Nothing when none waits.
Result<std::optional<DrainedMessage>> drain_one_non_deferred(std::string_view perch_id,
                                                             const std::filesystem::path& base);

// Which waiting rows a drain takes: every one (the hooks), or those that are not deferred (poll).
enum class DrainScope { All, NonDeferred };

// Hands the waiting rows of `scope`, oldest first and at most `limit` of them, to `deliver` one at a
// time, each under its own hold of the spool's write lock, and marks a row delivered only after
// `deliver` has taken it (given true); the first row refused stays waiting and ends the drain. So no
// other drain takes the same row, and a process killed while it hands out a row leaves that row waiting:
// it may be handed out again, but is never marked without having been handed out. Gives how many rows
// were taken.
Result<std::size_t> drain_each(std::string_view perch_id, const std::filesystem::path& base, DrainScope scope,
                               std::size_t limit, const std::function<bool(const DrainedMessage&)>& deliver);

// Every waiting row, deferred included, without marking any (expired rows are purged first).
Result<std::vector<SpoolRow>> peek_all(std::string_view perch_id, const std::filesystem::path& base);
// Marks the given rows delivered, all or none; unknown or already delivered ids are no error.
// An empty list does not even open the spool.
Result<void> mark_delivered(std::string_view perch_id, std::span<const std::int64_t> ids,
                            const std::filesystem::path& base);

// Whether the spool in `perch` holds any row not yet delivered, read without creating or changing
// anything. A perch without a spool file holds none; a spool that cannot be read is an error.
Result<bool> spool_holds_undelivered(const std::filesystem::path& perch);

}  // namespace common
