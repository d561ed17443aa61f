/*
 * Tests file drops: files that Self leaves in its project's .claude folder and announces with a
 * file_drop event. parse_file_drop_event and extract_attr_value read the announcement.
 * drop_path_refusal decides whether the announced path is Self's own drop. The loop tests show how
 * a taken drop becomes a commune or signoff run for the psyche. It is held under a
 * .claimed.<pid>.<n> name during the run, deleted after a success, and kept after a failure.
 * Claims left by ended wrappers are handled at startup.
 */
#include "live/wrapper/file_drop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "live/wrapper/loop.hpp"
#include "real_poll_wrapper.hpp"
#include "zelk/poll.hpp"

namespace {

namespace fs = std::filesystem;
using live::wrapper::drop_path_refusal;
using live::wrapper::extract_attr_value;
using live::wrapper::parse_file_drop_event;
using test_support::read_file;
using test_support::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

using Parsed = std::optional<std::pair<std::string, std::string>>;

// Only kinds commune and signoff are accepted, and the file name must end in -<kind>.md inside a
// .claude folder. A lowercase tag is accepted and the from attribute is optional. Paths outside
// .claude, a kind whose file name does not match, unknown, capitalised or empty kinds, and a
// missing closing tag are all refused.
TEST(FileDropParse, AcceptsOnlyAWellFormedAnnouncement) {
  const std::string good = R"(<EVENT type="file_drop" kind="commune" path="/p/.claude/alpha-commune.md" from="alpha"></EVENT>)";
  struct Case {
    std::string msg;
    Parsed expected;
  };
  const Case cases[] = {
      {good, Parsed{{"commune", "/p/.claude/alpha-commune.md"}}},
      {R"(<event type="file_drop" kind="signoff" path="/p/.claude/Alpha-signoff.md"></event>)",
       Parsed{{"signoff", "/p/.claude/Alpha-signoff.md"}}},
      {"<EVENT type=\"msg\" from=\"x\">hello</EVENT>", std::nullopt},
      {R"(<EVENT type="file_drop" kind="commune" path="/etc/passwd"></EVENT>)", std::nullopt},
      {R"(<EVENT type="file_drop" kind="commune" path="/home/me/.claude/wrong-name.md"></EVENT>)", std::nullopt},
      {R"(<EVENT type="file_drop" kind="commune" path="/tmp/alpha-commune.md"></EVENT>)", std::nullopt},
      {R"(<EVENT type="file_drop" kind="rogue" path="/x/.claude/a-rogue.md"></EVENT>)", std::nullopt},
      {R"(<EVENT type="file_drop" kind="Commune" path="/x/.claude/a-Commune.md"></EVENT>)", std::nullopt},
      {R"(<EVENT type="file_drop" kind="" path="/x/.claude/a-commune.md"></EVENT>)", std::nullopt},
      {R"(<EVENT type="file_drop" kind="commune" path="/x/.claude/a-commune.md")", std::nullopt},  // no closing tag
      {R"(<EVENT type="file_drop" kind="commune" path="/x/.claude/a-signoff.md"></EVENT>)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_file_drop_event(c.msg), c.expected) << c.msg;
}

TEST(FileDropParse, AttributesUnescapeOnceAndTheFirstOccurrenceWins) {
  // Entities are decoded a single time, so &amp;lt; becomes the text &lt; and not <.
  EXPECT_EQ(extract_attr_value(R"(path="a&amp;lt;b&quot;c&gt;")", "path"), "a&lt;b\"c>");
  // With a repeated attribute, only its first value is read.
  EXPECT_EQ(extract_attr_value(R"(kind="one" kind="two")", "kind"), "one");
  EXPECT_EQ(extract_attr_value(R"(kind="unterminated)", "kind"), std::nullopt);
  // The round trip with the announcement's own writer.
  const std::string path = "/p q/&<odd>\"/.claude/alpha-commune.md";
  // A path full of characters that need escaping survives compose followed by parse unchanged, so
  // the writer and the reader agree.
  EXPECT_EQ(parse_file_drop_event(zelk::compose_file_drop_event("commune", path, "alpha")),
            (Parsed{{"commune", path}}));
}

// A project with Self's drop folder, and around it the places a hostile announcement could point at.
class DropPaths : public ::testing::Test {
 protected:
  // Creates the project's .claude folder and a second .claude folder outside the project for
  // hostile paths to aim at.
  DropPaths() {
    fs::create_directories(project_ / ".claude");
    fs::create_directories(tmp_ / "elsewhere" / ".claude");
  }
  // Announcements carry paths as strings, so the tests pass the string form.
  std::string at(const fs::path& p) const { return p.string(); }

  test_support::TempDir tmp_;
  fs::path project_ = tmp_ / "proj";
};

// Nullopt means no refusal. Self's own regular file is accepted, and so is an absent one, because
// the dispatch reports that case as a missing file. The refusals cover an outside file, a path
// with .. even though it leads back to the accepted file, bob's drop, a symlink and a relative
// path. A folder under the drop's name and a file one byte over DROP_FILE_MAX_BYTES are refused
// too.
TEST_F(DropPaths, OnlySelfsOwnRegularDropInItsProjectIsTaken) {
  const fs::path claude = project_ / ".claude";
  write_file(claude / "alpha-commune.md", "ok");
  write_file(claude / "bob-commune.md", "bob's");
  write_file(tmp_ / "elsewhere" / ".claude" / "alpha-commune.md", "outside");
  // The link under Self's signoff name points at the file outside the project.
  fs::create_symlink(tmp_ / "elsewhere" / ".claude" / "alpha-commune.md", claude / "alpha-signoff.md");
  EXPECT_EQ(drop_path_refusal("alpha", project_, "commune", at(claude / "alpha-commune.md")), std::nullopt);
  // Not written yet, or already taken: the dispatch reports the file gone.
  fs::remove(claude / "alpha-signoff.md");
  EXPECT_EQ(drop_path_refusal("alpha", project_, "signoff", at(claude / "alpha-signoff.md")), std::nullopt);
  // The link is restored so that the refused list can test it.
  fs::create_symlink(tmp_ / "elsewhere" / ".claude" / "alpha-commune.md", claude / "alpha-signoff.md");

  const std::pair<std::string, std::string> refused[] = {
      {"commune", at(tmp_ / "elsewhere" / ".claude" / "alpha-commune.md")},
      {"commune", at(claude) + "/../.claude/alpha-commune.md"},
      {"commune", at(claude / "bob-commune.md")},
      {"signoff", at(claude / "alpha-signoff.md")},  // a link
      {"commune", "proj/.claude/alpha-commune.md"},  // relative
  };
  for (const auto& [kind, path] : refused) {
    EXPECT_NE(drop_path_refusal("alpha", project_, kind, path), std::nullopt) << path;
  }
  // A folder under the drop's name, and a file over the size cap.
  fs::remove(claude / "alpha-commune.md");
  fs::create_directories(claude / "alpha-commune.md");
  EXPECT_NE(drop_path_refusal("alpha", project_, "commune", at(claude / "alpha-commune.md")), std::nullopt);
  fs::remove(claude / "alpha-commune.md");
  write_file(claude / "alpha-commune.md", std::string(live::wrapper::DROP_FILE_MAX_BYTES + 1, 'x'));
  EXPECT_NE(drop_path_refusal("alpha", project_, "commune", at(claude / "alpha-commune.md")), std::nullopt);
}

// The project is given through a directory link while the path announced is canonical. Acceptance
// shows that the project folder is resolved before the two are compared.
TEST_F(DropPaths, TheProjectFolderIsComparedResolved) {
  // Self recorded its project through a link; the listener announces the resolved path.
  fs::create_directory_symlink(project_, tmp_ / "link");
  write_file(project_ / ".claude" / "alpha-commune.md", "ok");
  const std::string resolved = fs::canonical(project_ / ".claude" / "alpha-commune.md").string();
  EXPECT_EQ(drop_path_refusal("alpha", tmp_ / "link", "commune", resolved), std::nullopt);
}

class FileDropLoop : public wrapper_test::RealPollWrapper {
 protected:
  // The drop file name is built from Self's name alpha and the kind.
  fs::path drop(const std::string& kind) const { return project_ / ".claude" / ("alpha-" + kind + ".md"); }
  static std::string announce(const std::string& kind, const fs::path& path) {
    return zelk::compose_file_drop_event(kind, path.string(), "alpha");
  }
};

// The file's newline becomes <br>, and &, < and > are escaped in the commune event. The run uses
// --resume. Afterwards the drop and its claimed copy are both gone.
TEST_F(FileDropLoop, ACommuneDropReachesThePsycheAsACommuneAndIsRemovedAfterTheRun) {
  write_file(drop("commune"), "hello\nworld & <more>");
  spool("alpha", announce("commune", drop("commune")));
  spool_end();
  live::wrapper::run(state_);

  const auto runs = calls_with("<EVENT type=\"commune\" timestamp=\"");
  ASSERT_EQ(runs.size(), 1u) << log();
  EXPECT_EQ(runs[0].args[1], "--resume");
  EXPECT_THAT(runs[0].stdin_text, HasSubstr("\">hello<br>world &amp; &lt;more&gt;</EVENT>"));
  EXPECT_TRUE(calls_with("file_drop").empty());  // the announcement itself never reaches the session
  EXPECT_FALSE(fs::exists(drop("commune")));
  EXPECT_THAT(log(), HasSubstr("[FILE-DROP] consumed kind=commune path=" + drop("commune").string() + " (deleted)"));
  EXPECT_TRUE(fs::is_empty(project_ / ".claude"));  // no claimed copy left behind
}

// The stream is not ended: the signoff run itself stops the wrapper, so the later message is never
// read. The drop text follows FINAL COMMUNE: in the init_signoff event, and the psyche's ready
// file is removed.
TEST_F(FileDropLoop, ASignoffDropRunsTheFinalSessionAndEndsTheWrapper) {
  write_file(drop("signoff"), "last words");
  spool("alpha", announce("signoff", drop("signoff")));
  spool("alpha", "never read");
  live::wrapper::run(state_);

  const auto runs = calls_with("<EVENT type=\"init_signoff\"");
  ASSERT_EQ(runs.size(), 1u) << log();
  EXPECT_THAT(runs[0].stdin_text, HasSubstr("<br><br>FINAL COMMUNE:<br>last words</EVENT>"));
  EXPECT_TRUE(calls_with("never read").empty());
  EXPECT_FALSE(fs::exists(drop("signoff")));
  EXPECT_THAT(log(), HasSubstr("Final psyche invocation complete, wrapper exiting"));
  EXPECT_THAT(log(), HasSubstr("file_drop signoff teardown"));
  EXPECT_FALSE(fs::exists(common::ready_file("alpha-psyche")));
}

TEST_F(FileDropLoop, ACommuneRunThatFailsKeepsTheDropForTheNextAnnouncement) {
  write_file(drop("commune"), "keep me");
  // The queued run exits with code 1, which is the failure that makes the drop be kept.
  claude_.queue({.out = "", .exit_code = 1});
  spool("alpha", announce("commune", drop("commune")));
  spool_end();
  live::wrapper::run(state_);
  EXPECT_EQ(read_file(drop("commune")), "keep me");
  EXPECT_THAT(log(), HasSubstr("[FILE-DROP] retained kind=commune path=" + drop("commune").string() + " exit=1"));
}

TEST_F(FileDropLoop, ANewerDropWrittenDuringTheRunIsNeitherDeletedNorOverwritten) {
  write_file(drop("commune"), "first");
  // The psyche's run fails, and meanwhile Self writes its next commune.
  test_support::write_script(claude_.bin_dir() / "claude",
                             "#!/bin/sh\ncat >/dev/null\nprintf second > " + drop("commune").string() + "\nexit 1\n");
  spool("alpha", announce("commune", drop("commune")));
  spool_end();
  live::wrapper::run(state_);
  EXPECT_EQ(read_file(drop("commune")), "second");
  fs::path kept;
  // Any entry other than the drop name is the kept copy of the first drop.
  for (const auto& e : fs::directory_iterator(project_ / ".claude")) {
    if (e.path() != drop("commune")) kept = e.path();
  }
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(read_file(kept), "first");
  EXPECT_THAT(log(), HasSubstr("a newer drop took its name; this one is kept at " + kept.string()));
}

// Nothing is at the announced path, so the drop is logged as gone and neither the announcement nor
// a commune reaches the psyche.
TEST_F(FileDropLoop, AnAnnouncedDropThatIsGoneEndsQuietly) {
  spool("alpha", announce("commune", drop("commune")));
  spool_end();
  live::wrapper::run(state_);
  EXPECT_THAT(log(), HasSubstr("[FILE-DROP] dropped kind=commune path=" + drop("commune").string() + " (file gone)"));
  EXPECT_TRUE(calls_with("file_drop").empty());
  EXPECT_TRUE(calls_with("type=\"commune\"").empty());
}

// Bob spools the announcements, which claim to come from alpha. Each one targets a place a drop
// must not be read from. Every target keeps its content or shape, and no commune or signoff is
// run.
TEST_F(FileDropLoop, RefusedDropsAreReadByNobodyAndGoOnAsOrdinaryMessages) {
  const fs::path outside = env_.tmp() / "notes" / ".claude" / "alpha-commune.md";
  write_file(outside, "private");
  write_file(project_ / ".claude" / "bob-commune.md", "bob's");
  write_file(env_.tmp() / "secret", "secret");
  fs::create_symlink(env_.tmp() / "secret", drop("signoff"));
  fs::create_directories(drop("commune"));
  const std::pair<std::string, std::string> announced[] = {
      {"commune", outside.string()},
      {"commune", (project_ / ".claude").string() + "/../../notes/.claude/alpha-commune.md"},
      {"commune", (project_ / ".claude" / "bob-commune.md").string()},
      {"signoff", drop("signoff").string()},
      {"commune", drop("commune").string()},
  };
  for (const auto& [kind, path] : announced) spool("bob", zelk::compose_file_drop_event(kind, path, "alpha"));
  spool_end();
  live::wrapper::run(state_);

  EXPECT_EQ(read_file(outside), "private");
  EXPECT_EQ(read_file(project_ / ".claude" / "bob-commune.md"), "bob's");
  EXPECT_EQ(read_file(env_.tmp() / "secret"), "secret");
  EXPECT_TRUE(fs::is_symlink(drop("signoff")));
  EXPECT_TRUE(fs::is_directory(drop("commune")));
  EXPECT_TRUE(calls_with("type=\"commune\"").empty());
  EXPECT_TRUE(calls_with("FINAL COMMUNE").empty());
  // Each one is logged (never by its text) and handed on like any message, so nothing is lost.
  std::size_t refusals = 0;
  // Each match moves the search one character on, so that every refusal line is counted once.
  for (std::size_t at = 0; (at = log().find("[FILE-DROP] refused: ", at)) != std::string::npos; ++at) ++refusals;
  EXPECT_EQ(refusals, std::size(announced)) << log();
  // Each refused announcement is still passed on as a plain message.
  EXPECT_EQ(calls_with("file_drop").size(), std::size(announced));
  EXPECT_THAT(log(), Not(HasSubstr("[FILE-DROP] dispatching")));
}

TEST_F(FileDropLoop, AnOversizedDropIsRefused) {
  write_file(drop("commune"), std::string(live::wrapper::DROP_FILE_MAX_BYTES + 1, 'x'));
  spool("alpha", announce("commune", drop("commune")));
  spool_end();
  live::wrapper::run(state_);
  // The oversized file keeps its exact size, which shows it was neither claimed nor cut.
  EXPECT_EQ(fs::file_size(drop("commune")), live::wrapper::DROP_FILE_MAX_BYTES + 1);
  EXPECT_THAT(log(), HasSubstr("[FILE-DROP] refused: the drop is too large"));
  EXPECT_TRUE(calls_with("type=\"commune\"").empty());
}

// The script swaps the claimed file for a non-empty folder, so removing the claim after a
// successful run fails. The log must say delete-failed and must not say deleted.
TEST_F(FileDropLoop, AConsumedDropThatCouldNotBeRemovedSaysSo) {
  write_file(drop("commune"), "used up");
  // During the run something that no file removal takes away comes to stand at the claimed name.
  const std::string claimed = (project_ / ".claude").string() + "/.alpha-commune.md.claimed.";
  test_support::write_script(claude_.bin_dir() / "claude",
                             "#!/bin/sh\ncat >/dev/null\nfor f in " + claimed + "*; do\n  [ -f \"$f\" ] || continue\n"
                             "  rm -f \"$f\"; mkdir -p \"$f/inside\"\ndone\nexit 0\n");
  spool("alpha", announce("commune", drop("commune")));
  spool_end();
  live::wrapper::run(state_);
  const std::string line = "[FILE-DROP] consumed kind=commune path=" + drop("commune").string() + " delete-failed err=";
  EXPECT_THAT(log(), HasSubstr(line));
  EXPECT_THAT(log(), Not(HasSubstr(" (deleted)")));
}

// Builds the name of a claim: a hidden copy of the drop name, followed by the claiming process's
// pid and a counter that defaults to 1.
fs::path claim_left_in(const fs::path& claude_dir, const std::string& kind, int pid, int n = 1) {
  return claude_dir / (".alpha-" + kind + ".md.claimed." + std::to_string(pid) + "." + std::to_string(n));
}

TEST_F(FileDropLoop, AtStartACommuneLeftClaimedByAnEndedWrapperGoesBackUnderItsName) {
  const fs::path claude = project_ / ".claude";
  const int ended = test_support::ended_pid();
  // A live process, whose pid marks a claim as held by a wrapper that is still running.
  test_support::BackgroundProcess running({"/bin/sleep", "30"}, {});
  write_file(claim_left_in(claude, "commune", ended), "stranded commune");
  write_file(claim_left_in(claude, "signoff", ended), "stranded signoff");
  write_file(claim_left_in(claude, "commune", running.pid()), "another wrapper's run");
  spool_end();
  live::wrapper::run(state_);
  // Only the commune claimed by the ended pid is renamed back to the drop name.
  EXPECT_EQ(read_file(drop("commune")), "stranded commune");
  EXPECT_THAT(log(), HasSubstr("[FILE-DROP] recovered kind=commune path=" + drop("commune").string() + " from " +
                               claim_left_in(claude, "commune", ended).string()));
  // A signoff given back would end this wrapper at its announcement: the context download folds it.
  EXPECT_EQ(read_file(claim_left_in(claude, "signoff", ended)), "stranded signoff");
  EXPECT_EQ(read_file(claim_left_in(claude, "commune", running.pid())), "another wrapper's run");
  EXPECT_FALSE(fs::exists(drop("signoff")));
}

// A wrapper killed after a drop's run ended, before it removed the claim, left it under its used name:
// the next wrapper removes it and feeds it to no run.
TEST_F(FileDropLoop, AtStartADropAnEndedWrapperHadUsedIsRemoved) {
  const fs::path claude = project_ / ".claude";
  const int ended = test_support::ended_pid();
  for (const std::string kind : {"commune", "signoff"}) {
    // Each used name carries the ended pid, so cleanup counts it as left by a dead wrapper.
    write_file(claude / (".alpha-" + kind + ".md.used." + std::to_string(ended) + ".1.1778832000"), "USED-" + kind);
  }
  spool_end();
  live::wrapper::run(state_);
  EXPECT_TRUE(fs::is_empty(claude));
  EXPECT_THAT(log(), HasSubstr("[FILE-DROP] removed kind=commune " + claude.string() + "/.alpha-commune.md.used."));
  EXPECT_THAT(log(), HasSubstr("[FILE-DROP] removed kind=signoff "));
  // The used files' content is deleted without being fed to any run.
  EXPECT_TRUE(calls_with("USED-").empty());
}

// An older stranded claim sits beside a newer announced drop. The newer drop is consumed first.
// The older one is then recovered under the drop's name, so afterwards the drop holds "older" and
// the log shows consumed before recovered.
TEST_F(FileDropLoop, AStrandedCommuneWaitsUntilTheNewerDropIsConsumed) {
  const fs::path claude = project_ / ".claude";
  const fs::path stranded = claim_left_in(claude, "commune", test_support::ended_pid());
  write_file(stranded, "older");
  write_file(drop("commune"), "newer");
  spool("alpha", announce("commune", drop("commune")));
  spool_end();
  live::wrapper::run(state_);
  ASSERT_EQ(calls_with("<EVENT type=\"commune\"").size(), 1u) << log();
  EXPECT_THAT(calls_with("<EVENT type=\"commune\"")[0].stdin_text, HasSubstr(">newer</EVENT>"));
  EXPECT_EQ(read_file(drop("commune")), "older");
  EXPECT_FALSE(fs::exists(stranded));
  const std::string text = log();
  EXPECT_LT(text.find("[FILE-DROP] consumed kind=commune"), text.find("[FILE-DROP] recovered kind=commune")) << text;
}

}  // namespace
