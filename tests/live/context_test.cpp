/*
 * Exercises download_payload and download_payload_for_injection, which put together what a session
 * is shown for an agent: a memformat block, the stored and current stamps, a drift directive, the
 * live body, the project's notes and pending drop files, in that order. The fixture builds a real
 * git clone whose upstream is one commit ahead, so the current stamp has a known head and known
 * counts, and it pins TZ so drop times print in UTC. Other tests cover the suppression marker,
 * refused ids, a broken home, what is recorded as shown to a session, and strip_pulse_log alone.
 */
#include "live/context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/git.hpp"
#include "common/zelkery.hpp"
#include "live/context_files.hpp"
#include "live/drift.hpp"
#include "live/pending.hpp"
#include "live/shown.hpp"
#include "platform/fs.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using common::Stamp;
using test_support::git_out;
using test_support::read_file;
using test_support::ScopedCwd;
using test_support::write_file;

// Drops get this modification time so their pending headings print a fixed time.
constexpr std::int64_t MAY_15_0800_UTC = 1778832000;  // 2026-05-15T08:00:00Z

// A project "proj" cloned from "origin" with two commits; origin has one more, fetched but not merged.
// The process works inside the clone, as Self's session does.
class DownloadPayload : public ::testing::Test {
 protected:
  // The third commit is made only after the clone and then fetched, so the clone's main stays on
  // second while its upstream has one commit it lacks. That is the commits_unpulled="1" in every
  // current line.
  DownloadPayload() {
    const fs::path origin = store_.tmp() / "origin";
    fs::create_directories(origin);
    git_out({"init", "-q", "-b", "main"}, origin);
    commit(origin, "first");
    commit(origin, "second");
    git_out({"clone", "-q", origin.string(), project_.string()}, store_.tmp().path());
    commit(origin, "third");
    git_out({"fetch", "-q"}, project_);
    first_ = git_out({"rev-parse", "HEAD~1"}, project_);
    second_ = git_out({"rev-parse", "HEAD"}, project_);
    // The working directory moves into the clone last, once it exists; the optional lets that
    // happen in the body.
    cwd_.emplace(project_);
  }

  // --allow-empty lets the history hold commits with no files, only subjects.
  static void commit(const fs::path& repo, const std::string& subject) {
    git_out({"commit", "-q", "--allow-empty", "-m", subject}, repo);
  }

  // With no sha given the stamp names first_, one commit behind the clone's head. The subject
  // stays "first" even when another sha is passed.
  Stamp stored(std::optional<std::string> branch = "main", std::optional<std::string> sha = std::nullopt,
               std::string machine = "host1", std::string project = "proj") const {
    return Stamp{std::move(machine), std::move(project), std::move(branch), sha ? sha : first_, "first"};
  }
  void store_live_context(const std::string& text) const { write_file(live::live_context_path("alpha"), text); }
  // since is 1 when the stored stamp names first_ and 0 when no stamp is stored, so each test
  // passes what its stored context implies.
  std::string current_line(int since) const {
    return "<current machine=\"host1\" project=\"proj\" branch=\"main\" head_sha=\"" + second_ +
           "\" head_subject=\"second\" commits_since=\"" + std::to_string(since) + "\" commits_unpulled=\"1\"/>\n";
  }
  // A drop is alpha-<kind>.md in the project's .claude folder. An ASSERT inside this void helper
  // ends only the helper, not the test.
  void write_drop(const std::string& kind, const std::string& text) const {
    const fs::path drop = project_ / ".claude" / ("alpha-" + kind + ".md");
    write_file(drop, text);
    ASSERT_TRUE(platform::set_modification_time(drop, platform::SystemTime(std::chrono::seconds(MAY_15_0800_UTC))));
  }

  test_support::TrackedStoreEnv store_;
  // UTC0 makes the pending headings come out with the offset +00:00.
  test_support::ScopedEnv tz_{"TZ", "UTC0"};
  fs::path project_ = store_.tmp() / "proj";
  std::string first_, second_;
  std::optional<ScopedCwd> cwd_;
};

TEST_F(DownloadPayload, EveryBlockInOrderByteForByte) {
  write_file(live::memformat_path("alpha"), "<format>rules</format>\n");
  store_live_context(stored().yaml_frontmatter() + "# Live\nbody text\n");
  write_file(live::project_context_path("proj", "alpha"), "project notes\n");
  write_drop("commune", "pending words\n");

  // This first call also folds the commune drop into the stored context and removes the drop file,
  // which the checks below rely on.
  const auto payload = live::download_payload("alpha");
  ASSERT_TRUE(payload);
  // Only memformat is followed by a blank line. The current line, the directive and the body run
  // on with no gap, and the pending section comes last, after the project notes.
  const std::string want = "<memformat>\n<format>rules</format>\n</memformat>\n\n"
                           "<psyche-stamp machine=\"host1\" project=\"proj\" branch=\"main\" head_sha=\"" + first_ +
                           "\" head_subject=\"first\"/>\n" + current_line(1) + std::string(live::DRIFT_DIRECTIVE) +
                           "# Live\nbody text\n"
                           "<project-context-resolved name=\"proj\"/>\nproject notes\n"
                           "\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\npending words\n";
  EXPECT_EQ(*payload, want);
  // Pinning the directive's length means any edit to its text fails here as well as in the byte
  // comparisons.
  EXPECT_EQ(live::DRIFT_DIRECTIVE.size(), 472u);

  // The drop now lives in the stored context and shows in the body of the next payload, once.
  EXPECT_FALSE(fs::exists(project_ / ".claude" / "alpha-commune.md"));
  // The folded section is now part of the body, before the project notes, and no pending section
  // follows because the drop is gone.
  const auto next = live::download_payload("alpha");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->ends_with("# Live\nbody text\n\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\n"
                              "pending words\n<project-context-resolved name=\"proj\"/>\nproject notes\n"))
      << *next;
}

TEST_F(DownloadPayload, DriftDirectiveOnlyWhenTheSameProjectMoved) {
  struct Case {
    std::string name;
    Stamp stamp;
    bool directive;
  };
  // Same head sha as the clone but another subject: a differing subject alone must not count as
  // drift.
  Stamp subject_only = stored("main", second_);
  subject_only.head_subject = "another subject";
  // The directive appears when the stored stamp is for this project and its machine, branch or
  // head differs, or it has no branch. A stamp for another project gives none, even though every
  // other field differs too.
  for (const auto& c : std::vector<Case>{
           {"nothing moved", stored("main", second_), false},
           {"only the subject differs", subject_only, false},
           {"head moved", stored(), true},
           {"branch differs", stored("dev", second_), true},
           {"machine differs", stored("main", second_, "host2"), true},
           {"stored without branch", stored(std::nullopt, second_), true},
           {"another project", stored("dev", first_, "host2", "elsewhere"), false},
       }) {
    store_live_context(c.stamp.yaml_frontmatter() + "body\n");
    const auto payload = live::download_payload("alpha");
    ASSERT_TRUE(payload) << c.name;
    const auto current = payload->find("<current ");
    ASSERT_NE(current, std::string::npos) << c.name;
    // The text after the current line must be directive plus body or body alone, which checks both
    // whether the directive is there and where.
    const auto after_current = payload->find('\n', current) + 1;
    EXPECT_NE(payload->find("<psyche-stamp "), std::string::npos) << c.name;
    if (c.directive) {
      EXPECT_EQ(payload->substr(after_current), std::string(live::DRIFT_DIRECTIVE) + "body\n") << c.name;
    } else {
      EXPECT_EQ(payload->substr(after_current), "body\n") << c.name;
    }
  }
}

TEST_F(DownloadPayload, SuppressedPairKeepsItsStampsAndLosesTheDirective) {
  store_live_context(stored().yaml_frontmatter() + "body\n");
  // The marker for the pair alpha and proj removes the directive, but the stamps stay: the payload
  // still opens with the stored stamp.
  ASSERT_TRUE(live::suppress_drift_result("alpha", "proj"));
  const auto payload = live::download_payload("alpha");
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->find("<!-- ATTENTION"), std::string::npos);
  EXPECT_TRUE(payload->starts_with("<psyche-stamp ")) << *payload;
  EXPECT_TRUE(payload->ends_with(current_line(1) + "body\n")) << *payload;
}

TEST_F(DownloadPayload, OnlyContentBlocksMakeAPayload) {
  // With nothing stored there is no payload at all, not an empty one.
  EXPECT_EQ(live::download_payload("alpha"), std::nullopt) << "nothing stored";
  write_file(live::memformat_path("alpha"), "");
  // An empty memformat file is still a block; since is 0 because no stamp is stored.
  EXPECT_EQ(live::download_payload("alpha"), "<memformat>\n</memformat>\n\n" + current_line(0));
  write_file(live::memformat_path("alpha"), "doc");
  EXPECT_EQ(live::download_payload("alpha"), "<memformat>\ndoc\n</memformat>\n\n" + current_line(0))
      << "the closing tag on a line of its own, though the file lacks a final line feed";
  fs::remove(live::memformat_path("alpha"));

  // stored() names first_, so even a head block with no body brings the directive.
  store_live_context(stored().yaml_frontmatter());
  EXPECT_EQ(live::download_payload("alpha"),
            "<psyche-stamp" + stored().event_attrs() + "/>\n" + current_line(1) + std::string(live::DRIFT_DIRECTIVE))
      << "a context of only its head block still counts, with an empty body";
  // A head block line that is not a key and value drops the whole block, fences included, and the
  // body gains a final line feed.
  store_live_context("---\nNot A Key\n---\nbody");
  EXPECT_EQ(live::download_payload("alpha"), current_line(0) + "body\n") << "bad head block: no stamp, fences gone";
  store_live_context("no final newline");
  write_file(live::project_context_path("proj", "alpha"), "notes");
  // The project notes lack a final line feed too and get one after the tag.
  EXPECT_EQ(live::download_payload("alpha"),
            current_line(0) + "no final newline\n<project-context-resolved name=\"proj\"/>\nnotes\n");
  fs::remove(live::live_context_path("alpha"));
  EXPECT_EQ(live::download_payload("alpha"), current_line(0) + "<project-context-resolved name=\"proj\"/>\nnotes\n");
}

// The counts of the current stamp say what git counted, 0 where there is nothing to count; a count git
// gave no answer for (it hung past its bound) is left out rather than said to be 0.
TEST_F(DownloadPayload, ACountGitGaveNoAnswerForIsLeftOut) {
  const std::string git = test_support::system_git();
  ASSERT_FALSE(git.empty());
  const std::string head = "<current machine=\"host1\" project=\"proj\" branch=\"main\" head_sha=\"" + second_ +
                           "\" head_subject=\"second\"";
  struct Case {
    std::string name;
    std::string counting;  // what the stand-in git does when asked to count
    std::string sha;       // the stored stamp's commit
    std::string counts;    // the counts the current stamp then gives
  };
  const std::string lacked(40, 'a');
  for (const Case& c : std::vector<Case>{
           {"counted", "", first_, " commits_since=\"1\" commits_unpulled=\"1\""},
           {"a commit the repository lacks", "", lacked, " commits_since=\"0\" commits_unpulled=\"1\""},
           {"no upstream", "[ \"$a\" = 'HEAD..@{upstream}' ] && exit 128", first_,
            " commits_since=\"1\" commits_unpulled=\"0\""},
           {"the unpulled count hangs", "[ \"$a\" = 'HEAD..@{upstream}' ] && exec /bin/sleep 30", first_,
            " commits_since=\"1\""},
           {"both counts hang", "[ \"$a\" = --count ] && exec /bin/sleep 30", first_, ""},
       }) {
    SCOPED_TRACE(c.name);
    test_support::NarrowedPath path("for a in \"$@\"; do " + (c.counting.empty() ? ":" : c.counting) +
                                    "; done\nexec " + git + " \"$@\"\n");
    // The hung git sleeps longer than the widened bound too, so the margin stays for the counts that answer.
    store_live_context(stored("main", c.sha).yaml_frontmatter() + "body\n");
    const auto payload = live::download_payload("alpha");
    ASSERT_TRUE(payload);
    // The counts are matched together with the tag's close, so an extra attribute would make the
    // find fail.
    EXPECT_NE(payload->find(head + c.counts + "/>\n"), std::string::npos) << *payload;
  }
}

// A payload printed into a session is recorded as what the session was shown of the live context and
// of the project's, the pending sections folded now included; told that nothing is stored, the session
// was shown both empty. A print that names no session records nothing.
TEST_F(DownloadPayload, WhatASessionIsShownIsRecordedForIt) {
  const std::string session = "0b6a1c2e-3d4f-4a5b-8c6d-7e8f9a0b1c2d";
  test_support::make_perch(common::perch_dir("alpha"), test_support::perch_record("alpha", "\"BUSY\"", "live"), true);
  // Without a session id nothing is recorded, even with a perch made for alpha.
  EXPECT_EQ(live::download_payload("alpha"), std::nullopt);
  EXPECT_EQ(live::read_shown("alpha", session), std::nullopt);

  // With a session, a missing payload still records both shown texts, as empty.
  EXPECT_EQ(live::download_payload("alpha", session), std::nullopt) << "nothing stored";
  EXPECT_EQ(live::read_shown("alpha", session), "");
  EXPECT_EQ(live::read_shown_project("alpha", session, "proj"), "");

  store_live_context("memory\n");
  write_file(live::project_context_path("proj", "alpha"), "notes");
  write_drop("signoff", "dropped");
  // The body is recorded with the signoff drop's dated section appended; the project notes are
  // recorded as stored, with no line feed added.
  ASSERT_TRUE(live::download_payload_for_injection("alpha", session));
  EXPECT_EQ(live::read_shown("alpha", session), "memory\n" + live::dated_section("Pending Signoff", MAY_15_0800_UTC, "dropped"));
  EXPECT_EQ(live::read_shown_project("alpha", session, "proj"), "notes");
}

// The writers of the stored context may leave it without a final line feed: printed, it ends with one
// all the same, so that what follows (the project's notes, a pending section, the next line of the
// session) starts on a line of its own. The stored file keeps its bytes.
TEST_F(DownloadPayload, AStoredTextWithoutAFinalLineFeedIsPrintedWithOne) {
  struct Case {
    std::string context;
    std::string project;  // empty: no project notes
    std::string want;     // after the <current> line
  };
  const std::string notes_tag = "<project-context-resolved name=\"proj\"/>\n";
  // A final line feed is added only when missing. A text ending in CRLF keeps its bytes, and the
  // project notes are printed after the tag with a line feed of their own.
  for (const auto& c : std::vector<Case>{
           {"# memory\nFACT-TWO", "", "# memory\nFACT-TWO\n"},
           {"# memory\nFACT-TWO\n", "", "# memory\nFACT-TWO\n"},
           {"# memory\nFACT-TWO\r\n", "", "# memory\nFACT-TWO\r\n"},
           {"# memory\nFACT-TWO", "notes", "# memory\nFACT-TWO\n" + notes_tag + "notes\n"},
           {"# memory\nFACT-TWO\n", "notes\n", "# memory\nFACT-TWO\n" + notes_tag + "notes\n"},
           {"## Status\nok\n\n## Pulse Log (gen2)\npulse", "", "## Status\nok\n\n## Pulse Log (gen2)\npulse\n"},
       }) {
    SCOPED_TRACE(c.context + " | " + c.project);
    store_live_context(c.context);
    fs::remove(live::project_context_path("proj", "alpha"));
    if (!c.project.empty()) write_file(live::project_context_path("proj", "alpha"), c.project);
    EXPECT_EQ(live::download_payload("alpha"), current_line(0) + c.want);
    const auto injected = live::download_payload_for_injection("alpha");
    ASSERT_TRUE(injected);
    EXPECT_TRUE(injected->ends_with("\n")) << *injected;
    EXPECT_EQ(read_file(live::live_context_path("alpha")), c.context) << "the stored file is not rewritten";
  }
}

TEST_F(DownloadPayload, RefusedIdsTouchNothing) {
  write_drop("commune", "x");
  const std::string long_id(65, 'a');
  // Empty, dot-dot, a path with a slash and a 65-character id are each refused by both calls.
  for (const std::string& id : {std::string(""), std::string(".."), std::string("../x"), std::string("a/b"), long_id}) {
    EXPECT_EQ(live::download_payload(id), std::nullopt) << id;
    EXPECT_EQ(live::download_payload_for_injection(id), std::nullopt) << id;
  }
  // A refused id builds no agents folder and leaves the drop unclaimed in place.
  EXPECT_FALSE(fs::exists(store_.root() / "agents"));
  EXPECT_TRUE(fs::exists(project_ / ".claude" / "alpha-commune.md"));
}

// A home that cannot be made must not end a hook's process: the payload is simply absent.
TEST_F(DownloadPayload, BrokenHomeGivesNoPayload) {
  write_file(store_.tmp() / "plain-file", "x");
  // With the home beneath a regular file, every folder made under it fails.
  test_support::ScopedEnv home("QEV_HOME", (store_.tmp() / "plain-file" / "qev").string());
  EXPECT_EQ(live::download_payload("alpha"), std::nullopt);
  EXPECT_EQ(live::download_payload_for_injection("alpha"), std::nullopt);
}

// Injection cuts the pulse log from the stored body before the notes and the pending section are
// added, so both survive. strip_pulse_log on the whole payload drops everything from the heading
// on, notes included.
TEST_F(DownloadPayload, InjectionCutsThePulseLogFromTheBodyOnly) {
  store_live_context("## Status\nrunning\n\n## Pulse Log (gen3)\npulse 1\n");
  write_file(live::project_context_path("proj", "alpha"), "notes\n");
  write_drop("signoff", "bye\n");
  const auto injected = live::download_payload_for_injection("alpha");
  ASSERT_TRUE(injected);
  EXPECT_EQ(*injected, current_line(0) + "## Status\nrunning\n<project-context-resolved name=\"proj\"/>\nnotes\n"
                                         "\n## Pending Signoff (written 2026-05-15T08:00:00+00:00)\nbye\n");
  const auto whole = live::download_payload("alpha");
  ASSERT_TRUE(whole);
  EXPECT_EQ(live::strip_pulse_log(*whole), current_line(0) + "## Status\nrunning\n")
      << "the plain cut still takes everything after the log";
}

TEST(PulseLog, Strip) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The heading must open a line and match its case exactly. Whitespace before it is trimmed, a
  // non-breaking space included, and one line feed is kept. A heading on the first line leaves a
  // lone line feed, and text with no heading comes back unchanged.
  for (const auto& c : std::vector<Case>{
           {"## Status\nrunning\n", "## Status\nrunning\n"},
           {"no newline at all", "no newline at all"},
           {"", ""},
           {"## Status\nrunning\n\n## Pulse Log (gen3)\npulse 1\npulse 2\n", "## Status\nrunning\n"},
           {"## Status\nrunning\n## Pulse Log (gen1)\n", "## Status\nrunning\n"},
           {"## Pulse Log (gen1)\nx\n", "\n"},
           {"a \t\r\n\u00a0\n## Pulse Log (gen 5)", "a\n"},
           {"## Pending Commune (written x)\nc\n\n## Pulse Log (gen 5)\np\n", "## Pending Commune (written x)\nc\n"},
           {"## Pulse Log (gen 5)\np\n## Pending Commune (written x)\nc\n", "\n"},
           {"text ## Pulse Log (gen1)\n", "text ## Pulse Log (gen1)\n"},
           {"## pulse log (gen1)\n", "## pulse log (gen1)\n"},
       }) {
    EXPECT_EQ(live::strip_pulse_log(c.text), c.want) << c.text;
  }
}

}  // namespace
