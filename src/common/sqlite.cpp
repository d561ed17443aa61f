#include "common/sqlite.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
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

// A "file:" URI naming `path`, every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path) {
  std::string out = "file:";
  for (char ch : std::filesystem::absolute(path).string()) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    out += plain ? std::string(1, ch) : fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

Result<Db> Db::open(const std::filesystem::path& path, int busy_timeout_ms) {
  return Db::open_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        busy_timeout_ms);
}

Result<Db> Db::open_existing(const std::filesystem::path& path, int busy_timeout_ms) {
  return Db::open_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, busy_timeout_ms);
}

Result<Db> Db::open_read_only(const std::filesystem::path& path, int busy_timeout_ms) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    return std::unexpected(Error{fmt::format("{} does not exist", path.string())});
  }
  const std::filesystem::path wal = path.string() + "-wal";
  const std::filesystem::path shm = path.string() + "-shm";
  const bool has_wal = std::filesystem::exists(std::filesystem::symlink_status(wal, ec));
  const bool has_shm = std::filesystem::exists(std::filesystem::symlink_status(shm, ec));
  // A read-only connection in WAL mode makes both side files when they are missing.
  if (has_wal && has_shm) return Db::open_flags(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, busy_timeout_ms);
  if (has_wal) {
    auto size = std::filesystem::file_size(wal, ec);
    if (ec || size > 0) return std::unexpected(Error{fmt::format("{} holds an unapplied write-ahead log", path.string())});
  }
  return Db::open_flags(file_uri(path) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        busy_timeout_ms);
}

Result<Db> Db::open_flags(const std::filesystem::path& path, int flags, int busy_timeout_ms) {
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = db_error(handle, rc);
    sqlite3_close_v2(handle);
    return std::unexpected(std::move(err));
  }
  Db db(handle);
  sqlite3_extended_result_codes(handle, 1);
  rc = sqlite3_busy_timeout(handle, busy_timeout_ms);
  if (rc != SQLITE_OK) return std::unexpected(db_error(handle, rc));
  return db;
}

void Db::tune_for_short_use() {
  (void)exec("PRAGMA journal_size_limit = 0");  // the log kept between connections is kept empty
  int keep = 1;
  (void)sqlite3_file_control(handle_, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
}

Db::Db(Db&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Db::~Db() { sqlite3_close_v2(handle_); }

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
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(std::move(r.error()));
  return Transaction(db);
}

Result<void> Transaction::commit() {
  auto r = db_->exec("COMMIT");
  if (r) db_ = nullptr;
  return r;
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  // A failed statement may already have ended the transaction; ROLLBACK then fails harmlessly.
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

}  // namespace common
