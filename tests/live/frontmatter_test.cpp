/*
 * Checks that a leading block fenced by "---" lines, holding "key: value" lines, reads as a Stamp
 * and that strip_frontmatter removes it. One table drives both functions on the same text, so each
 * case fixes together the stamp read (or none) and the text left after stripping. A round trip
 * checks the parser against Stamp::yaml_frontmatter, and a file test covers the path-based reader.
 */
#include "live/frontmatter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

using common::Stamp;

// Builds a block of n lines between the fences: the two required keys, then n-2 filler lines. For
// example, n=10 gives machine, project and eight "k: v" lines, and the table shows ten such lines
// still parse while eleven neither parse nor strip.
std::string lines_block(int n) {
  std::string text = "---\nmachine: m\nproject: p\n";
  for (int i = 2; i < n; ++i) text += "k: v\n";
  return text + "---\nbody\n";
}

// Each case: the text, the stamp it reads as (nothing for none), and what strip_frontmatter leaves.
TEST(Frontmatter, ParseAndStripTable) {
  // The stamp and the stripped text are checked separately, so a block can fail to read as a stamp
  // yet still be removed, as in the prose-line and no-project cases.
  struct Case {
    std::string name;
    std::string text;
    std::optional<Stamp> stamp;
    std::string stripped;
  };
  // Sets every one of the five Stamp fields, in the order the Stamp constructor takes them.
  const std::string all_five =
      "---\nmachine: m\nproject: p\nbranch: main\nhead_sha: abc123\nhead_subject: fix it\n---\nbody\n";
  const std::vector<Case> cases{
      {"minimal", "---\nmachine: m\nproject: p\n---\nbody\n", Stamp{"m", "p", {}, {}, {}}, "body\n"},
      {"all five", all_five, Stamp{"m", "p", "main", "abc123", "fix it"}, "body\n"},
      {"any order, other keys, blank lines", "---\n\nproject: p\nextra_key: x\nmachine: m\n---\n",
       Stamp{"m", "p", {}, {}, {}}, ""},
      {"later key wins", "---\nmachine: a\nmachine: b\nproject: p\n---\n", Stamp{"b", "p", {}, {}, {}}, ""},
      {"empty value is present", "---\nmachine: m\nproject: p\nbranch: \n---\n", Stamp{"m", "p", "", {}, {}}, ""},
      {"quoted value keeps its colon", "---\nmachine: m\nproject: p\nhead_subject: \"feat: refactor\"\n---\n",
       Stamp{"m", "p", {}, {}, "feat: refactor"}, ""},
      {"escapes inside quotes", "---\nmachine: \"a\\\\b\\\"c\\n\"\nproject: p\n---\n",
       Stamp{"a\\b\"c\\n", "p", {}, {}, {}}, ""},
      {"lone quote stays", "---\nmachine: \"\nproject: \"open\n---\n", Stamp{"\"", "\"open", {}, {}, {}}, ""},
      {"CRLF opening fence", "---\r\nmachine: m\n---\n", std::nullopt, "---\r\nmachine: m\n---\n"},
      {"CRLF lines keep their CR", "---\nmachine: m\r\nproject: p\r\n---\nx", Stamp{"m\r", "p\r", {}, {}, {}}, "x"},
      {"no block", "# Heading\nmachine: m\n", std::nullopt, "# Heading\nmachine: m\n"},
      {"no closing fence", "---\nmachine: m\nproject: p\nno-closing-fence", std::nullopt,
       "---\nmachine: m\nproject: p\nno-closing-fence"},
      {"empty block", "---\n---\nbody", std::nullopt, "---\n---\nbody"},
      {"one empty line", "---\n\n---\nbody", std::nullopt, "body"},
      {"prose line loses the stamp but strips", "---\nmachine: m\nrandom prose text\nproject: p\n---\nbody",
       std::nullopt, "body"},
      {"no blank after colon", "---\nmachine:m\nproject: p\n---\n", std::nullopt, ""},
      {"capital in key", "---\nMachine: m\nproject: p\n---\n", std::nullopt, ""},
      {"digit in key", "---\nmachine2: m\nmachine: m\nproject: p\n---\n", std::nullopt, ""},
      {"empty key", "---\n: m\nmachine: m\nproject: p\n---\n", std::nullopt, ""},
      {"no project", "---\nmachine: m\n---\nb", std::nullopt, "b"},
      {"ten lines", lines_block(10), Stamp{"m", "p", {}, {}, {}}, "body\n"},
      {"eleven lines", lines_block(11), std::nullopt, lines_block(11)},
      {"ends at the closing fence", "---\nmachine: m\nproject: p\n---\n", Stamp{"m", "p", {}, {}, {}}, ""},
      {"amendment block further down is not a head block",
       "# ctx\n\n## Amendment\n---\nmachine: m\nproject: p\n---\nnote\n", std::nullopt,
       "# ctx\n\n## Amendment\n---\nmachine: m\nproject: p\n---\nnote\n"},
  };
  // Both functions are checked for each case and tagged with its name, so a failure in one does
  // not hide the other's result.
  for (const auto& c : cases) {
    EXPECT_EQ(live::parse_frontmatter_text(c.text), c.stamp) << c.name;
    EXPECT_EQ(live::strip_frontmatter(c.text), c.stripped) << c.name;
  }
}

// The values hold a colon, quotes, a hash and backslashes, so yaml_frontmatter must quote and
// escape them for the parser to read back an equal Stamp and for the strip to leave exactly
// "body".
TEST(Frontmatter, ReadsBackWhatTheStampWrites) {
  const Stamp stamp{"host: one", "proj", "feature/x", "0123abcd", "say \"hi\" # now \\o/"};
  EXPECT_EQ(live::parse_frontmatter_text(stamp.yaml_frontmatter() + "body"), stamp);
  EXPECT_EQ(live::strip_frontmatter(stamp.yaml_frontmatter() + "body"), "body");
}

// The path-based reader gives no stamp for a missing file, for a file holding the byte 0xff (not
// UTF-8), and for a directory; only the well-formed file yields a stamp.
TEST(Frontmatter, FromFile) {
  test_support::TempDir tmp;
  const auto path = tmp / "live_context.md";
  EXPECT_EQ(live::parse_yaml_frontmatter(path), std::nullopt) << "missing file";
  test_support::write_file(path, "---\nmachine: m\nproject: p\n---\nbody\n");
  EXPECT_EQ(live::parse_yaml_frontmatter(path), (Stamp{"m", "p", {}, {}, {}}));
  test_support::write_file(path, "---\nmachine: m\xff\nproject: p\n---\nbody\n");
  EXPECT_EQ(live::parse_yaml_frontmatter(path), std::nullopt) << "not UTF-8";
  EXPECT_EQ(live::parse_yaml_frontmatter(tmp.path()), std::nullopt) << "a folder";
}

}  // namespace
