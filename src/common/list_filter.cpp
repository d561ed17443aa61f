#include "common/list_filter.hpp"

#include <unordered_map>
#include <utility>

#include "common/utf8.hpp"

namespace common {

bool is_nested_perch(const std::filesystem::path& path) {
  // Listings ask this of every perch: read plain paths from their text instead of building new ones.
  const std::string& text = path.native();
  if (!text.empty() && text.back() != '/' && text.find("//") == std::string::npos) {
    const auto last = text.rfind('/');
    if (last == std::string::npos || last == 0) return false;
    const auto before = text.rfind('/', last - 1);
    const auto start = before == std::string::npos ? 0 : before + 1;
    return std::string_view(text).substr(start, last - start) == "nested";
  }
  return path.has_parent_path() && path.parent_path().filename() == "nested";
}

GroupedPerches group_by_parent(std::vector<ListRow> rows) {
  GroupedPerches out;
  std::vector<ListRow> nested;
  std::unordered_map<std::string, std::size_t> by_id;
  for (ListRow& row : rows) {
    if (is_nested_perch(row.path)) {
      nested.push_back(std::move(row));
      continue;
    }
    by_id[row.id] = out.groups.size();
    out.groups.push_back(PerchGroup{std::move(row), {}});
  }
  for (ListRow& row : nested) {
    std::string parent = row.path.parent_path().parent_path().filename().string();
    auto it = (parent.empty() || !is_valid_utf8(parent)) ? by_id.end() : by_id.find(parent);
    if (it == by_id.end()) {
      out.orphans.push_back(std::move(row));
    } else {
      out.groups[it->second].children.push_back(std::move(row));
    }
  }
  return out;
}

ListMode list_mode_from_flags(bool all, bool offline) {
  if (all) return ListMode::All;
  if (offline) return ListMode::Offline;
  return ListMode::Online;
}

bool shows(ListMode mode, bool online) {
  switch (mode) {
    case ListMode::All:
      return true;
    case ListMode::Offline:
      return !online;
    case ListMode::Online:
      break;
  }
  return online;
}

}  // namespace common
