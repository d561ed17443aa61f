#pragma once
// The listener registry: the SQLite file ".registry" in the zelkery directory, mapping a perch id to
// the loopback address of the wake listener that holds it, the holder's process id and when it
// registered. Shared by every process of the user; each call opens, runs one statement and closes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/sqlite.hpp"

namespace common {

// Opens (creating when missing) {zelkery}/.registry with its table; never creates folders.
Result<Db> open_registry(const std::filesystem::path& zelkery);

// The registered holder's process id; nothing for no row, any database failure, or a cell that is
// not an integer in 0..4294967295.
std::optional<std::uint32_t> registry_lookup_pid(std::string_view perch_id, const std::filesystem::path& zelkery);
// The registered address text ("IP:PORT"), unchecked; nothing for no row or any failure.
std::optional<std::string> registry_lookup_address(std::string_view perch_id, const std::filesystem::path& zelkery);

// Records this process as the holder of the listener at ip:port, replacing any row of the same id.
Result<void> registry_register(std::string_view perch_id, std::string_view ip, std::uint16_t port,
                               const std::filesystem::path& zelkery);
// Removes the id's row; an id without a row is success.
Result<void> registry_unregister(std::string_view perch_id, const std::filesystem::path& zelkery);

}  // namespace common
