#include "zelk/doctor.hpp"

#include "zelk/dispatch.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <variant>

#include "common/git.hpp"
#include "common/quoted.hpp"
#include "common/registry.hpp"
#include "common/sqlite.hpp"
#include "common/spool.hpp"
#include "common/tracked.hpp"
#include "common/tracked_info.hpp"
#include "common/tracked_status.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace zelk {

namespace fs = std::filesystem;

namespace {

bool exists_here(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool has_record_file(const fs::path& perch) { return exists_here(common::info_file_at(perch)); }

// ---- Flat copies of nested perches ----

struct Candidate {
  std::string name;
  fs::path path;
  bool nested = false;
};

// A nested folder that stands for a perch of its own parent: the parent's psyche or one of its workers.
bool is_own_nested_perch(std::string_view parent, std::string_view child) {
  if (child == std::string(parent) + "-psyche") return true;
  const std::string worker = std::string(parent) + "-w";
  return child.starts_with(worker) && child.size() > worker.size() && common::is_worker_perch(child) &&
         child.find_first_not_of("0123456789", worker.size()) == std::string_view::npos;
}

// A folder directly in the zelkery with the folders in its "nested", as listed.
struct PerchFolder {
  fs::path dir;
  std::vector<fs::path> nested;
};

// The perch folders, walked once for all the checks that look at folders rather than records.
std::vector<PerchFolder> walk_perch_folders() {
  std::vector<PerchFolder> out;
  for (fs::path& dir : common::child_dirs(common::zelkery_dir())) {
    auto nested = common::child_dirs(dir / "nested");
    out.push_back({std::move(dir), std::move(nested)});
  }
  return out;
}

std::vector<Candidate> duplicate_candidates(const std::vector<PerchFolder>& folders) {
  std::vector<Candidate> out;
  for (const auto& [dir, nested] : folders) {
    auto name = common::utf8_name(dir);
    if (name && has_record_file(dir)) out.push_back({*name, dir, false});
    if (!name) continue;
    for (const fs::path& child : nested) {
      auto child_name = common::utf8_name(child);
      if (!child_name || !is_own_nested_perch(*name, *child_name) || !has_record_file(child)) continue;
      out.push_back({*child_name, child, true});
    }
  }
  return out;
}

// Why a flat copy must stay, or nothing when it is unused: offline, its holder's process gone, no live
// registry row for it, no message waiting in its spool, and its record older than the removal grace.
std::optional<std::string> reason_to_keep(const fs::path& copy, std::string_view name) {
  std::error_code ec;
  auto kind = fs::symlink_status(copy, ec);
  if (ec || fs::is_symlink(kind) || !fs::is_directory(kind)) return "it is not a plain folder";
  if (common::is_perch_online_at(copy)) return "it is online";
  auto record = common::read_perch_record(copy);
  if (!record) return "its record cannot be read";
  auto pid = record->pid.as_number();
  if (!pid) return "its pid is not a process id";
  if (*pid != 0 && platform::is_process_alive(*pid)) return fmt::format("its pid {} is alive", *pid);
  auto rows = common::registry_rows_read_only(copy.parent_path());
  if (!rows && exists_here(copy.parent_path() / ".registry")) return "the registry cannot be read";
  for (const auto& row : rows ? *rows : std::vector<common::RegistryRow>{}) {
    if (row.id != name) continue;
    if (row.pid > 0 && row.pid <= 4294967295LL && platform::is_process_alive(static_cast<std::uint32_t>(row.pid))) {
      return fmt::format("the registry names a live holder (pid {})", row.pid);
    }
  }
  auto waiting = common::spool_holds_undelivered(copy);
  if (!waiting) return fmt::format("its spool cannot be read ({})", waiting.error().message);
  if (*waiting) return "its spool holds undelivered messages";
  auto modified = platform::modification_time(common::info_file_at(copy));
  if (!modified) return "the age of its record is unknown";
  auto now = std::chrono::system_clock::now();
  if (*modified > now ||
      now - *modified < std::chrono::seconds(static_cast<std::int64_t>(common::REMOVE_GRACE_SECS))) {
    return "its record is younger than the removal grace";
  }
  return std::nullopt;
}

void say_kept(std::string_view name_on_disk, std::string_view why) {
  const std::string name = common::escape_controls(name_on_disk);
  std::fprintf(stderr, "doctor: kept flat copy %.*s: %.*s\n", static_cast<int>(name.size()), name.data(),
               static_cast<int>(why.size()), why.data());
}

// Removes an unused flat copy: it is renamed aside first, so no new holder can claim it under its
// name, checked again there, and only then deleted. True when it is gone.
bool remove_flat_copy(const fs::path& copy, std::string_view name) {
  if (auto why = reason_to_keep(copy, name)) {
    say_kept(name, *why);
    return false;
  }
  const fs::path aside =
      copy.parent_path() / common::path_from_utf8(fmt::format(".doctor-removed-{}.{}", name, platform::current_pid()));
  if (auto moved = platform::rename_no_replace(copy, aside); !moved) {
    say_kept(name, fmt::format("cannot set it aside: {}", moved.error().message));
    return false;
  }
  if (auto why = reason_to_keep(aside, name)) {
    if (auto back = platform::rename_no_replace(aside, copy); !back) {
      std::fprintf(stderr, "doctor: flat copy %s changed while set aside and stays at %s\n",
                   common::escape_controls(name).c_str(), common::escape_controls(common::path_to_utf8(aside)).c_str());
    }
    say_kept(name, *why);
    return false;
  }
  std::error_code ec;
  fs::remove_all(aside, ec);  // removes links themselves, never what they point to
  if (ec) {
    std::fprintf(stderr, "doctor: could not finish removing %s: %s\n",
                 common::escape_controls(common::path_to_utf8(aside)).c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

// ---- Tracked store ----

std::string state_text(const common::WorktreeState& state) {
  if (auto* dirty = std::get_if<common::WorktreeDirty>(&state)) return fmt::format("dirty ({} modified)", dirty->modified);
  if (auto* local = std::get_if<common::WorktreeLocalOnly>(&state)) return fmt::format("{} local", local->commits);
  return "clean";
}

}  // namespace

std::string_view diag_status_name(DiagStatus status) {
  switch (status) {
    case DiagStatus::Pass: return "Pass";
    case DiagStatus::Warn: return "Warn";
    case DiagStatus::Fail: return "Fail";
  }
  return "Fail";
}

std::vector<DiagRow> doctor_d05() { return doctor_d05(common::enumerate_perches(common::PerchScan::WithOnline)); }

std::vector<DiagRow> doctor_d05(const std::vector<common::PerchEntry>& perches) {
  std::vector<DiagRow> rows;
  for (const auto& perch : perches) {
    if (common::is_worker_perch_path(perch.path) || common::is_worker_perch(perch.id) || common::is_perch_online(perch)) {
      continue;
    }
    std::string_view kind;
    switch (perch.info.state) {
      case common::PerchState::Listener:
      case common::PerchState::Live: kind = "self"; break;
      case common::PerchState::Psyche: kind = "psyche"; break;
      default: continue;
    }
    rows.push_back({fmt::format("perch:{}", perch.id), fmt::format("OFFLINE {} perch (persists per D-05)", kind),
                    DiagStatus::Warn});
  }
  return rows;
}

namespace {

std::vector<DiagRow> d17_rows(const std::vector<PerchFolder>& folders, bool fix) {
  // Names in order of first appearance, each with its flat copy and whether a nested one exists.
  std::vector<std::string> order;
  std::map<std::string, std::pair<std::optional<fs::path>, bool>> groups;
  for (auto& c : duplicate_candidates(folders)) {
    auto [it, added] = groups.try_emplace(c.name);
    if (added) order.push_back(c.name);
    if (c.nested) {
      it->second.second = true;
    } else if (!it->second.first) {
      it->second.first = c.path;
    }
  }
  std::vector<DiagRow> rows;
  for (const auto& name : order) {
    const auto& [flat, has_nested] = groups[name];
    if (!flat || !has_nested) continue;
    std::string detail = "stale-leftover: flat duplicate of nested perch (hint: rm -rf)";
    const bool online = common::is_perch_online_at(*flat);
    if (!fix) {
      detail += online ? " (pid alive \u2014 manual cleanup pending death)" : " (pid dead \u2014 pass --fix to auto-clean)";
    } else if (!online && remove_flat_copy(*flat, name)) {
      detail += " (auto-cleaned)";
    }
    rows.push_back({fmt::format("perch:{}", name), std::move(detail), DiagStatus::Warn});
  }
  if (rows.empty()) rows.push_back({"duplicate perches", "no flat+nested duplicates detected", DiagStatus::Pass});
  return rows;
}

std::vector<DiagRow> d21_rows(const std::vector<PerchFolder>& folders) {
  std::uint64_t n = 0;
  for (const auto& [dir, nested] : folders) {
    for (const fs::path& child : nested) {
      if (common::is_worker_perch_path(child) && !common::is_perch_online_at(child)) ++n;
    }
  }
  for (const auto& [dir, nested] : folders) {
    auto name = common::utf8_name(dir);
    if (name && common::is_worker_perch(*name) && !common::is_perch_online_at(dir)) ++n;
  }
  if (n == 0) return {{"orphan workers", "no orphan worker perches detected", DiagStatus::Pass}};
  return {{"orphan workers",
           fmt::format("{} orphan worker perches detected (cleaned at next $LIVE start or signoff)", n),
           DiagStatus::Warn}};
}

// A killed send's unfinished overflow file holds a body that nobody was told is kept; the next read of
// the spool removes it, and so does --fix.
std::optional<DiagRow> abandoned_overflow_row(const fs::path& perch, bool fix) {
  const std::size_t found = common::abandoned_overflow_files(perch).size();
  if (found == 0) return std::nullopt;
  const std::string next = fix ? fmt::format("removed {}", common::remove_abandoned_overflow_files(perch))
                               : "the next poll or hook removes them; --fix removes them now";
  return DiagRow{fmt::format("spool:{}", common::utf8_name(perch).value_or("?")),
                 fmt::format("{} unfinished overflow file(s) left by sends killed while writing them, never handed "
                             "over ({})",
                             found, next),
                 DiagStatus::Warn};
}

std::vector<DiagRow> spool_rows(const std::vector<PerchFolder>& folders, bool fix) {
  std::vector<DiagRow> rows;
  bool all_readable = true;
  auto check = [&](const fs::path& perch) {
    if (auto row = abandoned_overflow_row(perch, fix)) rows.push_back(std::move(*row));
    if (!exists_here(perch / "spool.db")) return;
    auto waiting = common::spool_holds_undelivered(perch);
    if (waiting) return;
    all_readable = false;
    rows.push_back({fmt::format("spool:{}", common::utf8_name(perch).value_or("?")),
                    fmt::format("spool unreadable: {} (left untouched, as it may hold messages; move its spool.db "
                                "aside and the next message starts a fresh spool)",
                                waiting.error().message),
                    DiagStatus::Warn});
  };
  for (const auto& [dir, nested] : folders) {
    check(dir);
    for (const fs::path& child : nested) check(child);
  }
  if (all_readable) rows.push_back({"spools", "all spools readable", DiagStatus::Pass});
  return rows;
}

}  // namespace

std::vector<DiagRow> doctor_d17(bool fix) { return d17_rows(walk_perch_folders(), fix); }

std::vector<DiagRow> doctor_d18() { return doctor_d18(common::enumerate_perches()); }

std::vector<DiagRow> doctor_d18(const std::vector<common::PerchEntry>& perches) {
  std::vector<DiagRow> rows;
  for (const auto& perch : perches) {
    if (!common::is_psyche_perch_path(perch.path)) continue;
    const fs::path self_dir = perch.path.parent_path().parent_path();
    if (has_record_file(self_dir)) continue;
    rows.push_back({fmt::format("perch:{}", perch.id),
                    fmt::format("orphan psyche {} under missing parent {}", perch.id,
                                common::utf8_name(self_dir).value_or("?")),
                    DiagStatus::Warn});
  }
  if (rows.empty()) rows.push_back({"orphan psyches", "all psyche perches have a present parent Self", DiagStatus::Pass});
  return rows;
}

std::vector<DiagRow> doctor_d21() { return d21_rows(walk_perch_folders()); }

std::vector<DiagRow> doctor_spools(bool fix) { return spool_rows(walk_perch_folders(), fix); }

namespace {

// What keeps the store from committing, one Fail row each: locks left by a git that died, worktrees
// whose link to the seed is broken, whose HEAD does not resolve or whose index cannot be read, and
// worktrees whose commits miss their branch or that hold files left unmerged. A worktree that still commits but that a prune would drop
// is a Warn. Each row says what to do: run --fix, or what --fix cannot do for the user; after a --fix
// (`fixed`), a fault still there was left by it, and its own line above says why.
std::vector<DiagRow> store_fault_rows(const fs::path& seed, bool fixed) {
  std::vector<DiagRow> rows;
  for (const auto& lock : common::stale_store_locks(seed)) {
    rows.push_back({"tracked",
                    fmt::format("stale lock {} blocks commits{}", common::path_to_utf8(lock),
                                fixed ? "" : " (run --fix to remove it)"),
                    DiagStatus::Fail});
  }
  for (const auto& folder : common::store_worktree_folders()) {
    auto fault = common::worktree_fault(folder);
    if (!fault) continue;
    const bool agent = folder.parent_path().filename() == "agents";
    const std::string name = common::path_to_utf8(folder.filename());
    const std::string_view verdict = fault->off_branch       ? "is off its branch"
                                     : fault->unsettled      ? "has files left unmerged"
                                     : fault->blocks_commits ? "cannot commit"
                                                             : "is at risk";
    const std::string advice = fixed                    ? std::string()
                               : !fault->advice.empty() ? fmt::format(" ({})", fault->advice)
                                                        : std::string(" (run --fix to repair it)");
    rows.push_back({fmt::format("tracked:{}:{}", agent ? "agent" : "project", name),
                    fmt::format("{} {}: {}{}", name, verdict, fault->text, advice),
                    fault->blocks_commits || fault->off_branch || fault->unsettled ? DiagStatus::Fail
                                                                                   : DiagStatus::Warn});
  }
  return rows;
}

}  // namespace

std::vector<DiagRow> check_tracked_layout(bool fix) {
  // Files of the program's own that a killed --fix left set aside are put back before anything here
  // reads them, --fix or not.
  std::vector<DiagRow> repairs;
  for (auto& line : common::lay_back_own_files_left_aside()) repairs.push_back({"tracked", std::move(line), DiagStatus::Fail});
  // Mended before the status is taken: the prune of orphans below must not drop an entry that a
  // repair brings back.
  if (fix) {
    for (auto& line : common::repair_store()) {
      const bool failed = line.starts_with("could not");
      repairs.push_back({"tracked", std::move(line), failed ? DiagStatus::Fail : DiagStatus::Pass});
    }
  }
  auto status = common::doctor_status();
  if (status.git_missing) {
    return {{"tracked", "git missing -- tracked-dir not versioned (commune/signoff still functional)", DiagStatus::Fail}};
  }
  if (!status.seed_initialized) {
    return {{"tracked", "not yet initialized (will auto-init on first commune/signoff)", DiagStatus::Pass}};
  }
  const fs::path seed = common::seed_path();
  std::vector<DiagRow> rows;
  for (const auto& row : status.rows) {
    if (row.scope == common::WorktreeScope::Bare) {
      rows.push_back({"tracked", fmt::format("seed initialized at {}", common::path_to_utf8(seed)), DiagStatus::Pass});
      continue;
    }
    const bool agent = row.scope == common::WorktreeScope::Agent;
    const bool dirty = std::holds_alternative<common::WorktreeDirty>(row.state);
    rows.push_back({fmt::format("tracked:{}:{}", agent ? "agent" : "project", row.name),
                    fmt::format("{} \u2192 {} \u2192 {}", row.name, row.branch, state_text(row.state)),
                    dirty ? DiagStatus::Warn : DiagStatus::Pass});
    if (!agent) continue;
    auto summary = common::read_tracked_agent_info_or_fallback(row.name);
    if (!summary) continue;
    rows.push_back({"tracked",
                    fmt::format("  last_started={}, last_machine={}, last_project={}", summary->last_started,
                                summary->last_machine_name, summary->last_project_name.value_or("-")),
                    DiagStatus::Pass});
    rows.push_back({"tracked", fmt::format("  path={}", common::path_to_utf8(common::tracked_agent_info_path(row.name))),
                    DiagStatus::Pass});
  }
  for (auto& row : repairs) rows.push_back(std::move(row));
  for (auto& row : store_fault_rows(seed, fix)) rows.push_back(std::move(row));
  for (const auto& name : status.orphans) {
    rows.push_back({"tracked", fmt::format("orphan worktree at seed/worktrees/{} (run --fix to prune)", name),
                    DiagStatus::Warn});
  }
  if (fix && !status.orphans.empty()) {
    auto pruned = common::run_store_git(seed, {"worktree", "prune", "--expire=now"}, common::GIT_QUERY_TIMEOUT);
    if (pruned) {
      rows.push_back({"tracked", fmt::format("pruned {} orphan worktree(s)", status.orphans.size()), DiagStatus::Pass});
    } else {
      rows.push_back({"tracked", fmt::format("prune failed: {}", common::to_string(pruned.error())), DiagStatus::Warn});
    }
  }
  return rows;
}

std::vector<DiagRow> doctor_registry(bool fix) {
  const fs::path zelkery = common::zelkery_dir();
  if (!exists_here(zelkery / ".registry")) return {{"registry", "no stale registry entries", DiagStatus::Pass}};
  auto rows = common::registry_rows_read_only(zelkery);
  if (!rows && fix && common::is_damaged_database(rows.error())) {
    // It holds only where running listeners are; each registers again, so a fresh one loses nothing.
    auto aside = common::set_aside_damaged_registry(zelkery);
    if (aside && *aside && common::open_registry(zelkery)) {
      return {{"registry", fmt::format("registry damaged: {} (set aside; a fresh one starts)", rows.error().message),
               DiagStatus::Warn}};
    }
  }
  if (!rows) {
    const bool damaged = common::is_damaged_database(rows.error());
    return {{"registry",
             fmt::format("registry unreadable: {} ({})", rows.error().message,
                         damaged && !fix ? "run doctor --fix to set it aside and start a fresh one" : "left untouched"),
             DiagStatus::Warn}};
  }
  std::vector<DiagRow> out;
  for (const auto& row : *rows) {
    const bool alive = row.pid >= 1 && row.pid <= 4294967295LL &&
                       platform::is_process_alive(static_cast<std::uint32_t>(row.pid));
    if (alive) continue;
    std::string detail = fmt::format("stale registry entry (pid {} not running)", row.pid);
    if (fix) {
      auto removed = common::registry_remove_row_if_unchanged(row, zelkery);
      if (removed && *removed) detail += " (auto-cleaned)";
    } else {
      detail += " (pass --fix to remove it)";
    }
    out.push_back({fmt::format("registry:{}", row.id), std::move(detail), DiagStatus::Warn});
  }
  if (out.empty()) out.push_back({"registry", "no stale registry entries", DiagStatus::Pass});
  return out;
}

std::vector<DiagRow> run_checks(bool fix) {
  std::vector<DiagRow> rows;
  auto add = [&](std::vector<DiagRow> more) {
    for (auto& row : more) rows.push_back(std::move(row));
  };
  // One scan of the records and one walk of the folders serve all the checks; a repair of d17 can
  // remove perch folders, so with --fix the checks after it look again.
  const auto perches = common::enumerate_perches(common::PerchScan::WithOnline);
  const auto folders = walk_perch_folders();
  add(doctor_d05(perches));
  add(d17_rows(folders, fix));
  if (fix) {
    add(doctor_d18());
    add(doctor_d21());
    add(doctor_spools(fix));
  } else {
    add(doctor_d18(perches));
    add(d21_rows(folders));
    add(spool_rows(folders, false));
  }
  add(check_tracked_layout(fix));
  add(doctor_registry(fix));
  return rows;
}

std::string render_report(const std::vector<DiagRow>& rows) {
  std::string out;
  std::size_t counts[3] = {0, 0, 0};
  for (const auto& row : rows) {
    // Labels and details name perches and files found on disk, whatever their names hold.
    out += fmt::format("{}  {}  {}\n", diag_status_name(row.status), common::escape_controls(row.label),
                       common::escape_controls(row.detail));
    ++counts[static_cast<int>(row.status)];
  }
  out += fmt::format("doctor: {} pass, {} warn, {} fail\n", counts[0], counts[1], counts[2]);
  return out;
}

int run_doctor(const cli::DoctorArgs& args) {
  // Without a home no check can run: that is the one finding, with what stands in the way.
  if (auto home = common::try_zelkery_dir(); !home) {
    std::fputs(render_report({{"home", home.error().message, DiagStatus::Fail}}).c_str(), stdout);
    return 1;
  }
  auto rows = run_checks(args.fix);
  std::fputs(render_report(rows).c_str(), stdout);
  for (const auto& row : rows) {
    if (row.status == DiagStatus::Fail) return 1;
  }
  return 0;
}

}  // namespace zelk
