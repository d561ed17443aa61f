#pragma once
// The psyche wrapper's hand-off state: which `claude` session the psyche runs, the wrapper generation
// and when the session was last launched fresh. The wrapper keeps these in memory; the file
// `wrapper-state.json` in the psyche perch's folder carries them to a successor wrapper and to the
// short-lived commands (live start, live signoff) that need the session id.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common {

inline constexpr std::string_view WRAPPER_STATE_FILE = "wrapper-state.json";

struct WrapperHandoffState {
  std::string session_uuid;               // the id the psyche's resume runs pass after --resume
  std::uint32_t gen = 0;                  // the wrapper generation
  std::int64_t last_fresh_launch_epoch = 0;  // UNIX seconds of the last fresh (not resumed) launch

  friend bool operator==(const WrapperHandoffState&, const WrapperHandoffState&) = default;
};

// `WrapperHandoffState { session_uuid: "..", gen: 7, last_fresh_launch_epoch: 1700000000 }`.
std::ostream& operator<<(std::ostream& out, const WrapperHandoffState& state);

// The file's text: a pretty-printed object with the keys session_uuid, gen, last_fresh_launch_epoch in
// this order, two-space indentation, no final line break.
std::string wrapper_state_to_json(const WrapperHandoffState& state);
// Any single JSON object that holds the three keys once each with values of their types; other keys
// are ignored. Nothing for every other text (duplicate key, out-of-range number, trailing text ...).
std::optional<WrapperHandoffState> parse_wrapper_state(std::string_view text);

// <zelkery>/<psyche_id>/wrapper-state.json; creates the zelkery folder, not the perch folder. The id is
// joined unchanged: the readers and writers below refuse an id that could leave the zelkery.
std::filesystem::path wrapper_state_path(std::string_view psyche_id);

// Replaces `target` atomically through "wrapper-state.json.tmp" beside it. A failed write leaves the
// target as it was.
Result<void> write_atomic(const std::filesystem::path& target, const WrapperHandoffState& state);
// Creates the psyche perch's folder when missing, then write_atomic to wrapper_state_path.
Result<void> write_wrapper_state(std::string_view psyche_id, const WrapperHandoffState& state);

// The successor's one-shot read: the record when the file holds one; the file is removed once it could
// be read, also when it does not parse, so a broken hand-off file cannot fail later successors. A file
// that cannot be read is left alone.
std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& path);
// The readers' view: the record, or nothing when the file is missing, unreadable or malformed (or the
// id could leave the zelkery). Never changes the file.
std::optional<WrapperHandoffState> read_wrapper_state(std::string_view psyche_id);

}  // namespace common
