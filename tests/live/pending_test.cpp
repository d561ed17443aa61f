/*
 * Tests append_pending_sections, which folds an agent's drop files (".claude/<id>-commune.md" and
 * "-signoff.md" under a project) into the caller's payload string and appends the same sections to
 * the agent's live context file. Each section opens with a "## Pending <Kind>" heading carrying
 * the drop's modification time. The fixture fixes TZ and every drop's mtime, so headings are exact
 * strings. The tests cover the separation rule, the kind order, folding only once, drops left
 * unread, failed appends, bad ids, claims left by ended or running consumers, and the wait on the
 * agent's context lock.
 */
#include "live/pending.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <optional>
#include <thread>

#include "common/context_lock.hpp"
#include "live/context_files.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// The fixed mtime in epoch seconds given to each drop; with TZ set to UTC0 the fold prints it as
// HEADING_TIME.
constexpr std::int64_t kDropTime = 1778832000;  // 2026-05-15T08:00:00Z
constexpr const char* HEADING_TIME = "(written 2026-05-15T08:00:00+00:00)";

class PendingSections : public ::testing::Test {
 protected:
  PendingSections() { fs::create_directories(project_ / ".claude"); }

  fs::path drop(const std::string& kind) const { return project_ / ".claude" / ("alpha-" + kind + ".md"); }
  // The mtime is set after writing because the heading is built from it; without it, the expected
  // heading would not match.
  void write_drop(const std::string& kind, const std::string& text) const {
    write_file(drop(kind), text);
    ASSERT_TRUE(platform::set_modification_time(drop(kind), platform::SystemTime(std::chrono::seconds(kDropTime))));
  }
  fs::path context() const { return live::live_context_path("alpha"); }

  test_support::TrackedStoreEnv store_;
  // UTC0 makes the printed offset +00:00, which matches HEADING_TIME.
  test_support::ScopedEnv tz_{"TZ", "UTC0"};
  test_support::TempDir project_dir_;
  // project_dir_ is declared before project_, so it is constructed first and project_ can be
  // derived from it.
  fs::path project_ = project_dir_ / "proj";
};

// The cases show the rule. A section starts with "\n". A payload that lacks a final newline gets
// one first, so "existing" becomes "existing\n\n## ...". An empty payload yields "\n## ...". A
// payload already ending in "\n\n" still gets the leading "\n". A body without a final newline
// gains one, and an empty drop gives a blank body line.
TEST_F(PendingSections, SectionJoinsThePayloadByItsSeparationRule) {
  struct Case {
    std::string out;
    std::string drop_text;
    std::string want;
  };
  const std::string heading = std::string("## Pending Commune ") + HEADING_TIME + "\n";
  for (const auto& c : std::vector<Case>{
           {"", "hello", "\n" + heading + "hello\n"},
           {"", "x\n", "\n" + heading + "x\n"},
           {"existing", "x\n", "existing\n\n" + heading + "x\n"},
           {"existing\n", "x\n", "existing\n\n" + heading + "x\n"},
           {"<memformat>\nbody\n</memformat>\n\n", "x", "<memformat>\nbody\n</memformat>\n\n\n" + heading + "x\n"},
           {"e\n", "", "e\n\n" + heading + "\n"},
       }) {
    // The drop is rewritten on each pass because the fold removes it, as the last check in the
    // loop confirms.
    write_drop("commune", c.drop_text);
    std::string out = c.out;
    EXPECT_TRUE(live::append_pending_sections(out, project_, "alpha")) << c.out;
    EXPECT_EQ(out, c.want) << c.out;
    EXPECT_FALSE(fs::exists(drop("commune")));
  }
}

// The signoff drop is written before the commune one, yet the commune section comes first, so the
// order follows the kind and not the write order. The existing context file and the payload gain
// identical sections.
TEST_F(PendingSections, BothKindsInOrderIntoFileAndPayload) {
  write_file(context(), "# baseline\nprior state\n");
  write_drop("signoff", "signoff body\n");
  write_drop("commune", "commune body\n");
  std::string out = "payload\n";
  ASSERT_TRUE(live::append_pending_sections(out, project_, "alpha"));
  const std::string sections = std::string("\n## Pending Commune ") + HEADING_TIME + "\ncommune body\n" +
                               "\n## Pending Signoff " + HEADING_TIME + "\nsignoff body\n";
  EXPECT_EQ(out, "payload\n" + sections);
  EXPECT_EQ(read_file(context()), "# baseline\nprior state\n" + sections);
  EXPECT_FALSE(fs::exists(drop("commune")));
  EXPECT_FALSE(fs::exists(drop("signoff")));
  // The fold may move a drop to a claimed name (see claim_left_by); an empty folder shows that no
  // such copy remains.
  EXPECT_TRUE(fs::is_empty(project_ / ".claude")) << "no claimed file left behind";

  std::string again = "payload\n";
  // The drops were removed by the first fold, so a second call returns false and leaves the
  // payload as it was.
  EXPECT_FALSE(live::append_pending_sections(again, project_, "alpha")) << "folded once";
  EXPECT_EQ(again, "payload\n");
}

// With no drop present, the call returns false, changes nothing and does not create the context
// file.
TEST_F(PendingSections, NothingPendingChangesNothing) {
  std::string out = "existing payload\n";
  EXPECT_FALSE(live::append_pending_sections(out, project_, "alpha"));
  EXPECT_EQ(out, "existing payload\n");
  EXPECT_FALSE(fs::exists(context()));
}

#ifndef _WIN32  // a symbolic link stands as a drop
// A drop that is not Self's own text as a plain file is never read into the agent's memory.
TEST_F(PendingSections, LinksAndNonUtf8StayUntouchedAndUnread) {
  // A symlink to a file outside .claude stands in as the commune drop, and the signoff drop holds
  // Latin-1 bytes that are not UTF-8. Both must stay exactly as they were.
  write_file(project_dir_ / "private", "secret key material\n");
  fs::create_symlink(project_dir_ / "private", drop("commune"));
  write_drop("signoff", "caf\xe9\n");
  std::string out;
  EXPECT_FALSE(live::append_pending_sections(out, project_, "alpha"));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(fs::is_symlink(drop("commune")));
  EXPECT_EQ(read_file(drop("signoff")), "caf\xe9\n");
  EXPECT_EQ(read_file(project_dir_ / "private"), "secret key material\n");
  // The context file may exist or not, but the link target's text must never reach it.
  EXPECT_FALSE(fs::exists(context()) && read_file(context()).find("secret") != std::string::npos);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(project_ / ".claude")) names.push_back(e.path().filename().string());
  // Only the two original names remain, so neither drop was moved to a claimed name.
  EXPECT_EQ(names.size(), 2u) << "no claimed file left behind";
}
#endif

// A directory sits where the context file belongs, so appending fails. Each kind gets its own
// warning on stderr, wrapped in ANSI red and reset codes. The payload stays unchanged and both
// drops keep their text for a later retry.
TEST_F(PendingSections, FailedAppendKeepsTheDropAndWarnsInRed) {
  fs::create_directories(context());  // a folder where the file belongs
  write_drop("commune", "keep me\n");
  write_drop("signoff", "me too\n");
  std::string out = "payload\n";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(live::append_pending_sections(out, project_, "alpha"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "payload\n");
  EXPECT_EQ(read_file(drop("commune")), "keep me\n");
  EXPECT_EQ(read_file(drop("signoff")), "me too\n");
  const std::string start = "\x1b[31m\u26a0 psyche-download: failed to append pending commune for alpha to " +
                            context().string() + ": ";
  EXPECT_TRUE(err.starts_with(start)) << err;
  EXPECT_NE(err.find(" (drop file retained for retry)\x1b[0m\n"), std::string::npos) << err;
  EXPECT_NE(err.find("pending signoff for alpha"), std::string::npos) << err;
}

// Ids that are empty, "..", "../etc" or contain a slash are refused before anything is touched.
// The file that the id ".." would name survives, and no agents folder appears in the store.
TEST_F(PendingSections, InvalidIdTouchesNothing) {
  fs::create_directories(project_ / ".claude" / ".." / "..");
  write_file(project_ / ".claude" / "..-commune.md", "x");
  std::string out;
  for (const char* id : {"", "..", "../etc", "a/b"}) {
    EXPECT_FALSE(live::append_pending_sections(out, project_, id)) << id;
  }
  EXPECT_EQ(out, "");
  EXPECT_TRUE(fs::exists(project_ / ".claude" / "..-commune.md"));
  EXPECT_FALSE(fs::exists(store_.root() / "agents"));
}

// What a consumer that ended mid-claim left behind: the drop under a claimed name of its pid.
fs::path claim_left_by(const fs::path& claude_dir, const std::string& kind, int pid) {
  // The name has a leading dot, the drop's name, ".claimed.", the claimant's pid and a final
  // field, here 1.
  return claude_dir / fmt::format(".alpha-{}.md.claimed.{}.1", kind, pid);
}

// Claims whose pid has ended are folded before a fresh drop of the same kind. So the stranded
// commune section starts at offset 0 and the newer one follows at stranded.size(). Only the
// commune claim gets the fixed mtime, so only its heading is compared in full; the signoff heading
// is checked by prefix.
TEST_F(PendingSections, AClaimLeftByAConsumerThatEndedIsFoldedOnceBeforeTheNewerDrop) {
  const fs::path claude = project_ / ".claude";
  const int ended = test_support::ended_pid();
  write_file(claim_left_by(claude, "commune", ended), "stranded commune\n");
  ASSERT_TRUE(platform::set_modification_time(claim_left_by(claude, "commune", ended),
                                              platform::SystemTime(std::chrono::seconds(kDropTime))));
  write_file(claim_left_by(claude, "signoff", ended), "stranded signoff\n");
  write_drop("commune", "newer commune\n");
  std::string out;
  ASSERT_TRUE(live::append_pending_sections(out, project_, "alpha"));
  const std::string stranded = std::string("\n## Pending Commune ") + HEADING_TIME + "\nstranded commune\n";
  const std::string newer = std::string("\n## Pending Commune ") + HEADING_TIME + "\nnewer commune\n";
  EXPECT_EQ(out.find(stranded), 0u) << out;
  EXPECT_EQ(out.find(newer), stranded.size()) << out;
  EXPECT_NE(out.find("## Pending Signoff (written "), std::string::npos);
  EXPECT_NE(out.find("stranded signoff\n"), std::string::npos);
  // The context file did not exist before, so it ends up equal to what was appended to the empty
  // payload.
  EXPECT_EQ(read_file(context()), out);
  EXPECT_TRUE(fs::is_empty(claude)) << "every claim folded and removed";

  std::string again;
  EXPECT_FALSE(live::append_pending_sections(again, project_, "alpha"));
  EXPECT_EQ(read_file(context()), out) << "folded once";
}

// A fold killed after it appended a section but before it removed the claim: the next fold finds the
// section in the context and removes the claim without adding the section again.
TEST_F(PendingSections, AClaimWhoseSectionAFoldKilledMidwayAppendedIsNotFoldedTwice) {
  const fs::path claude = project_ / ".claude";
  const std::string section = std::string("\n## Pending Commune ") + HEADING_TIME + "\nfolded before the kill\n";
  // The stored context already ends with the exact section this claim would produce. The claim's
  // mtime is set to kDropTime so that the heading is byte-identical; another mtime would give a
  // different section.
  write_file(context(), "stored context\n" + section);
  const fs::path left = claim_left_by(claude, "commune", test_support::ended_pid());
  write_file(left, "folded before the kill\n");
  ASSERT_TRUE(platform::set_modification_time(left, platform::SystemTime(std::chrono::seconds(kDropTime))));
  std::string out;
  // Nothing is appended, so the result is false, yet the claim is still removed.
  EXPECT_FALSE(live::append_pending_sections(out, project_, "alpha"));
  EXPECT_EQ(out, "");
  EXPECT_EQ(read_file(context()), "stored context\n" + section);
  EXPECT_TRUE(fs::is_empty(claude));
}

// A psyche run used the drop, and its wrapper was killed before it removed it: the copy under its used
// name is removed, not folded.
TEST_F(PendingSections, ACopyAPsycheRunUsedIsRemovedNotFolded) {
  const fs::path claude = project_ / ".claude";
  for (const char* kind : {"commune", "signoff"}) {
    write_file(claude / fmt::format(".alpha-{}.md.used.{}.1.1778832000", kind, test_support::ended_pid()),
               "the psyche has it\n");
  }
  std::string out;
  // Copies under a ".used." name are only deleted. Nothing enters the payload or the context file,
  // so the call reports false.
  EXPECT_FALSE(live::append_pending_sections(out, project_, "alpha"));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(fs::exists(context()));
  EXPECT_TRUE(fs::is_empty(claude));
}

TEST_F(PendingSections, AClaimOfARunningConsumerIsLeftAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "the running consumer is a symbolic link to sleep";
#endif
  const fs::path claude = project_ / ".claude";
  // A consumer is a process of this program: one that carries this test binary's name.
  test_support::TempDir bin;
  const auto self = platform::self_executable_path();
  ASSERT_TRUE(self);
  // A symlink that carries this test binary's file name but points to /bin/sleep gives a live
  // process that matches a consumer by name and stays idle for 60 seconds.
  fs::create_symlink("/bin/sleep", bin / self->filename());
  test_support::BackgroundProcess consumer({(bin / self->filename()).string(), "60"}, {});
  write_file(claim_left_by(claude, "commune", consumer.pid()), "being fed to the psyche\n");
  std::string out;
  // The claim's pid is running, so the claim keeps its text, nothing is folded and no context file
  // is made.
  EXPECT_FALSE(live::append_pending_sections(out, project_, "alpha"));
  EXPECT_EQ(out, "");
  EXPECT_EQ(read_file(claim_left_by(claude, "commune", consumer.pid())), "being fed to the psyche\n");
  EXPECT_FALSE(fs::exists(context()));
}

// The fold is one of the writers of live_context.md: while another holds the agent's lock (an
// amendment that reads, rewrites and commits the file), the fold's section waits, so the rewrite
// cannot erase it.
TEST_F(PendingSections, TheFoldWaitsForTheAgentsContextLock) {
  write_file(context(), "stored context\n");
  write_drop("commune", "drop text that must survive\n");
  // The lock is taken before the fold starts, so the fold must block on it.
  auto taken = common::lock_agent_context("alpha");
  ASSERT_TRUE(taken) << taken.error().message;
  // The lock is held in an optional so that reset() can release it while the fold thread waits.
  std::optional<platform::FileLock> lock(std::move(*taken));

  std::string out;
  bool appended = false;
  // out and appended are written only by the thread and read only after join(), so the two threads
  // never touch them at the same time.
  std::thread fold([&] { appended = live::append_pending_sections(out, project_, "alpha"); });
  // The drop is claimed before the fold asks for the lock.
  EXPECT_TRUE(test_support::eventually([&] { return !fs::exists(drop("commune")); }));
  // Checked after the claim is seen, while the lock is still held, so the fold has not yet been
  // able to append.
  EXPECT_EQ(read_file(context()), "stored context\n") << "nothing appended while the lock is held";
  const std::string amended = read_file(context()) + "\n## Post-Signoff Amendment\namended\n";
  write_file(context(), amended);  // the whole-file write of the lock holder
  // Releasing the lock lets the fold go on; it appends after the amended text, so the final file
  // starts with amended.
  lock.reset();
  fold.join();

  EXPECT_TRUE(appended);
  const std::string text = read_file(context());
  EXPECT_TRUE(text.starts_with(amended)) << text;
  EXPECT_NE(text.find("drop text that must survive\n"), std::string::npos) << text;
  EXPECT_NE(out.find("drop text that must survive\n"), std::string::npos);
}

}  // namespace
