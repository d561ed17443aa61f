#pragma once
// The listener registry: the SQLite file ".registry" in the zelkery directory, mapping a perch id to
// the loopback address of the wake listener that holds it, the holder's process id and when it
// registered. Shared by every process of the user; each call opens, runs one statement and closes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite.hpp"

namespace common {

// Opens (creating when missing) {zelkery}/.registry with its table; never creates folders. A registry
// that SQLite finds damaged is set aside (see below) and a fresh one made; so is one that an operation
// below finds damaged, which is then run once more.
Result<Db> open_registry(const std::filesystem::path& zelkery);

// The registry holds only where running listeners can be reached, which each of them registers again,
// so a damaged one loses nothing worth keeping: it is moved to ".registry.bad-<YYYYMMDDTHHMMSSZ>"
// (with its log and index beside it), said once on stderr, and a fresh one starts. One process does
// it, under {zelkery}/.registry.lock, after looking again. True when this call moved it; false when the
// registry reads well (or is missing) by then.
Result<bool> set_aside_damaged_registry(const std::filesystem::path& zelkery);

// The registered holder's process id; nothing for no row, any database failure, or a cell that is
// not an integer in 0..4294967295.
std::optional<std::uint32_t> registry_lookup_pid(std::string_view perch_id, const std::filesystem::path& zelkery);
// The registered address text ("IP:PORT"), unchecked; nothing for no row or any failure.
std::optional<std::string> registry_lookup_address(std::string_view perch_id, const std::filesystem::path& zelkery);

// The registered address and whether its listener reads a message id ahead of a frame's text (one
// that registered with this program; an older one reads plain frames only). Nothing for no row or any
// failure.
struct WakeAddress {
  std::string address;
  bool reads_message_ids = false;
};
std::optional<WakeAddress> registry_lookup_wake(std::string_view perch_id, const std::filesystem::path& zelkery);

// Records this process as the holder of the listener at ip:port, replacing any row of the same id.
Result<void> registry_register(std::string_view perch_id, std::string_view ip, std::uint16_t port,
                               const std::filesystem::path& zelkery);
// Removes the id's row; an id without a row is success.
Result<void> registry_unregister(std::string_view perch_id, const std::filesystem::path& zelkery);

// Removes the id's row only while it names `pid` as its holder: for whoever ended that holder, so that a
// holder that registered since keeps its row. True when a row went.
Result<bool> registry_unregister_holder(std::string_view perch_id, std::uint32_t pid,
                                        const std::filesystem::path& zelkery);

// One registry row as stored.
struct RegistryRow {
  std::string id;
  std::string address;
  std::int64_t pid = 0;
  std::string started;
};

// Every row whose cells have the stored types, in id order, read without creating or changing
// anything: a missing registry is an error, not an empty one.
Result<std::vector<RegistryRow>> registry_rows_read_only(const std::filesystem::path& zelkery);
// Removes the row only while it is still exactly `row` (same id, pid and start time), so a holder that
// registered again since it was read keeps its row. Never creates the registry. True when a row went.
Result<bool> registry_remove_row_if_unchanged(const RegistryRow& row, const std::filesystem::path& zelkery);

}  // namespace common
