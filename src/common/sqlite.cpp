#include "common/sqlite.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/utf8.hpp"

namespace common {

namespace {

// The error of a failed call: the connection's message and extended result code, or the generic
// text of the code when there is no connection to ask.
Error db_error(sqlite3* handle, int rc) {
  if (handle == nullptr) return Error{fmt::format("{} (code {})", sqlite3_errstr(rc), rc)};
  return Error{fmt::format("{} (code {})", sqlite3_errmsg(handle), sqlite3_extended_errcode(handle))};
}

// SQLite syncs a log file's folder the first time it syncs the log on a connection that opened it
// allowed to create it, as it may have just made the file. Every connection of ours asks that, so
// every commit paid a second sync for a log that stays in place between connections. This file
// system layer, otherwise SQLite's default, opens a log that exists without asking to create it; a
// log it has to create it syncs at once, file and folder, so every log it later finds has a folder
// entry that is already on disk.
sqlite3_vfs* g_default_vfs = nullptr;

int open_log_in_place(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  const bool log = (flags & SQLITE_OPEN_WAL) != 0 && (flags & SQLITE_OPEN_CREATE) != 0;
  if (log) {
    int opened_as = 0;
    int rc = g_default_vfs->xOpen(g_default_vfs, name, file, flags & ~SQLITE_OPEN_CREATE, &opened_as);
    // When the log is missing, the default layer tries again read-only; a log that another process
    // makes in between is then open read-only, and every write of this connection would fail.
    if (rc == SQLITE_OK && (opened_as & SQLITE_OPEN_READONLY) == 0) {
      if (out_flags != nullptr) *out_flags = opened_as;
      return rc;
    }
    if (rc == SQLITE_OK) file->pMethods->xClose(file);
  }
  int rc = g_default_vfs->xOpen(g_default_vfs, name, file, flags, out_flags);
  // A failed sync leaves SQLite's own folder sync due at the first commit, as without this layer.
  if (log && rc == SQLITE_OK) (void)file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
  return rc;
}

// Pages in the log after which a commit copies it into the database and empties it: a dozen or so
// messages. Every open reads the whole log back in, as no connection stays to keep its index.
constexpr int kLogPagesBeforeCopy = 32;
// The same for a connection that makes many commits in a row (copy_log_seldom): 16 MiB of log, some
// three thousand messages of a drain. A copy syncs the database and the log, and a drain makes it
// between two lines, so a reader waits for it: a drain of a thousand messages makes none before its
// last line, and copies once that line is out, as the connection closes (leave_log). A longer one
// still keeps its log well under 32 MiB.
constexpr int kSeldomLogPagesBeforeCopy = 4096;

// Copies the log into the database and empties it. SQLite's own automatic copy would leave the
// log's length in place for the next writer to start over from the beginning, but that news lives in
// the shared index, which the next process rebuilds from the log and so forgets it: the log would
// only grow. Emptying the file is news every process sees. It does not wait: while another process
// reads or writes, a later commit tries again.
void empty_log(sqlite3* handle, const char* schema, int busy_timeout_ms) {
  sqlite3_busy_timeout(handle, 0);
  (void)sqlite3_wal_checkpoint_v2(handle, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(handle, busy_timeout_ms);
}

// Copies the log into the database so that the next commit writes it again from its start, in place.
// The news lives in the shared index, which the connection that goes on writing keeps; its own next
// commit starts the log over. A file kept at its length takes those pages where the system has them
// already, where an emptied one would grow again page by page. Like empty_log, it does not wait.
void restart_log(sqlite3* handle, const char* schema, int busy_timeout_ms) {
  sqlite3_busy_timeout(handle, 0);
  (void)sqlite3_wal_checkpoint_v2(handle, schema, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  sqlite3_busy_timeout(handle, busy_timeout_ms);
}

// The name of that layer, registered on first use; nothing (SQLite's default) when there is no
// default to build it on.
const char* log_in_place_vfs() {
  static const char* name = [] () -> const char* {
    static sqlite3_vfs vfs;
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    (void)sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
    // No counts of the memory SQLite holds (nothing here reads them), so that an allocation takes no lock.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    g_default_vfs = sqlite3_vfs_find(nullptr);
    if (g_default_vfs == nullptr) return nullptr;
    vfs = *g_default_vfs;
    vfs.pNext = nullptr;
    vfs.zName = "zelk-log-in-place";
    vfs.xOpen = open_log_in_place;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
    return vfs.zName;
  }();
  return name;
}

// A "file:" URI naming `path`, every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path) {
  std::string out = "file:";
  std::error_code ec;
  const std::filesystem::path whole = std::filesystem::absolute(path, ec);
  for (char ch : path_to_utf8(ec ? path : whole)) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    out += plain ? std::string(1, ch) : fmt::format("%{:02X}", c);
  }
  return out;
}

// A database is a regular file: anything else that stands at its name (a fifo, a device, a folder)
// could hold the opening process for good and is refused before SQLite opens it. A link is followed.
Result<void> refuse_non_regular_database(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st) || std::filesystem::is_regular_file(st)) return {};
  return std::unexpected(Error{fmt::format("{} is not a regular file", path_to_utf8(path))});
}

}  // namespace

Result<Db> Db::open(const std::filesystem::path& path, int busy_timeout_ms) {
  if (auto ok = refuse_non_regular_database(path); !ok) return std::unexpected(ok.error());
  return Db::open_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        busy_timeout_ms);
}

Result<Db> Db::open_existing(const std::filesystem::path& path, int busy_timeout_ms) {
  if (auto ok = refuse_non_regular_database(path); !ok) return std::unexpected(ok.error());
  return Db::open_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, busy_timeout_ms);
}

Result<Db> Db::open_read_only(const std::filesystem::path& path, int busy_timeout_ms) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    return std::unexpected(Error{fmt::format("{} does not exist", path_to_utf8(path))});
  }
  if (auto ok = refuse_non_regular_database(path); !ok) return std::unexpected(ok.error());
  std::filesystem::path wal = path;
  wal += "-wal";
  std::filesystem::path shm = path;
  shm += "-shm";
  const bool has_wal = std::filesystem::exists(std::filesystem::symlink_status(wal, ec));
  const bool has_shm = std::filesystem::exists(std::filesystem::symlink_status(shm, ec));
  // A read-only connection in WAL mode makes both side files when they are missing.
  if (has_wal && has_shm) return Db::open_flags(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, busy_timeout_ms);
  if (has_wal) {
    auto size = std::filesystem::file_size(wal, ec);
    if (ec || size > 0) return std::unexpected(Error{fmt::format("{} holds an unapplied write-ahead log", path_to_utf8(path))});
  }
  return Db::open_flags(file_uri(path) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        busy_timeout_ms);
}

Result<Db> Db::open_flags(const std::filesystem::path& path, int flags, int busy_timeout_ms) {
  sqlite3* handle = nullptr;
  // SQLite takes file names in UTF-8 on every system.
  int rc = sqlite3_open_v2(path_to_utf8(path).c_str(), &handle, flags, log_in_place_vfs());
  if (rc != SQLITE_OK) {
    Error err = db_error(handle, rc);
    sqlite3_close_v2(handle);
    return std::unexpected(std::move(err));
  }
  Db db(handle);
  db.busy_timeout_ms_ = busy_timeout_ms;
  sqlite3_extended_result_codes(handle, 1);
  rc = sqlite3_busy_timeout(handle, busy_timeout_ms);
  if (rc != SQLITE_OK) return std::unexpected(db_error(handle, rc));
  return db;
}

// Runs after each commit of a connection tuned for short use, with the pages now in the log.
int Db::after_commit(void* db, sqlite3*, const char*, int pages) {
  auto* self = static_cast<Db*>(db);
  self->log_pages_ = pages;
  if (!self->log_seldom_) {
    self->empty_log_if_full();
  } else if (pages >= kSeldomLogPagesBeforeCopy) {
    restart_log(self->handle_, "main", self->busy_timeout_ms_);
    self->log_restarted_ = true;
  }
  return SQLITE_OK;
}

void Db::empty_log_if_full() {
  if (log_pages_ < kLogPagesBeforeCopy) return;
  empty_log(handle_, "main", busy_timeout_ms_);
  log_pages_ = 0;
}

// A connection that copied its log seldom leaves it emptied when it was written again from its start,
// so no file of the length of many commits stays behind it.
void Db::leave_log() {
  if (!log_seldom_) return;
  if (log_restarted_) log_pages_ = kLogPagesBeforeCopy;
  empty_log_if_full();
}

void Db::watch_log() {
  if (short_use_) sqlite3_wal_hook(handle_, &Db::after_commit, this);
}

void Db::tune_for_short_use() {
  int keep = 1;
  (void)sqlite3_file_control(handle_, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
  (void)sqlite3_db_config(handle_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  short_use_ = true;
  watch_log();
}

void Db::copy_log_seldom() { log_seldom_ = true; }

void Db::skip_triggers() { (void)sqlite3_db_config(handle_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr); }

// The commit hook names the object, so a moved connection points it at its new owner.
Db::Db(Db&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      begin_immediate_(std::exchange(other.begin_immediate_, nullptr)),
      commit_(std::exchange(other.commit_, nullptr)),
      busy_timeout_ms_(other.busy_timeout_ms_),
      short_use_(other.short_use_),
      log_seldom_(other.log_seldom_),
      log_restarted_(other.log_restarted_),
      log_pages_(other.log_pages_) {
  watch_log();
}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    begin_immediate_ = std::exchange(other.begin_immediate_, nullptr);
    commit_ = std::exchange(other.commit_, nullptr);
    busy_timeout_ms_ = other.busy_timeout_ms_;
    short_use_ = other.short_use_;
    log_seldom_ = other.log_seldom_;
    log_restarted_ = other.log_restarted_;
    log_pages_ = other.log_pages_;
    watch_log();
  }
  return *this;
}

Db::~Db() { close(); }

void Db::close() {
  // Kept statements first: a connection closed with statements still open lingers until they go.
  sqlite3_finalize(std::exchange(begin_immediate_, nullptr));
  sqlite3_finalize(std::exchange(commit_, nullptr));
  if (handle_ != nullptr) leave_log();
  sqlite3_close_v2(handle_);
}

Result<void> Db::run_kept(sqlite3_stmt*& kept, const char* sql) {
  if (kept == nullptr) {
    const int rc = sqlite3_prepare_v2(handle_, sql, -1, &kept, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(std::exchange(kept, nullptr));
      return std::unexpected(db_error(handle_, rc));
    }
  }
  const int rc = sqlite3_step(kept);
  sqlite3_reset(kept);
  if (rc != SQLITE_DONE) return std::unexpected(db_error(handle_, rc));
  return {};
}

Result<void> Db::exec(const char* sql) {
  int rc = sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(db_error(handle_, rc));
  return {};
}

Result<void> Db::enable_wal(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const int rc = sqlite3_exec(handle_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return {};
    if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(db_error(handle_, rc));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

Result<std::int64_t> Db::user_version() {
  auto stmt = prepare("PRAGMA user_version");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  auto version = *row ? stmt->column_int(0) : std::nullopt;
  if (!version) return fail("user_version returned no number");
  return *version;
}

Result<void> Db::ensure_layout(const Layout& layout) {
  auto version = user_version();
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version >= layout.version) return {};
  // The journal mode cannot change inside a transaction, so it is switched before the write lock.
  if (auto r = enable_wal(std::chrono::milliseconds(busy_timeout_ms_)); !r) return r;
  auto tx = Transaction::begin_immediate(*this);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Another process may have set the file up since the first look.
  version = user_version();
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version < layout.version) {
    if (auto r = set_up(layout); !r) return r;
  }
  return tx->commit();
}

Result<void> Db::set_up(const Layout& layout) {
  for (const char* step : layout.setup) {
    if (auto r = exec(step); !r) return r;
  }
  for (const char* migration : layout.migrations) {
    const int rc = sqlite3_exec(handle_, migration, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_ERROR) return std::unexpected(db_error(handle_, rc));
  }
  for (const char* index : layout.indexes) {
    if (auto r = exec(index); !r) return r;
  }
  return exec(fmt::format("PRAGMA user_version = {}", layout.version).c_str());
}

Result<Db::CellHead> Db::read_cell_head(const char* table, const char* column, std::int64_t rowid,
                                        std::size_t max_bytes) {
  sqlite3_blob* blob = nullptr;
  const int rc = sqlite3_blob_open(handle_, "main", table, column, rowid, /*flags=*/0, &blob);
  if (rc != SQLITE_OK) {
    Error err = db_error(handle_, rc);
    sqlite3_blob_close(blob);
    return std::unexpected(std::move(err));
  }
  CellHead head;
  head.size = static_cast<std::size_t>(sqlite3_blob_bytes(blob));
  head.bytes.resize(std::min(head.size, max_bytes));
  const int read = head.bytes.empty() ? SQLITE_OK
                                      : sqlite3_blob_read(blob, head.bytes.data(), static_cast<int>(head.bytes.size()), 0);
  if (read != SQLITE_OK) {
    Error err = db_error(handle_, read);
    sqlite3_blob_close(blob);
    return std::unexpected(std::move(err));
  }
  sqlite3_blob_close(blob);
  return head;
}

Result<Stmt> Db::prepare(std::string_view sql) {
  if (sql.size() > static_cast<size_t>(INT_MAX)) return fail("SQL text too long");
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(db_error(handle_, rc));
  }
  return Stmt(stmt, handle_);
}

std::int64_t Db::changes() const { return sqlite3_changes64(handle_); }

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle_); }

namespace {

// The primary result code of an error made by db_error, which ends with "(code N)".
std::optional<int> primary_code(const Error& error) {
  constexpr std::string_view tag = "(code ";
  const std::string_view text = error.message;
  const auto at = text.rfind(tag);
  if (at == std::string_view::npos || !text.ends_with(')')) return std::nullopt;
  int code = 0;
  const auto digits = text.substr(at + tag.size(), text.size() - at - tag.size() - 1);
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    code = code * 10 + (c - '0');
  }
  return code & 0xFF;
}

}  // namespace

bool is_damaged_database(const Error& error) {
  const auto code = primary_code(error);
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

bool is_busy(const Error& error) {
  const auto code = primary_code(error);
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

bool is_write_refused(const Error& error) {
  const auto code = primary_code(error);
  return code == SQLITE_FULL || code == SQLITE_READONLY || code == SQLITE_IOERR || code == SQLITE_CANTOPEN;
}

Stmt::Stmt(Stmt&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() { sqlite3_finalize(handle_); }

Result<void> Stmt::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(handle_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(db_error(db_, rc));
  return {};
}

Result<void> Stmt::bind(int index, std::string_view text) {
  // An empty view may carry no pointer at all, which SQLite would bind as NULL rather than as "".
  const char* data = text.data() != nullptr ? text.data() : "";
  int rc = sqlite3_bind_text64(handle_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(db_error(db_, rc));
  return {};
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(handle_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(db_error(db_, rc));
}

Result<void> Stmt::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

void Stmt::reset() { sqlite3_reset(handle_); }

std::optional<std::int64_t> Stmt::column_int(int index) const {
  if (sqlite3_column_type(handle_, index) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(handle_, index);
}

std::optional<std::string> Stmt::column_text(int index) const {
  if (sqlite3_column_type(handle_, index) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(handle_, index));
  int size = sqlite3_column_bytes(handle_, index);
  if (bytes == nullptr) return std::string();
  std::string text(bytes, static_cast<size_t>(size));
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

Result<Transaction> Transaction::begin_immediate(Db& db) {
  if (auto r = db.run_kept(db.begin_immediate_, "BEGIN IMMEDIATE"); !r) return std::unexpected(std::move(r.error()));
  return Transaction(db);
}

Result<void> Transaction::commit() {
  auto r = db_->run_kept(db_->commit_, "COMMIT");
  if (r) db_ = nullptr;
  return r;
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  // A failed statement may already have ended the transaction; ROLLBACK then fails harmlessly.
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

}  // namespace common
