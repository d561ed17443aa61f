/*
 * Turns the wrapper hand-off record into JSON and back, and stores it in the perch folder. The
 * writers check the id, make the folder and replace the file atomically. The readers require UTF-8
 * text before strict parsing, and load_and_delete also removes the file once it has been read.
 */
#include "common/wrapper_state.hpp"

#include <fmt/core.h>

#include <ostream>
#include <system_error>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"

namespace common {

namespace fs = std::filesystem;

std::ostream& operator<<(std::ostream& out, const WrapperHandoffState& state) {
  // The uuid goes through JSON, so quotes and control characters are escaped in the output.
  return out << "WrapperHandoffState { session_uuid: " << to_compact_json(Json(state.session_uuid))
             << ", gen: " << state.gen << ", last_fresh_launch_epoch: " << state.last_fresh_launch_epoch << " }";
}

std::string wrapper_state_to_json(const WrapperHandoffState& state) {
  Json object = Json::object();
  object["session_uuid"] = state.session_uuid;
  object["gen"] = state.gen;
  object["last_fresh_launch_epoch"] = state.last_fresh_launch_epoch;
  return to_pretty_json(object);
}

std::optional<WrapperHandoffState> parse_wrapper_state(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto uuid = required_string(*value, "session_uuid");
  auto gen = required_u32(*value, "gen");
  auto epoch = required_i64(*value, "last_fresh_launch_epoch");
  // A single missing or mistyped key fails the whole record.
  if (!uuid || !gen || !epoch) return std::nullopt;
  return WrapperHandoffState{*std::move(uuid), *gen, *epoch};
}

fs::path wrapper_state_path(std::string_view psyche_id) { return perch_dir(psyche_id) / WRAPPER_STATE_FILE; }

Result<void> write_atomic(const fs::path& target, const WrapperHandoffState& state) {
  return atomic_write_string(target, wrapper_state_to_json(state));
}

Result<void> write_wrapper_state(std::string_view psyche_id, const WrapperHandoffState& state) {
  // The id is checked before any path is built from it, so an id with a separator or ".." never
  // reaches the file system.
  if (auto ok = check_perch_id(psyche_id); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  // A folder that cannot be made shows up as the write's own error.
  fs::create_directories(perch_dir(psyche_id), ec);
  return write_atomic(wrapper_state_path(psyche_id), state);
}

std::optional<WrapperHandoffState> load_and_delete(const fs::path& path) {
  auto text = read_file_bytes(path);
  // Text that is not UTF-8 returns here, before the removal below, so that file stays where it is.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::error_code ec;
  // The removal's error is ignored, and it happens before the parse result is known.
  fs::remove(path, ec);
  return parse_wrapper_state(*text);
}

std::optional<WrapperHandoffState> read_wrapper_state(std::string_view psyche_id) {
  // `!` tests the Result for failure; a refused id reads as no record.
  if (!check_perch_id(psyche_id)) return std::nullopt;
  auto text = read_file_bytes(wrapper_state_path(psyche_id));
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_wrapper_state(*text);
}

}  // namespace common
