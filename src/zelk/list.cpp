#include "zelk/list.hpp"

#include "zelk/dispatch.hpp"

#include <fmt/core.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>

#include "common/history.hpp"
#include "common/json.hpp"
#include "common/quoted.hpp"
#include "common/repo_names.hpp"
#include "common/spool.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"

namespace zelk {

namespace fs = std::filesystem;

namespace {

// Waiting messages of a perch (deferred ones included), or nothing when its spool cannot be read. A
// perch without a spool has nothing waiting; the listing never creates one.
std::optional<std::int64_t> pending_messages(const fs::path& perch) {
  std::error_code ec;
  if (!fs::exists(perch / "spool.db", ec)) return ec ? std::nullopt : std::optional<std::int64_t>(0);
  auto count = common::pending_count(common::path_to_utf8(perch.filename()), perch.parent_path());
  if (!count) return std::nullopt;
  return *count;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The record as the file holds it, unknown keys included, pretty-printed; the parsed record stands in
// when the file changed under us and no longer reads.
std::string record_dump(const common::PerchEntry& entry) {
  auto text = common::read_file_bytes(common::info_file_at(entry.path));
  auto parsed = text ? common::parse_perch_record_json(*text) : common::fail("unreadable");
  if (!parsed) parsed = common::parse_json_strict(entry.info.to_json());
  return parsed ? common::to_pretty_json(*parsed) : entry.info.to_json();
}

std::string parent_of_nested(const common::ListRow& row) {
  return common::path_to_utf8(row.path.parent_path().parent_path().filename());
}

void indent_into(std::string& out, std::string_view text, std::string_view prefix) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out.append(prefix).append(common::escape_controls(line)).push_back('\n');
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

void render_row(std::string& out, const common::ListRow& row, bool verbose, std::string_view indent,
                std::string_view suffix) {
  if (!verbose) {
    out += fmt::format("{}{}:{}{}\n", indent, row.tag, common::escape_controls(row.id), suffix);
    return;
  }
  std::string pending = row.pending ? fmt::format("{}", *row.pending) : std::string("?");
  out += fmt::format("{}{}:{}{} pending={} path={}\n", indent, row.tag, common::escape_controls(row.id), suffix,
                     pending, common::escape_controls(common::to_forward_slash(row.path)));
  indent_into(out, row.record, fmt::format("{}  ", indent));
}

// A plain perch listens only while a poll holds it, and the poll's own pid is then on record. Once no
// poll runs (a one-shot poll that ended, or a perch only set up) the record holds a text pid instead,
// and a message waits in its spool just as it does for a stopped perch: it is listed the same way.
bool listed_online(const common::PerchEntry& entry) {
  if (!common::is_perch_online(entry)) return false;
  return entry.info.state != common::PerchState::Listener || entry.info.pid.is_number();
}

}  // namespace

common::GroupedPerches collect_listing(common::ListMode mode, bool verbose,
                                       const std::optional<std::vector<std::string>>& here_names) {
  std::vector<common::PerchEntry> entries = common::enumerate_perches(common::PerchScan::WithOnline);
  std::vector<common::ListRow> rows;
  rows.reserve(entries.size());
  std::set<fs::path> here_matches;
  for (common::PerchEntry& entry : entries) {
    bool online = listed_online(entry);
    if (!common::shows(mode, online)) continue;
    common::ListRow row{.id = std::move(entry.id),
                        .path = {},
                        .tag = online ? upper(common::perch_state_name(entry.info.state)) : std::string("OFFLINE"),
                        .record = {},
                        .pending = std::nullopt,
                        .online = online};
    if (verbose) {
      row.record = record_dump(entry);
      row.pending = pending_messages(entry.path);
    }
    if (here_names && common::perch_has_any_repo_history_at(entry.path, *here_names)) {
      here_matches.insert(entry.path);
    }
    row.path = std::move(entry.path);
    rows.push_back(std::move(row));
  }
  common::GroupedPerches grouped = common::group_by_parent(std::move(rows));
  if (here_names) {
    // An agent's workers and psyche carry no history of their own: they follow their parent.
    std::erase_if(grouped.groups, [&](const common::PerchGroup& g) { return !here_matches.contains(g.row.path); });
    std::erase_if(grouped.orphans, [&](const common::ListRow& r) { return !here_matches.contains(r.path); });
  }
  return grouped;
}

std::string render_listing(const common::GroupedPerches& grouped, bool verbose) {
  std::string out;
  for (const common::PerchGroup& group : grouped.groups) {
    if (verbose && !out.empty()) out += "\n";
    render_row(out, group.row, verbose, "", "");
    for (const common::ListRow& child : group.children) render_row(out, child, verbose, "  ", "");
  }
  for (const common::ListRow& orphan : grouped.orphans) {
    if (verbose && !out.empty()) out += "\n";
    render_row(out, orphan, verbose, "", fmt::format(" (orphan of {})", common::escape_controls(parent_of_nested(orphan))));
  }
  return out;
}

std::string render_working(const std::optional<std::string>& self_id) {
  std::string out;
  for (const common::PerchEntry& entry : common::enumerate_perches()) {
    if (entry.info.state != common::PerchState::Working || !common::is_nested_perch(entry.path)) continue;
    std::string parent = common::path_to_utf8(entry.path.parent_path().parent_path().filename());
    if (self_id && parent != *self_id) continue;
    if (!common::exists_no_follow(common::ready_file_at(entry.path))) continue;
    out += fmt::format("WORKING:{} parent={} started={}\n", common::escape_controls(entry.id),
                       common::escape_controls(parent), common::escape_controls(entry.info.started));
  }
  return out;
}

int run_list(const cli::ListArgs& options) {
  std::optional<std::vector<std::string>> here_names;
  // Outside any repository the current folder's name stands in; with no usable name nothing matches.
  if (options.here) here_names = common::derive_current_repo_names();
  common::ListMode mode = common::list_mode_from_flags(options.all, options.offline);
  std::string text = render_listing(collect_listing(mode, options.verbose, here_names), options.verbose);
  if (text.empty()) {
    const char* what = mode == common::ListMode::Online ? "No online perches"
                       : mode == common::ListMode::Offline ? "No offline perches"
                                                           : "No perches";
    fmt::print(stderr, "{}{}\n", what, options.here ? " for this repository" : "");
    return 0;
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}

int run_list_working(const cli::ListWorkingArgs& args) {
  const std::optional<std::string>& self_id = args.self_id;
  if (self_id) {
    if (auto ok = common::check_perch_id(*self_id); !ok) {
      fmt::print(stderr, "zelk list-working: {}\n", ok.error().message);
      return 1;
    }
  }
  std::string text = render_working(self_id);
  if (text.empty()) {
    if (self_id) {
      fmt::print(stderr, "No working perches under {}\n", *self_id);
    } else {
      std::fputs("No working perches\n", stderr);
    }
    return 0;
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace zelk
