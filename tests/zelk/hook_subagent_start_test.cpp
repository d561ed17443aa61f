/*
 * Tests worker numbering and the making of worker perches. next_worker_number turns the text of a
 * counter file into the next number, and spawn_worker_perch uses that number to make a nested
 * perch for a worker under its parent. WorkerPerches gives each test a temporary QEV_HOME with a
 * zelkery/alpha perch, where the counter lives in .working-counter and each worker gets
 * nested/alpha-wN with an empty inbox, an empty ready file and an info.json record. The tests
 * cover odd counter text, a blocked nested folder, a counter that lost its value, bad parent ids
 * and eight threads spawning at once.
 */
#include "zelk/hook_subagent_start.hpp"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/types.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

TEST(WorkerCounter, NextNumber) {
  struct Case {
    std::optional<std::string> counter;
    std::uint32_t want;
  };
  // Counter text is trimmed of white space, may carry one plus sign, and is read as a 32-bit
  // number plus one. Missing, empty, negative, hex, non-numeric or out-of-range text restarts at
  // 1, and 4294967295 plus one wraps to 0.
  const std::vector<Case> cases = {
      {std::nullopt, 1}, {"", 1},          {"0", 1},         {"1", 2},           {"41", 42},
      {" 41\n", 42},     {"\t7\r\n", 8},   {"+5", 6},        {"-3", 1},          {"abc", 1},
      {"4x", 1},         {"4 2", 1},       {"+", 1},         {"++1", 1},         {"0x10", 1},
      {"4294967294", 4294967295u},         {"4294967295", 0}, {"4294967296", 1}, {"99999999999999999999", 1},
      {"\xe3\x80\x80" "3", 4},  // an ideographic space is white space too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zelk::next_worker_number(c.counter), c.want) << (c.counter ? *c.counter : "(none)");
  }
}

class WorkerPerches : public ::testing::Test {
 protected:
  TempDir tmp_;
  // Members are built in declaration order, so tmp_ exists before home_ points QEV_HOME into it,
  // and home_ is undone before tmp_ is removed.
  ScopedEnv home_{"QEV_HOME", (tmp_ / "qev").string()};
  fs::path zelkery_ = tmp_ / "qev" / "zelkery";

  void SetUp() override { fs::create_directories(zelkery_ / "alpha"); }
  fs::path counter() const { return zelkery_ / "alpha" / ".working-counter"; }
};

// alpha-w1 is made inside alpha/nested rather than beside alpha. The counter file is left holding
// the number used, and info.json is written whole, with no .tmp file left behind.
TEST_F(WorkerPerches, FirstAndSecondSpawnNest) {
  EXPECT_EQ(zelk::spawn_worker_perch("alpha", "sess-1", "agent-1"), "alpha-w1");
  EXPECT_EQ(read_file(counter()), "1");
  const fs::path w1 = zelkery_ / "alpha" / "nested" / "alpha-w1";
  EXPECT_TRUE(fs::is_directory(w1 / "inbox"));
  EXPECT_TRUE(fs::is_empty(w1 / "inbox"));
  EXPECT_EQ(fs::file_size(w1 / "ready"), 0u);
  EXPECT_FALSE(fs::exists(zelkery_ / "alpha-w1"));
  const std::string text = read_file(w1 / "info.json");
  // started must be a date and time with a numeric UTC offset; pid is 0, and mode and state are
  // both working.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"re(\{"zelk_id":"alpha-w1","started":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d",)re"
                       R"re("mode":"working","pid":0,"session_id":"sess-1","state":"working",)re"
                       R"re("parent_id":"alpha","agent_id":"agent-1"\})re")))
      << text;
  EXPECT_FALSE(fs::exists(w1 / "info.json.tmp"));

  // The second spawn leaves the first worker in place and takes the next number.
  EXPECT_EQ(zelk::spawn_worker_perch("alpha", "sess-1", "agent-2"), "alpha-w2");
  EXPECT_TRUE(fs::exists(w1));
  EXPECT_TRUE(fs::exists(zelkery_ / "alpha" / "nested" / "alpha-w2" / "info.json"));
  EXPECT_EQ(read_file(counter()), "2");
}

TEST_F(WorkerPerches, CounterTextDecidesTheNumber) {
  struct Case {
    std::string counter;
    std::string want;
  };
  const std::vector<Case> cases = {
      {" 41\n", "alpha-w42"}, {"-3", "alpha-w1"}, {"abc", "alpha-w1"}, {"", "alpha-w1"}, {"4294967295", "alpha-w0"},
  };
  for (const auto& c : cases) {
    // The nested folder is cleared for each case so the spawn meets no earlier worker folders; the
    // counter file is then set to the case's text.
    fs::remove_all(zelkery_ / "alpha" / "nested");
    write_file(counter(), c.counter);
    EXPECT_EQ(zelk::spawn_worker_perch("alpha", std::nullopt, std::nullopt), c.want) << c.counter;
    // The counter ends up holding the number after -w, including the wrapped 0.
    EXPECT_EQ(read_file(counter()), c.want.substr(c.want.find("-w") + 2)) << c.counter;
  }
}

TEST_F(WorkerPerches, WithoutSessionOrAgentTheRecordSaysSo) {
  auto id = zelk::spawn_worker_perch("alpha", std::nullopt, std::nullopt);
  ASSERT_EQ(id, "alpha-w1");
  const std::string text = read_file(zelkery_ / "alpha" / "nested" / "alpha-w1" / "info.json");
  // A missing session is written as an empty string, and a missing agent leaves the agent_id key
  // out, so the record ends at parent_id.
  EXPECT_THAT(text, ::testing::HasSubstr(R"("session_id":"","state":"working","parent_id":"alpha"})"));
  auto info = common::InfoJson::from_json(text);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->agent_id, std::nullopt);
  EXPECT_EQ(info->pid, common::PidValue::number(0));
}

// nested is a plain file, so no worker folder can be made; the spawn gives nullopt, but the
// counter still advances, so each failure uses up a number.
TEST_F(WorkerPerches, ABlockedNestedFolderGivesNothingButUsesTheNumber) {
  write_file(zelkery_ / "alpha" / "nested", "a file");
  EXPECT_EQ(zelk::spawn_worker_perch("alpha", "s", "a"), std::nullopt);
  EXPECT_EQ(read_file(counter()), "1");
  EXPECT_EQ(zelk::spawn_worker_perch("alpha", "s", "a"), std::nullopt);
  EXPECT_EQ(read_file(counter()), "2");
}

// With garbage counter text the next number would be 1, yet the spawn yields alpha-w2 and leaves
// the first worker's record unchanged, so an existing worker folder is skipped rather than reused.
TEST_F(WorkerPerches, ALostCounterNeverTakesOverALivingWorker) {
  ASSERT_EQ(zelk::spawn_worker_perch("alpha", "s", "first"), "alpha-w1");
  const std::string first = read_file(zelkery_ / "alpha" / "nested" / "alpha-w1" / "info.json");
  write_file(counter(), "garbage");
  EXPECT_EQ(zelk::spawn_worker_perch("alpha", "s", "second"), "alpha-w2");
  EXPECT_EQ(read_file(zelkery_ / "alpha" / "nested" / "alpha-w1" / "info.json"), first);
  EXPECT_EQ(read_file(counter()), "2");
}

TEST_F(WorkerPerches, ABadParentIdCreatesNothing) {
  // Empty, dot, dot-dot and ids containing either kind of slash are refused before anything is
  // written, as the two checks after the loop show.
  for (const char* parent : {"", ".", "..", "a/b", "a\\b"}) {
    EXPECT_EQ(zelk::spawn_worker_perch(parent, "s", "a"), std::nullopt) << parent;
  }
  EXPECT_FALSE(fs::exists(tmp_ / "qev" / "nested"));
  EXPECT_FALSE(fs::exists(zelkery_ / ".working-counter"));
}

TEST_F(WorkerPerches, ParallelSpawnsGetDistinctNumbers) {
  constexpr int kThreads = 8;
  std::vector<std::optional<std::string>> ids(kThreads);
  {
    // The jthreads join when this vector leaves the block, so every id is set before it is read
    // below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&ids, i] { ids[i] = zelk::spawn_worker_perch("alpha", "s", fmt::format("a{}", i)); });
    }
  }
  std::vector<std::string> got;
  for (const auto& id : ids) {
    ASSERT_TRUE(id);
    got.push_back(*id);
  }
  // Sorting and then calling unique exposes any repeated id; the counter ends at 8, one number per
  // spawn.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
  EXPECT_EQ(read_file(counter()), std::to_string(kThreads));
}

}  // namespace
