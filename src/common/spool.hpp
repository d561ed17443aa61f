#pragma once
// A perch's message spool: the SQLite file {base}/{id}/spool.db with the one table `messages`.
// Every operation opens its own connection and closes it before it returns; callers pass the
// zelkery directory as `base`. A delivered row is marked, never deleted; only expiry deletes rows (a
// listener's own row for a frame it is printing goes once the frame is out, see ClaimedRow).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite.hpp"

namespace common {

// A waiting row as peek_all hands it out; `id` is the handle for mark_delivered.
struct SpoolRow {
  std::int64_t id = 0;
  std::string from_id;  // empty for an anonymous message
  std::string body;
  std::int64_t created_at = 0;  // UNIX seconds
};

// A drained message with its sender kept apart from the body, and the row it was taken from.
struct DrainedMessage {
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  std::int64_t id = 0;
};

// A message's id: MESSAGE_ID_CHARS lowercase hexadecimal digits, random. A spool stores a message once
// under its id, however often it is offered.
inline constexpr std::size_t MESSAGE_ID_CHARS = 32;
std::string new_message_id();
bool is_message_id(std::string_view text);

// Inserts one waiting message (no lifetime) and touches the perch's ".has-messages" marker. A message
// whose id the spool knows already is not stored again (that is success); without an id it gets a new
// one. When another process holds the spool's lock for longer than a normal hold (half a second: a
// reader stopped in the middle of a drain), the message goes to an overflow entry beside the spool
// instead, written through to the disk, which the next drain or hook moves into the spool: a reader
// never costs a sender its message, nor more than that half second. While an entry waits there, later
// messages go there too, so that none is handed out before one sent earlier. Any other failure is
// returned and leaves the marker alone.
Result<void> spool_message(std::string_view perch_id, std::string_view from_id, std::string_view body,
                           const std::filesystem::path& base, std::string_view msg_id = {});
// The same for a message that waits for the hooks: the stream-side drains and count leave it alone.
Result<void> spool_message_deferred(std::string_view perch_id, std::string_view from_id, std::string_view body,
                                    const std::filesystem::path& base, std::string_view msg_id = {});

// Whether the process `pid` still hands out what it claimed in the spool of `perch_id`; a claim whose
// holder does not is put back to waiting by the next drain or peek. Without a check set, a claim holds
// while its process is alive; the program sets one that also asks whether that process is one of its
// own reading that perch, so that a process id taken over by another program hides nothing.
using ClaimHolderCheck = bool (*)(std::uint32_t pid, std::string_view perch_id);
void set_claim_holder_check(ClaimHolderCheck check);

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
// marks share one transaction, as in every drain. A hook must not stall its session, so this waits only
// briefly for a lock another process holds (a poll stopped in the middle of a claim): then `show` is not
// called, nothing is marked, and the error says the spool is busy.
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

// A row that a reader has claimed is out of every drain while it hands the row out: its `delivered`
// cell holds minus the reader's process id instead of 0 or 1. The reader then marks it delivered, or
// puts it back to waiting when it could not hand it out. A claim whose process is gone counts as
// waiting again: every drain and peek puts such rows back first. So a reader holds no lock while it
// hands a message out, and a reader killed meanwhile leaves that message to be handed out again.
//
// A message this process stored claimed (a frame its poll has received and is printing), with the
// connection that stored it kept open, so that settling it after a slow print costs one statement. A
// process that dies holding one leaves the row to be handed out by the next reader.
class ClaimedRow {
 public:
  std::int64_t id() const { return id_; }
  // The row goes: its message is out (a frame's row is kept only while the frame is printed), or its
  // sender withdrew it and stores it itself.
  Result<void> drop();
  // The message could not be handed out: the row waits for any reader, like any spooled message.
  Result<void> give_back();

 private:
  friend Result<std::optional<ClaimedRow>> spool_claimed(std::string_view, std::string_view, std::string_view,
                                                         const std::filesystem::path&, std::string_view);
  ClaimedRow(Db db, std::string perch_id, std::int64_t id);
  Result<void> settle(std::string_view sql);
  std::optional<Db> db_;
  std::string perch_id_;
  std::int64_t id_ = 0;
};

// Inserts a message already claimed by this process; nothing when the spool knows its id already.
Result<std::optional<ClaimedRow>> spool_claimed(std::string_view perch_id, std::string_view from_id,
                                                std::string_view body, const std::filesystem::path& base,
                                                std::string_view msg_id = {});
// Puts every claimed row back to waiting, whoever claimed it: for the one reader that holds the perch,
// at its start, when any claim left in the spool is one its dead predecessors made.
Result<void> return_all_claims(std::string_view perch_id, const std::filesystem::path& base);

// How many waiting rows a SpoolDrain claims in one transaction. A reader stopped in the middle of a
// drain hides at most this many rows from the hooks, until it goes on or ends.
inline constexpr std::size_t SPOOL_CLAIM_BATCH = 8;

// Hands the waiting rows of one perch to a reader one at a time, oldest first. The rows are claimed a
// few at a time (SPOOL_CLAIM_BATCH) in a short transaction, then each is handed to `deliver` with no
// lock held and marked delivered before the next row is handed out (when `deliver` took it, giving
// true), in a commit of its own or, for the last row of a batch, in the next batch's claim; or put
// back to waiting with the rest of its batch (false, which also ends the round). No other drain takes
// a claimed row, and a process killed while it hands out a row leaves that row, and the rest of
// its batch, to be handed out again: never marked without having been handed out.
//
// Where the spool takes no writes (a full disk, or no room for its side files, when it is read as it
// stands), a row is handed out unclaimed and marked afterwards when that can be written; the rows
// handed out but not marked are noted beside the spool (an empty file each, when even that can be
// made), so that neither this drain nor a later one hands them out again, and their marks are tried
// again at each later round.
class SpoolDrain {
 public:
  SpoolDrain(std::string perch_id, std::filesystem::path base, DrainScope scope);

  // One round over what waits now, at most `limit` rows; gives how many were taken.
  Result<std::size_t> take(std::size_t limit, const std::function<bool(const DrainedMessage&)>& deliver);

 private:
  std::string perch_id_;
  std::filesystem::path base_;
  DrainScope scope_;
  void note_unmarked(std::int64_t id);
  std::vector<std::int64_t> unmarked_;  // handed out, not yet marked (sorted)
  bool unmarked_read_ = false;          // the notes beside the spool have been read
};

// One round of a SpoolDrain that lives for this call only.
Result<std::size_t> drain_each(std::string_view perch_id, const std::filesystem::path& base, DrainScope scope,
                               std::size_t limit, const std::function<bool(const DrainedMessage&)>& deliver);

// Every waiting row, deferred included, without marking any (expired rows are purged first).
Result<std::vector<SpoolRow>> peek_all(std::string_view perch_id, const std::filesystem::path& base);
// Marks the given rows delivered, all or none; unknown or already delivered ids are no error.
// An empty list does not even open the spool.
Result<void> mark_delivered(std::string_view perch_id, std::span<const std::int64_t> ids,
                            const std::filesystem::path& base);

// Whether the spool in `perch` holds any row not yet delivered (or overflow entries wait beside it),
// read without creating or changing anything. A perch without a spool file holds none; a spool that cannot be read is an error.
Result<bool> spool_holds_undelivered(const std::filesystem::path& perch);

// The hidden files in the overflow folder of `perch` that sends killed while writing their entry left
// behind: older than any entry takes to write, so no send still writes them, and never handed over, so
// their senders were not told the message was kept. Every fold removes them; so does the second here,
// which answers how many went.
std::vector<std::filesystem::path> abandoned_overflow_files(const std::filesystem::path& perch);
std::size_t remove_abandoned_overflow_files(const std::filesystem::path& perch);

}  // namespace common
