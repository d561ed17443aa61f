#pragma once
// Which generation of an agent's psyche runs, under which Claude session name, since when:
// "<home>/status/<agent id>.json". `live start` writes it; the writers of boot rows read the generation.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common {

struct PsycheStatus {
  std::uint32_t generation = 0;
  std::string session_name;  // "<self_id>-psyche-<generation>-<hour>-<minute>"
  std::string last_started;  // local RFC 3339 with offset; only ever shown, never parsed

  // Pretty-printed with two-space indentation, keys in declared order, no final newline.
  std::string to_json() const;
  // Strict: an object with all three keys (others skipped) or an array of the three values; a repeated
  // key, a wrong type, a generation outside u32 or anything after the value fails.
  static Result<PsycheStatus> from_json(std::string_view text);

  friend bool operator==(const PsycheStatus&, const PsycheStatus&) = default;
};

// "<status dir>/<agent id>.json"; creates the status folder when it is missing.
std::filesystem::path psyche_status_path(std::string_view agent_id);

// The agent's status, or nothing when the file is missing, unreadable, not UTF-8, malformed, or the id
// is not a valid agent id. Never prints.
std::optional<PsycheStatus> read_psyche_status(std::string_view agent_id);

// Replaces the agent's status file as a whole (never a half-written file for a reader to find). Every
// failure, an invalid agent id included, is ignored silently.
void write_psyche_status(std::string_view agent_id, const PsycheStatus& status);

}  // namespace common
