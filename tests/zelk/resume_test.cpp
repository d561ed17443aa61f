/*
 * Tests zelk::resume: which perches a session may claim, when a listener counts as ended, the
 * order of the blocks in the active-perch context, psyche-context formatting, and the
 * reorientation wrapper. The Resume fixture writes perch folders under a temporary QEV_HOME, with
 * the working folder set to the same temporary tree, and builds each PerchEntry as enumeration
 * would. A record's pid is this test process for a live process, "0" for a process that is gone,
 * or "BUSY" for a listener that has ended.
 */
#include "zelk/resume.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/types.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::make_perch;
using test_support::perch_record;
using test_support::ScopedEnv;

// Stands as the host process's pid: a parent_pid equal to it makes a perch this session's own.
constexpr std::uint32_t kHostPid = 4242;
// This test's own pid, so any record carrying it names a process that is running.
const std::string kAlive = std::to_string(getpid());

class Resume : public ::testing::Test {
 protected:
  void SetUp() override { z_ = common::zelkery_dir(); }

  // A perch folder at `rel` under the zelkery with the given record; its entry as enumeration gives it.
  common::PerchEntry perch(const fs::path& rel, const std::string& pid_json, const std::string& state,
                           const std::string& extra, bool ready = true) {
    // The id is the last path component, so a nested path such as l/nested/l-w1 still yields the
    // id l-w1.
    const std::string id = rel.filename().string();
    fs::path dir = make_perch(z_ / rel, perch_record(id, pid_json, state, extra), ready);
    // The info.json just written is read back, so the entry holds what the parser makes of the
    // record.
    auto info = common::InfoJson::from_json(test_support::read_file(dir / "info.json"));
    EXPECT_TRUE(info) << id;
    return common::PerchEntry{id, *info, dir, ready};
  }

  test_support::TempDir tmp_;
  ScopedEnv home_{"QEV_HOME", (tmp_ / "q").string()};
  // A live perch's block records the agent in the project's registry, under the working folder.
  test_support::ScopedCwd cwd_{tmp_.path()};
  fs::path z_;
};

// Claimable are perches owned by this host, by no process, or by an owner the session cannot
// check, and a BUSY listener, and a capsule. A gone process, a missing ready file, psyche, spine
// and touch states, and workers named with a -wN suffix are refused.
TEST_F(Resume, WhichPerchesASessionMayClaim) {
  const std::string mine = ",\"parent_pid\":" + std::to_string(kHostPid);
  const std::string other = ",\"parent_pid\":" + std::to_string(kHostPid + 1);
  struct Case {
    const char* what;
    common::PerchEntry perch;
    std::optional<std::uint32_t> claude;
    bool claimed;
  };
  const std::vector<Case> cases = {
      {"owned by this process", perch("a", kAlive, "listener", mine), kHostPid, true},
      {"owned by no process", perch("b", kAlive, "live", ""), kHostPid, true},
      {"owned by another process", perch("c", kAlive, "live", other), kHostPid, false},
      {"owner unknown to the session", perch("d", kAlive, "live", other), std::nullopt, true},
      {"listener ended (BUSY)", perch("e", "\"BUSY\"", "live", mine), kHostPid, true},
      {"process gone", perch("f", "0", "listener", mine), kHostPid, false},
      {"stopped: no ready file", perch("g", "\"BUSY\"", "live", mine, /*ready=*/false), kHostPid, false},
      {"psyche perch", perch("h-psyche", kAlive, "psyche", mine), kHostPid, false},
      {"spine perch", perch("i", kAlive, "spine", mine), kHostPid, false},
      {"touch perch", perch("j", kAlive, "touch", mine), kHostPid, false},
      {"worker by id", perch("k-w3", kAlive, "working", mine), kHostPid, false},
      {"worker nested", perch(fs::path("l") / "nested" / "l-w1", kAlive, "working", mine), kHostPid, false},
      {"capsule", perch("m", kAlive, "capsule", mine), kHostPid, true},
  };
  for (const Case& c : cases) EXPECT_EQ(zelk::resume::may_claim(c.perch, c.claude), c.claimed) << c.what;
}

// listener_ended reads the record again rather than trusting the entry: a missing record or a pid
// of 0 means ended, even for an entry built when the process was alive.
TEST_F(Resume, TheListenerHasEndedUnlessTheRecordNamesALiveProcess) {
  auto busy = perch("busy", "\"BUSY\"", "live", "");
  auto alive = perch("alive", kAlive, "live", "");
  auto gone = perch("gone", kAlive, "live", "");
  EXPECT_TRUE(zelk::resume::listener_ended(busy));
  EXPECT_FALSE(zelk::resume::listener_ended(alive));
  // The record is read again: what enumeration saw a moment ago no longer counts.
  fs::remove(gone.path / "info.json");
  EXPECT_TRUE(zelk::resume::listener_ended(gone));
  // The pid 0 stands for a process that is gone, so the same entry now counts as ended.
  test_support::write_file(alive.path / "info.json", perch_record("alive", "0", "live"));
  EXPECT_TRUE(zelk::resume::listener_ended(alive));
}

// Blocks come out in the order of the list, not sorted. A perch owned by pid 1 gets none. A live
// perch whose listener has ended is followed by an orphan warning, while one still running is not.
// An empty list gives an empty string.
TEST_F(Resume, BlocksFollowTheOrderOfThePerches) {
  const std::string mine = ",\"parent_pid\":" + std::to_string(kHostPid);
  std::vector<common::PerchEntry> perches = {
      perch("zeta", kAlive, "listener", mine),
      perch("other", kAlive, "listener", ",\"parent_pid\":1"),
      perch("alpha", "\"BUSY\"", "live", ""),
      perch("beta", kAlive, "live", mine),
  };
  const std::string text = zelk::resume::active_perch_context(perches, kHostPid);
  EXPECT_EQ(text, zelk::resume::listener_block("zeta") + zelk::resume::live_block("alpha") +
                      zelk::resume::orphan_warning("alpha") + zelk::resume::live_block("beta"));
  EXPECT_EQ(zelk::resume::active_perch_context({}, kHostPid), "");
}

// The closing tag stands on a line of its own, whether or not the stored context ends with a line feed.
TEST(ResumeBlocks, PsycheContextDropsTrailingWhiteSpaceAndClosesOnALineOfItsOwn) {
  // Trailing spaces, tabs and extra line feeds are all trimmed, and exactly one line feed is put
  // back before the closing tag.
  for (const std::string payload : {"body\nmore \n\n\t", "body\nmore", "body\nmore\n"}) {
    EXPECT_EQ(zelk::resume::psyche_context_block("a1", payload),
              "<psyche-context id=\"a1\">\nbody\nmore\n</psyche-context>\n")
        << payload;
  }
  // An empty context still gets both tags, each on its own line.
  EXPECT_EQ(zelk::resume::psyche_context_block("a1", ""), "<psyche-context id=\"a1\">\n</psyche-context>\n");
}

TEST_F(Resume, ReorientationWrapsTheBlockThePerchWouldGetOnResume) {
  auto listener = perch("lis", kAlive, "listener", "");
  // The live attribute comes from the argument, and the source word appears in past-tense form
  // ("compacted"). The block ends with what active_perch_context would give the perch, then the
  // closing tag.
  const std::string block = zelk::resume::reorientation_block(listener, false, "compact");
  EXPECT_TRUE(block.starts_with("<quorvane-reorientation id=\"lis\" live=\"false\">\n")) << block;
  EXPECT_NE(block.find("compacted"), std::string::npos) << block;
  EXPECT_TRUE(block.ends_with(zelk::resume::listener_block("lis") + "</quorvane-reorientation>")) << block;

  auto live = perch("liv", "\"BUSY\"", "live", "");
  // Here the BUSY live perch brings its orphan warning inside the wrapper, just before the closing
  // tag.
  const std::string live_text = zelk::resume::reorientation_block(live, true, "clear");
  EXPECT_TRUE(live_text.starts_with("<quorvane-reorientation id=\"liv\" live=\"true\">\n")) << live_text;
  EXPECT_NE(live_text.find("cleared"), std::string::npos) << live_text;
  EXPECT_TRUE(live_text.ends_with(zelk::resume::live_block("liv") + zelk::resume::orphan_warning("liv") +
                                  "</quorvane-reorientation>"))
      << live_text;
}

}  // namespace
