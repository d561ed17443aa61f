#include "common/registry.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace common {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRegistrySchema =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

// The listeners that read a message id ahead of a wake frame's text, by perch and process. Kept apart
// from the agents table, which programs that send plain frames read and write as they know it: a row
// there names such a listener only while its pid is the agents row's.
constexpr const char* kFrameIdListenersSchema =
    "CREATE TABLE IF NOT EXISTS frame_id_listeners (id TEXT PRIMARY KEY, pid INTEGER NOT NULL)";

constexpr const char* kRegistrySetup[] = {kRegistrySchema, kFrameIdListenersSchema};
// Version 1: the agents table above. Version 2: the table of listeners that read message ids.
constexpr Layout kRegistryLayout{.version = 2, .setup = kRegistrySetup, .migrations = {}, .indexes = {}};

constexpr std::string_view kSelectPid = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view kSelectAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view kSelectWake =
    "SELECT a.address, EXISTS (SELECT 1 FROM frame_id_listeners f WHERE f.id = a.id AND f.pid = a.pid) "
    "FROM agents a WHERE a.id = ?1";
constexpr std::string_view kUpsertFrameIds = "INSERT OR REPLACE INTO frame_id_listeners (id, pid) VALUES (?1, ?2)";
constexpr std::string_view kUpsert = "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kDelete = "DELETE FROM agents WHERE id = ?1";
constexpr std::string_view kSelectAgents = "SELECT id, address, pid, started FROM agents ORDER BY id";
constexpr std::string_view kDeleteHolder = "DELETE FROM agents WHERE id = ?1 AND pid = ?2";
constexpr std::string_view kDeleteExact = "DELETE FROM agents WHERE id = ?1 AND pid = ?2 AND started = ?3";

// Runs a one-parameter SELECT for the id and leaves the statement on its first row; nothing when
// there is no row.
Result<std::optional<Stmt>> first_row(Db& db, std::string_view sql, std::string_view perch_id) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, perch_id); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<Stmt>();
  return std::optional<Stmt>(std::move(*stmt));
}

// Reads every row of the registry file as it stands, creating nothing: the error says what is wrong.
Result<void> read_through(const fs::path& file) {
  auto db = Db::open_read_only(file, 5000);
  if (!db) return std::unexpected(std::move(db.error()));
  auto rows = db->prepare(kSelectAgents);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (;;) {
    auto more = rows->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

// How long a process waits for another that is setting a damaged registry aside.
constexpr std::chrono::seconds kSetAsideLockWait{5};

Result<Db> open_as_it_stands(const fs::path& zelkery) {
  // The busy wait is set at open, so the setup below also waits for a lock held elsewhere.
  auto db = Db::open(zelkery / ".registry", 5000);
  if (!db) return db;
  if (auto r = db->ensure_layout(kRegistryLayout); !r) return std::unexpected(std::move(r.error()));
  db->tune_for_short_use();
  return db;
}

// "20260520T080000Z": the time in a file name, without the colons some file systems refuse.
std::string file_name_stamp() {
  std::string stamp = now_iso_utc();
  std::erase(stamp, '-');
  std::erase(stamp, ':');
  return stamp;
}

// A folder at the registry's name, or at its lock's: a perch an older program let take the name.
bool stands_as_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// Runs `work` on an open registry; when the registry turns out damaged, sets it aside and runs it once
// more on the fresh one.
template <class T, class Work>
Result<T> on_registry(const fs::path& zelkery, Work work) {
  auto first = [&]() -> Result<T> {
    auto db = open_as_it_stands(zelkery);
    if (!db) return std::unexpected(std::move(db.error()));
    return work(*db);
  }();
  if (first || !(is_damaged_database(first.error()) || stands_as_folder(zelkery / ".registry"))) return first;
  if (auto aside = set_aside_damaged_registry(zelkery); !aside) return first;
  auto db = open_as_it_stands(zelkery);
  if (!db) return std::unexpected(std::move(db.error()));
  return work(*db);
}

}  // namespace

Result<bool> set_aside_damaged_registry(const fs::path& zelkery) {
  const fs::path file = zelkery / ".registry";
  const fs::path lock_path = zelkery / ".registry.lock";
  if (stands_as_folder(lock_path)) (void)set_aside_file(lock_path, now_iso_utc());
  auto lock = platform::lock_file(lock_path, kSetAsideLockWait);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Another process may have set it aside meanwhile, and a fresh registry may stand there now.
  if (!exists_no_follow(file)) return false;
  auto read = stands_as_folder(file) ? fail("a folder stands in its place") : read_through(file);
  if (read) return false;
  if (!is_damaged_database(read.error()) && !stands_as_folder(file)) return std::unexpected(std::move(read.error()));
  const Error damage = read.error();
  const std::string base = ".registry.bad-" + file_name_stamp();
  for (int n = 1; n <= 100; ++n) {
    const std::string name = n == 1 ? base : fmt::format("{}-{}", base, n);
    if (!platform::rename_no_replace(file, zelkery / name)) {
      if (exists_no_follow(zelkery / name)) continue;  // taken: try the next name
      return fail(fmt::format("cannot set the damaged registry {} aside", path_to_utf8(file)));
    }
    // Its log and index belong to the damaged file, never to the fresh one.
    for (const char* side : {"-wal", "-shm"}) {
      fs::path from = file;
      from += side;
      if (exists_no_follow(from)) (void)platform::rename_no_replace(from, zelkery / (name + side));
    }
    std::fputs(fmt::format("WARNING: the listener registry {} was damaged ({}); kept as {}, a fresh one starts\n",
                           path_to_utf8(file), damage.message, name)
                   .c_str(),
               stderr);
    return true;
  }
  return fail(fmt::format("cannot set the damaged registry {} aside: no free name", path_to_utf8(file)));
}

Result<Db> open_registry(const fs::path& zelkery) {
  return on_registry<Db>(zelkery, [](Db& db) -> Result<Db> { return std::move(db); });
}

std::optional<std::uint32_t> registry_lookup_pid(std::string_view perch_id, const fs::path& zelkery) {
  auto pid = on_registry<std::optional<std::int64_t>>(zelkery, [&](Db& db) -> Result<std::optional<std::int64_t>> {
    auto row = first_row(db, kSelectPid, perch_id);
    if (!row) return std::unexpected(std::move(row.error()));
    return *row ? (*row)->column_int(0) : std::nullopt;
  });
  if (!pid || !*pid || **pid < 0 || **pid > 4294967295LL) return std::nullopt;
  return static_cast<std::uint32_t>(**pid);
}

std::optional<std::string> registry_lookup_address(std::string_view perch_id, const fs::path& zelkery) {
  auto address = on_registry<std::optional<std::string>>(zelkery, [&](Db& db) -> Result<std::optional<std::string>> {
    auto row = first_row(db, kSelectAddress, perch_id);
    if (!row) return std::unexpected(std::move(row.error()));
    return *row ? (*row)->column_text(0) : std::nullopt;
  });
  return address ? *address : std::nullopt;
}

std::optional<WakeAddress> registry_lookup_wake(std::string_view perch_id, const fs::path& zelkery) {
  auto wake = on_registry<std::optional<WakeAddress>>(zelkery, [&](Db& db) -> Result<std::optional<WakeAddress>> {
    auto row = first_row(db, kSelectWake, perch_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    auto address = (*row)->column_text(0);
    if (!address) return std::nullopt;
    return WakeAddress{std::move(*address), (*row)->column_int(1).value_or(0) == 1};
  });
  return wake ? *wake : std::nullopt;
}

Result<void> registry_register(std::string_view perch_id, std::string_view ip, std::uint16_t port,
                               const fs::path& zelkery) {
  const std::string address = fmt::format("{}:{}", ip, port);
  const std::string started = format_timestamp();
  return on_registry<void>(zelkery, [&](Db& db) -> Result<void> {
    // First the note that this process reads message ids, then the address that makes it found: a
    // sender never sends an id to a listener that has not said it reads one.
    {
      auto note = db.prepare(kUpsertFrameIds);
      if (!note) return std::unexpected(std::move(note.error()));
      if (auto r = note->bind(1, perch_id); !r) return r;
      if (auto r = note->bind(2, static_cast<std::int64_t>(platform::current_pid())); !r) return r;
      if (auto r = note->run(); !r) return r;
    }
    auto stmt = db.prepare(kUpsert);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind(1, perch_id); !r) return r;
    if (auto r = stmt->bind(2, address); !r) return r;
    if (auto r = stmt->bind(3, static_cast<std::int64_t>(platform::current_pid())); !r) return r;
    if (auto r = stmt->bind(4, started); !r) return r;
    return stmt->run();
  });
}

Result<void> registry_unregister(std::string_view perch_id, const fs::path& zelkery) {
  return on_registry<void>(zelkery, [&](Db& db) -> Result<void> {
    auto stmt = db.prepare(kDelete);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind(1, perch_id); !r) return r;
    return stmt->run();
  });
}

Result<bool> registry_unregister_holder(std::string_view perch_id, std::uint32_t pid, const fs::path& zelkery) {
  return on_registry<bool>(zelkery, [&](Db& db) -> Result<bool> {
    auto stmt = db.prepare(kDeleteHolder);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind(1, perch_id); !r) return std::unexpected(std::move(r.error()));
    if (auto r = stmt->bind(2, static_cast<std::int64_t>(pid)); !r) return std::unexpected(std::move(r.error()));
    if (auto r = stmt->run(); !r) return std::unexpected(std::move(r.error()));
    return db.changes() > 0;
  });
}

Result<std::vector<RegistryRow>> registry_rows_read_only(const fs::path& zelkery) {
  auto db = Db::open_read_only(zelkery / ".registry", 5000);
  if (!db) return std::unexpected(std::move(db.error()));
  auto stmt = db->prepare(kSelectAgents);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<RegistryRow> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto id = stmt->column_text(0);
    auto address = stmt->column_text(1);
    auto pid = stmt->column_int(2);
    auto started = stmt->column_text(3);
    // Only this program writes rows; one of another shape cannot be matched exactly, so it is left be.
    if (!id || !address || !pid || !started) continue;
    rows.push_back(RegistryRow{std::move(*id), std::move(*address), *pid, std::move(*started)});
  }
  return rows;
}

Result<bool> registry_remove_row_if_unchanged(const RegistryRow& row, const fs::path& zelkery) {
  auto db = Db::open_existing(zelkery / ".registry", 5000);
  if (!db) return std::unexpected(std::move(db.error()));
  auto stmt = db->prepare(kDeleteExact);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, row.id); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind(2, row.pid); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind(3, row.started); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(std::move(r.error()));
  return db->changes() > 0;
}

}  // namespace common
