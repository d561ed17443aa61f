#include "common/psyche_status.hpp"

#include <fmt/core.h>

#include <array>
#include <chrono>

#include "common/id_validate.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "platform/fs.hpp"

namespace common {

namespace fs = std::filesystem;

namespace {

// Writers of one agent's status (live start, revive) are rare and quick; one that waits longer than
// this writes anyway, since the replace itself can never tear the file.
constexpr std::chrono::milliseconds kStatusLockWait{5000};

Result<PsycheStatus> from_object(const Json& object) {
  auto generation = required_u32(object, "generation");
  if (!generation) return std::unexpected(generation.error());
  auto session_name = required_string(object, "session_name");
  if (!session_name) return std::unexpected(session_name.error());
  auto last_started = required_string(object, "last_started");
  if (!last_started) return std::unexpected(last_started.error());
  return PsycheStatus{*generation, *std::move(session_name), *std::move(last_started)};
}

}  // namespace

std::string PsycheStatus::to_json() const {
  Json object = Json::object();
  object["generation"] = generation;
  object["session_name"] = session_name;
  object["last_started"] = last_started;
  return to_pretty_json(object);
}

Result<PsycheStatus> PsycheStatus::from_json(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kKeys = {"generation", "session_name", "last_started"};
  auto value = parse_record_json(text, kKeys);
  if (!value) return std::unexpected(value.error());
  // One object only: a list of the three values is no status, whatever it holds.
  if (value->is_object()) return from_object(*value);
  return fail(fmt::format("invalid type: {}, expected struct PsycheStatus", describe_json(*value)));
}

fs::path psyche_status_path(std::string_view agent_id) { return status_dir() / fmt::format("{}.json", agent_id); }

std::optional<PsycheStatus> read_psyche_status(std::string_view agent_id) {
  // The id becomes a file name: one that could leave the status folder reads as no status.
  if (!validate_kept_agent_id(agent_id)) return std::nullopt;
  auto text = read_file_bytes(psyche_status_path(agent_id));
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto status = PsycheStatus::from_json(*text);
  if (!status) return std::nullopt;
  return *std::move(status);
}

void write_psyche_status(std::string_view agent_id, const PsycheStatus& status) {
  if (!validate_kept_agent_id(agent_id)) return;
  const fs::path path = psyche_status_path(agent_id);
  auto lock = platform::lock_file(path.parent_path() / fmt::format(".{}.json.lock", agent_id), kStatusLockWait);
  (void)atomic_write_string_unique(path, status.to_json());
}

}  // namespace common
