#include "common/registry.hpp"

#include <fmt/core.h>

#include <utility>

#include "common/time.hpp"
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

constexpr const char* kRegistrySetup[] = {kRegistrySchema};
// Version 1: the agents table above.
constexpr Layout kRegistryLayout{.version = 1, .setup = kRegistrySetup, .migrations = {}};

constexpr std::string_view kSelectPid = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view kSelectAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view kUpsert = "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kDelete = "DELETE FROM agents WHERE id = ?1";
constexpr std::string_view kSelectAgents = "SELECT id, address, pid, started FROM agents ORDER BY id";
constexpr std::string_view kDeleteExact = "DELETE FROM agents WHERE id = ?1 AND pid = ?2 AND started = ?3";

// Runs a one-parameter SELECT for the id and leaves the statement on its first row; nothing when
// there is no row or any step fails.
std::optional<Stmt> first_row(Db& db, std::string_view sql, std::string_view perch_id) {
  auto stmt = db.prepare(sql);
  if (!stmt || !stmt->bind(1, perch_id)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return std::move(*stmt);
}

}  // namespace

Result<Db> open_registry(const fs::path& zelkery) {
  // The busy wait is set at open, so the setup below also waits for a lock held elsewhere.
  auto db = Db::open(zelkery / ".registry", 5000);
  if (!db) return db;
  if (auto r = db->ensure_layout(kRegistryLayout); !r) return std::unexpected(std::move(r.error()));
  db->tune_for_short_use();
  return db;
}

std::optional<std::uint32_t> registry_lookup_pid(std::string_view perch_id, const fs::path& zelkery) {
  auto db = open_registry(zelkery);
  if (!db) return std::nullopt;
  auto row = first_row(*db, kSelectPid, perch_id);
  if (!row) return std::nullopt;
  auto pid = row->column_int(0);
  if (!pid || *pid < 0 || *pid > 4294967295LL) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

std::optional<std::string> registry_lookup_address(std::string_view perch_id, const fs::path& zelkery) {
  auto db = open_registry(zelkery);
  if (!db) return std::nullopt;
  auto row = first_row(*db, kSelectAddress, perch_id);
  if (!row) return std::nullopt;
  return row->column_text(0);
}

Result<void> registry_register(std::string_view perch_id, std::string_view ip, std::uint16_t port,
                               const fs::path& zelkery) {
  auto db = open_registry(zelkery);
  if (!db) return std::unexpected(std::move(db.error()));
  const std::string address = fmt::format("{}:{}", ip, port);
  const std::string started = format_timestamp();
  auto stmt = db->prepare(kUpsert);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, perch_id); !r) return r;
  if (auto r = stmt->bind(2, address); !r) return r;
  if (auto r = stmt->bind(3, static_cast<std::int64_t>(platform::current_pid())); !r) return r;
  if (auto r = stmt->bind(4, started); !r) return r;
  return stmt->run();
}

Result<void> registry_unregister(std::string_view perch_id, const fs::path& zelkery) {
  auto db = open_registry(zelkery);
  if (!db) return std::unexpected(std::move(db.error()));
  auto stmt = db->prepare(kDelete);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, perch_id); !r) return r;
  return stmt->run();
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
