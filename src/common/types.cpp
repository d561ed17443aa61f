/*
 * Converts the perch record and the tracked agent record, with their history entries, to and from
 * JSON text. Writing builds a Json object member by member and hands it to to_compact_json.
 * Reading first runs parse_record_json with the record's key list, then fills the struct from
 * either an object (by key) or an array (by position), stopping at the first value that fails.
 * read_at and in_context prefix each error with where the value sat, so nested failures read as a
 * path. glance takes two members of a perch record from the raw text through json_scan without
 * building a Json value.
 */
#include "common/types.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <utility>

#include "common/json_scan.hpp"
#include "common/time.hpp"

// Assigns the value of a Result to `target`, or returns its error from the enclosing function.
#define ZELK_TRY_ASSIGN(target, expr)                                \
  do {                                                               \
    auto zelk_value_ = (expr);                                       \
    if (!zelk_value_) return std::unexpected(zelk_value_.error());   \
    target = *std::move(zelk_value_);                                \
  } while (false)

namespace common {
namespace {

// The order must match the PerchState enumerators: perch_state_name indexes this array by the
// enum's value and perch_state_from_name casts the found index back, so Live (2) is "live".
constexpr std::array<std::string_view, 7> STATE_NAMES = {"listener", "capsule", "live",   "psyche",
                                                         "spine",    "touch",   "working"};

// The perch record's keys, in the order to_json writes them and info_from_array reads positions;
// parse_record_json is given them alongside the text.
constexpr std::array<std::string_view, 11> INFO_JSON_KEYS = {
    "zelk_id",   "started",   "mode",     "pid", "session_id",     "state",
    "parent_pid", "parent_id", "agent_id", "cwd", "project_history"};

// The tracked record's keys, in to_json's order and tracked_from_array's positions.
constexpr std::array<std::string_view, 6> TRACKED_AGENT_INFO_KEYS = {
    "agent_id", "last_started", "last_machine_name", "last_project_name", "machine_history", "project_history"};

// Prefixes the inner message, so a bad history entry nests as "field `project_history`: element 0:
// …" when read_at wraps twice.
std::unexpected<Error> in_context(std::string_view context, const Error& error) {
  return fail(fmt::format("{}: {}", context, error.message));
}

// For a 9-element InfoJson array this gives "invalid length 9, expected struct InfoJson with 11
// elements".
std::unexpected<Error> wrong_length(std::size_t count, std::string_view record, std::size_t members) {
  return fail(fmt::format("invalid length {}, expected struct {} with {} elements", count, record, members));
}

// Applies `read` to `value`; on failure the error names where the value was (a field or an element).
template <class Read>
auto read_at(std::string_view context, const Json& value, Read read) -> decltype(read(value)) {
  auto result = read(value);
  // On success the result is passed back untouched; only the error text changes.
  if (!result) return in_context(context, result.error());
  return result;
}

std::string element(std::size_t index) { return fmt::format("element {}", index); }
std::string field(std::string_view key) { return fmt::format("field `{}`", key); }

// A pid is a u32 when it is a number at all; a string is kept as text even when it holds digits.
Result<PidValue> read_pid(const Json& value) {
  // A string pid is checked first, so "123" stays text and never becomes a number.
  if (value.is_string()) return PidValue::text(value.get<std::string>());
  if (value.is_number_integer()) {
    // An integer that u32_value refuses falls through to the error below, as does any non-integer
    // number.
    if (auto n = u32_value(value)) return PidValue::number(*n);
  }
  return fail(fmt::format("data did not match any variant of untagged enum PidValue ({})", describe_json(value)));
}

// A state is its lower-case name, or an object holding only that name with a null value.
Result<PerchState> read_state(const Json& value) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    return fail(fmt::format("invalid type: {}, expected enum PerchState", describe_json(value)));
  }
  // The lookup is case-sensitive, so "Live" is an unknown variant.
  if (auto state = perch_state_from_name(name)) return *state;
  return fail(fmt::format("unknown variant `{}`, expected one of `listener`, `capsule`, `live`, `psyche`, "
                          "`spine`, `touch`, `working`",
                          name));
}

Result<std::vector<MachineHistoryEntry>> machine_history_from_value(const Json& value) {
  if (!value.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", describe_json(value)));
  std::vector<MachineHistoryEntry> entries;
  entries.reserve(value.size());
  // The first failing element fails the whole list; no partial history is returned.
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto entry = read_at(element(i), value[i], MachineHistoryEntry::from_value);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(*std::move(entry));
  }
  return entries;
}

Json machine_history_to_value(const std::vector<MachineHistoryEntry>& entries) {
  Json list = Json::array();
  for (const auto& entry : entries) list.push_back(entry.to_value());
  return list;
}


Result<InfoJson> info_from_object(const Json& object) {
  InfoJson info;
  // Fields are read in declaration order, so when several are wrong the error names the first.
  ZELK_TRY_ASSIGN(info.zelk_id, required_string(object, "zelk_id"));
  ZELK_TRY_ASSIGN(info.started, required_string(object, "started"));
  ZELK_TRY_ASSIGN(info.mode, required_string(object, "mode"));
  const Json* pid = find_member(object, "pid");
  // A missing pid or state is reported before its value is read, so only a present-but-wrong value
  // gets the "field" prefix.
  if (!pid) return fail("missing field `pid`");
  ZELK_TRY_ASSIGN(info.pid, read_at(field("pid"), *pid, read_pid));
  ZELK_TRY_ASSIGN(info.session_id, required_string(object, "session_id"));
  const Json* state = find_member(object, "state");
  if (!state) return fail("missing field `state`");
  ZELK_TRY_ASSIGN(info.state, read_at(field("state"), *state, read_state));
  ZELK_TRY_ASSIGN(info.parent_pid, optional_u32(object, "parent_pid"));
  ZELK_TRY_ASSIGN(info.parent_id, optional_string(object, "parent_id"));
  ZELK_TRY_ASSIGN(info.agent_id, optional_string(object, "agent_id"));
  ZELK_TRY_ASSIGN(info.cwd, optional_string(object, "cwd"));
  // An absent history leaves the list empty; a present one must be an array, so a null fails the
  // record.
  if (const Json* history = find_member(object, "project_history")) {
    ZELK_TRY_ASSIGN(info.project_history, read_at(field("project_history"), *history, project_history_from_value));
  }
  return info;
}

Result<InfoJson> info_from_array(const Json& array) {
  // Ten or eleven elements are accepted because the eleventh, project_history, may be left out;
  // fewer than ten reports the full length of 11, more than eleven reports trailing characters.
  if (array.size() < 10) return wrong_length(array.size(), "InfoJson", 11);
  if (array.size() > 11) return fail("trailing characters");
  InfoJson info;
  ZELK_TRY_ASSIGN(info.zelk_id, read_at(element(0), array[0], string_value));
  ZELK_TRY_ASSIGN(info.started, read_at(element(1), array[1], string_value));
  ZELK_TRY_ASSIGN(info.mode, read_at(element(2), array[2], string_value));
  ZELK_TRY_ASSIGN(info.pid, read_at(element(3), array[3], read_pid));
  ZELK_TRY_ASSIGN(info.session_id, read_at(element(4), array[4], string_value));
  ZELK_TRY_ASSIGN(info.state, read_at(element(5), array[5], read_state));
  // Positions 6 to 9 take null for an absent value, since an array cannot skip a position.
  ZELK_TRY_ASSIGN(info.parent_pid, read_at(element(6), array[6], nullable_u32_value));
  ZELK_TRY_ASSIGN(info.parent_id, read_at(element(7), array[7], nullable_string_value));
  ZELK_TRY_ASSIGN(info.agent_id, read_at(element(8), array[8], nullable_string_value));
  ZELK_TRY_ASSIGN(info.cwd, read_at(element(9), array[9], nullable_string_value));
  if (array.size() == 11) {
    ZELK_TRY_ASSIGN(info.project_history, read_at(element(10), array[10], project_history_from_value));
  }
  return info;
}

Result<TrackedAgentInfo> tracked_from_object(const Json& object) {
  TrackedAgentInfo info;
  // agent_id, last_started and last_machine_name are required; last_project_name and both
  // histories may be absent, the histories then staying empty.
  ZELK_TRY_ASSIGN(info.agent_id, required_string(object, "agent_id"));
  ZELK_TRY_ASSIGN(info.last_started, required_string(object, "last_started"));
  ZELK_TRY_ASSIGN(info.last_machine_name, required_string(object, "last_machine_name"));
  ZELK_TRY_ASSIGN(info.last_project_name, optional_string(object, "last_project_name"));
  if (const Json* history = find_member(object, "machine_history")) {
    ZELK_TRY_ASSIGN(info.machine_history, read_at(field("machine_history"), *history, machine_history_from_value));
  }
  if (const Json* history = find_member(object, "project_history")) {
    ZELK_TRY_ASSIGN(info.project_history, read_at(field("project_history"), *history, project_history_from_value));
  }
  return info;
}

Result<TrackedAgentInfo> tracked_from_array(const Json& array) {
  // Four elements give both histories empty, five add machine_history, six add project_history.
  if (array.size() < 4) return wrong_length(array.size(), "TrackedAgentInfo", 6);
  if (array.size() > 6) return fail("trailing characters");
  TrackedAgentInfo info;
  ZELK_TRY_ASSIGN(info.agent_id, read_at(element(0), array[0], string_value));
  ZELK_TRY_ASSIGN(info.last_started, read_at(element(1), array[1], string_value));
  ZELK_TRY_ASSIGN(info.last_machine_name, read_at(element(2), array[2], string_value));
  ZELK_TRY_ASSIGN(info.last_project_name, read_at(element(3), array[3], nullable_string_value));
  if (array.size() >= 5) {
    ZELK_TRY_ASSIGN(info.machine_history, read_at(element(4), array[4], machine_history_from_value));
  }
  if (array.size() == 6) {
    ZELK_TRY_ASSIGN(info.project_history, read_at(element(5), array[5], project_history_from_value));
  }
  return info;
}

}  // namespace

std::optional<std::uint32_t> PidValue::as_number() const {
  if (const auto* n = std::get_if<std::uint32_t>(&value)) return *n;
  return std::nullopt;
}

const std::string* PidValue::as_text() const { return std::get_if<std::string>(&value); }

// Relies on PerchState values running 0 to 6 in STATE_NAMES order.
std::string_view perch_state_name(PerchState state) { return STATE_NAMES[static_cast<std::size_t>(state)]; }

std::optional<PerchState> perch_state_from_name(std::string_view name) {
  for (std::size_t i = 0; i < STATE_NAMES.size(); ++i) {
    if (STATE_NAMES[i] == name) return static_cast<PerchState>(i);
  }
  return std::nullopt;
}

Json ProjectHistoryEntry::to_value() const {
  Json value = Json::object();
  value["name"] = name;
  value["branch"] = branch;
  value["first_seen"] = first_seen;
  value["last_seen"] = last_seen;
  return value;
}

Result<ProjectHistoryEntry> ProjectHistoryEntry::from_value(const Json& value) {
  ProjectHistoryEntry entry;
  // The object form looks up members by name.
  if (value.is_object()) {
    ZELK_TRY_ASSIGN(entry.name, required_string(value, "name"));
    // A history update given no branch writes its entry without the key; the branch then reads as
    // unknown (empty) rather than costing the whole record. A branch that is there must be a text.
    if (find_member(value, "branch")) ZELK_TRY_ASSIGN(entry.branch, required_string(value, "branch"));
    ZELK_TRY_ASSIGN(entry.first_seen, required_string(value, "first_seen"));
    ZELK_TRY_ASSIGN(entry.last_seen, required_string(value, "last_seen"));
    return entry;
  }
  if (value.is_array()) {
    // Exactly four elements: three reports "invalid length 3, expected struct ProjectHistoryEntry
    // with 4 elements", five reports "invalid length 5, expected fewer elements in array". Unlike
    // the object form, the branch cannot be left out here.
    if (value.size() < 4) return wrong_length(value.size(), "ProjectHistoryEntry", 4);
    if (value.size() > 4) return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    ZELK_TRY_ASSIGN(entry.name, read_at(element(0), value[0], string_value));
    ZELK_TRY_ASSIGN(entry.branch, read_at(element(1), value[1], string_value));
    ZELK_TRY_ASSIGN(entry.first_seen, read_at(element(2), value[2], string_value));
    ZELK_TRY_ASSIGN(entry.last_seen, read_at(element(3), value[3], string_value));
    return entry;
  }
  return fail(fmt::format("invalid type: {}, expected struct ProjectHistoryEntry", describe_json(value)));
}

Json MachineHistoryEntry::to_value() const {
  Json value = Json::object();
  value["name"] = name;
  value["first_seen"] = first_seen;
  value["last_seen"] = last_seen;
  return value;
}

Result<MachineHistoryEntry> MachineHistoryEntry::from_value(const Json& value) {
  MachineHistoryEntry entry;
  if (value.is_object()) {
    ZELK_TRY_ASSIGN(entry.name, required_string(value, "name"));
    ZELK_TRY_ASSIGN(entry.first_seen, required_string(value, "first_seen"));
    ZELK_TRY_ASSIGN(entry.last_seen, required_string(value, "last_seen"));
    return entry;
  }
  if (value.is_array()) {
    // Exactly three strings, with the same two length messages as a project entry.
    if (value.size() < 3) return wrong_length(value.size(), "MachineHistoryEntry", 3);
    if (value.size() > 3) return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    ZELK_TRY_ASSIGN(entry.name, read_at(element(0), value[0], string_value));
    ZELK_TRY_ASSIGN(entry.first_seen, read_at(element(1), value[1], string_value));
    ZELK_TRY_ASSIGN(entry.last_seen, read_at(element(2), value[2], string_value));
    return entry;
  }
  return fail(fmt::format("invalid type: {}, expected struct MachineHistoryEntry", describe_json(value)));
}

Json project_history_to_value(const std::vector<ProjectHistoryEntry>& entries) {
  Json list = Json::array();
  for (const auto& entry : entries) list.push_back(entry.to_value());
  return list;
}

Result<std::vector<ProjectHistoryEntry>> project_history_from_value(const Json& value) {
  // Unlike the perch record's optional lists, a present value here must be an array; null fails.
  if (!value.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", describe_json(value)));
  std::vector<ProjectHistoryEntry> entries;
  entries.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto entry = read_at(element(i), value[i], ProjectHistoryEntry::from_value);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(*std::move(entry));
  }
  return entries;
}

InfoJson InfoJson::make(std::string zelk_id, std::string mode, std::uint32_t pid, std::string session_id,
                        PerchState state, std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd) {
  InfoJson info;
  info.zelk_id = std::move(zelk_id);
  // The start time is stamped when make runs, not when the record is written.
  info.started = format_timestamp();
  info.mode = std::move(mode);
  info.pid = PidValue::number(pid);
  info.session_id = std::move(session_id);
  info.state = state;
  info.parent_pid = parent_pid;
  info.cwd = std::move(cwd);
  return info;
}

std::string InfoJson::to_json() const {
  Json record = Json::object();
  record["zelk_id"] = zelk_id;
  record["started"] = started;
  record["mode"] = mode;
  // A numeric pid is written as a JSON number; otherwise the variant holds the text, so as_text
  // cannot be null here.
  if (const auto n = pid.as_number()) {
    record["pid"] = *n;
  } else {
    record["pid"] = *pid.as_text();
  }
  record["session_id"] = session_id;
  // Always written as the plain name; read_state also accepts the single-member object form.
  record["state"] = perch_state_name(state);
  // Optional members are skipped only when absent, so a parent_pid of 0 or an empty cwd is still
  // written.
  if (parent_pid) record["parent_pid"] = *parent_pid;
  if (parent_id) record["parent_id"] = *parent_id;
  if (agent_id) record["agent_id"] = *agent_id;
  if (cwd) record["cwd"] = *cwd;
  // An empty history is left out; reading the text back gives an empty list again, so the record
  // compares equal after a round trip.
  if (!project_history.empty()) record["project_history"] = project_history_to_value(project_history);
  return to_compact_json(record);
}

// Uses the same key list as InfoJson::from_json, so a rewrite and a strict read accept the same
// keys.
Result<Json> parse_perch_record_json(std::string_view text) { return parse_record_json(text, INFO_JSON_KEYS); }

Result<InfoJson> InfoJson::from_json(std::string_view text) {
  auto parsed = parse_perch_record_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  // A top-level object reads by key, an array by position; any other JSON value fails.
  if (parsed->is_object()) return info_from_object(*parsed);
  if (parsed->is_array()) return info_from_array(*parsed);
  return fail(fmt::format("invalid type: {}, expected struct InfoJson", describe_json(*parsed)));
}

std::optional<InfoJsonGlance> InfoJson::glance(std::string_view text) {
  using namespace json_scan;
  Member session;
  Member parent;
  // Each recorder counts how often its member name occurs among the record's members and keeps
  // that member's raw value text.
  const bool read = each_member(text, [&](std::string_view name, std::string_view raw) {
    recorder("session_id", session)(name, raw);
    recorder("parent_pid", parent)(name, raw);
  });
  // session_id must occur exactly once and parent_pid at most once; a failed scan also gives
  // nothing.
  if (!read || session.seen != 1 || parent.seen > 1) return std::nullopt;
  InfoJsonGlance out;
  // plain_text gives nothing for a session id it cannot take as plain text, and the whole glance
  // then fails.
  const auto id = plain_text(session.raw);
  if (!id) return std::nullopt;
  out.session_id = *id;
  // An absent or null parent pid reads as none; a number is a u32 in plain digits.
  if (parent.seen == 0 || parent.raw == "null") return out;
  std::uint32_t pid = 0;
  const char* end = parent.raw.data() + parent.raw.size();
  const auto [stop, error] = std::from_chars(parent.raw.data(), end, pid);
  // The digits must fill the whole raw text and start it: "42" gives 42, "4294967296" overflows a
  // u32 and "1.5" stops early, both giving nothing; the empty case is caught by the error check
  // before front() is reached.
  if (error != std::errc() || stop != end || parent.raw.front() < '0' || parent.raw.front() > '9') return std::nullopt;
  out.parent_pid = pid;
  return out;
}

std::string TrackedAgentInfo::to_json() const {
  Json record = Json::object();
  record["agent_id"] = agent_id;
  record["last_started"] = last_started;
  record["last_machine_name"] = last_machine_name;
  // last_project_name is left out when absent, never written as null.
  if (last_project_name) record["last_project_name"] = *last_project_name;
  // Both histories are always written, even when empty.
  record["machine_history"] = machine_history_to_value(machine_history);
  record["project_history"] = project_history_to_value(project_history);
  return to_compact_json(record);
}

Result<TrackedAgentInfo> TrackedAgentInfo::from_json(std::string_view text) {
  // Reads in the same two steps as InfoJson::from_json, with the tracked record's key list.
  auto parsed = parse_record_json(text, TRACKED_AGENT_INFO_KEYS);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->is_object()) return tracked_from_object(*parsed);
  if (parsed->is_array()) return tracked_from_array(*parsed);
  return fail(fmt::format("invalid type: {}, expected struct TrackedAgentInfo", describe_json(*parsed)));
}

}  // namespace common

#undef ZELK_TRY_ASSIGN
