/*
 * Edits project histories as generic JSON arrays and reads and rewrites the project_history of a
 * perch record on disk. normalize_legacy_strings_to_objects first turns bare strings into records,
 * then append_history_entry refreshes or appends one record per name. record_projects joins these
 * two steps and detects change by comparing against a copy. append_project_history_at wraps that
 * update in a read and a write that happens only on change, while the has-history queries read the
 * same key and accept both records and bare strings.
 */
#include "common/history.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "common/time.hpp"
#include "common/zelkery.hpp"

namespace common {

namespace fs = std::filesystem;

namespace {

// The text of the member `name` of an object entry, or null when the entry has no string name.
const std::string* entry_name(const Json& entry) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find("name");
  if (it == entry.end() || !it->is_string()) return nullptr;
  // The pointer aims into the entry itself, so it stays valid only while that entry is neither
  // moved nor changed.
  return &it->get_ref<const std::string&>();
}

Json new_record(std::string_view name, const std::optional<std::string>& branch, std::string_view first_seen,
                std::string_view last_seen) {
  Json record = Json::object();
  record["name"] = std::string(name);
  if (branch) record["branch"] = *branch;
  record["first_seen"] = std::string(first_seen);
  record["last_seen"] = std::string(last_seen);
  return record;
}

// Whether a history names any of `names`: records by their `name`, since that is what this program
// writes, and bare strings, which older records hold.
bool history_names_any(const Json& history, const std::vector<std::string>& names) {
  if (!history.is_array()) return false;
  return std::any_of(history.begin(), history.end(), [&names](const Json& entry) {
    // A bare string is its own name and an object gives its string `name`; anything else, such as
    // a number or an object without a name, matches nothing.
    const std::string* name = entry.is_string() ? &entry.get_ref<const std::string&>() : entry_name(entry);
    return name != nullptr && std::find(names.begin(), names.end(), *name) != names.end();
  });
}

// Whether the perch record in `info` names any of `names`; false when it cannot be read.
bool record_names_any(const fs::path& info, const std::vector<std::string>& names) {
  // An empty list can match nothing, so the file is not even read.
  if (names.empty()) return false;
  auto text = common::read_file_bytes(info);
  if (!text) return false;
  auto root = parse_perch_record_json(*text);
  if (!root || !root->is_object()) return false;
  auto history = root->find("project_history");
  return history != root->end() && history_names_any(*history, names);
}

}  // namespace

bool append_history_entry(Json::array_t& entries, std::string_view name, const std::optional<std::string>& branch,
                          std::string_view now) {
  for (Json& entry : entries) {
    const std::string* entry_text = entry_name(entry);
    if (entry_text == nullptr || *entry_text != name) continue;
    entry["last_seen"] = std::string(now);
    if (branch) entry["branch"] = *branch;
    return true;
  }
  entries.push_back(new_record(name, branch, now, now));
  return true;
}

void normalize_legacy_strings_to_objects(Json::array_t& entries, std::string_view fallback_ts) {
  std::set<std::string, std::less<>> named;
  // First pass: collect the names of all records anywhere in the array, so a string standing
  // before its record is dropped too; ["a", {"name":"a"}] keeps only the record.
  for (const Json& entry : entries) {
    if (const std::string* name = entry_name(entry)) named.insert(*name);
  }
  Json::array_t normalized;
  normalized.reserve(entries.size());
  for (Json& entry : entries) {
    if (!entry.is_string()) {
      normalized.push_back(std::move(entry));
      continue;
    }
    std::string name = entry.get<std::string>();
    // A name that already has a record (before or after it) keeps that record alone.
    if (!named.insert(name).second) continue;
    // The branch here is an empty string rather than absent, unlike append_history_entry, which
    // omits `branch` when none is given.
    normalized.push_back(new_record(name, std::string(), fallback_ts, fallback_ts));
  }
  entries = std::move(normalized);
}

bool record_projects(Json::array_t& entries, const std::vector<std::string>& names,
                     const std::optional<std::string>& branch, std::string_view now) {
  // The whole copy is compared at the end, so a refresh whose last_seen already equals `now` and
  // that sets no new branch reports no change.
  const Json::array_t before = entries;
  normalize_legacy_strings_to_objects(entries, now);
  for (const std::string& name : names) append_history_entry(entries, name, branch, now);
  return entries != before;
}

bool append_project_history(std::string_view perch_id, const std::vector<std::string>& names,
                            const std::optional<std::string>& branch) {
  if (names.empty()) return false;
  return append_project_history_at(perch_id, names, branch, now_iso_utc());
}

bool append_project_history_at(std::string_view perch_id, const std::vector<std::string>& names,
                               const std::optional<std::string>& branch, std::string_view now) {
  if (names.empty() || !check_perch_id(perch_id)) return false;
  const fs::path file = info_file(perch_id);
  auto text = common::read_file_bytes(file);
  if (!text) return false;
  auto root = parse_perch_record_json(*text);
  if (!root || !root->is_object()) return false;

  Json::array_t entries;
  // A missing or non-array project_history starts empty; since names is non-empty, the update then
  // changes it and the new array replaces the old value.
  if (auto history = root->find("project_history"); history != root->end() && history->is_array()) {
    entries = history->get_ref<const Json::array_t&>();
  }
  // No change means no write: the record file is left untouched and false is returned.
  if (!record_projects(entries, names, branch, now)) return false;

  // A key that is already there keeps its place; a new one goes last.
  (*root)["project_history"] = Json(std::move(entries));
  return atomic_write_string_unique(file, to_compact_json(*root)).has_value();
}

bool perch_has_repo_history(std::string_view perch_id, std::string_view name) {
  // A one-name list, so the empty-list check in perch_has_any_repo_history never fires for this
  // call.
  return perch_has_any_repo_history(perch_id, {std::string(name)});
}

bool perch_has_any_repo_history(std::string_view perch_id, const std::vector<std::string>& names) {
  if (names.empty() || !check_perch_id(perch_id)) return false;
  return record_names_any(info_file(perch_id), names);
}

bool perch_has_any_repo_history_at(const fs::path& perch, const std::vector<std::string>& names) {
  // No id check here: the folder is used as given and info_file_at names its record.
  return record_names_any(info_file_at(perch), names);
}

}  // namespace common
