/*
 * Groups perch listing rows by agent and decides which rows a list mode shows. Flat rows become
 * groups in input order; nested rows are held back until every flat row is indexed by id, then
 * each joins the group named by its grandparent folder or becomes an orphan.
 */
#include "common/list_filter.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/utf8.hpp"

namespace common {

bool is_nested_perch(const std::filesystem::path& path) {
  using Char = std::filesystem::path::value_type;
  using View = std::basic_string_view<Char>;
  constexpr Char slash = '/';
  constexpr Char double_slash[] = {slash, slash, 0};
  constexpr std::string_view nested = "nested";
  // Listings ask this of every perch: read plain paths from their text instead of building new ones
  // (where '/' is the only separator; elsewhere the path's own parts are asked).
  const auto& text = path.native();
  // The text is read directly only when it splits into the same parts as the path would, so with
  // no trailing slash and no doubled slash. Example: in "z/alpha/nested/beta", last is the slash
  // before "beta" and before is the one before "nested", so name is "nested".
  if (std::filesystem::path::preferred_separator == slash && !text.empty() && text.back() != slash &&
      text.find(double_slash) == View::npos) {
    const auto last = text.rfind(slash);
    // No slash, or only a leading root slash, leaves no parent folder to name.
    if (last == View::npos || last == 0) return false;
    const auto before = text.rfind(slash, last - 1);
    const auto start = before == View::npos ? 0 : before + 1;
    const View name = View(text).substr(start, last - start);
    return std::equal(name.begin(), name.end(), nested.begin(), nested.end());
  }
  return path.has_parent_path() && path.parent_path().filename() == "nested";
}

GroupedPerches group_by_parent(std::vector<ListRow> rows) {
  GroupedPerches out;
  out.groups.reserve(rows.size());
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
    std::string parent = path_to_utf8(row.path.parent_path().parent_path().filename());
    // For zelkery/{parent}/nested/{id} this takes {parent}; an empty or non-UTF-8 name never
    // matches, so the row becomes an orphan.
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
      // Online leaves the switch, so only online perches show.
      break;
  }
  return online;
}

}  // namespace common
