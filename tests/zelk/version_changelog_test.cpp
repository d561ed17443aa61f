/*
 * Tests the version-changelog module. It covers strict X.Y.Z parsing into triples of 32-bit parts,
 * recognition of release headings, splitting a changelog into entries with bodies, and picking the
 * sections in a version range. It also covers the last-seen-version sentinel file, which is read
 * and written under QEV_HOME. The VersionPrompt cases drive the whole flow: read the sentinel,
 * compare it with current_version, build a full or degraded block (or the primer), then rewrite
 * the sentinel so each notice comes only once. Fixtures point QEV_HOME at a fresh temporary
 * directory and clear the override and plugin-root variables, so no result depends on the caller's
 * environment.
 */
#include "zelk/version_changelog.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"
#include "zelk/primer.hpp"

namespace {

namespace vc = zelk::version_changelog;
using test_support::fixtures_dir;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;
using vc::VersionTriple;

// Keeps entry order, so one comparison checks both which headings became entries and the order
// they came in.
std::vector<VersionTriple> versions_of(const std::vector<vc::ChangelogEntry>& entries) {
  std::vector<VersionTriple> out;
  for (const auto& e : entries) out.push_back(e.version);
  return out;
}

// Exactly three dot-separated digit runs are accepted, and leading zeros are allowed ("01.2.3").
// Any surrounding space, prefix, pre-release suffix or trailing newline is refused.
TEST(PlainSemver, AcceptsOnlyThreeDigitRuns) {
  for (const char* ok : {"1.10.10", "0.0.0", "999.999.999", "01.2.3"}) EXPECT_TRUE(vc::is_plain_semver(ok)) << ok;
  for (const char* bad : {"", "1.10", "1.10.10.10", "1.10.x", "1.10.10-rc1", "abc.def.ghi", " 1.10.10", "1.10.10 ",
                          "v1.2.3", "+1.2.3", "1..3", ".1.2", "1.2.", "1.2.3\n"}) {
    EXPECT_FALSE(vc::is_plain_semver(bad)) << '"' << bad << '"';
  }
}

// Each part must fit an unsigned 32-bit value: 4294967295 is the largest accepted, and 4294967296
// is refused rather than wrapped.
TEST(PlainSemver, TriplesFitThirtyTwoBits) {
  EXPECT_EQ(vc::parse_semver_tuple("1.10.10"), (VersionTriple{1, 10, 10}));
  EXPECT_EQ(vc::parse_semver_tuple("0.0.0"), (VersionTriple{0, 0, 0}));
  // Leading zeros are read as the number, so "007" becomes 7.
  EXPECT_EQ(vc::parse_semver_tuple("4294967295.0.007"), (VersionTriple{4294967295u, 0, 7}));
  for (const char* bad : {"", "1.10", "1.10.10-rc1", "4294967296.0.0", "1.0.99999999999999999999"}) {
    EXPECT_FALSE(vc::parse_semver_tuple(bad)) << bad;
  }
  // Ordering is numeric part by part, so 1.10.9 sorts before 1.10.10 even though a string
  // comparison would put it after.
  EXPECT_LT((VersionTriple{1, 10, 9}), (VersionTriple{1, 10, 10}));
  EXPECT_LT((VersionTriple{1, 99, 99}), (VersionTriple{2, 0, 0}));
}

// A release heading is "## [X.Y.Z] - " followed by a digit-shaped date. Only the shape is checked,
// so 9999-99-99 passes. Trailing spaces, a carriage return and the trailing multibyte run of the
// fifth case are ignored. One copy of the three-byte leading prefix is skipped, but two copies are
// not.
TEST(ChangelogHeading, Grammar) {
  struct Case {
    std::string line;
    std::optional<std::pair<VersionTriple, std::string>> want;
  };
  using P = std::pair<VersionTriple, std::string>;
  for (const auto& c : std::vector<Case>{
           {"## [1.10.10] - 2026-05-16", P{{1, 10, 10}, "2026-05-16"}},
           {"## [0.9.3] - 2025-12-01", P{{0, 9, 3}, "2025-12-01"}},
           {"## [1.10.10] - 2026-05-16  ", P{{1, 10, 10}, "2026-05-16"}},
           {"## [1.10.10] - 2026-05-16\r", P{{1, 10, 10}, "2026-05-16"}},
           {"## [1.10.10] - 2026-05-16\xC2\xA0\xE3\x80\x80", P{{1, 10, 10}, "2026-05-16"}},
           {"\xEF\xBB\xBF## [1.10.10] - 2026-05-16", P{{1, 10, 10}, "2026-05-16"}},
           {"## [1.2.3] - 9999-99-99", P{{1, 2, 3}, "9999-99-99"}},
           {"## [Unreleased]", std::nullopt},
           {"## [1.10.10]", std::nullopt},
           {"## [1.10] - 2026-05-16", std::nullopt},
           {"## [1] - 2026-05-16", std::nullopt},
           {"[1.10.10]: https://example.invalid/compare", std::nullopt},
           {"# [1.10.10] - 2026-05-16", std::nullopt},
           {"### [1.10.10] - 2026-05-16", std::nullopt},
           {"## [1.10.10] - 2026-05-16 (yanked)", std::nullopt},
           {"## [1.10.10-rc1] - 2026-05-16", std::nullopt},
           {"## ", std::nullopt},
           {"## [ 1.10.10 ] - 2026-05-16", std::nullopt},
           {"## [1.10.10] - 2026/05/16", std::nullopt},
           {" ## [1.10.10] - 2026-05-16", std::nullopt},
           {"## [1.10.10] - 2026-05-1", std::nullopt},
           {"## [1.10.10] -- 2026-05-16", std::nullopt},
           {"\xEF\xBB\xBF\xEF\xBB\xBF## [1.10.10] - 2026-05-16", std::nullopt},
       }) {
    // Anything that is not a release heading yields nullopt: Unreleased, a missing date, a short
    // version, the wrong level, extra text, or a leading space.
    EXPECT_EQ(vc::parse_h2(c.line), c.want) << c.line;
  }
}

// A body is the lines between its heading and the next one, joined with '\n'; the break ending the
// last line is dropped. For example, the lines "", "- Bullet one", "- Bullet two", "" join to "\n-
// Bullet one\n- Bullet two\n", and "", "- Older" join to "\n- Older".
TEST(Changelog, EntriesAndBodies) {
  auto two = vc::parse_changelog(
      "## [1.0.0] - 2026-01-01\n\n- Bullet one\n- Bullet two\n\n## [0.9.0] - 2025-12-01\n\n- Older\n");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].version, (VersionTriple{1, 0, 0}));
  EXPECT_EQ(two[0].date, "2026-01-01");
  EXPECT_EQ(two[0].body, "\n- Bullet one\n- Bullet two\n");
  EXPECT_EQ(two[1].version, (VersionTriple{0, 9, 0}));
  EXPECT_EQ(two[1].body, "\n- Older");

  const std::string lf =
      "# Changelog\n\n## [1.10.10] - 2026-05-16\n\n- Entry 10\n\n## [1.10.9] - 2026-05-15\n\n- Entry 9\n\n"
      "## [1.10.5] - 2026-05-11\n\n- Entry 5\n";
  // Turns every LF into CRLF; the loop below expects identical entries from it, so carriage
  // returns are stripped line by line.
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // The third input adds the leading prefix once, which must not change the first heading.
  for (const std::string& text : {lf, crlf, "\xEF\xBB\xBF" + lf}) {
    auto entries = vc::parse_changelog(text);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(versions_of(entries), (std::vector<VersionTriple>{{1, 10, 10}, {1, 10, 9}, {1, 10, 5}}));
    EXPECT_EQ(entries[0].body, "\n- Entry 10\n");
    EXPECT_EQ(entries[2].body, "\n- Entry 5");
  }
  // Text with no release heading gives no entries, and a "# Changelog" title or prose before the
  // first release is discarded.
  EXPECT_TRUE(vc::parse_changelog("").empty());
  EXPECT_TRUE(vc::parse_changelog("# Changelog\n\nNothing released yet\n").empty());
}

// A lookalike before the first release is dropped. After a release, a "###" heading and a
// pre-release heading stay in that release's body as plain text.
TEST(Changelog, LookalikeHeadingsAreBodyText) {
  auto entries = vc::parse_changelog(
      "## [Unreleased]\n- wip\n## [2.0.0] - 2026-02-02\n### Added\n- x\n## [2.0.0-rc1] - 2026-02-01\n- rc\n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].body, "### Added\n- x\n## [2.0.0-rc1] - 2026-02-01\n- rc");
}

// Picks entries with from < version <= to and returns them ascending whatever the file order. From
// 1.10.5 to 1.10.7 that gives 1.10.6 then 1.10.7.
TEST(Changelog, SectionsBetweenIsHalfOpenAndAscending) {
  auto entries = vc::parse_changelog(
      "## [1.10.5] - 2026-05-11\n## [1.10.6] - 2026-05-12\n## [1.10.7] - 2026-05-13\n## [1.10.8] - 2026-05-14\n");
  auto newest_first = vc::parse_changelog(
      "## [1.10.8] - 2026-05-14\n## [1.10.7] - 2026-05-13\n## [1.10.6] - 2026-05-12\n## [1.10.5] - 2026-05-11\n");
  for (const auto* list : {&entries, &newest_first}) {
    auto picked = vc::sections_between(*list, {1, 10, 5}, {1, 10, 7});
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0]->version, (VersionTriple{1, 10, 6}));
    EXPECT_EQ(picked[1]->version, (VersionTriple{1, 10, 7}));
  }
  // Two entries with the same version are both kept, in file order (A before B).
  auto dupes = vc::parse_changelog("## [1.0.1] - 2026-01-02\nA\n## [1.0.1] - 2026-01-03\nB\n## [1.0.0] - 2026-01-01\n");
  auto picked = vc::sections_between(dupes, {1, 0, 0}, {1, 0, 1});
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0]->body, "A");
  EXPECT_EQ(picked[1]->body, "B");
  // Equal bounds make the half-open range empty.
  EXPECT_TRUE(vc::sections_between(entries, {1, 10, 8}, {1, 10, 8}).empty());
}

// The sentinel lives directly in QEV_HOME. Each optional guard starts by unsetting its variable; a
// test can emplace a new value, which replaces the guard held until then.
class Sentinel : public ::testing::Test {
 protected:
  test_support::fs::path sentinel() const { return tmp_ / "last-seen-version.json"; }
  TempDir tmp_;
  ScopedEnv home_{"QEV_HOME", tmp_.path().string()};
  std::optional<ScopedEnv> override_{std::in_place, "QEV_OVERRIDE_PKG_VERSION", std::nullopt};
  std::optional<ScopedEnv> plugin_root_{std::in_place, "CLAUDE_PLUGIN_ROOT", std::nullopt};
};

// No file, bad JSON, a non-object, a missing or non-string "version", or a value that is not plain
// semver all read as empty. Other keys and whitespace around a valid value are accepted.
TEST_F(Sentinel, ReadAcceptsOnlyPlainSemverVersion) {
  EXPECT_FALSE(vc::read_sentinel());
  for (const char* text :
       {"not json", R"({"other":"x"})", R"({"version":"1.10"})", R"({"version":"abc"})", R"({"version":"1.10.10-rc1"})",
        R"J({"version":"$(echo pwned)"})J", R"({"version":11000})", R"(["1.10.10"])", ""}) {
    write_file(sentinel(), text);
    EXPECT_FALSE(vc::read_sentinel()) << text;
  }
  for (const char* text : {R"({"version":"1.10.10"})", "{ \"other\": 1,\n  \"version\": \"1.10.10\" }\n"}) {
    write_file(sentinel(), text);
    EXPECT_EQ(vc::read_sentinel(), "1.10.10") << text;
  }
}

// The write goes through a ".tmp" sibling, which must be gone afterwards. The content is compact
// JSON with no trailing newline.
TEST_F(Sentinel, WriteIsCompactAndLeavesNoTemporary) {
  ASSERT_TRUE(vc::write_sentinel("1.2.3"));
  EXPECT_EQ(read_file(sentinel()), R"({"version":"1.2.3"})");
  EXPECT_FALSE(test_support::fs::exists(tmp_ / "last-seen-version.json.tmp"));
  EXPECT_EQ(vc::read_sentinel(), "1.2.3");
}

// Rejected input returns 1, prints one fixed line, and never creates the sentinel.
TEST_F(Sentinel, VersionRemindValidatesThenWritesExactBytes) {
  // Not plain semver, or a part too large for a version number (which would silence every notice).
  for (const char* bad : {"not-a-version", "1.10.4294967296", "4294967296.0.0"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(vc::run_version_remind(bad), 1) << bad;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: <old version> must match X.Y.Z semver\n");
    EXPECT_FALSE(test_support::fs::exists(sentinel())) << bad;
  }

  // Any plain semver goes in, behind or ahead of the current version.
  for (const char* v : {"1.10.9", "9.0.0", "1.10.9"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(vc::run_version_remind(v), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(sentinel()), std::string(R"({"version":")") + v + R"("})");
    EXPECT_EQ(vc::read_sentinel(), v);
  }
}

// The folder makes the temporary write fail. The error is reported with its own prefix, and the
// sentinel still holds the earlier "1.0.0".
TEST_F(Sentinel, VersionRemindReportsWriteFailure) {
  vc::write_sentinel("1.0.0");
  // A folder in the temporary file's place makes the write fail.
  test_support::fs::create_directories(tmp_ / "last-seen-version.json.tmp" / "x");
  testing::internal::CaptureStderr();
  EXPECT_EQ(vc::run_version_remind("1.10.9"), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("error: write sentinel: ")) << err;
  EXPECT_TRUE(err.ends_with("\n"));
  EXPECT_EQ(vc::read_sentinel(), "1.0.0");
}

// The final flag says whether the changelog could be read. With it set, the block must equal the
// stored golden text byte for byte.
TEST(Block, UpgradeAcrossSeveralVersionsMatchesGolden) {
  std::string want = read_file(fixtures_dir() / "version_changelog" / "upgrade_block.txt");
  EXPECT_EQ(vc::build_block_reason("1.10.8", "1.11.0", "2026-05-14", "2026-06-01", 3, true), want);
}

TEST(Block, DegradedMatchesGolden) {
  std::string want = read_file(fixtures_dir() / "version_changelog" / "degraded_block.txt");
  std::string got = vc::build_block_reason("1.10.9", "1.11.0", std::nullopt, std::nullopt, 1, false);
  EXPECT_EQ(got, want);
  // The degraded block must not tell the reader to open the changelog file.
  EXPECT_EQ(got.find("read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md"), std::string::npos);
}

// Walks the expected pieces in order. Each find starts where the last match ended, so a reordered
// piece fails, and the final check makes sure nothing follows the closing tag.
TEST(Block, SingleStepWithDates) {
  std::string b = vc::build_block_reason("1.10.9", "1.10.10", "2026-05-15", "2026-05-16", 1, true);
  size_t pos = 0;
  for (const char* part :
       {"<qev-version-changelog>\n", "  <old>1.10.9</old>\n", "  <new>1.10.10</new>\n",
        "  <old_date>2026-05-15</old_date>\n", "  <new_date>2026-05-16</new_date>\n", "  <step_count>1</step_count>\n",
        "  <changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>\n", "  <instructions>\n",
        "e.g. \"QEV plugin updated v1.10.9 → v1.10.10. Print changelog?\" (released 2026-05-15 → released "
        "2026-05-16).\n",
        "where 1.10.9 < version <= 1.10.10, verbatim", "\n  </instructions>\n</qev-version-changelog>"}) {
    size_t at = b.find(part, pos);
    ASSERT_NE(at, std::string::npos) << part;
    pos = at + std::string_view(part).size();
  }
  EXPECT_EQ(pos, b.size());
  // Each template placeholder must have been filled in, so none may survive in the output.
  for (const char* placeholder : {"{old}", "{new}", "{step_count}", "{old_date}", "{new_date}", "{question}"}) {
    EXPECT_EQ(b.find(placeholder), std::string::npos) << placeholder;
  }
}

// The count appears in parentheses unless it is 1, so 0 still reads "(0 versions)". The "released
// … → released …" suffix appears only when both dates are present and non-empty.
TEST(Block, CountsAndDateSuffix) {
  struct Case {
    std::uint64_t steps;
    std::optional<std::string_view> old_date, new_date;
    const char* want_question;
  };
  for (const auto& c : std::vector<Case>{
           {0, "2026-05-15", "2026-05-16",
            "\"QEV plugin updated v1.10.5 → v1.10.10 (0 versions). Print changelog?\" (released 2026-05-15 → "
            "released 2026-05-16)."},
           {5, std::nullopt, std::nullopt, "\"QEV plugin updated v1.10.5 → v1.10.10 (5 versions). Print changelog?\"."},
           {2, "", "2026-05-16", "\"QEV plugin updated v1.10.5 → v1.10.10 (2 versions). Print changelog?\"."},
           {1, "2026-05-15", std::nullopt, "\"QEV plugin updated v1.10.5 → v1.10.10. Print changelog?\"."},
       }) {
    std::string b = vc::build_block_reason("1.10.5", "1.10.10", c.old_date, c.new_date, c.steps, true);
    EXPECT_NE(b.find("<step_count>" + std::to_string(c.steps) + "</step_count>"), std::string::npos) << c.steps;
    EXPECT_NE(b.find(c.want_question), std::string::npos) << c.want_question;
  }
}

// Points CLAUDE_PLUGIN_ROOT at a given directory for the rest of one test.
class VersionPrompt : public Sentinel {
 protected:
  void use_plugin_root(const test_support::fs::path& root) { plugin_root_.emplace("CLAUDE_PLUGIN_ROOT", root.string()); }
};

// On a new installation the Stop hook's version_prompt gives nothing and writes no file.
// primer_offer then returns the primer body once and records the current version, after which both
// stay silent.
TEST_F(VersionPrompt, ANewInstallationGetsThePrimerOnceAndNeverFromTheStopHook) {
  // The Stop hook leaves a new installation's sentinel unwritten, so the primer is still to come.
  EXPECT_FALSE(vc::version_prompt());
  EXPECT_FALSE(test_support::fs::exists(sentinel()));
  auto first = vc::primer_offer();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, zelk::primer::build_primer_body());
  EXPECT_EQ(read_file(sentinel()), R"({"version":"1.11.0"})");
  EXPECT_FALSE(vc::primer_offer());
  EXPECT_FALSE(vc::version_prompt());
}

// Any existing sentinel content, even garbage, means there is no primer, and primer_offer leaves
// that content untouched.
TEST_F(VersionPrompt, NoPrimerOverAnySentinel) {
  // Current, an upgrade (the changelog's business), ahead, damaged: none of them is a new installation.
  for (const char* text : {R"({"version":"1.11.0"})", R"({"version":"1.10.9"})", R"({"version":"2.0.0"})", "garbage"}) {
    write_file(sentinel(), text);
    EXPECT_FALSE(vc::primer_offer()) << text;
    EXPECT_EQ(read_file(sentinel()), text);
  }
}

// When the sentinel cannot be written, the primer is held back too.
TEST_F(VersionPrompt, NoPrimerWhenItCannotBeRecorded) {
  // Offered without a record, it would come again at every start.
  test_support::fs::create_directories(tmp_ / "last-seen-version.json.tmp" / "x");
  EXPECT_FALSE(vc::primer_offer());
  EXPECT_FALSE(test_support::fs::exists(sentinel()));
}

// With the plugin root holding the changelog, an upgrade from 1.10.8 yields the golden block once
// and moves the sentinel to the current version.
TEST_F(VersionPrompt, UpgradeGivesBlockOnceAndMovesSentinel) {
  use_plugin_root(fixtures_dir() / "version_changelog");
  vc::write_sentinel("1.10.8");
  auto block = vc::version_prompt();
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, read_file(fixtures_dir() / "version_changelog" / "upgrade_block.txt"));
  EXPECT_EQ(read_file(sentinel()), R"({"version":"1.11.0"})");
  EXPECT_FALSE(vc::version_prompt());
}

// An unset root or a root with no such directory both give the degraded block. The sentinel is
// reset each pass because version_prompt advances it.
TEST_F(VersionPrompt, UnreadableChangelogGivesDegradedBlock) {
  for (bool with_root : {false, true}) {
    if (with_root) use_plugin_root(tmp_ / "no-such-plugin");
    vc::write_sentinel("1.10.9");
    auto block = vc::version_prompt();
    ASSERT_TRUE(block);
    EXPECT_EQ(*block, read_file(fixtures_dir() / "version_changelog" / "degraded_block.txt"));
  }
}

// A current or newer sentinel stays as it is. Garbage, or a version with a part past 32 bits, is
// silently rewritten to the current version; the final check shows a real upgrade is still noticed
// after that repair.
TEST_F(VersionPrompt, QuietWhenSentinelIsCurrentAheadOrUnreadable) {
  for (const char* text : {R"({"version":"1.11.0"})", R"({"version":"2.0.0"})"}) {
    write_file(sentinel(), text);
    EXPECT_FALSE(vc::version_prompt()) << text;
    EXPECT_EQ(read_file(sentinel()), text);
  }
  // A damaged sentinel is repaired without a notice: the primer is for new installations only. So is
  // one whose version has a part too large to compare, which would otherwise silence every later notice.
  for (const char* text : {"garbage", R"({"version":"1.10.4294967296"})"}) {
    write_file(sentinel(), text);
    EXPECT_FALSE(vc::version_prompt()) << text;
    EXPECT_EQ(vc::read_sentinel(), "1.11.0") << text;
  }
  vc::write_sentinel("1.10.9");
  EXPECT_TRUE(vc::version_prompt());
}

// If the new version cannot be recorded, no block is given.
TEST_F(VersionPrompt, SaysNothingWhenTheSentinelCannotBeRecorded) {
  vc::write_sentinel("1.10.9");
  test_support::fs::create_directories(tmp_ / "last-seen-version.json.tmp" / "x");
  EXPECT_FALSE(vc::version_prompt());
}

// The reply is one line of JSON with "decision" as its first key and the block as "reason". A
// second run prints nothing, and both runs return 0.
TEST_F(VersionPrompt, StopReplyCarriesTheBlockAsReason) {
  use_plugin_root(fixtures_dir() / "version_changelog");
  vc::write_sentinel("1.10.8");
  testing::internal::CaptureStdout();
  EXPECT_EQ(vc::run_version_prompt(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(out.ends_with("}\n")) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  auto reply = nlohmann::ordered_json::parse(out);
  EXPECT_EQ(reply.begin().key(), "decision");
  EXPECT_EQ(reply["decision"], "block");
  EXPECT_EQ(reply["reason"], read_file(fixtures_dir() / "version_changelog" / "upgrade_block.txt"));

  testing::internal::CaptureStdout();
  EXPECT_EQ(vc::run_version_prompt(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// An empty override is ignored. A non-empty one takes effect only in builds without NDEBUG.
TEST_F(Sentinel, CurrentVersion) {
  EXPECT_EQ(vc::current_version(), "1.11.0");
  override_.emplace("QEV_OVERRIDE_PKG_VERSION", "");
  EXPECT_EQ(vc::current_version(), "1.11.0");
  override_.emplace("QEV_OVERRIDE_PKG_VERSION", "9.9.9");
#ifdef NDEBUG
  EXPECT_EQ(vc::current_version(), "1.11.0");
#else
  EXPECT_EQ(vc::current_version(), "9.9.9");
#endif
}

}  // namespace
