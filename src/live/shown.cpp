#include "live/shown.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "common/fire_echo.hpp"
#include "common/id_validate.hpp"
#include "common/utf8.hpp"
#include "common/whitespace.hpp"
#include "common/zelkery.hpp"
#include "live/context_files.hpp"
#include "live/frontmatter.hpp"
#include "live/pending.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace live {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SHOWN_FOLDER = ".shown";
constexpr std::string_view PROJECT_TAG = ".project-";

bool keyable(std::string_view self_id, std::string_view session) {
  return common::validate_kept_agent_id(self_id).has_value() && common::is_claude_uuid_shape(session);
}

// The session a copy belongs to: its name up to the first dot.
std::string session_of(const fs::path& copy) {
  const std::string name = common::path_to_utf8(copy.filename());
  return name.substr(0, name.find('.'));
}

// A session's copies matter only while it may still sign off, and only the latest sessions of an agent
// do: those of the oldest sessions past the newest SHOWN_COPIES_KEPT go, all of a session's together.
// The session the agent's record names holds the agent, however many others printed its context since
// (a download runs in any session), and keeps its copies.
void prune_shown(const fs::path& folder) {
  std::map<std::string, fs::file_time_type> latest;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code time_ec;
    const auto written = fs::last_write_time(it->path(), time_ec);
    if (time_ec) continue;
    const auto [at, added] = latest.emplace(session_of(it->path()), written);
    if (!added) at->second = std::max(at->second, written);
  }
  if (latest.size() <= SHOWN_COPIES_KEPT) return;
  std::vector<std::pair<fs::file_time_type, std::string>> sessions;
  for (const auto& [session, at] : latest) sessions.emplace_back(at, session);
  std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::set<std::string> old;
  for (std::size_t i = SHOWN_COPIES_KEPT; i < sessions.size(); ++i) old.insert(sessions[i].second);
  if (const auto record = common::read_perch_record(folder.parent_path())) old.erase(record->session_id);
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code gone;
    if (old.contains(session_of(it->path()))) fs::remove(it->path(), gone);
  }
}

enum class Copy { Written, NoPerch, Failed };

// Writes one copy of the session's. One that cannot be written is said on stderr, and the older copy
// goes: it would stand for what the session was shown then, not now.
Copy write_copy(std::string_view self_id, std::string_view session, const fs::path& path, std::string_view text) {
  std::error_code ec;
  // A perch folder is made by a start; the copy does not make one.
  if (!fs::is_directory(common::perch_dir(self_id), ec)) return Copy::NoPerch;
  fs::create_directories(path.parent_path(), ec);
  auto written = common::atomic_write_string_unique(path, text);
  if (written) return Copy::Written;
  std::error_code gone;
  fs::remove(path, gone);
  fmt::print(stderr, "WARNING: what session {} was shown of {} could not be noted ({}: {}); a signoff from it keeps "
             "everything stored with its words\n", session, self_id, common::path_to_utf8(path.filename()),
             written.error().message);
  return Copy::Failed;
}

// The sessions whose copy of the live context could not be written: each counts as shown nothing, so a
// signoff keeps everything stored with its words rather than only them. Beside the copies' folder, which
// may be what cannot be written.
fs::path unknown_path(std::string_view self_id) { return common::perch_dir(self_id) / ".shown-unknown"; }
constexpr std::size_t UNKNOWN_KEPT = 16;

void mark_unknown(std::string_view self_id, std::string_view session, bool unknown) {
  const fs::path path = unknown_path(self_id);
  if (!unknown && !common::exists_no_follow(path)) return;
  fs::path lock_path = path;
  auto lock = platform::lock_file(lock_path += ".lock", std::chrono::seconds(5));
  auto sessions = common::read_record_lines(path);
  const bool listed = std::find(sessions.begin(), sessions.end(), session) != sessions.end();
  if (listed == unknown) return;
  std::erase(sessions, session);
  if (unknown) sessions.emplace_back(session);
  if (auto written = common::write_record_lines(path, std::move(sessions), UNKNOWN_KEPT); !written && unknown) {
    fmt::print(stderr, "WARNING: session {} of {} could not be noted as shown the stored context either: {}\n",
               session, self_id, written.error().message);
  }
}

bool is_unknown(std::string_view self_id, std::string_view session) {
  const auto sessions = common::read_record_lines(unknown_path(self_id));
  return std::find(sessions.begin(), sessions.end(), session) != sessions.end();
}

// "## <label> (written <time>)": the heading of a dated section.
bool is_dated_heading(std::string_view line) {
  return line.starts_with("## ") && line.ends_with(")") && line.find(" (written ") != std::string_view::npos;
}

}  // namespace

fs::path shown_copy_path(std::string_view self_id, std::string_view session) {
  return common::perch_dir(self_id) / SHOWN_FOLDER / (std::string(session) + ".md");
}

fs::path shown_project_copy_path(std::string_view self_id, std::string_view session, std::string_view project) {
  return common::perch_dir(self_id) / SHOWN_FOLDER /
         common::path_from_utf8(fmt::format("{}{}{}.md", session, PROJECT_TAG, common::project_store_name(project)));
}

std::optional<std::string> own_session() {
  auto session = platform::get_env_nonempty("ZELK_SESSION_ID");
  if (!session || !common::is_claude_uuid_shape(*session)) return std::nullopt;
  return session;
}

void record_shown(std::string_view self_id, std::string_view session, std::string_view live,
                  const std::optional<ShownProject>& project) {
  if (!keyable(self_id, session)) return;
  const fs::path path = shown_copy_path(self_id, session);
  const std::optional<fs::path> project_path =
      project ? std::optional(shown_project_copy_path(self_id, session, project->project)) : std::nullopt;
  switch (write_copy(self_id, session, path, live)) {
    case Copy::NoPerch: return;
    case Copy::Failed: {
      mark_unknown(self_id, session, true);
      std::error_code gone;
      if (project_path) fs::remove(*project_path, gone);
      return;
    }
    case Copy::Written: mark_unknown(self_id, session, false); break;
  }
  if (project) (void)write_copy(self_id, session, *project_path, project->text);
  prune_shown(path.parent_path());
}

void replace_shown_live(std::string_view self_id, std::string_view session, std::string_view live) {
  if (!keyable(self_id, session)) return;
  const bool written = write_copy(self_id, session, shown_copy_path(self_id, session), live) != Copy::Failed;
  mark_unknown(self_id, session, !written);
}

void replace_shown_project(std::string_view self_id, std::string_view session, const ShownProject& project) {
  if (!keyable(self_id, session)) return;
  (void)write_copy(self_id, session, shown_project_copy_path(self_id, session, project.project), project.text);
}

std::optional<std::string> read_shown(std::string_view self_id, std::string_view session) {
  if (!keyable(self_id, session)) return std::nullopt;
  const fs::path path = shown_copy_path(self_id, session);
  if (auto copy = read_context_text(path)) return copy;
  // The session was shown the stored context, but what of it cannot be told: as shown nothing, everything
  // stored is kept with its words rather than dropped.
  if (common::exists_no_follow(path)) {
    fmt::print(stderr, "WARNING: the note of what session {} was shown of {} cannot be read; everything stored is "
               "kept with its final words\n", session, self_id);
    return std::string();
  }
  if (is_unknown(self_id, session)) {
    fmt::print(stderr, "WARNING: what session {} was shown of {} could not be noted; everything stored is kept with "
               "its final words\n", session, self_id);
    return std::string();
  }
  return std::nullopt;
}

std::optional<std::string> read_shown_project(std::string_view self_id, std::string_view session,
                                              std::string_view project) {
  if (!read_shown(self_id, session)) return std::nullopt;
  return read_context_text(shown_project_copy_path(self_id, session, project)).value_or("");
}

std::string keep_unseen(std::string_view words, std::string_view stored, std::string_view shown,
                        std::int64_t written) {
  std::set<std::string_view> known;
  for (auto line : common::split_lines(strip_frontmatter(shown))) known.insert(common::trim(line));
  for (auto line : common::split_lines(words)) known.insert(common::trim(line));
  std::string unseen;
  bool first = true;
  bool headed = false;
  for (auto line : common::split_lines(strip_frontmatter(stored))) {
    const std::string_view trimmed = common::trim(line);
    if (trimmed.empty() || !known.insert(trimmed).second) continue;
    if (first) headed = is_dated_heading(trimmed);
    // A dated section is set off by a blank line, as it was written, so that the same words signed off
    // again leave the text as it is.
    if (!first && is_dated_heading(trimmed)) unseen.push_back('\n');
    first = false;
    unseen.append(common::trim_end(line)).push_back('\n');
  }
  std::string out(words);
  if (unseen.empty()) return out;
  out += headed ? "\n" + unseen : dated_section(UNSEEN_SAVE_LABEL, written, unseen);
  return out;
}

}  // namespace live
