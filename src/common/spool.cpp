#include "common/spool.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <utility>

#include "common/fatal.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/sqlite.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"

namespace common {

namespace {

namespace fs = std::filesystem;

// How long a reader (a poll's drain, a peek, a count) waits for the spool's lock held by another process.
constexpr int kBusyTimeoutMs = 5000;
// The lock is held for milliseconds in every normal case: a reader's claim of a few rows or its mark (no
// sync), a hook's block, a sender's insert (one sync of the log), a fold of overflow entries or a copy
// of the log into the database (a sync or two). A sync on a disk that a loaded machine keeps busy takes
// tens to a few hundred milliseconds, so a lock still held after half a second is most likely held by a
// process that has stopped (SIGSTOP, Ctrl-Z) in the middle of a hold. A sender does not wait for that
// one but keeps its message beside the spool, which loses nothing when the holder was only slow.
constexpr int kSenderLockWaitMs = 500;
// A hook that finds the lock held shows nothing and loses nothing: every message waits for the next
// tool call or a poll. So it waits only for the common holds, never long enough to stall its session.
constexpr int kHookLockWaitMs = 250;

constexpr const char* kSpoolSchema =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// Spools made before these columns existed gain them here; on a current table both fail, harmlessly.
// The index of open rows that also held claimed rows gives way to the one of waiting rows below, and
// every claim open at the upgrade gets a time row that says no time was kept (0), since claims are now
// found through their time rows. A time row already there may be one an earlier claim of the same row
// left, which a program from before claim times did not replace when it claimed the row again: kept, it
// would make that live claimer look like a later process under a reused id.
constexpr const char* kMigrations[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
    "DROP INDEX IF EXISTS messages_open",
    "INSERT OR REPLACE INTO claim_times (id, claimed_at) SELECT id, 0 FROM messages WHERE delivered < 0",
};

// The ids of the messages stored so far, kept apart from the messages so that the table of messages
// stays as every program that reads it knows it: a message that comes a second time under the same id
// (a sender that could not tell whether its listener had stored it, an overflow entry folded in twice)
// is stored once.
constexpr const char* kMessageIdsSchema =
    "CREATE TABLE IF NOT EXISTS message_ids (msg_id TEXT PRIMARY KEY, created_at INTEGER NOT NULL) WITHOUT ROWID";

// When each claimed row was claimed, in whole seconds rounded up, kept apart from the messages for the
// same reason: a live process under the claimer's pid that began after the claim holds only a reused
// id (0: claimed by a program that kept no time). Every claim writes its row here, so the claims are
// found through this table, which holds only a few rows: the claims, and the rows marked or given
// back since the last claim, whose time rows every claim's commit clears.
constexpr const char* kClaimTimesSchema =
    "CREATE TABLE IF NOT EXISTS claim_times (id INTEGER PRIMARY KEY, claimed_at INTEGER NOT NULL)";

constexpr const char* kSpoolSetup[] = {kSpoolSchema, kMessageIdsSchema, kClaimTimesSchema};

// Delivered rows stay for good, so a perch that lives long gathers tens of thousands of them, while
// every hook and every check of a poll looks only for the few rows still waiting, for claims (found
// through claim_times) and for rows with a lifetime, which none of this program's inserts gives. So
// each index holds only those rows: it stays a page or two however long the history. A claimed row is
// out of the index of waiting rows, so marking it, which a drain does in a commit of its own for
// nearly every message, writes the row's page alone. An index entry ends with its row id, so the first serves
// "ORDER BY id" and "id > ?" too. SQLite uses a partial index for a statement whose WHERE holds its
// condition word for word ("delivered = 0"). Programs that know nothing of the indexes keep them up to
// date all the same: SQLite does, for every writer.
//
// Programs from before claim_times claim a row by writing minus their process id into `delivered` alone,
// and one of them may still run after an upgrade: were it killed holding a claim, no reader that finds
// claims through their time rows would see that row again. So SQLite, which runs a file's triggers for
// every program that writes it, gives every new claim a time row that says no time was kept (0); one
// left by an earlier claim of the same row, since given back, must not speak for this one. A mark or a
// give-back (`delivered` 1 or 0) of a claimed row removes its time row, which the older program would
// otherwise leave behind for every message it hands out, and every hook would read them all. Programs of
// layouts 3 to 5 write their claim's real time after the claim, over the trigger's row. The connections
// of this program that claim rows note their times themselves and run no triggers (their claims clear
// the time rows of settled ones), and neither does a hook's, which marks rows by the dozen: run for each
// claim and mark of a drain, the triggers would cost it a sixth more work.
constexpr const char* kSpoolIndexesAndTriggers[] = {
    "CREATE INDEX IF NOT EXISTS messages_waiting ON messages (delivered) WHERE delivered = 0",
    "CREATE INDEX IF NOT EXISTS messages_lifetime ON messages (ttl_seconds) WHERE ttl_seconds > 0",
    "CREATE TRIGGER IF NOT EXISTS claim_has_time AFTER UPDATE OF delivered ON messages WHEN NEW.delivered < 0 "
    "BEGIN REPLACE INTO claim_times VALUES (NEW.id, 0); END",
    "CREATE TRIGGER IF NOT EXISTS claimed_insert_has_time AFTER INSERT ON messages WHEN NEW.delivered < 0 "
    "BEGIN REPLACE INTO claim_times VALUES (NEW.id, 0); END",
    "CREATE TRIGGER IF NOT EXISTS settled_claim_has_no_time AFTER UPDATE OF delivered ON messages "
    "WHEN OLD.delivered < 0 AND NEW.delivered >= 0 BEGIN DELETE FROM claim_times WHERE id = NEW.id; END",
};

// Version 1: the messages table with both columns above. Version 2: the table of message ids. Version 3:
// the table of claim times. Version 4: the indexes (the first of open rows, claimed ones too). Version 5:
// the index of waiting rows instead, and a time row for every claim. Version 6: the triggers that give
// a claim of any program its time row and take it away when the claim is settled, and a time row of no
// time for every claim open at the upgrade.
constexpr Layout kSpoolLayout{
    .version = 6, .setup = kSpoolSetup, .migrations = kMigrations, .indexes = kSpoolIndexesAndTriggers};

constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, delivered) VALUES (?1, ?2, ?3, 0, ?4, ?5)";
constexpr std::string_view kInsertMessageId =
    "INSERT INTO message_ids (msg_id, created_at) VALUES (?1, ?2) ON CONFLICT (msg_id) DO NOTHING";
// Ids are kept long past any retry of the message they name, then forgotten.
constexpr std::string_view kForgetOldMessageIds = "DELETE FROM message_ids WHERE created_at < ?1";
constexpr std::int64_t kMessageIdKeepSeconds = 7 * 24 * 3600;
constexpr std::string_view kPendingCount =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view kPendingCountNonDeferred =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR created_at + "
    "ttl_seconds >= ?1)";
constexpr std::string_view kPurge = "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view kSelectUndelivered = "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kSelectOne =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1";
constexpr std::string_view kSelectNonDeferred =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view kSelectNonDeferredMeta =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view kPeek =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kSelectAfter =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND id > ?1 ORDER BY id ASC LIMIT ?2";
constexpr std::string_view kSelectAfterNonDeferred =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 AND id > ?1 "
    "ORDER BY id ASC LIMIT ?2";
// A claimed row is not delivered yet either. The second form is for a spool older than claim_times.
constexpr std::string_view kAnyUndelivered =
    "SELECT EXISTS (SELECT 1 FROM messages WHERE delivered = 0) OR EXISTS (SELECT 1 FROM claim_times c CROSS JOIN "
    "messages m ON m.id = c.id WHERE m.delivered < 0)";
constexpr std::string_view kAnyUndeliveredUntimed =
    "SELECT EXISTS (SELECT 1 FROM messages WHERE delivered = 0 OR delivered < 0)";
constexpr std::string_view kMarkOne = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view kUndefer = "UPDATE messages SET deferred = 0 WHERE id = ?1";
// Claims: a claimed row's `delivered` holds minus the claiming process's id; claim_times its time, and
// the claims are found through that table's few rows, each row looked up by its id (CROSS JOIN keeps
// that order). A spool read as it stands may be older than that table: its claims have no time, and are
// found by reading the messages.
struct ClaimQueries {
  std::string_view claimers;
  std::string_view counts;
  std::string_view return_of;
};
constexpr ClaimQueries kTimedClaims{
    "SELECT DISTINCT m.delivered, c.claimed_at FROM claim_times c CROSS JOIN messages m ON m.id = c.id "
    "WHERE m.delivered < 0",
    "SELECT m.delivered, c.claimed_at, COUNT(*) FROM claim_times c CROSS JOIN messages m ON m.id = c.id "
    "WHERE m.delivered < 0 GROUP BY m.delivered, c.claimed_at",
    "UPDATE messages SET delivered = 0 WHERE id IN (SELECT id FROM claim_times WHERE claimed_at = ?2) AND "
    "delivered < 0 AND delivered = ?1"};
constexpr ClaimQueries kUntimedClaims{
    "SELECT DISTINCT delivered, 0 FROM messages WHERE delivered < 0",
    "SELECT delivered, 0, COUNT(*) FROM messages WHERE delivered < 0 GROUP BY delivered",
    "UPDATE messages SET delivered = 0 WHERE delivered < 0 AND delivered = ?1 AND 0 = ?2"};
constexpr std::string_view kHasClaimTimes = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'claim_times'";
constexpr std::string_view kNoteClaimTime = "INSERT OR REPLACE INTO claim_times (id, claimed_at) VALUES (?1, ?2)";
// The time rows of rows no longer claimed (marked, given back, dropped): every claim's commit clears
// them, so that a mark writes nothing but its row.
constexpr const char* kForgetStaleClaimTimes =
    "DELETE FROM claim_times WHERE NOT EXISTS (SELECT 1 FROM messages m WHERE m.id = claim_times.id AND "
    "m.delivered < 0)";
constexpr const char* kReturnAllClaims =
    "UPDATE messages SET delivered = 0 WHERE id IN (SELECT id FROM claim_times) AND delivered < 0";
constexpr std::string_view kClaimRow = "UPDATE messages SET delivered = ?2 WHERE id = ?1 AND delivered = 0";
constexpr std::string_view kReturnClaim = "UPDATE messages SET delivered = 0 WHERE id = ?1 AND delivered = ?2";
constexpr std::string_view kWithdrawClaim = "DELETE FROM messages WHERE id = ?1 AND delivered = ?2";
// A row handed out, claimed by this process or not claimed at all, is marked.
constexpr std::string_view kMarkHandedOut = "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered IN (0, ?2)";
constexpr const char* kUndeferWaiting = "UPDATE messages SET deferred = 0 WHERE delivered = 0 AND deferred != 0";
constexpr std::string_view kIsWaiting = "SELECT 1 FROM messages WHERE id = ?1 AND delivered = 0";
// typeof() reads a cell's type without loading its value.
constexpr std::string_view kSelectWaitingKinds =
    "SELECT id, typeof(from_id) = 'text' AND typeof(body) = 'text' FROM messages WHERE delivered = 0 ORDER BY id ASC";

// Whole seconds since the UNIX epoch, fraction dropped.
std::int64_t now_unix_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) fatal("System clock before UNIX epoch");
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

Result<Db> open_spool(std::string_view perch_id, const fs::path& base, int lock_wait_ms = kBusyTimeoutMs) {
  if (auto ok = check_perch_id(perch_id); !ok) return std::unexpected(std::move(ok.error()));
  fs::path dir = base / path_from_utf8(perch_id);
  std::error_code ec;
  (void)fs::status(dir, ec);
  if (ec) {
    fs::create_directories(dir, ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", path_to_utf8(dir), ec.message()));
  }
  auto db = Db::open(dir / "spool.db", lock_wait_ms);
  if (!db) return db;
  if (auto r = db->ensure_layout(kSpoolLayout); !r) return std::unexpected(std::move(r.error()));
  db->tune_for_short_use();
  return db;
}

// The marker sits in the perch folder under the zelkery directory whatever base the insert used.
void touch_has_messages(std::string_view perch_id) {
  (void)platform::write_file(zelkery_dir() / path_from_utf8(perch_id) / ".has-messages", "");
}

// One message to store: a new row, waiting or claimed.
struct NewMessage {
  std::string_view from_id;
  std::string_view body;
  std::string_view msg_id;  // never empty
  std::int64_t created_at = 0;
  bool deferred = false;
  std::int64_t delivered = 0;  // 0 (waiting) or a claim
};

// The time a claim made now records: whole seconds rounded up, never before the claim.
std::int64_t claim_time() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::ceil<std::chrono::seconds>(since).count();
}

// Notes that row `id` was claimed at `time`; inside the claim's own write transaction.
Result<void> note_claim_time(Stmt& note, std::int64_t id, std::int64_t time) {
  note.reset();
  if (auto r = note.bind(1, id); !r) return r;
  if (auto r = note.bind(2, time); !r) return r;
  return note.run();
}

Result<void> note_claim_time(Db& db, std::int64_t id) {
  auto stmt = db.prepare(kNoteClaimTime);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return note_claim_time(*stmt, id, claim_time());
}

// Stores the message unless its id is known already; gives the new row's id, or 0 when the id was
// known. Must run inside a write transaction, so that the id and its row come together.
Result<std::int64_t> store_in_transaction(Db& db, const NewMessage& m) {
  {
    auto note = db.prepare(kInsertMessageId);
    if (!note) return std::unexpected(std::move(note.error()));
    if (auto r = note->bind(1, m.msg_id); !r) return std::unexpected(std::move(r.error()));
    if (auto r = note->bind(2, m.created_at); !r) return std::unexpected(std::move(r.error()));
    if (auto r = note->run(); !r) return std::unexpected(std::move(r.error()));
    if (db.changes() == 0) return 0;
  }
  auto stmt = db.prepare(kInsert);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, m.from_id); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind(2, m.body); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind(3, m.created_at); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind(4, std::int64_t{m.deferred ? 1 : 0}); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind(5, m.delivered); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(std::move(r.error()));
  const std::int64_t row = db.last_insert_rowid();
  if (m.delivered < 0) {
    if (auto r = db.exec(kForgetStaleClaimTimes); !r) return std::unexpected(std::move(r.error()));
    if (auto r = note_claim_time(db, row); !r) return std::unexpected(std::move(r.error()));
  }
  return row;
}

Result<std::int64_t> store_message(Db& db, const NewMessage& m) {
  auto tx = Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = store_in_transaction(db, m);
  if (!row) return row;
  if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
  return row;
}

// Beside a spool: messages whose sender found the spool locked past its wait, one file each, named so
// that they sort in the order they came. Names that begin with a dot are files still being written.
constexpr const char* kOverflowFolder = ".overflow";
// A send writes its entry, even one of 16 MiB, well within this; a hidden file older than that was
// left by a send that was killed.
constexpr std::chrono::seconds kOverflowWriteLimit{60};

bool is_overflow_entry_name(std::string_view name) { return !name.starts_with('.') && name.ends_with(".json"); }

bool is_abandoned_overflow_file(const fs::path& file) {
  const std::string name = path_to_utf8(file.filename());
  if (!name.starts_with('.') || !name.ends_with(".json")) return false;
  std::error_code ec;
  const auto written = fs::last_write_time(file, ec);
  return !ec && written < fs::file_time_type::clock::now() - kOverflowWriteLimit;
}

fs::path overflow_dir(std::string_view perch_id, const fs::path& base) {
  return base / path_from_utf8(perch_id) / kOverflowFolder;
}

std::int64_t now_unix_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes the message as an overflow entry, through to the disk, before the sender is told it is kept.
Result<void> write_overflow(std::string_view perch_id, const fs::path& base, const NewMessage& m) {
  const fs::path dir = overflow_dir(perch_id, base);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", path_to_utf8(dir), ec.message()));
  const Json entry = {{"msg_id", m.msg_id},       {"from_id", m.from_id},   {"body", m.body},
                      {"created_at", m.created_at}, {"deferred", m.deferred}};
  const std::string name = fmt::format("{:020}-{}.json", now_unix_nanoseconds(), m.msg_id);
  const fs::path tmp = dir / ("." + name);
  const fs::path file = dir / name;
  auto written = platform::write_file(tmp, to_compact_json(entry));
  if (written) written = platform::flush_to_disk(tmp);
  platform::stop_at_test_step("overflow-file-written");
  if (written) written = platform::rename_no_replace(tmp, file);
  if (!written) {
    fs::remove(tmp, ec);
    return written;
  }
  (void)platform::flush_to_disk(dir);
  return {};
}

// An overflow entry as read back; nothing for a file that is no entry.
std::optional<NewMessage> parse_overflow(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> const std::string* {
    auto found = entry.find(key);
    return found != entry.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* msg_id = text("msg_id");
  const std::string* from = text("from_id");
  const std::string* body = text("body");
  auto created = entry.find("created_at");
  auto deferred = entry.find("deferred");
  if (msg_id == nullptr || !is_message_id(*msg_id) || from == nullptr || body == nullptr || created == entry.end() ||
      !created->is_number_integer() || deferred == entry.end() || !deferred->is_boolean()) {
    return std::nullopt;
  }
  return NewMessage{*from, *body, *msg_id, created->get<std::int64_t>(), deferred->get<bool>(), 0};
}

// Moves the overflow entries into the spool, oldest first, in one transaction; a file goes only once
// the spool has its message, and its id makes a second fold of it (after a kill in between) store
// nothing. A file that is no entry is renamed aside with ".bad" and never read again; a hidden file that
// a killed send left unfinished is removed unread.
Result<void> fold_overflow(Db& db, std::string_view perch_id, const fs::path& base) {
  const fs::path dir = overflow_dir(perch_id, base);
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_overflow_entry_name(path_to_utf8(it->path().filename()))) {
      files.push_back(it->path());
    } else if (is_abandoned_overflow_file(it->path())) {
      // Its sender was killed before it handed the entry over: left here it would hold its body for good.
      std::error_code gone;
      fs::remove(it->path(), gone);
    }
  }
  if (files.empty()) return {};
  std::sort(files.begin(), files.end());
  std::vector<fs::path> folded;
  auto tx = Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  for (const fs::path& file : files) {
    const auto text = read_file_bytes(file);
    auto parsed = text ? parse_json_strict(*text) : Result<Json>(fail("unreadable"));
    auto message = parsed ? parse_overflow(*parsed) : std::nullopt;
    if (!message) {
      if (text) (void)platform::rename_no_replace(file, fs::path(file) += ".bad");
      continue;
    }
    if (auto r = store_in_transaction(db, *message); !r) return std::unexpected(std::move(r.error()));
    folded.push_back(file);
  }
  if (auto r = tx->commit(); !r) return r;
  for (const fs::path& file : folded) fs::remove(file, ec);
  return {};
}

// The fold that every drain and peek does first. Only a lock held by another process ends the read
// (the read itself would wait for it again); any other failure leaves the entries for a later fold.
Result<void> fold_before_reading(Db& db, std::string_view perch_id, const fs::path& base) {
  auto folded = fold_overflow(db, perch_id, base);
  if (!folded && is_busy(folded.error())) return folded;
  return {};
}

// Whether messages wait beside the spool for the next fold.
std::int64_t overflow_entries(const fs::path& perch, std::int64_t enough = std::numeric_limits<std::int64_t>::max()) {
  std::int64_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(perch / kOverflowFolder, ec), end; !ec && it != end && n < enough; it.increment(ec)) {
    if (is_overflow_entry_name(path_to_utf8(it->path().filename()))) ++n;
  }
  return n;
}

bool overflow_waits(const fs::path& perch) { return overflow_entries(perch, 1) > 0; }

Result<void> insert(std::string_view perch_id, std::string_view from_id, std::string_view body, const fs::path& base,
                    bool deferred, std::string_view msg_id) {
  const std::string fresh_id = msg_id.empty() ? new_message_id() : std::string();
  const NewMessage message{from_id, body, msg_id.empty() ? std::string_view(fresh_id) : msg_id, now_unix_seconds(),
                           deferred, 0};
  const auto into_spool = [&]() -> Result<void> {
    auto db = open_spool(perch_id, base, kSenderLockWaitMs);
    if (!db) return std::unexpected(std::move(db.error()));
    auto row = store_message(*db, message);
    if (!row) return std::unexpected(std::move(row.error()));
    return {};
  };
  // While an entry waits beside the spool, a later message goes there too: the fold adds the entries in
  // the order they came, after every row already stored, so a message stored in the spool now would be
  // handed out before the one its sender sent first.
  const bool behind_overflow = check_perch_id(perch_id) && overflow_waits(base / path_from_utf8(perch_id));
  auto stored = behind_overflow ? write_overflow(perch_id, base, message) : into_spool();
  // An entry that cannot be written still leaves the spool: a message kept out of order beats one lost.
  if (!stored && behind_overflow) stored = into_spool();
  // A reader stopped while it held the lock holds up nobody: the message waits beside the spool.
  if (!stored && is_busy(stored.error())) {
    if (auto beside = write_overflow(perch_id, base, message)) {
      stored = {};
    } else {
      // Both causes, the spool's last, where its code stays readable.
      stored = fail(fmt::format("beside the spool: {}; in it: {}", beside.error().message, stored.error().message));
    }
  }
  if (stored) touch_has_messages(perch_id);
  return stored;
}

Result<void> purge_expired(Db& db, std::int64_t now) {
  auto stmt = db.prepare(kPurge);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, now); !r) return r;
  return stmt->run();
}

// The `delivered` value with which this process claims a row.
std::int64_t own_claim() { return -static_cast<std::int64_t>(platform::current_pid()); }

ClaimHolderCheck g_claim_holder_check = nullptr;

const ClaimQueries& claim_queries(Db& db) {
  auto has = db.prepare(kHasClaimTimes);
  return has && has->step().value_or(false) ? kTimedClaims : kUntimedClaims;
}

// Whether the process `claimer` still holds the claim it made at `claimed_at` (0: no time kept).
bool claim_holds(std::int64_t claimer, std::int64_t claimed_at, std::string_view perch_id) {
  if (claimer <= 0 || claimer > 0xFFFFFFFFLL) return false;
  const auto pid = static_cast<std::uint32_t>(claimer);
  if (claimed_at > 0 && process_started_after(pid, std::chrono::system_clock::time_point(std::chrono::seconds(claimed_at)))) {
    return false;
  }
  if (pid == platform::current_pid()) return true;
  if (!platform::is_process_alive(pid)) return false;
  return g_claim_holder_check == nullptr || g_claim_holder_check(pid, perch_id);
}

// Puts back to waiting the rows whose claiming process no longer hands them out. Writes only when there
// are such rows.
Result<void> return_dead_claims(Db& db, std::string_view perch_id) {
  std::vector<std::pair<std::int64_t, std::int64_t>> dead;  // (claim, its time)
  {
    auto claimers = db.prepare(claim_queries(db).claimers);
    if (!claimers) return std::unexpected(std::move(claimers.error()));
    for (;;) {
      auto more = claimers->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      const auto claim = claimers->column_int(0);
      if (!claim) continue;
      const std::int64_t claimed_at = claimers->column_int(1).value_or(0);
      if (!claim_holds(-*claim, claimed_at, perch_id)) dead.emplace_back(*claim, claimed_at);
    }
  }
  if (dead.empty()) return {};
  const ClaimQueries& queries = claim_queries(db);
  auto update = db.prepare(queries.return_of);
  if (!update) return std::unexpected(std::move(update.error()));
  for (const auto& [claim, claimed_at] : dead) {
    update->reset();
    if (auto r = update->bind(1, claim); !r) return r;
    if (auto r = update->bind(2, claimed_at); !r) return r;
    if (auto r = update->run(); !r) return r;
  }
  return &queries == &kTimedClaims ? db.exec(kForgetStaleClaimTimes) : Result<void>();
}

// What every drain and peek does first: expired rows go, and rows of dead claimers wait again.
Result<void> tidy_before_reading(Db& db, std::string_view perch_id) {
  if (auto r = purge_expired(db, now_unix_seconds()); !r) return r;
  return return_dead_claims(db, perch_id);
}

// Runs a prepared two-parameter statement of `db` on (row id, claim); gives the rows it changed.
Result<std::int64_t> run_on_row(Db& db, Stmt& stmt, std::int64_t row_id, std::int64_t claim) {
  stmt.reset();
  if (auto r = stmt.bind(1, row_id); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt.bind(2, claim); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt.run(); !r) return std::unexpected(std::move(r.error()));
  return db.changes();
}

// The same for a statement run once, with this process's claim.
Result<std::int64_t> run_on_row(Db& db, std::string_view sql, std::int64_t row_id) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return run_on_row(db, *stmt, row_id, own_claim());
}

Result<std::int64_t> count(std::string_view sql, std::string_view perch_id, const fs::path& base) {
  auto db = open_spool(perch_id, base);
  if (!db) return std::unexpected(std::move(db.error()));
  const std::int64_t now = now_unix_seconds();
  auto stmt = db->prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, now); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  auto n = *row ? stmt->column_int(0) : std::nullopt;
  if (!n) return fail("spool count returned no number");
  // Counted without writing: rows claimed by a process that no longer hands them out, and the entries
  // beside the spool, wait as well.
  std::int64_t waiting = *n + overflow_entries(base / path_from_utf8(perch_id));
  auto claims = db->prepare(claim_queries(*db).counts);
  if (!claims) return std::unexpected(std::move(claims.error()));
  for (;;) {
    auto more = claims->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    const auto claim = claims->column_int(0);
    if (!claim_holds(claim ? -*claim : 0, claims->column_int(1).value_or(0), perch_id)) {
      waiting += claims->column_int(2).value_or(0);
    }
  }
  return waiting;
}

// One row of a drain or peek. `created_at` is read only by the statements that select it.
struct RawRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
};

std::optional<RawRow> read_row(const Stmt& stmt, bool with_created_at) {
  auto id = stmt.column_int(0);
  auto from = stmt.column_text(1);
  auto body = stmt.column_text(2);
  std::optional<std::int64_t> created = with_created_at ? stmt.column_int(3) : std::optional<std::int64_t>(0);
  if (!id || !from || !body || !created) return std::nullopt;
  return RawRow{*id, std::move(*from), std::move(*body), *created};
}

// Reads the rows of a started query, at most `limit` of them. A row of the wrong shape is skipped
// (it does not count towards the limit), and a failure while stepping ends the list with the rows read
// so far: those are the rows the caller then hands out.
std::vector<RawRow> read_rows(Stmt& stmt, bool with_created_at,
                              std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  std::vector<RawRow> rows;
  while (rows.size() < limit) {
    auto more = stmt.step();
    if (!more || !*more) break;
    if (auto row = read_row(stmt, with_created_at)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::string drained_text(RawRow row) {
  if (row.from_id.empty()) return std::move(row.body);
  return fmt::format("__REPLY_TO__:{}\n{}", row.from_id, row.body);
}

// Runs one of the single-row updates over rows[first, last).
Result<void> update_rows(Db& db, std::string_view sql, const std::vector<RawRow>& rows, std::size_t first,
                         std::size_t last) {
  if (first >= last) return {};
  auto update = db.prepare(sql);
  if (!update) return std::unexpected(std::move(update.error()));
  for (std::size_t i = first; i < last; ++i) {
    update->reset();
    if (auto r = update->bind(1, rows[i].id); !r) return r;
    if (auto r = update->run(); !r) return r;
  }
  return {};
}

Result<void> mark_rows(Db& db, const std::vector<RawRow>& rows) { return update_rows(db, kMarkOne, rows, 0, rows.size()); }

// The read and the marks share one write transaction, so two drains that overlap in time never
// hand out the same row, and a drain that fails part-way leaves every row waiting.
template <class Out>
Result<std::vector<Out>> drain_list(std::string_view sql, bool with_created_at, Out (*make)(RawRow),
                                    std::string_view perch_id, const fs::path& base,
                                    std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  auto db = open_spool(perch_id, base);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto r = fold_before_reading(*db, perch_id, base); !r) return std::unexpected(std::move(r.error()));
  auto tx = Transaction::begin_immediate(*db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = tidy_before_reading(*db, perch_id); !r) return std::unexpected(std::move(r.error()));
  std::vector<RawRow> rows;
  {
    auto select = db->prepare(sql);
    if (!select) return std::unexpected(std::move(select.error()));
    rows = read_rows(*select, with_created_at, limit);
  }
  if (auto r = mark_rows(*db, rows); !r) return std::unexpected(std::move(r.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
  std::vector<Out> out;
  out.reserve(rows.size());
  for (RawRow& row : rows) out.push_back(make(std::move(row)));
  return out;
}

// Beside a spool: the rows whose head a hook has shown, one id per line. They wait whole for a poll.
constexpr const char* kHookHeadsFile = ".hook-heads";

std::set<std::int64_t> read_hook_heads(const fs::path& file) {
  std::set<std::int64_t> ids;
  const auto text = read_file_bytes(file);
  if (!text) return ids;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::int64_t id = 0;
    const std::string_view line = rest.substr(0, end);
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
    if (ec == std::errc{} && ptr == line.data() + line.size()) ids.insert(id);
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return ids;
}

Result<void> write_hook_heads(const fs::path& file, const std::set<std::int64_t>& ids) {
  if (ids.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    return {};
  }
  std::string text;
  for (std::int64_t id : ids) text += fmt::format("{}\n", id);
  return atomic_write_string_unique(file, text);
}

// Those of `ids` whose rows still wait.
Result<std::set<std::int64_t>> still_waiting(Db& db, const std::set<std::int64_t>& ids) {
  std::set<std::int64_t> out;
  auto stmt = db.prepare(kIsWaiting);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (std::int64_t id : ids) {
    stmt->reset();
    if (auto r = stmt->bind(1, id); !r) return std::unexpected(std::move(r.error()));
    auto found = stmt->step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) out.insert(id);
  }
  return out;
}

// The length of the longest start of `bytes` that ends on a character boundary: a read cut off in the
// middle of a character drops that character's bytes.
std::size_t whole_characters(std::string_view bytes) {
  std::size_t start = bytes.size();
  // Back to the first byte of the last character, over at most three continuation bytes.
  while (start > 0 && bytes.size() - start < 3 && (static_cast<unsigned char>(bytes[start - 1]) & 0xC0) == 0x80) {
    --start;
  }
  if (start == 0) return bytes.size();  // no first byte to be found: the UTF-8 check decides
  const std::size_t lead = start - 1;
  return decode_utf8(bytes, lead) ? bytes.size() : lead;
}

// The waiting rows for the hooks, oldest first, passing over `skip` and rows that are not text, with
// senders and bodies read in place until `max_bytes` have been read: the row that reaches the limit
// comes cut and is the last.
Result<std::vector<HookRow>> read_hook_rows(Db& db, std::size_t max_bytes, const std::set<std::int64_t>& skip) {
  std::vector<HookRow> rows;
  auto select = db.prepare(kSelectWaitingKinds);
  if (!select) return std::unexpected(std::move(select.error()));
  std::size_t left = max_bytes;
  for (;;) {
    auto found = select->step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) break;
    const auto id = select->column_int(0);
    const bool text = select->column_int(1).value_or(0) == 1;
    if (!id || !text || skip.contains(*id)) continue;
    auto from = db.read_cell_head("messages", "from_id", *id, left);
    if (!from) continue;
    auto body = db.read_cell_head("messages", "body", *id, left - from->bytes.size());
    if (!body) continue;
    const std::size_t loaded = from->bytes.size() + body->bytes.size();
    HookRow row{*id, std::move(from->bytes), std::move(body->bytes), 0};
    row.cut = (from->size - row.from_id.size()) + (body->size - row.body.size());
    if (row.cut > 0) {
      const std::size_t keep = whole_characters(row.body);
      row.cut += row.body.size() - keep;
      row.body.resize(keep);
      if (row.from_id.size() < from->size) row.from_id.resize(whole_characters(row.from_id));
    }
    // Like the other drains, a row that is not UTF-8 text is passed over and stays waiting.
    if (!is_valid_utf8(row.from_id) || !is_valid_utf8(row.body)) continue;
    // Every row costs a byte at least, so that a run of empty rows ends too.
    left -= std::min(left, std::max<std::size_t>(1, loaded));
    const bool last = row.cut > 0;
    rows.push_back(std::move(row));
    if (last) break;
  }
  return rows;
}

DrainedMessage drained_message(RawRow row) {
  return DrainedMessage{std::move(row.from_id), std::move(row.body), row.created_at, row.id};
}

}  // namespace

std::string new_message_id() {
  std::random_device random;
  std::string id;
  id.reserve(MESSAGE_ID_CHARS);
  while (id.size() < MESSAGE_ID_CHARS) id += fmt::format("{:08x}", static_cast<std::uint32_t>(random()));
  return id;
}

bool is_message_id(std::string_view text) {
  return text.size() == MESSAGE_ID_CHARS &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void set_claim_holder_check(ClaimHolderCheck check) { g_claim_holder_check = check; }

Result<void> spool_message(std::string_view perch_id, std::string_view from_id, std::string_view body,
                           const fs::path& base, std::string_view msg_id) {
  return insert(perch_id, from_id, body, base, false, msg_id);
}

Result<void> spool_message_deferred(std::string_view perch_id, std::string_view from_id, std::string_view body,
                                    const fs::path& base, std::string_view msg_id) {
  return insert(perch_id, from_id, body, base, true, msg_id);
}

Result<std::int64_t> pending_count(std::string_view perch_id, const fs::path& base) {
  return count(kPendingCount, perch_id, base);
}

Result<std::int64_t> pending_count_non_deferred(std::string_view perch_id, const fs::path& base) {
  return count(kPendingCountNonDeferred, perch_id, base);
}

Result<std::vector<std::string>> drain_all(std::string_view perch_id, const fs::path& base) {
  return drain_list<std::string>(kSelectUndelivered, false, drained_text, perch_id, base);
}

Result<void> drain_all_shown(std::string_view perch_id, const fs::path& base, std::size_t max_bytes,
                             const std::function<HookShown(std::vector<HookRow>)>& show) {
  auto db = open_spool(perch_id, base, kHookLockWaitMs);
  if (!db) return std::unexpected(std::move(db.error()));
  // It claims nothing, and marks rows by the dozen.
  db->skip_triggers();
  if (auto r = fold_before_reading(*db, perch_id, base); !r) return std::unexpected(std::move(r.error()));
  // Marks and the lifted deferrals need no flush of their own: a power cut that loses them only
  // shows those messages again.
  (void)db->exec("PRAGMA synchronous = NORMAL");
  auto tx = Transaction::begin_immediate(*db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = tidy_before_reading(*db, perch_id); !r) return std::unexpected(std::move(r.error()));
  const fs::path heads_file = base / path_from_utf8(perch_id) / kHookHeadsFile;
  std::set<std::int64_t> heads = read_hook_heads(heads_file);
  auto rows = read_hook_rows(*db, max_bytes, heads);
  if (!rows) return std::unexpected(std::move(rows.error()));
  const std::size_t handed = rows->size();
  std::optional<std::int64_t> head_id;
  std::vector<std::int64_t> ids;
  ids.reserve(handed);
  for (const HookRow& row : *rows) ids.push_back(row.id);
  const HookShown shown = show(std::move(*rows));
  const std::size_t whole = std::min(shown.whole, handed);
  if (shown.head && whole < handed) head_id = ids[whole];
  auto mark = db->prepare(kMarkOne);
  if (!mark) return std::unexpected(std::move(mark.error()));
  for (std::size_t i = 0; i < whole; ++i) {
    mark->reset();
    if (auto r = mark->bind(1, ids[i]); !r) return r;
    if (auto r = mark->run(); !r) return r;
  }
  if (whole < handed) {
    if (auto r = db->exec(kUndeferWaiting); !r) return r;
  }
  if (head_id || !heads.empty()) {
    if (head_id) heads.insert(*head_id);
    auto kept = still_waiting(*db, heads);
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (*kept != read_hook_heads(heads_file)) (void)write_hook_heads(heads_file, *kept);
  }
  return tx->commit();
}

Result<std::vector<std::string>> drain_non_deferred(std::string_view perch_id, const fs::path& base) {
  return drain_list<std::string>(kSelectNonDeferred, false, drained_text, perch_id, base);
}

Result<std::vector<DrainedMessage>> drain_non_deferred_with_metadata(std::string_view perch_id,
                                                                     const fs::path& base) {
  return drain_list<DrainedMessage>(kSelectNonDeferredMeta, true, drained_message, perch_id, base);
}

Result<std::optional<DrainedMessage>> drain_one_non_deferred(std::string_view perch_id, const fs::path& base) {
  // The oldest readable row: an unreadable one in front stays waiting, as the list drains leave it.
  auto one = drain_list<DrainedMessage>(kSelectNonDeferredMeta, true, drained_message, perch_id, base, 1);
  if (!one) return std::unexpected(std::move(one.error()));
  if (one->empty()) return std::optional<DrainedMessage>();
  return std::optional<DrainedMessage>(std::move(one->front()));
}

ClaimedRow::ClaimedRow(Db db, std::string perch_id, std::int64_t id)
    : db_(std::move(db)), perch_id_(std::move(perch_id)), id_(id) {}

Result<void> ClaimedRow::settle(std::string_view sql) {
  if (!db_) return fail("the claimed row is settled already");
  auto changed = run_on_row(*db_, sql, id_);
  db_.reset();
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

Result<void> ClaimedRow::drop() { return settle(kWithdrawClaim); }

Result<void> ClaimedRow::give_back() {
  const std::string perch_id = perch_id_;
  auto settled = settle(kReturnClaim);
  // It waits now as a spooled message does.
  if (settled) touch_has_messages(perch_id);
  return settled;
}

Result<std::optional<ClaimedRow>> spool_claimed(std::string_view perch_id, std::string_view from_id,
                                                std::string_view body, const fs::path& base, std::string_view msg_id) {
  auto db = open_spool(perch_id, base);
  if (!db) return std::unexpected(std::move(db.error()));
  // The row stands in for a frame in this process's hands for the moment its line takes: it must
  // outlive this process, not a power cut, which would take the reader's session with it. So it costs
  // no flush to disk on the wake road. Nor does its drop, right after the line: the log is copied into
  // the database when the connection closes, after the drop (or at the insert, for a frame of megabytes),
  // rather than at every insert, which would leave the drop the sync of the log's new start.
  (void)db->exec("PRAGMA synchronous = NORMAL");
  db->copy_log_seldom();
  // Its claim notes its time itself.
  db->skip_triggers();
  const std::string fresh_id = msg_id.empty() ? new_message_id() : std::string();
  const NewMessage message{from_id, body, msg_id.empty() ? std::string_view(fresh_id) : msg_id, now_unix_seconds(),
                           false, own_claim()};
  auto id = store_message(*db, message);
  if (!id) return std::unexpected(std::move(id.error()));
  if (*id == 0) return std::optional<ClaimedRow>();
  return std::optional<ClaimedRow>(ClaimedRow(std::move(*db), std::string(perch_id), *id));
}

Result<void> return_all_claims(std::string_view perch_id, const fs::path& base) {
  auto db = open_spool(perch_id, base);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto r = db->exec(kReturnAllClaims); !r) return r;
  if (auto r = db->exec(kForgetStaleClaimTimes); !r) return r;
  // Once per reader's start, ids too old for any sender to offer their message again are forgotten.
  auto forget = db->prepare(kForgetOldMessageIds);
  if (!forget) return std::unexpected(std::move(forget.error()));
  if (auto r = forget->bind(1, now_unix_seconds() - kMessageIdKeepSeconds); !r) return r;
  return forget->run();
}

SpoolDrain::SpoolDrain(std::string perch_id, fs::path base, DrainScope scope)
    : perch_id_(std::move(perch_id)), base_(std::move(base)), scope_(scope) {}

namespace {

// Beside a spool: one empty file per row that a reader handed out but could not mark, so that the next
// one-shot poll on a full disk goes on to the next message instead of the same one again.
constexpr std::string_view kUnmarkedPrefix = ".unmarked-";

std::vector<std::int64_t> read_unmarked_notes(const fs::path& perch) {
  std::vector<std::int64_t> ids;
  std::error_code ec;
  for (fs::directory_iterator it(perch, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_to_utf8(it->path().filename());
    if (!name.starts_with(kUnmarkedPrefix)) continue;
    const std::string_view digits = std::string_view(name).substr(kUnmarkedPrefix.size());
    std::int64_t id = 0;
    const auto [ptr, err] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (err == std::errc{} && ptr == digits.data() + digits.size()) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

fs::path unmarked_note(const fs::path& perch, std::int64_t id) {
  return perch / path_from_utf8(fmt::format("{}{}", kUnmarkedPrefix, id));
}

// A "file:" name for the spool file read as it stands: read only, no locks, no side files.
std::string spool_uri_as_it_stands(const fs::path& file) {
  std::string uri = "file:";
  for (char ch : path_to_utf8(fs::absolute(file))) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    uri += plain ? std::string(1, ch) : fmt::format("%{:02X}", c);
  }
  return uri + "?mode=ro&immutable=1";
}

// The spool when it cannot be opened for writing (a full disk with no room for its side files): read
// as it stands, which is whole when its log holds nothing (the log is absent or empty). A log with
// pages in it is read through its index as usual, read only.
Result<Db> open_spool_for_drain(std::string_view perch_id, const fs::path& base) {
  auto db = open_spool(perch_id, base);
  if (db || !is_write_refused(db.error())) return db;
  const fs::path file = base / path_from_utf8(perch_id) / "spool.db";
  std::error_code ec;
  const auto log_size = fs::file_size(fs::path(file) += "-wal", ec);
  if ((ec && ec == std::errc::no_such_file_or_directory) || (!ec && log_size == 0)) {
    auto as_it_stands = Db::open(spool_uri_as_it_stands(file), kBusyTimeoutMs);
    if (as_it_stands) return as_it_stands;
  } else if (auto read_only = Db::open_read_only(file, kBusyTimeoutMs)) {
    return read_only;
  }
  return db;
}

// What one round of a SpoolDrain reads and writes on its connection. Each statement is prepared on its
// first use and run again for every row after it: preparing them anew for every message was half of a
// long drain's work.
class DrainRound {
 public:
  DrainRound(Db& db, DrainScope scope) : db_(db), scope_(scope), claim_(own_claim()) {}

  // Up to `limit` waiting rows after row `after`, oldest first, passing over rows that cannot be read
  // and those in `skip` (sorted); `after` moves past every row looked at. False when none was left.
  Result<bool> next(std::int64_t& after, std::size_t limit, const std::vector<std::int64_t>& skip,
                    std::vector<RawRow>& rows) {
    rows.clear();
    auto select = ready(select_, scope_ == DrainScope::All ? kSelectAfter : kSelectAfterNonDeferred);
    if (!select) return std::unexpected(std::move(select.error()));
    if (auto r = (*select)->bind(1, after); !r) return std::unexpected(std::move(r.error()));
    if (auto r = (*select)->bind(2, static_cast<std::int64_t>(limit)); !r) return std::unexpected(std::move(r.error()));
    bool looked = false;
    for (;;) {
      auto found = (*select)->step();
      if (!found) return std::unexpected(std::move(found.error()));
      if (!*found) break;
      looked = true;
      after = (*select)->column_int(0).value_or(after + 1);
      std::optional<RawRow> row = read_row(**select, true);
      if (row && !std::binary_search(skip.begin(), skip.end(), row->id)) rows.push_back(std::move(*row));
    }
    (*select)->reset();  // no read stays open while the rows are handed out
    return looked;
  }

  // Reads the next batch as next() does and claims its rows, in one write transaction that ends before
  // any of them is handed out, so no other reader can take them between the read and the claim. The
  // row handed out last, `handed`, is marked in the same commit, ahead of the claims: that saves a
  // batch's drain a commit of its own. On failure nothing is written and `after` is as it was.
  Result<bool> claim_next(std::int64_t& after, std::size_t limit, const std::vector<std::int64_t>& skip,
                          std::vector<RawRow>& rows, std::optional<std::int64_t> handed) {
    auto tx = Transaction::begin_immediate(db_);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (handed) {
      auto mark = ready(mark_, kMarkHandedOut);
      if (!mark) return std::unexpected(std::move(mark.error()));
      if (auto r = run_on_row(db_, **mark, *handed, claim_); !r) return std::unexpected(std::move(r.error()));
    }
    std::int64_t read_to = after;
    auto looked = next(read_to, limit, skip, rows);
    if (!looked) return looked;
    if (!rows.empty()) {
      if (auto r = claim(rows); !r) return std::unexpected(std::move(r.error()));
    }
    platform::stop_at_test_step("claim");
    if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
    after = read_to;
    return looked;
  }

  // Marks a row that was handed out, claimed by this round or not claimed at all; false when the mark
  // cannot be written.
  bool mark(std::int64_t id) {
    auto mark = ready(mark_, kMarkHandedOut);
    return mark && run_on_row(db_, **mark, id, claim_).has_value();
  }

  // A row claimed but not handed out waits again.
  void give_back(std::int64_t id) {
    if (auto give_back = ready(give_back_, kReturnClaim)) (void)run_on_row(db_, **give_back, id, claim_);
  }

 private:
  // Claims rows read in this write transaction, all still waiting, and notes their time. The time
  // rows of claims settled since (marked, given back, dropped) go first.
  Result<void> claim(const std::vector<RawRow>& rows) {
    auto forget = ready(forget_times_, kForgetStaleClaimTimes);
    if (!forget) return std::unexpected(std::move(forget.error()));
    if (auto r = (*forget)->run(); !r) return r;
    auto claim = ready(claim_row_, kClaimRow);
    if (!claim) return std::unexpected(std::move(claim.error()));
    auto note = ready(claim_time_, kNoteClaimTime);
    if (!note) return std::unexpected(std::move(note.error()));
    const std::int64_t time = claim_time();
    for (const RawRow& row : rows) {
      if (auto r = run_on_row(db_, **claim, row.id, claim_); !r) return std::unexpected(std::move(r.error()));
      if (auto r = note_claim_time(**note, row.id, time); !r) return r;
    }
    return {};
  }

  Result<Stmt*> ready(std::optional<Stmt>& kept, std::string_view sql) {
    if (!kept) {
      auto stmt = db_.prepare(sql);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      kept.emplace(std::move(*stmt));
    }
    kept->reset();
    return &*kept;
  }

  Db& db_;
  DrainScope scope_;
  std::int64_t claim_;
  std::optional<Stmt> select_, claim_row_, claim_time_, forget_times_, mark_, give_back_;
};

}  // namespace

void SpoolDrain::note_unmarked(std::int64_t id) {
  unmarked_.insert(std::upper_bound(unmarked_.begin(), unmarked_.end(), id), id);
  (void)platform::write_file(unmarked_note(base_ / path_from_utf8(perch_id_), id), "");
}

Result<std::size_t> SpoolDrain::take(std::size_t limit, const std::function<bool(const DrainedMessage&)>& deliver) {
  const fs::path perch = base_ / path_from_utf8(perch_id_);
  auto db = open_spool_for_drain(perch_id_, base_);
  if (!db) return std::unexpected(std::move(db.error()));
  // Its claims note their time themselves.
  db->skip_triggers();
  if (auto r = fold_before_reading(*db, perch_id_, base_); !r) return std::unexpected(std::move(r.error()));
  // The claims and marks need no flush to disk of their own: a mark lost to a power cut only hands a
  // message out again, and a reader stopped in the middle of a drain then holds the write lock for no
  // longer than a claim of a few rows or a mark.
  (void)db->exec("PRAGMA synchronous = NORMAL");
  // Each mark is a commit of its own: the log is copied into the database every 3,000 messages or so
  // rather than with its syncs every dozen, and after the last line of a shorter drain.
  db->copy_log_seldom();
  // A spool that takes no writes still hands out what it holds; any other failure ends the round.
  if (auto tidied = tidy_before_reading(*db, perch_id_); !tidied && !is_write_refused(tidied.error())) {
    return std::unexpected(std::move(tidied.error()));
  }
  DrainRound round(*db, scope_);
  if (!unmarked_read_) {
    for (std::int64_t id : read_unmarked_notes(perch)) {
      if (!std::binary_search(unmarked_.begin(), unmarked_.end(), id)) {
        unmarked_.insert(std::upper_bound(unmarked_.begin(), unmarked_.end(), id), id);
      }
    }
    unmarked_read_ = true;
  }
  std::erase_if(unmarked_, [&](std::int64_t id) {
    if (!round.mark(id)) return false;
    std::error_code ec;
    fs::remove(unmarked_note(perch, id), ec);
    return true;
  });

  std::size_t taken = 0;
  std::int64_t after = 0;  // rows that cannot be read are passed over, not handed out
  std::vector<RawRow> rows;
  // The last row of a batch, handed out and not yet marked: its mark goes with the next batch's claim,
  // or alone when no batch follows. Either way it is written before the next row is handed out.
  std::optional<std::int64_t> handed;
  const auto mark_handed = [&] {
    if (handed && !round.mark(*handed)) note_unmarked(*handed);
    handed.reset();
  };
  while (taken < limit) {
    const std::size_t batch = std::min(limit - taken, SPOOL_CLAIM_BATCH);
    auto looked = round.claim_next(after, batch, unmarked_, rows, handed);
    const bool claimed = looked.has_value();
    if (claimed) {
      handed.reset();
    } else {
      mark_handed();
      if (!is_write_refused(looked.error())) return std::unexpected(std::move(looked.error()));
      // Where the spool takes no writes, the rows are handed out unclaimed.
      looked = round.next(after, batch, unmarked_, rows);
      if (!looked) return std::unexpected(std::move(looked.error()));
    }
    if (!*looked) break;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const RawRow& row = rows[i];
      if (!deliver(DrainedMessage{row.from_id, row.body, row.created_at, row.id})) {
        // This row and the rest of the batch wait again.
        for (std::size_t j = i; claimed && j < rows.size(); ++j) round.give_back(rows[j].id);
        return taken;
      }
      ++taken;
      handed = row.id;
      if (i + 1 < rows.size() || taken == limit) mark_handed();
    }
  }
  mark_handed();
  return taken;
}

Result<std::size_t> drain_each(std::string_view perch_id, const fs::path& base, DrainScope scope, std::size_t limit,
                               const std::function<bool(const DrainedMessage&)>& deliver) {
  return SpoolDrain(std::string(perch_id), base, scope).take(limit, deliver);
}

Result<std::optional<std::string>> drain_one(std::string_view perch_id, const fs::path& base) {
  auto db = open_spool(perch_id, base);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto r = fold_before_reading(*db, perch_id, base); !r) return std::unexpected(std::move(r.error()));
  auto tx = Transaction::begin_immediate(*db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = tidy_before_reading(*db, perch_id); !r) return std::unexpected(std::move(r.error()));
  std::vector<RawRow> rows;
  {
    auto select = db->prepare(kSelectOne);
    if (!select) return std::unexpected(std::move(select.error()));
    auto found = select->step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) {
      auto row = read_row(*select, false);
      if (!row) return fail("spool row cannot be read: a column holds another type or text that is not UTF-8");
      rows.push_back(std::move(*row));
    }
  }
  if (auto r = mark_rows(*db, rows); !r) return std::unexpected(std::move(r.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
  if (rows.empty()) return std::optional<std::string>();
  return std::optional<std::string>(drained_text(std::move(rows.front())));
}

Result<std::vector<SpoolRow>> peek_all(std::string_view perch_id, const fs::path& base) {
  auto db = open_spool(perch_id, base);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto r = fold_before_reading(*db, perch_id, base); !r) return std::unexpected(std::move(r.error()));
  if (auto r = tidy_before_reading(*db, perch_id); !r) return std::unexpected(std::move(r.error()));
  auto select = db->prepare(kPeek);
  if (!select) return std::unexpected(std::move(select.error()));
  std::vector<SpoolRow> out;
  for (RawRow& row : read_rows(*select, true)) {
    out.push_back(SpoolRow{row.id, std::move(row.from_id), std::move(row.body), row.created_at});
  }
  return out;
}

Result<void> mark_delivered(std::string_view perch_id, std::span<const std::int64_t> ids, const fs::path& base) {
  if (ids.empty()) return {};
  auto db = open_spool(perch_id, base);
  if (!db) return std::unexpected(std::move(db.error()));
  auto tx = Transaction::begin_immediate(*db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto update = db->prepare(kMarkOne);
  if (!update) return std::unexpected(std::move(update.error()));
  for (std::int64_t id : ids) {
    update->reset();
    if (auto r = update->bind(1, id); !r) return r;
    if (auto r = update->run(); !r) return r;
  }
  return tx->commit();
}

Result<bool> spool_holds_undelivered(const fs::path& perch) {
  if (overflow_waits(perch)) return true;
  const fs::path file = perch / "spool.db";
  std::error_code ec;
  // Only a file that is surely absent means no spool; one that cannot be looked at is unreadable.
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return false;
  auto db = Db::open_read_only(file, kBusyTimeoutMs);
  if (!db) return std::unexpected(std::move(db.error()));
  auto stmt = db->prepare(&claim_queries(*db) == &kTimedClaims ? kAnyUndelivered : kAnyUndeliveredUntimed);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  auto any = *row ? stmt->column_int(0) : std::nullopt;
  if (!any) return fail("spool check returned no number");
  return *any != 0;
}

std::vector<fs::path> abandoned_overflow_files(const fs::path& perch) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(perch / kOverflowFolder, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_abandoned_overflow_file(it->path())) files.push_back(it->path());
  }
  return files;
}

std::size_t remove_abandoned_overflow_files(const fs::path& perch) {
  std::size_t removed = 0;
  for (const fs::path& file : abandoned_overflow_files(perch)) {
    std::error_code ec;
    if (fs::remove(file, ec) && !ec) ++removed;
  }
  return removed;
}

}  // namespace common
