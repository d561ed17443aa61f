#include "live/drop_claim.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "support/test_support.hpp"
#include "zelk/stop.hpp"

namespace {

namespace fs = std::filesystem;
using live::DropRefusal;
using test_support::BackgroundProcess;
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
  EXPECT_TRUE(live::finish_drop_claim(*claim));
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

std::string claimed_name(const std::string& drop, int pid, int n) { return fmt::format(".{}.claimed.{}.{}", drop, pid, n); }

void write_aged(const fs::path& path, const std::string& text, std::int64_t seconds) {
  write_file(path, text);
  ASSERT_TRUE(platform::set_modification_time(path, platform::SystemTime(std::chrono::seconds(seconds))));
}

// A process that carries this test binary's own name: what a running consumer looks like.
std::unique_ptr<BackgroundProcess> start_namesake_consumer(const TempDir& dir) {
  const auto self = platform::self_executable_path();
  if (!self) return nullptr;
  fs::create_directories(dir / "bin");
  const fs::path link = dir / "bin" / self->filename();
  fs::create_symlink("/bin/sleep", link);
  return std::make_unique<BackgroundProcess>(std::vector<std::string>{link.string(), "60"}, test_support::EnvMap{});
}

// A claim is abandoned when its claimer has ended, or when its pid now names a process of another
// program (reused after a restart); a running claimer keeps it.
TEST(DropClaim, AbandonedClaimsAreThoseOfConsumersThatEnded) {
#ifdef _WIN32
  GTEST_SKIP() << "the running consumer is a symbolic link to sleep";
#endif
  TempDir tmp;
  TempDir bin;
  const auto drop = tmp / "alpha-commune.md";
  auto running_ptr = start_namesake_consumer(bin);
  ASSERT_TRUE(running_ptr);
  BackgroundProcess& running = *running_ptr;
  ASSERT_TRUE(
      test_support::eventually([&] { return zelk::is_own_program(static_cast<std::uint32_t>(running.pid())); }));
  BackgroundProcess other_program(test_support::idle_command(), {});
  const int ended = test_support::ended_pid();
  const int self = static_cast<int>(platform::current_pid());
  write_aged(tmp / claimed_name("alpha-commune.md", ended, 1), "dead consumer's", 1778832100);
  write_aged(tmp / claimed_name("alpha-commune.md", self, 7), "kept by us, older", 1778832000);
  write_file(tmp / claimed_name("alpha-commune.md", running.pid(), 1), "running consumer's");
  write_aged(tmp / claimed_name("alpha-commune.md", other_program.pid(), 1), "reused pid's", 1778832200);
  // Another kind, another agent, and names that are no claim of the drop.
  for (const std::string& other : std::vector<std::string>{claimed_name("alpha-signoff.md", ended, 1), claimed_name("bob-commune.md", ended, 1),
                                   fmt::format(".alpha-commune.md.claimed.{}", ended),
                                   ".alpha-commune.md.claimed.x.1", ".alpha-commune.md.claimed..1",
                                   fmt::format(".alpha-commune.md.claimed.{}.", ended)}) {
    write_file(tmp / other, "not this drop's");
  }
  EXPECT_EQ(live::abandoned_claims(drop),
            (std::vector<fs::path>{tmp / claimed_name("alpha-commune.md", self, 7),
                                   tmp / claimed_name("alpha-commune.md", ended, 1),
                                   tmp / claimed_name("alpha-commune.md", other_program.pid(), 1)}));
  EXPECT_TRUE(live::abandoned_claims(tmp / "nobody-commune.md").empty());
}

// A claim's name carries its time: a running process of this program that began after that time holds
// only the claimer's reused pid, and the claim is abandoned. One running since before it keeps it, and so
// does the time-less name of an older claim.
TEST(DropClaim, AClaimerThatStartedAfterTheClaimHoldsNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "the running consumer is a symbolic link to sleep";
#endif
  TempDir tmp;
  TempDir bin;
  const auto drop = tmp / "alpha-commune.md";
  const auto before_start = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  auto running_ptr = start_namesake_consumer(bin);
  ASSERT_TRUE(running_ptr);
  const int pid = running_ptr->pid();
  ASSERT_TRUE(test_support::eventually([&] { return zelk::is_own_program(static_cast<std::uint32_t>(pid)); }));
  const auto started = platform::process_start_time(static_cast<std::uint32_t>(pid));
  ASSERT_TRUE(started);
  const auto after_start =
      std::chrono::duration_cast<std::chrono::seconds>(started->time_since_epoch()).count() + 2;
  struct Case {
    std::string name;
    bool abandoned;
  };
  const std::vector<Case> cases = {
      {fmt::format(".alpha-commune.md.claimed.{}.1.{}", pid, before_start - 30), true},
      {fmt::format(".alpha-commune.md.claimed.{}.2.{}", pid, before_start - 3), true},
      {fmt::format(".alpha-commune.md.claimed.{}.3.{}", pid, after_start), false},
      {fmt::format(".alpha-commune.md.claimed.{}.4", pid), false},
      {fmt::format(".alpha-commune.md.claimed.{}.5.x", pid), false},
  };
  std::vector<fs::path> expected;
  for (const Case& c : cases) {
    write_file(tmp / c.name, c.name);
    if (c.abandoned) expected.push_back(tmp / c.name);
  }
  auto found = live::abandoned_claims(drop);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, expected);
}

// Of several consumers that find one abandoned claim, exactly one takes it over.
TEST(DropClaim, AnAbandonedClaimIsTakenOverExactlyOnce) {
  TempDir tmp;
  const auto drop = tmp / "alpha-commune.md";
  const auto abandoned = tmp / claimed_name("alpha-commune.md", test_support::ended_pid(), 1);
  write_aged(abandoned, "stranded text\n", 1778832000);
  std::vector<std::expected<live::DropClaim, live::DropClaimError>> results(8, std::unexpected(live::DropClaimError{}));
  std::vector<std::jthread> takers;
  for (auto& result : results) {
    takers.emplace_back([&] { result = live::reclaim_drop_file(abandoned, drop); });
  }
  for (auto& t : takers) t.join();
  int taken = 0;
  for (const auto& result : results) {
    if (!result) {
      EXPECT_EQ(result.error().refusal, DropRefusal::Absent);
      continue;
    }
    ++taken;
    EXPECT_EQ(result->text, "stranded text\n");
    EXPECT_EQ(result->drop, drop);
    EXPECT_EQ(result->modified, platform::SystemTime(std::chrono::seconds(1778832000)));
    EXPECT_TRUE(result->claimed.filename().string().starts_with(
        fmt::format(".alpha-commune.md.claimed.{}.", platform::current_pid())));
  }
  EXPECT_EQ(taken, 1);
  EXPECT_FALSE(fs::exists(abandoned));
}

TEST(DropClaim, AnAbandonedClaimGoesBackOnlyToAFreeName) {
  TempDir tmp;
  const auto drop = tmp / "alpha-commune.md";
  const auto first = tmp / claimed_name("alpha-commune.md", test_support::ended_pid(), 1);
  const auto second = tmp / claimed_name("alpha-commune.md", test_support::ended_pid(), 2);
  write_file(first, "first");
  write_file(second, "second");
  EXPECT_TRUE(live::restore_abandoned_claim(first, drop));
  EXPECT_EQ(read_file(drop), "first");
  EXPECT_FALSE(live::restore_abandoned_claim(second, drop));  // a drop holds the name: nothing replaced
  EXPECT_EQ(read_file(drop), "first");
  EXPECT_EQ(read_file(second), "second");
  EXPECT_FALSE(live::restore_abandoned_claim(first, drop));  // gone: another consumer had it
}

// A claim whose text was used is renamed before it is removed: under its used name no consumer takes it
// again, even once the consumer that used it has ended.
TEST(DropClaim, AUsedClaimIsNeverTakenAgain) {
  TempDir tmp;
  const auto drop = tmp / "alpha-commune.md";
  write_file(drop, "fed to the psyche\n");
  auto claim = live::claim_drop_file(drop);
  ASSERT_TRUE(claim);
  const std::string claimed_prefix = ".alpha-commune.md.claimed.";
  const std::string tail = claim->claimed.filename().string().substr(claimed_prefix.size());
  ASSERT_TRUE(live::mark_drop_claim_used(*claim));
  EXPECT_EQ(claim->claimed, tmp / (".alpha-commune.md.used." + tail));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{".alpha-commune.md.used." + tail});
  // The claimer here is this process, which counts as ended for its own claims.
  EXPECT_TRUE(live::abandoned_claims(drop).empty());
  EXPECT_FALSE(live::claim_drop_file(drop));
  EXPECT_TRUE(live::finish_drop_claim(*claim));
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

// The used copies that a consumer which ended left are removed; one whose consumer still runs (it is about
// to remove it itself), a claimed copy and another drop's copies stay.
TEST(DropClaim, UsedCopiesOfConsumersThatEndedAreRemoved) {
#ifdef _WIN32
  GTEST_SKIP() << "the running consumer is a symbolic link to sleep";
#endif
  TempDir tmp;
  TempDir bin;
  const auto drop = tmp / "alpha-commune.md";
  auto running = start_namesake_consumer(bin);
  ASSERT_TRUE(running);
  ASSERT_TRUE(
      test_support::eventually([&] { return zelk::is_own_program(static_cast<std::uint32_t>(running->pid())); }));
  const int ended = test_support::ended_pid();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {fmt::format(".alpha-commune.md.used.{}.1.{}", ended, now), true},
      {fmt::format(".alpha-commune.md.used.{}.2", ended), true},
      {fmt::format(".alpha-commune.md.used.{}.3.{}", running->pid(), now + 60), false},
      {fmt::format(".alpha-commune.md.claimed.{}.4.{}", ended, now), false},
      {fmt::format(".alpha-signoff.md.used.{}.5.{}", ended, now), false},
      {fmt::format(".alpha-commune.md.used.{}.x", ended), false},
  };
  std::vector<fs::path> expected;
  for (const Case& c : cases) {
    write_file(tmp / c.name, c.name);
    if (c.removed) expected.push_back(tmp / c.name);
  }
  auto removed = live::remove_used_claims(drop);
  std::sort(removed.begin(), removed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(tmp / c.name), !c.removed) << c.name;
}

TEST(DropClaim, FinishSaysWhenTheClaimedFileCouldNotBeRemoved) {
  TempDir tmp;
  const auto drop = tmp / "alpha-commune.md";
  write_file(drop, "x");
  auto claim = live::claim_drop_file(drop);
  ASSERT_TRUE(claim);
  // Something that cannot be removed as a file now stands at the claimed name.
  fs::remove(claim->claimed);
  fs::create_directories(claim->claimed / "inside");
  const auto finished = live::finish_drop_claim(*claim);
  ASSERT_FALSE(finished);
  EXPECT_FALSE(finished.error().message.empty());
  fs::remove_all(claim->claimed);
  write_file(claim->claimed, "x");
  EXPECT_TRUE(live::finish_drop_claim(*claim));
  EXPECT_FALSE(fs::exists(claim->claimed));
}

}  // namespace
