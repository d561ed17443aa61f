#include "live/shown.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

#include "common/fire_echo.hpp"
#include "common/id_validate.hpp"
#include "common/whitespace.hpp"
#include "common/zelkery.hpp"
#include "live/context_files.hpp"
#include "live/frontmatter.hpp"
#include "live/pending.hpp"
#include "platform/env.hpp"

namespace live {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SHOWN_FOLDER = ".shown";

bool keyable(std::string_view self_id, std::string_view session) {
  return common::validate_kept_agent_id(self_id).has_value() && common::is_claude_uuid_shape(session);
}

// The oldest copies past the newest SHOWN_COPIES_KEPT go: a session's copy matters only while it may
// still sign off, and only the latest sessions of an agent do.
void prune_shown(const fs::path& folder) {
  std::vector<std::pair<fs::file_time_type, fs::path>> copies;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code time_ec;
    const auto written = fs::last_write_time(it->path(), time_ec);
    if (!time_ec) copies.emplace_back(written, it->path());
  }
  if (copies.size() <= SHOWN_COPIES_KEPT) return;
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = SHOWN_COPIES_KEPT; i < copies.size(); ++i) fs::remove(copies[i].second, ec);
}

// "## <label> (written <time>)": the heading of a dated section.
bool is_dated_heading(std::string_view line) {
  return line.starts_with("## ") && line.ends_with(")") && line.find(" (written ") != std::string_view::npos;
}

}  // namespace

fs::path shown_copy_path(std::string_view self_id, std::string_view session) {
  return common::perch_dir(self_id) / SHOWN_FOLDER / (std::string(session) + ".md");
}

std::optional<std::string> own_session() {
  auto session = platform::get_env_nonempty("ZELK_SESSION_ID");
  if (!session || !common::is_claude_uuid_shape(*session)) return std::nullopt;
  return session;
}

void record_shown(std::string_view self_id, std::string_view session, std::string_view live) {
  if (!keyable(self_id, session)) return;
  std::error_code ec;
  // A perch folder is made by a start; the copy does not make one.
  if (!fs::is_directory(common::perch_dir(self_id), ec)) return;
  const fs::path path = shown_copy_path(self_id, session);
  fs::create_directories(path.parent_path(), ec);
  if (!common::atomic_write_string_unique(path, live)) return;
  prune_shown(path.parent_path());
}

std::optional<std::string> read_shown(std::string_view self_id, std::string_view session) {
  if (!keyable(self_id, session)) return std::nullopt;
  return read_context_text(shown_copy_path(self_id, session));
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
    first = false;
    unseen.append(common::trim_end(line)).push_back('\n');
  }
  std::string out(words);
  if (unseen.empty()) return out;
  out += headed ? "\n" + unseen : dated_section(UNSEEN_SAVE_LABEL, written, unseen);
  return out;
}

}  // namespace live
