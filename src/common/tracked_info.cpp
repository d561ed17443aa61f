#include "common/tracked_info.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/git.hpp"
#include "common/history.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "common/tracked.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "platform/fs.hpp"

namespace common {

namespace fs = std::filesystem;

namespace {

// The record a first bump starts from. Its key order is its own and stays with the file.
Json fresh_record(std::string_view agent_id) {
  Json record = Json::object();
  record["agent_id"] = std::string(agent_id);
  record["last_started"] = "";
  record["last_machine_name"] = "";
  record["machine_history"] = Json::array();
  record["project_history"] = Json::array();
  record["last_project_name"] = nullptr;
  return record;
}

// One record under edit: every change replaces a key in place or adds it last, and is remembered so
// that an unchanged record is never written.
struct RecordEdit {
  Json& record;
  bool changed = false;

  void set_text(std::string_view key, std::string_view value) {
    auto it = record.find(key);
    if (it != record.end() && it->is_string() && it->get_ref<const std::string&>() == value) return;
    record[std::string(key)] = std::string(value);
    changed = true;
  }

  // Applies `update` to a copy of the history under `key` and stores the copy when it differs. A history
  // that is missing or not an array counts as empty, so a first entry always lands.
  template <class Update>
  void update_history(std::string_view key, Update update) {
    Json::array_t before;
    if (auto it = record.find(key); it != record.end() && it->is_array()) before = it->get_ref<const Json::array_t&>();
    Json::array_t entries = before;
    update(entries);
    if (entries != before) {
      record[std::string(key)] = Json(std::move(entries));
      changed = true;
    }
  }
};

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (word == w) return true;
  }
  return false;
}

// The summary a perch record gives, read as generic JSON so that records of older shapes still answer.
TrackedAgentSummary summary_from_perch(const Json& record) {
  TrackedAgentSummary summary;
  summary.last_machine_name = hostname();
  if (!record.is_object()) return summary;
  if (auto started = record.find("started"); started != record.end() && started->is_string()) {
    summary.last_started = started->get<std::string>();
  }
  auto history = record.find("project_history");
  if (history == record.end() || !history->is_array() || history->empty()) return summary;
  // Only the first entry counts: a later name is not the agent's last project.
  const Json& first = history->front();
  const Json* name = &first;
  if (first.is_object()) {
    auto member = first.find("name");
    name = member != first.end() ? &*member : nullptr;
  }
  if (name != nullptr && name->is_string() && !name->get_ref<const std::string&>().empty()) {
    summary.last_project_name = name->get<std::string>();
  }
  return summary;
}

// Moves a record that cannot be read beside it as "info.json.bad-<time>" and says so, so that a fresh
// record can take its place without losing the histories it held. False when it could not be moved.
bool set_aside_bad_record(const fs::path& file, std::string_view now) {
  const auto aside = set_aside_file(file, now);
  if (!aside) return false;
  std::fputs(fmt::format("WARNING: tracked record {} does not read as a record (kept as {}; a fresh one starts)\n",
                         path_to_utf8(file), path_to_utf8(aside->filename()))
                 .c_str(),
             stderr);
  return true;
}

}  // namespace

bool bump_tracked_agent_info(std::string_view agent_id, std::string_view trigger,
                             const std::vector<std::string>& project_names, const std::optional<std::string>& branch) {
  return bump_tracked_agent_info_at(agent_id, trigger, project_names, branch, now_iso_utc());
}

bool bump_tracked_agent_info_at(std::string_view agent_id, std::string_view trigger,
                                const std::vector<std::string>& project_names,
                                const std::optional<std::string>& branch, std::string_view now) {
  const std::string machine = hostname();
  // The worktree holds the record's folder. Only a refused id stops here: without git the record is
  // still kept, unversioned, in a folder that already exists.
  if (auto worktree = ensure_agent_worktree(agent_id); !worktree && worktree.error().kind == TrackedErrorKind::InvalidId) {
    return false;
  }
  const fs::path file = tracked_agent_info_path(agent_id);

  Json record = fresh_record(agent_id);
  // While the worktree is the user's (off its branch, mid-merge), the branch holds the record and takes
  // the bump; the file on disk may be an older commit's.
  std::optional<std::string> stored = common::read_file_bytes(file);
  if (worktree_off_its_branch(file.parent_path())) {
    if (auto tip = branch_tip_file(file.parent_path(), path_to_utf8(file.filename())); tip && *tip) stored = **tip;
  }
  if (auto text = stored) {
    auto parsed = parse_json_strict(*text);
    if (parsed && !parsed->is_object()) return false;
    if (parsed) {
      record = *std::move(parsed);
    } else if (!set_aside_bad_record(file, now)) {
      return false;
    }
  } else if (exists_no_follow(file)) {
    return false;  // there but unreadable: replacing it would lose what it holds
  }

  RecordEdit edit{record};
  edit.set_text("agent_id", agent_id);
  if (is_one_of(trigger, {"boot", "migrate"})) edit.set_text("last_started", now);
  edit.set_text("last_machine_name", machine);
  edit.update_history("machine_history",
                      [&](Json::array_t& entries) { append_history_entry(entries, machine, std::nullopt, now); });
  if (is_one_of(trigger, {"commune", "signoff", "migrate"}) && !project_names.empty()) {
    edit.set_text("last_project_name", project_names.front());
    edit.update_history("project_history",
                        [&](Json::array_t& entries) { record_projects(entries, project_names, branch, now); });
  }
  if (!edit.changed) return false;
  return atomic_write_string_unique(file, to_compact_json(record)).has_value();
}

std::optional<TrackedAgentSummary> read_tracked_agent_info_or_fallback(std::string_view agent_id) {
  // The id is joined into two paths: one that could leave its folder gets no answer.
  if (!check_perch_id(agent_id)) return std::nullopt;
  if (auto text = common::read_file_bytes(tracked_agent_info_path(agent_id))) {
    if (auto info = TrackedAgentInfo::from_json(*text)) {
      return TrackedAgentSummary{info->last_started, info->last_machine_name, info->last_project_name};
    }
  }
  auto text = common::read_file_bytes(info_file(agent_id));
  if (!text) return std::nullopt;
  auto record = parse_json_strict(*text);
  if (!record) return std::nullopt;
  return summary_from_perch(*record);
}

}  // namespace common
