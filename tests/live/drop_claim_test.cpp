#include "live/drop_claim.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using live::DropRefusal;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DropClaim, ClaimHidesTheDropAndFinishRemovesIt) {
  TempDir tmp;
  const auto drop = tmp / "alpha-commune.md";
  write_file(drop, "hello\n");
  auto claim = live::claim_drop_file(drop);
  ASSERT_TRUE(claim) << claim.error().message;
  EXPECT_EQ(claim->text, "hello\n");
  EXPECT_FALSE(fs::exists(drop));
  EXPECT_EQ(claim->claimed.parent_path(), tmp.path());
  EXPECT_TRUE(claim->claimed.filename().string().starts_with(".alpha-commune.md.claimed."));
  // A second consumer finds nothing to take while the first one holds it.
  auto second = live::claim_drop_file(drop);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().refusal, DropRefusal::Absent);
  live::finish_drop_claim(*claim);
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST(DropClaim, ReturnPutsItBackUnlessANewerDropTookTheName) {
  TempDir tmp;
  const auto drop = tmp / "alpha-signoff.md";
  write_file(drop, "old");
  auto claim = live::claim_drop_file(drop);
  ASSERT_TRUE(claim);
  EXPECT_TRUE(live::return_drop_claim(*claim));
  EXPECT_EQ(read_file(drop), "old");

  claim = live::claim_drop_file(drop);
  ASSERT_TRUE(claim);
  write_file(drop, "newer");
  EXPECT_FALSE(live::return_drop_claim(*claim));
  EXPECT_EQ(read_file(drop), "newer");
  EXPECT_EQ(read_file(claim->claimed), "old");
}

TEST(DropClaim, KeepsTheModificationTime) {
  TempDir tmp;
  const auto drop = tmp / "a-commune.md";
  write_file(drop, "x");
  const platform::SystemTime when(std::chrono::seconds(1778832000));
  ASSERT_TRUE(platform::set_modification_time(drop, when));
  auto claim = live::claim_drop_file(drop);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->modified, when);
}

// What is not a plain file is refused and left exactly where and as it was.
#ifndef _WIN32  // a symbolic link is made among the drops
TEST(DropClaim, RefusesWhatIsNotARegularFile) {
  TempDir tmp;
  write_file(tmp / "secret", "private key");
  fs::create_symlink(tmp / "secret", tmp / "link-commune.md");
  fs::create_directory(tmp / "dir-commune.md");
  struct Case {
    std::string name;
    DropRefusal refusal;
  };
  for (const auto& c : std::vector<Case>{{"link-commune.md", DropRefusal::NotRegular},
                                         {"dir-commune.md", DropRefusal::NotRegular},
                                         {"none-commune.md", DropRefusal::Absent}}) {
    const auto before = names_in(tmp.path());
    auto claim = live::claim_drop_file(tmp / c.name);
    ASSERT_FALSE(claim) << c.name;
    EXPECT_EQ(claim.error().refusal, c.refusal) << c.name;
    EXPECT_EQ(names_in(tmp.path()), before) << c.name;
  }
  EXPECT_TRUE(fs::is_symlink(tmp / "link-commune.md"));
}

#endif

TEST(DropClaim, SizeLimitLeavesTheDropInPlace) {
  TempDir tmp;
  const auto drop = tmp / "a-commune.md";
  write_file(drop, std::string(100, 'x'));
  auto claim = live::claim_drop_file(drop, 99);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().refusal, DropRefusal::TooLarge);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"a-commune.md"});
  EXPECT_TRUE(live::claim_drop_file(drop, 100));
}

}  // namespace
