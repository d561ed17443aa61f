/*
 * Runs the version-remind command in a fresh sandbox: a plain X.Y.Z argument is written silently
 * to last-seen-version.json, while a malformed or missing one exits 1 and leaves no file.
 */
#include <gtest/gtest.h>

#include "support/test_support.hpp"

using test_support::read_file;
using test_support::ZelkSandbox;

TEST(VersionRemind, RejectsAnythingButPlainSemver) {
  ZelkSandbox box;
  // The last case has a component of 2^32, just past the 32-bit unsigned range, and must fail like
  // the malformed ones.
  for (const char* old : {"not-a-version", "1.10", "v1.10.9", "1.10.9-rc1", "1.10.4294967296"}) {
    auto r = box.zelk({"version-remind", old});
    EXPECT_EQ(r.exit_code, 1) << old;
    EXPECT_EQ(r.out, "") << old;
    EXPECT_EQ(r.err, "error: <old version> must match X.Y.Z semver\n") << old;
  }
  EXPECT_FALSE(test_support::fs::exists(box.home() / "last-seen-version.json"));
}

TEST(VersionRemind, RollsTheSentinelBackSilently) {
  ZelkSandbox box;
  auto r = box.zelk({"version-remind", "1.10.9"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The exact compact JSON with no trailing newline is expected.
  EXPECT_EQ(read_file(box.home() / "last-seen-version.json"), R"({"version":"1.10.9"})");
}

TEST(VersionRemind, NeedsItsArgument) {
  ZelkSandbox box;
  auto r = box.zelk({"version-remind"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(test_support::fs::exists(box.home() / "last-seen-version.json"));
}
