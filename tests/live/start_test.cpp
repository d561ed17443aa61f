/*
 * Exercises the live start helpers: moving a log file aside, refusing live ids, writing the boot
 * row after a spawn, and checking whether a pid is a psyche wrapper. The boot tests share a
 * TrackedStoreEnv root. Each boot row is built from the wrapper state published with
 * write_wrapper_state. A second boot seals the earlier generation under the number found in the
 * psyche status file.
 */
#include "live/start.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/psyche_status.hpp"
#include "common/wrapper_state.hpp"
#include "common/zelkery.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The logs/old directory does not exist beforehand, so relocation has to create it. The content
// arrives byte for byte, and the source is left behind as a zero-length file rather than removed.
TEST(RelocateLogFile, MovesTheContentAndEmptiesTheSource) {
  test_support::TempDir tmp;
  write_file(tmp / "wrapper.log", "[10:00:00] one\n[10:00:01] 2\n");
  live::relocate_log_file(tmp / "wrapper.log", tmp / "logs" / "old", "wrapper-1.log");
  EXPECT_EQ(read_file(tmp / "logs" / "old" / "wrapper-1.log"), "[10:00:00] one\n[10:00:01] 2\n");
  EXPECT_TRUE(fs::exists(tmp / "wrapper.log"));
  EXPECT_EQ(fs::file_size(tmp / "wrapper.log"), 0u);
}

// A missing source and an empty source both leave the destination directory uncreated, so neither
// case relocates anything.
TEST(RelocateLogFile, MissingOrEmptySourceCreatesNothing) {
  test_support::TempDir tmp;
  live::relocate_log_file(tmp / "missing.log", tmp / "logs", "x.log");
  EXPECT_FALSE(fs::exists(tmp / "logs"));
  write_file(tmp / "empty.log", "");
  live::relocate_log_file(tmp / "empty.log", tmp / "logs", "x.log");
  EXPECT_FALSE(fs::exists(tmp / "logs"));
}

TEST(LiveIds, PsycheAndWorkerShapedIdsAreRefused) {
  // By these cases, only a lowercase "-w" followed by digits or an exact "-psyche" suffix marks a
  // refused id. That is why "a-w", "alpha-W1" and "x-psyche1" pass. A path step, an empty id and a
  // space are refused as well.
  for (const char* ok : {"alpha", "a-w", "alpha-W1", "psyche", "x-psyche1"}) {
    EXPECT_FALSE(live::live_id_refusal(ok)) << ok;
  }
  for (const char* bad : {"alpha-psyche", "alpha-w1", "a-w12", "../x", "", "a b"}) {
    EXPECT_TRUE(live::live_id_refusal(bad)) << bad;
  }
}

// Each test gets a private tracked root, and log() points at alpha's sessions.log inside it.
class BootTrigger : public ::testing::Test {
 protected:
  test_support::TrackedStoreEnv env_;
  fs::path log() const { return env_.root() / "agents" / "alpha" / "sessions.log"; }
};

// With a wrapper state published, one emit writes exactly one newline-ended row, carrying that
// state's session uuid and the trigger "boot".
TEST_F(BootTrigger, PublishedSessionGetsTheOnlyBootRow) {
  ASSERT_TRUE(common::write_wrapper_state("alpha-psyche", {"uuid-1", 1, 1700000000}));
  live::emit_boot_trigger_after_spawn("alpha", "alpha-psyche");
  const std::string text = read_file(log());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_THAT(text, HasSubstr("\"session_uuid\":\"uuid-1\""));
  EXPECT_THAT(text, HasSubstr("\"trigger\":\"boot\""));
}

// With no state published, the warning names a 2000ms wait. The sessions log is then either absent
// or empty.
TEST_F(BootTrigger, NoPublishedSessionWritesNoRowAfterTheReads) {
  testing::internal::CaptureStderr();
  live::emit_boot_trigger_after_spawn("alpha", "alpha-psyche");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: wrapper-state.json missing or empty session_uuid for alpha after 2000ms; skipping boot row\n");
  EXPECT_TRUE(!fs::exists(log()) || read_file(log()).empty());
}

// The status file says gen 3 while the new wrapper state says gen 4. The seal commit names 3, so
// the generation is taken from the status file. The log afterwards holds only uuid-2, so sealing
// drops the earlier row.
TEST_F(BootTrigger, TheSealUsesTheStatusFileGeneration) {
  ASSERT_TRUE(common::write_wrapper_state("alpha-psyche", {"uuid-1", 1, 1700000000}));
  live::emit_boot_trigger_after_spawn("alpha", "alpha-psyche");
  common::write_psyche_status("alpha", {3, "alpha-psyche-3-10-00", "x"});
  ASSERT_TRUE(common::write_wrapper_state("alpha-psyche", {"uuid-2", 4, 1700000000}));
  live::emit_boot_trigger_after_spawn("alpha", "alpha-psyche");
  EXPECT_THAT(test_support::git_out({"log", "--format=%s"}, env_.root() / "agents" / "alpha"),
              HasSubstr("sessions: alpha seal gen 3"));
  EXPECT_THAT(read_file(log()), HasSubstr("uuid-2"));
  EXPECT_THAT(read_file(log()), ::testing::Not(HasSubstr("uuid-1")));
}

// An unrelated sleep process, pid 0 and a pid far past any live one are all rejected for agent
// alpha.
TEST(WrapperPid, OnlyThisProgramsWrapperOfThatAgentCounts) {
  test_support::ZelkSandbox box;
  test_support::BackgroundProcess sleeper({"/bin/sleep", "60"}, box.env());
  EXPECT_FALSE(live::is_psyche_wrapper_of(static_cast<std::uint32_t>(sleeper.pid()), "alpha"));
  EXPECT_FALSE(live::is_psyche_wrapper_of(0, "alpha"));
  EXPECT_FALSE(live::is_psyche_wrapper_of(999999999, "alpha"));
}

}  // namespace
