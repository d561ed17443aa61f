/*
 * Tests the doctor checks against a fresh zelkery under a temporary QEV_HOME. doctor_d17 reports
 * flat folders that duplicate a nested psyche or worker perch, and with its flag true it removes a
 * duplicate that is old, has no live or text pid and has no registry row. doctor_d05, doctor_d18
 * and doctor_d21 report offline psyches and orphan psyches and workers. Each case builds its own
 * Home, and results are compared as whole DiagRow lists.
 */
#include "zelk/doctor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/registry.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::make_perch;
using test_support::perch_record;
using test_support::ScopedEnv;
using test_support::TempDir;
using zelk::DiagRow;
using zelk::DiagStatus;

// The base detail of every duplicate row. The fix path appends " (auto-cleaned)" when it removed
// the copy; without the flag, a dead pid adds a hint to pass --fix instead.
const std::string kDup = "stale-leftover: flat duplicate of nested perch (hint: rm -rf)";

// Member order matters: env and z are both built from tmp, which is declared first.
struct Home {
  TempDir tmp;
  ScopedEnv env{"QEV_HOME", (tmp / "qev").string()};
  fs::path z = tmp / "qev" / "zelkery";
};

// Backdates a file by one hour so the copy's record counts as old; writing a record afresh makes
// it young again.
void age(const fs::path& file) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// An offline flat copy of a nested psyche perch, dead and old enough to go unless `tweak` gives it a
// reason to stay.
TEST(DoctorFlatCopies, FixRemovesOnlyAnUnusedCopy) {
  // This test's own pid, alive while the test runs, is used as a live pid.
  const std::string me = std::to_string(getpid());
  struct Case {
    std::string name;
    std::function<void(const fs::path& z, const fs::path& flat)> tweak;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"unused", [](const fs::path&, const fs::path&) {}, true},
      {"young record", [](const fs::path&, const fs::path& flat) { fs::last_write_time(flat / "info.json", fs::file_time_type::clock::now()); }, false},
      {"live pid", [&](const fs::path&, const fs::path& flat) {
         // Rewriting the record refreshes its time, so it is aged again; only the live pid keeps
         // the copy.
         test_support::write_file(flat / "info.json", perch_record("alpha-psyche", me, "psyche"));
         age(flat / "info.json");
       }, false},
      {"text pid", [](const fs::path&, const fs::path& flat) {
         test_support::write_file(flat / "info.json", perch_record("alpha-psyche", R"("BUSY")", "psyche"));
         age(flat / "info.json");
       }, false},
      {"live registry row", [](const fs::path& z, const fs::path&) {
         // A registry row under the copy's name is a reason to keep it even though its record is
         // old and dead.
         ASSERT_TRUE(common::registry_register("alpha-psyche", "127.0.0.1", 1, z));
       }, false},
  };
  for (const auto& c : cases) {
    Home home;
    // The parent and the nested psyche carry a text pid. The flat copy carries pid 0, which the
    // unused case expects to count as dead.
    make_perch(home.z / "alpha", perch_record("alpha", R"("BUSY")", "live"), true);
    make_perch(home.z / "alpha" / "nested" / "alpha-psyche", perch_record("alpha-psyche", R"("BUSY")", "psyche"), true);
    const fs::path flat = make_perch(home.z / "alpha-psyche", perch_record("alpha-psyche", "0", "psyche"), false);
    // An extra file in the copy shows that a kept copy is left whole, not partly emptied.
    test_support::write_file(flat / "notes.txt", "keep me\n");
    age(flat / "info.json");
    c.tweak(home.z, flat);

    // Called with its flag true, so an unused copy is removed as well as reported.
    auto rows = zelk::doctor_d17(true);
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0], (DiagRow{"perch:alpha-psyche", kDup + (c.removed ? " (auto-cleaned)" : ""), DiagStatus::Warn}))
        << c.name;
    EXPECT_EQ(fs::exists(flat), !c.removed) << c.name;
    if (!c.removed) {
      EXPECT_EQ(test_support::read_file(flat / "notes.txt"), "keep me\n") << c.name;
    }
    // The nested original is never touched, whatever happens to the flat copy.
    EXPECT_TRUE(fs::exists(home.z / "alpha" / "nested" / "alpha-psyche" / "info.json")) << c.name;
  }
}

#ifndef _WIN32  // a symbolic link stands as the copy
// A link standing as the flat copy is reported but never removed, nor is what it points to.
TEST(DoctorFlatCopies, LinkIsNeverFollowed) {
  // The link target holds an old, dead record that would make a plain copy removable, yet the row
  // has no auto-cleaned suffix.
  Home home;
  TempDir elsewhere;
  make_perch(home.z / "alpha" / "nested" / "alpha-psyche", perch_record("alpha-psyche", R"("BUSY")", "psyche"), true);
  make_perch(elsewhere.path(), perch_record("alpha-psyche", "0", "psyche"), false);
  age(elsewhere / "info.json");
  fs::create_directory_symlink(elsewhere.path(), home.z / "alpha-psyche");

  auto rows = zelk::doctor_d17(true);
  EXPECT_EQ(rows, (std::vector<DiagRow>{{"perch:alpha-psyche", kDup, DiagStatus::Warn}}));
  EXPECT_TRUE(fs::is_symlink(home.z / "alpha-psyche"));
  EXPECT_TRUE(fs::exists(elsewhere / "info.json"));
}
#endif

// Only a perch's own psyche or worker makes a flat folder of that name a copy.
TEST(DoctorFlatCopies, NestedUnderAnotherParentIsNoCopy) {
  // alpha nested under x is not alpha's own, so the flat alpha is no copy. alpha-w3 nested under
  // alpha is, so it gives the only row. With the flag false and pid 0 it carries the --fix hint.
  Home home;
  make_perch(home.z / "alpha", perch_record("alpha", "0", "listener"), false);
  make_perch(home.z / "x" / "nested" / "alpha", perch_record("alpha", "0", "listener"), false);
  make_perch(home.z / "alpha-w3", perch_record("alpha-w3", "0", "working"), false);
  make_perch(home.z / "alpha" / "nested" / "alpha-w3", perch_record("alpha-w3", "0", "working"), false);
  EXPECT_EQ(zelk::doctor_d17(false),
            (std::vector<DiagRow>{{"perch:alpha-w3", kDup + " (pid dead \u2014 pass --fix to auto-clean)", DiagStatus::Warn}}));
}

// On an empty zelkery, d05 gives no rows while d18 and d21 give one pass row each.
TEST(DoctorPerches, OrphanPsychesAndWorkers) {
  Home home;
  EXPECT_TRUE(zelk::doctor_d05().empty());
  EXPECT_EQ(zelk::doctor_d18(),
            (std::vector<DiagRow>{{"orphan psyches", "all psyche perches have a present parent Self", DiagStatus::Pass}}));
  EXPECT_EQ(zelk::doctor_d21(),
            (std::vector<DiagRow>{{"orphan workers", "no orphan worker perches detected", DiagStatus::Pass}}));

  make_perch(home.z / "ghost" / "nested" / "ghost-psyche", perch_record("ghost-psyche", "0", "psyche"), false);
  // A worker folder without a record still counts, making two orphans together with the flat
  // beta-w2, which has no beta perch.
  make_perch(home.z / "ghost" / "nested" / "ghost-w1", std::nullopt, false);  // no record: still counted
  make_perch(home.z / "beta-w2", perch_record("beta-w2", "0", "working"), false);
  EXPECT_EQ(zelk::doctor_d18(), (std::vector<DiagRow>{{"perch:ghost-psyche", "orphan psyche ghost-psyche under missing parent ghost",
                                                       DiagStatus::Warn}}));
  EXPECT_EQ(zelk::doctor_d21(),
            (std::vector<DiagRow>{{"orphan workers",
                                   "2 orphan worker perches detected (cleaned at next $LIVE start or signoff)",
                                   DiagStatus::Warn}}));
  EXPECT_EQ(zelk::doctor_d05(),
            (std::vector<DiagRow>{{"perch:ghost-psyche", "OFFLINE psyche perch (persists per D-05)", DiagStatus::Warn}}));
}

}  // namespace
