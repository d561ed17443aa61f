#include "live/context_files.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <filesystem>
#include <string>

#include "common/tracked.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

#ifndef _WIN32  // the real git and a stand-in git script, which Wine has neither of
// While the worktree is off its branch a save is made from the branch's text; when the branch could
// not be read, the text came from the worktree's file (an older memory, or git's markers), and the save
// is refused rather than put onto the branch over the newer one.
TEST(ContextFiles, ASaveFromTheWorktreesFileIsNotPutOntoTheBranch) {
  const std::string git = test_support::system_git();
  if (git.empty()) GTEST_SKIP() << "no git in the system folders";
  test_support::TrackedStoreEnv store;
  const fs::path wt = store.root() / "agents" / "alpha";
  ASSERT_TRUE(common::ensure_agent_worktree("alpha"));
  write_file(wt / "live_context.md", "ONE\n");
  ASSERT_TRUE(common::commit_agent_payload("alpha", {"live_context.md"}, "one"));
  write_file(wt / "live_context.md", "TWO\n");
  ASSERT_TRUE(common::commit_agent_payload("alpha", {"live_context.md"}, "two"));
  test_support::git_out({"checkout", "-q", "--detach", "HEAD~1"}, wt);
  const std::string tip = test_support::git_out({"rev-parse", "a-alpha"}, wt);

  live::StoredSource source = live::stored_source(wt);
  ASSERT_TRUE(source.branch);
  std::optional<std::string> text;
  {
    test_support::NarrowedPath path("for a in \"$@\"; do [ \"$a\" = cat-file ] && exit 1; done\nexec " + git +
                                    " \"$@\"\n");
    text = live::read_stored_text(source, "live_context.md");
  }
  ASSERT_EQ(text, "ONE\n");
  ASSERT_FALSE(source.unread.empty());
  const auto saved = live::save_onto_branch(source, "live_context.md", *text + "NEW\n", "save");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(*saved);
  EXPECT_EQ(test_support::git_out({"rev-parse", "a-alpha"}, wt), tip);

  source = live::stored_source(wt);
  ASSERT_EQ(live::read_stored_text(source, "live_context.md"), "TWO\n");
  const auto again = live::save_onto_branch(source, "live_context.md", "TWO\nNEW\n", "save");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(test_support::git_out({"show", "a-alpha:live_context.md"}, wt), "TWO\nNEW");
}
#endif

TEST(ContextFiles, PathsInTheStore) {
  test_support::TrackedStoreEnv store;
  EXPECT_EQ(live::live_context_path("alpha"), store.root() / "agents" / "alpha" / "live_context.md");
  EXPECT_EQ(live::memformat_path("alpha"), store.root() / "agents" / "alpha" / "memformat.xml");
  EXPECT_EQ(live::project_context_path("proj", "alpha"), store.root() / "projects" / "proj" / "alpha.md");
}

TEST(ContextFiles, ReadTakesUtf8FilesOnly) {
  TempDir tmp;
  EXPECT_EQ(live::read_context_text(tmp / "missing"), std::nullopt);
  EXPECT_EQ(live::read_context_text(tmp.path()), std::nullopt);
  write_file(tmp / "bad", "caf\xe9");
  EXPECT_EQ(live::read_context_text(tmp / "bad"), std::nullopt);
  write_file(tmp / "good", "caf\xc3\xa9\n");
  EXPECT_EQ(live::read_context_text(tmp / "good"), "caf\xc3\xa9\n");
  write_file(tmp / "empty", "");
  EXPECT_EQ(live::read_context_text(tmp / "empty"), "");
}

TEST(ContextFiles, WriteReplacesWholeAndMakesTheFolder) {
  TempDir tmp;
  const auto path = tmp / "agents" / "alpha" / "live_context.md";
  ASSERT_TRUE(live::write_context_text(path, "first version, longer\n"));
  ASSERT_TRUE(live::write_context_text(path, "second\n"));
  EXPECT_EQ(read_file(path), "second\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file left behind";
  EXPECT_FALSE(live::write_context_text(tmp.path(), "x")) << "a folder stands there";
}

TEST(ContextFiles, AppendAddsAfterTheLastByte) {
  TempDir tmp;
  const auto path = tmp / "a" / "live_context.md";
  ASSERT_TRUE(live::append_context_text(path, "one"));
  ASSERT_TRUE(live::append_context_text(path, "\ntwo\n"));
  EXPECT_EQ(read_file(path), "one\ntwo\n");
  auto refused = live::append_context_text(tmp / "a", "x");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().message.empty());
}

#ifndef _WIN32  // a forked child under a file-size limit stands in for the full disk
// A write cut short by a full disk must not leave half a section for the next attempt to follow.
TEST(ContextFiles, FailedAppendRestoresTheOldLength) {
  TempDir tmp;
  const auto path = tmp / "live_context.md";
  write_file(path, "# baseline\n");
  const std::string big(64 * 1024, 'x');
  // The file-size limit makes the write fail part-way, as a full disk would; the child reports back
  // through its exit code.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto appended = live::append_context_text(path, big);
    _exit(appended ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the append should have failed";
  EXPECT_EQ(read_file(path), "# baseline\n");
}
#endif

}  // namespace
