#include "common/spool.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "common/fatal.hpp"
#include "common/sqlite.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace common {

namespace {

namespace fs = std::filesystem;

constexpr int kBusyTimeoutMs = 5000;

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
constexpr const char* kMigrations[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
};

constexpr const char* kSpoolSetup[] = {kSpoolSchema};

// Version 1: the messages table with both columns above.
constexpr Layout kSpoolLayout{.version = 1, .setup = kSpoolSetup, .migrations = kMigrations};

constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view kInsertDeferred =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 1)";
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
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND id > ?1 ORDER BY id ASC LIMIT 1";
constexpr std::string_view kSelectAfterNonDeferred =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 AND id > ?1 "
    "ORDER BY id ASC LIMIT 1";
// A claimed row is not delivered yet either.
constexpr std::string_view kAnyUndelivered = "SELECT EXISTS (SELECT 1 FROM messages WHERE delivered <> 1)";
constexpr std::string_view kMarkOne = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view kUndefer = "UPDATE messages SET deferred = 0 WHERE id = ?1";
// Claims: a claimed row's `delivered` holds minus the claiming process's id.
constexpr std::string_view kInsertClaimed =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, delivered) VALUES (?1, ?2, ?3, 0, 0, ?4)";
constexpr std::string_view kClaimers = "SELECT DISTINCT delivered FROM messages WHERE delivered < 0";
constexpr std::string_view kReturnClaimsOf = "UPDATE messages SET delivered = 0 WHERE delivered = ?1";
constexpr const char* kReturnAllClaims = "UPDATE messages SET delivered = 0 WHERE delivered < 0";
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

Result<Db> open_spool(std::string_view perch_id, const fs::path& base) {
  if (auto ok = check_perch_id(perch_id); !ok) return std::unexpected(std::move(ok.error()));
  fs::path dir = base / path_from_utf8(perch_id);
  std::error_code ec;
  (void)fs::status(dir, ec);
  if (ec) {
    fs::create_directories(dir, ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", path_to_utf8(dir), ec.message()));
  }
  auto db = Db::open(dir / "spool.db", kBusyTimeoutMs);
  if (!db) return db;
  if (auto r = db->ensure_layout(kSpoolLayout); !r) return std::unexpected(std::move(r.error()));
  db->tune_for_short_use();
  return db;
}

// The marker sits in the perch folder under the zelkery directory whatever base the insert used.
void touch_has_messages(std::string_view perch_id) {
  (void)platform::write_file(zelkery_dir() / path_from_utf8(perch_id) / ".has-messages", "");
}

Result<void> insert(std::string_view sql, std::string_view perch_id, std::string_view from_id, std::string_view body,
                    const fs::path& base) {
  auto db = open_spool(perch_id, base);
  if (!db) return std::unexpected(std::move(db.error()));
  const std::int64_t now = now_unix_seconds();
  auto stmt = db->prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, from_id); !r) return r;
  if (auto r = stmt->bind(2, body); !r) return r;
  if (auto r = stmt->bind(3, now); !r) return r;
  if (auto r = stmt->bind(4, std::int64_t{0}); !r) return r;
  if (auto r = stmt->run(); !r) return r;
  touch_has_messages(perch_id);
  return {};
}

Result<void> purge_expired(Db& db, std::int64_t now) {
  auto stmt = db.prepare(kPurge);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, now); !r) return r;
  return stmt->run();
}

// The `delivered` value with which this process claims a row.
std::int64_t own_claim() { return -static_cast<std::int64_t>(platform::current_pid()); }

// Puts back to waiting the rows whose claiming process is gone. Writes only when there are such rows.
Result<void> return_dead_claims(Db& db) {
  std::vector<std::int64_t> dead;
  {
    auto claimers = db.prepare(kClaimers);
    if (!claimers) return std::unexpected(std::move(claimers.error()));
    for (;;) {
      auto more = claimers->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      const auto claim = claimers->column_int(0);
      if (!claim) continue;
      const std::int64_t pid = -*claim;
      if (pid > 0xFFFFFFFFLL || !platform::is_process_alive(static_cast<std::uint32_t>(pid))) dead.push_back(*claim);
    }
  }
  if (dead.empty()) return {};
  auto update = db.prepare(kReturnClaimsOf);
  if (!update) return std::unexpected(std::move(update.error()));
  for (std::int64_t claim : dead) {
    update->reset();
    if (auto r = update->bind(1, claim); !r) return r;
    if (auto r = update->run(); !r) return r;
  }
  return {};
}

// What every drain and peek does first: expired rows go, and rows of dead claimers wait again.
Result<void> tidy_before_reading(Db& db) {
  if (auto r = purge_expired(db, now_unix_seconds()); !r) return r;
  return return_dead_claims(db);
}

// Runs a two-parameter statement on (row id, this process's claim); gives the rows it changed.
Result<std::int64_t> run_on_row(Db& db, std::string_view sql, std::int64_t row_id) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, row_id); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind(2, own_claim()); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(std::move(r.error()));
  return db.changes();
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
  return *n;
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
  auto tx = Transaction::begin_immediate(*db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = tidy_before_reading(*db); !r) return std::unexpected(std::move(r.error()));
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
  return DrainedMessage{std::move(row.from_id), std::move(row.body), row.created_at};
}

}  // namespace

Result<void> spool_message(std::string_view perch_id, std::string_view from_id, std::string_view body,
                           const fs::path& base) {
  return insert(kInsert, perch_id, from_id, body, base);
}

Result<void> spool_message_deferred(std::string_view perch_id, std::string_view from_id, std::string_view body,
                                    const fs::path& base) {
  return insert(kInsertDeferred, perch_id, from_id, body, base);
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
  auto db = open_spool(perch_id, base);
  if (!db) return std::unexpected(std::move(db.error()));
  // Marks and the lifted deferrals need no flush of their own: a power cut that loses them only
  // shows those messages again.
  (void)db->exec("PRAGMA synchronous = NORMAL");
  auto tx = Transaction::begin_immediate(*db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = tidy_before_reading(*db); !r) return std::unexpected(std::move(r.error()));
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

Result<ClaimedRow> spool_claimed(std::string_view perch_id, std::string_view from_id, std::string_view body,
                                 const fs::path& base) {
  auto db = open_spool(perch_id, base);
  if (!db) return std::unexpected(std::move(db.error()));
  // The row stands in for a frame in this process's hands for the moment its line takes: it must
  // outlive this process, not a power cut, which would take the reader's session with it. So it costs
  // no flush to disk on the wake road.
  (void)db->exec("PRAGMA synchronous = NORMAL");
  {
    auto stmt = db->prepare(kInsertClaimed);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind(1, from_id); !r) return std::unexpected(std::move(r.error()));
    if (auto r = stmt->bind(2, body); !r) return std::unexpected(std::move(r.error()));
    if (auto r = stmt->bind(3, now_unix_seconds()); !r) return std::unexpected(std::move(r.error()));
    if (auto r = stmt->bind(4, own_claim()); !r) return std::unexpected(std::move(r.error()));
    if (auto r = stmt->run(); !r) return std::unexpected(std::move(r.error()));
  }
  const std::int64_t id = db->last_insert_rowid();
  return ClaimedRow(std::move(*db), std::string(perch_id), id);
}

Result<void> return_all_claims(std::string_view perch_id, const fs::path& base) {
  auto db = open_spool(perch_id, base);
  if (!db) return std::unexpected(std::move(db.error()));
  return db->exec(kReturnAllClaims);
}

SpoolDrain::SpoolDrain(std::string perch_id, fs::path base, DrainScope scope)
    : perch_id_(std::move(perch_id)), base_(std::move(base)), scope_(scope) {}

Result<std::size_t> SpoolDrain::take(std::size_t limit, const std::function<bool(const DrainedMessage&)>& deliver) {
  auto db = open_spool(perch_id_, base_);
  if (!db) return std::unexpected(std::move(db.error()));
  // The marks need no flush to disk of their own: a mark lost to a power cut only hands a message out
  // again, while the time a flush takes is time in which a killed drainer repeats what it handed out.
  (void)db->exec("PRAGMA synchronous = NORMAL");
  // Each mark is a commit of its own: the log is copied into the database once, at the end, rather
  // than with its syncs every dozen messages.
  db->hold_log_until_close();
  // A spool that takes no writes still hands out what it holds; any other failure ends the round.
  if (auto tidied = tidy_before_reading(*db); !tidied && !is_write_refused(tidied.error())) {
    return std::unexpected(std::move(tidied.error()));
  }
  std::erase_if(unmarked_, [&](std::int64_t id) {
    auto marked = run_on_row(*db, kMarkHandedOut, id);
    return marked.has_value();
  });

  auto select = db->prepare(scope_ == DrainScope::All ? kSelectAfter : kSelectAfterNonDeferred);
  if (!select) return std::unexpected(std::move(select.error()));
  std::size_t taken = 0;
  std::int64_t after = 0;  // rows that cannot be read are passed over, not handed out
  while (taken < limit) {
    select->reset();
    if (auto r = select->bind(1, after); !r) return std::unexpected(std::move(r.error()));
    auto found = select->step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) break;
    after = select->column_int(0).value_or(after + 1);
    std::optional<RawRow> row = read_row(*select, true);
    select->reset();  // no statement stays open while the row is handed out
    if (!row || std::binary_search(unmarked_.begin(), unmarked_.end(), row->id)) continue;

    auto claimed = run_on_row(*db, kClaimRow, row->id);
    if (claimed && *claimed == 0) continue;  // another reader took it meanwhile
    if (!claimed && !is_write_refused(claimed.error())) return std::unexpected(std::move(claimed.error()));
    const bool handed_out = deliver(DrainedMessage{row->from_id, row->body, row->created_at});
    if (!handed_out) {
      if (claimed) (void)run_on_row(*db, kReturnClaim, row->id);
      break;
    }
    ++taken;
    if (!run_on_row(*db, kMarkHandedOut, row->id)) {
      unmarked_.insert(std::upper_bound(unmarked_.begin(), unmarked_.end(), row->id), row->id);
    }
  }
  return taken;
}

Result<std::size_t> drain_each(std::string_view perch_id, const fs::path& base, DrainScope scope, std::size_t limit,
                               const std::function<bool(const DrainedMessage&)>& deliver) {
  return SpoolDrain(std::string(perch_id), base, scope).take(limit, deliver);
}

Result<std::optional<std::string>> drain_one(std::string_view perch_id, const fs::path& base) {
  auto db = open_spool(perch_id, base);
  if (!db) return std::unexpected(std::move(db.error()));
  auto tx = Transaction::begin_immediate(*db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = tidy_before_reading(*db); !r) return std::unexpected(std::move(r.error()));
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
  if (auto r = tidy_before_reading(*db); !r) return std::unexpected(std::move(r.error()));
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
  const fs::path file = perch / "spool.db";
  std::error_code ec;
  // Only a file that is surely absent means no spool; one that cannot be looked at is unreadable.
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return false;
  auto db = Db::open_read_only(file, kBusyTimeoutMs);
  if (!db) return std::unexpected(std::move(db.error()));
  auto stmt = db->prepare(kAnyUndelivered);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  auto any = *row ? stmt->column_int(0) : std::nullopt;
  if (!any) return fail("spool check returned no number");
  return *any != 0;
}

}  // namespace common
