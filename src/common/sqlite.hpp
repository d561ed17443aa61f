#pragma once
// A thin owner of SQLite connections and statements. Values only ever reach SQL as bound
// parameters; the SQL texts themselves are fixed strings of the calling module.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace common {

class Stmt;

// What a module's database file holds for it: the statements that create its tables or bring an
// older file up to date, and the number the file is stamped with (SQLite's user_version) once they
// have run.
struct Layout {
  std::int64_t version = 1;
  // Each must succeed; safe to run on a file that has the layout already ("IF NOT EXISTS").
  std::span<const char* const> setup;
  // Each either adds what an older file lacks or fails as SQLite's plain error ("duplicate column")
  // on a file that has it; any other failure is a failure of the open.
  std::span<const char* const> migrations;
  // Indexes and triggers. Each must succeed ("IF NOT EXISTS"); run after the migrations, so they may
  // name the columns those add.
  std::span<const char* const> indexes;
};

// One open connection; closed by the destructor (an open transaction is rolled back then).
class Db {
 public:
  // Opens read-write, creating the file when missing (URI names allowed, no connection mutex), with
  // extended result codes and a busy wait of `busy_timeout_ms` in effect for every later statement.
  static Result<Db> open(const std::filesystem::path& path, int busy_timeout_ms);
  // Opens an existing database for reading only and leaves no trace: a missing file is an error and
  // nothing is created, not even SQLite's side files. When the write-ahead log and its index are not
  // both there, the file is read as it stands without taking locks; a log that holds unapplied pages
  // without its index is an error, since those pages could not be seen.
  static Result<Db> open_read_only(const std::filesystem::path& path, int busy_timeout_ms);
  // Opens an existing database read-write; a missing file is an error, never created.
  static Result<Db> open_existing(const std::filesystem::path& path, int busy_timeout_ms);

  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // For a write-ahead-log database opened for one operation and closed at its end. A commit costs one
  // sync of the log (full sync stays: a message is on disk before its send returns): the log file
  // stays between connections, and closing leaves it as it is instead of copying it into the
  // database and syncing both; a commit does that once the log has grown past a small size.
  // Best effort: a setting that does not take leaves SQLite's default.
  void tune_for_short_use();
  // After tune_for_short_use: for a run of many small commits (a drain marks each message in a commit
  // of its own) that would otherwise pay the copy's syncs every dozen commits. The log is copied into
  // the database only once it holds 16 MiB, then written again from its start, so however
  // long the run, it stays that small; it is judged as usual when the connection closes, and emptied
  // then when it was written over.
  void copy_log_seldom();

  // The file's triggers do not run for this connection's writes: for a file whose triggers do for
  // older programs what this connection does itself.
  void skip_triggers();

  // Runs fixed SQL text (one or more statements, no parameters); result rows are discarded.
  Result<void> exec(const char* sql);
  // Puts the database in WAL journal mode. Switching a new database over needs it alone for a moment,
  // and SQLite answers a clash with another process switching at the same time with "busy" at once,
  // without its busy wait, so the switch is tried again until `limit` has passed.
  Result<void> enable_wal(std::chrono::milliseconds limit);
  // Makes sure the file is in WAL mode and holds `layout`. A file stamped with its version or a later
  // one is taken as it stands, which costs one read of its header: the stamp is written only after
  // WAL mode and every statement of the layout took effect. A new or older file is switched to WAL
  // and set up under the write lock, then stamped; an older program that runs its own setup again
  // on a stamped file changes nothing.
  Result<void> ensure_layout(const Layout& layout);
  Result<Stmt> prepare(std::string_view sql);
  // The first `max_bytes` bytes of one TEXT or BLOB cell, read in place, and the cell's whole size in
  // bytes: a large value is never loaded whole. `table` and `column` are fixed names of the caller.
  // An error when the row is gone or the cell holds another type.
  struct CellHead {
    std::string bytes;
    std::size_t size = 0;
  };
  Result<CellHead> read_cell_head(const char* table, const char* column, std::int64_t rowid, std::size_t max_bytes);
  // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
  std::int64_t changes() const;
  // The row id of the most recent successful INSERT on this connection.
  std::int64_t last_insert_rowid() const;

 private:
  explicit Db(sqlite3* handle) : handle_(handle) {}
  static Result<Db> open_flags(const std::filesystem::path& path, int flags, int busy_timeout_ms);
  friend class Stmt;
  friend class Transaction;
  static int after_commit(void* db, sqlite3* handle, const char* schema, int pages);
  void watch_log();
  void empty_log_if_full();
  void leave_log();
  Result<std::int64_t> user_version();
  Result<void> set_up(const Layout& layout);
  // Runs a fixed statement kept prepared on this connection: a run of many short transactions would
  // otherwise parse "BEGIN IMMEDIATE" and "COMMIT" anew for each.
  Result<void> run_kept(sqlite3_stmt*& kept, const char* sql);
  void close();
  sqlite3* handle_ = nullptr;
  sqlite3_stmt* begin_immediate_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  int busy_timeout_ms_ = 0;
  bool short_use_ = false;  // tune_for_short_use has run: the commit hook points at this object
  bool log_seldom_ = false;
  bool log_restarted_ = false;  // copy_log_seldom's connection has written its log over from the start
  int log_pages_ = 0;  // pages in the log after this connection's last commit
};

class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1 (?1, ?2, ...).
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::string_view text);
  // Advances to the next row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done; for statements whose rows, if any, are not wanted.
  Result<void> run();
  // Makes the statement ready to run again; bound values stay until rebound.
  void reset();

  // A column of the current row, only when its stored type matches: an INTEGER cell, or a TEXT cell
  // that is valid UTF-8. Any other cell reads as nothing.
  std::optional<std::int64_t> column_int(int index) const;
  std::optional<std::string> column_text(int index) const;

 private:
  Stmt(sqlite3_stmt* handle, sqlite3* db) : handle_(handle), db_(db) {}
  friend class Db;
  sqlite3_stmt* handle_ = nullptr;
  sqlite3* db_ = nullptr;
};

// What a failed database call says about the file, read from the result code its error carries.
// Damaged: the file is not a database or its content is malformed (no wait or retry mends it).
bool is_damaged_database(const Error& error);
// Write refused: the file or its folder takes no writes (a full disk, a read-only file or disk, an I/O
// error while writing), as opposed to a lock held by another connection.
bool is_write_refused(const Error& error);
// Busy: another connection holds the lock the call needed, past the busy wait.
bool is_busy(const Error& error);

// An explicit write transaction: "BEGIN IMMEDIATE" takes the write lock at once (waiting up to the
// busy time-out); the destructor rolls back unless commit() succeeded. The connection must outlive it.
class Transaction {
 public:
  static Result<Transaction> begin_immediate(Db& db);
  Result<void> commit();

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

 private:
  explicit Transaction(Db& db) : db_(&db) {}
  Db* db_ = nullptr;
};

}  // namespace common
