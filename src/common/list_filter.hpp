#pragma once
// Perch listings: which perches a list mode shows, and how rows are grouped by agent (each flat perch
// with its nested worker and psyche perches; nested perches whose parent is not listed are orphans).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace common {

// One perch as a listing shows it. Grouping carries the display fields along without reading them.
struct ListRow {
  std::string id;
  std::filesystem::path path;  // zelkery/{id}, or zelkery/{parent}/nested/{id}
  std::string tag;             // the TAG of the terse "{TAG}:{id}" line
  std::string record;          // the perch record as shown by the verbose listing
  std::optional<std::int64_t> pending;  // waiting messages; nothing when the spool cannot be read
  bool online = false;
};

struct PerchGroup {
  ListRow row;                   // a flat perch
  std::vector<ListRow> children;  // its nested perches, in input order
};

struct GroupedPerches {
  std::vector<PerchGroup> groups;  // one per flat row, in input order
  std::vector<ListRow> orphans;    // nested rows whose parent has no flat row, in input order
};

enum class ListMode { Online, All, Offline };

// True when the path sits directly in a folder named exactly "nested".
bool is_nested_perch(const std::filesystem::path& path);

// Groups nested rows under the flat row named by their grandparent folder. When two flat rows share
// an id, the later one takes the children.
GroupedPerches group_by_parent(std::vector<ListRow> rows);

// All when `all` is set, else Offline when `offline` is set, else Online.
ListMode list_mode_from_flags(bool all, bool offline);

// Whether a listing in `mode` shows a perch that is (or is not) online.
bool shows(ListMode mode, bool online);

}  // namespace common
