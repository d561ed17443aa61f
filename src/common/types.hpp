#pragma once
// The perch record (a perch's info.json) and the tracked agent record with its history entries.
// Both are written as compact JSON and read back strictly: a record either reads whole or not at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace common {

// The pid text of a perch whose wake listener has ended but which stays online.
inline constexpr std::string_view BUSY_PID = "BUSY";

// A perch's pid: a process id, or a text (only ever "BUSY") meaning there is no process to check.
struct PidValue {
  std::variant<std::uint32_t, std::string> value;

  static PidValue number(std::uint32_t pid) { return PidValue{pid}; }
  static PidValue text(std::string text) { return PidValue{std::move(text)}; }
  bool is_number() const { return std::holds_alternative<std::uint32_t>(value); }
  std::optional<std::uint32_t> as_number() const;  // nothing for a text pid
  const std::string* as_text() const;               // null for a numeric pid

  friend bool operator==(const PidValue&, const PidValue&) = default;
};

enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

// The lower-case name a state is written as ("listener", ..., "working").
std::string_view perch_state_name(PerchState state);
// The state with exactly that name (case counts), or nothing.
std::optional<PerchState> perch_state_from_name(std::string_view name);

// One project in which an agent or a perch was seen. Times are now_iso_utc() texts.
struct ProjectHistoryEntry {
  std::string name;
  std::string branch;  // empty when no branch was known
  std::string first_seen;
  std::string last_seen;

  Json to_value() const;  // {"name","branch","first_seen","last_seen"} in that order
  // Reads an object (unknown members ignored; a missing `branch` reads as empty) or an array of the
  // four strings in order.
  static Result<ProjectHistoryEntry> from_value(const Json& value);

  friend bool operator==(const ProjectHistoryEntry&, const ProjectHistoryEntry&) = default;
};

// One machine on which an agent was seen.
struct MachineHistoryEntry {
  std::string name;
  std::string first_seen;
  std::string last_seen;

  Json to_value() const;  // {"name","first_seen","last_seen"} in that order
  static Result<MachineHistoryEntry> from_value(const Json& value);

  friend bool operator==(const MachineHistoryEntry&, const MachineHistoryEntry&) = default;
};

// The two members of a perch record by which a scan of many records picks the few it wants.
struct InfoJsonGlance {
  std::string_view session_id;
  std::optional<std::uint32_t> parent_pid;
};

// A perch's info.json. Optional members are left out of the text only when absent: a present empty
// text, or a parent_pid of 0, is written.
struct InfoJson {
  std::string zelk_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state = PerchState::Listener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::vector<ProjectHistoryEntry> project_history;

  // A fresh record started now (format_timestamp()), with a numeric pid, no parent id, no agent id
  // and no project history.
  static InfoJson make(std::string zelk_id, std::string mode, std::uint32_t pid, std::string session_id,
                       PerchState state, std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd);

  // The whole content of info.json: compact, keys in declared order, no final newline.
  std::string to_json() const;
  // Reads the whole content of info.json. Unknown keys are skipped with their values, whatever those
  // hold; a key repeated in the record (or inside one of its own members), a missing required key, a
  // value of the wrong form or anything after the record fails.
  static Result<InfoJson> from_json(std::string_view text);
  // The session id and parent pid of the record in `text`, read without a parse. Nothing when the text
  // does not read plainly: not an object, escapes in a member name or in the session id, a member given
  // twice, a parent pid that is neither digits nor null. Whenever from_json reads the text, a glance
  // holds the same two values; on a text from_json refuses it may hold anything.
  static std::optional<InfoJsonGlance> glance(std::string_view text);

  friend bool operator==(const InfoJson&, const InfoJson&) = default;
};

// The JSON of an info.json text, for rewriting it as generic JSON: it parses exactly when from_json's
// rules let its keys stand (a repeated key inside an unknown member is no fault; the later value stays).
Result<Json> parse_perch_record_json(std::string_view text);

// An agent's record in the tracked store. Always written with both lists, never with a null
// last_project_name.
struct TrackedAgentInfo {
  std::string agent_id;
  std::string last_started;  // empty while no start is recorded
  std::string last_machine_name;
  std::optional<std::string> last_project_name;
  std::vector<MachineHistoryEntry> machine_history;
  std::vector<ProjectHistoryEntry> project_history;

  std::string to_json() const;  // compact, keys in declared order, no final newline
  static Result<TrackedAgentInfo> from_json(std::string_view text);

  friend bool operator==(const TrackedAgentInfo&, const TrackedAgentInfo&) = default;
};

// The JSON array of a project history, as both records write it.
Json project_history_to_value(const std::vector<ProjectHistoryEntry>& entries);
// Reads a JSON array of entries; a null, a non-array or any element that is not an entry fails
// (a bare-string element, the legacy form, among them).
Result<std::vector<ProjectHistoryEntry>> project_history_from_value(const Json& value);

}  // namespace common
