#pragma once
// `doctor [--fix]`: checks of the perch home, the spools, the tracked store and the listener registry,
// each giving report rows. Without --fix nothing is changed; with it, only what is provably unused is
// removed: an offline flat copy of a nested perch, stale registry rows, orphaned worktree entries.
#include <string>
#include <string_view>
#include <vector>

#include "cli/records.hpp"
#include "common/zelkery.hpp"

namespace zelk {

enum class DiagStatus { Pass, Warn, Fail };

std::string_view diag_status_name(DiagStatus status);  // "Pass", "Warn", "Fail"

struct DiagRow {
  std::string label;
  std::string detail;
  DiagStatus status = DiagStatus::Pass;

  friend bool operator==(const DiagRow&, const DiagRow&) = default;
};

// Offline Self and psyche perches (no row when there are none), among `perches` (a scan with the online
// judgement) or a scan of its own.
std::vector<DiagRow> doctor_d05(const std::vector<common::PerchEntry>& perches);
std::vector<DiagRow> doctor_d05();
// Flat copies of nested perches; with `fix` an unused offline copy is removed.
std::vector<DiagRow> doctor_d17(bool fix);
// Nested psyche perches whose Self folder has no record, among `perches` or a scan of its own.
std::vector<DiagRow> doctor_d18(const std::vector<common::PerchEntry>& perches);
std::vector<DiagRow> doctor_d18();
// Worker perches that are not online, counted.
std::vector<DiagRow> doctor_d21();
// Spools that cannot be read, never repaired; and the unfinished overflow files that killed sends left
// beside them, removed with `fix`.
std::vector<DiagRow> doctor_spools(bool fix);
// The tracked store's seed, worktrees, agents' activity and orphaned entries; with `fix` the orphaned
// entries are pruned.
std::vector<DiagRow> check_tracked_layout(bool fix);
// Registry rows whose holder is gone; with `fix` each is removed unless it was registered again.
std::vector<DiagRow> doctor_registry(bool fix);

// Every check in report order.
std::vector<DiagRow> run_checks(bool fix);
// "<Status>  <label>  <detail>" lines, then "doctor: N pass, N warn, N fail".
std::string render_report(const std::vector<DiagRow>& rows);

// Prints the report; exit code 1 when any row fails, else 0.
int run_doctor(const cli::DoctorArgs& args);

}  // namespace zelk
