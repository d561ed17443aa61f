#include "common/git.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using common::Stamp;
using common::TrailerScope;

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

Stamp full_stamp() { return Stamp{"m", "p", "b", "abc", "s"}; }
Stamp bare_stamp() { return Stamp{"m", "p", std::nullopt, std::nullopt, std::nullopt}; }

TEST(GitError, DisplayTexts) {
  using common::GitError;
  using common::GitErrorKind;
  EXPECT_EQ(to_string(GitError{GitErrorKind::SpawnFailed, ""}), "git: spawn failed (binary missing?)");
  EXPECT_EQ(to_string(GitError{GitErrorKind::TimedOut, ""}), "git: timed out");
  EXPECT_EQ(to_string(GitError{GitErrorKind::NonZeroExit, "  fatal: not a git repository\n"}),
            "git: nonzero exit: fatal: not a git repository");
  EXPECT_EQ(to_string(GitError{GitErrorKind::Io, "Broken pipe"}), "git: io error: Broken pipe");
}

TEST(GitCount, Parse) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  for (const auto& c : std::vector<Case>{{"0", 0},
                                          {"42", 42},
                                          {"+7", 7},
                                          {"18446744073709551615", UINT64_MAX},
                                          {"18446744073709551616", std::nullopt},
                                          {"-1", std::nullopt},
                                          {"3a", std::nullopt},
                                          {"", std::nullopt},
                                          {"+", std::nullopt},
                                          {" 3", std::nullopt}}) {
    EXPECT_EQ(common::parse_git_count(c.text), c.want) << c.text;
  }
}

TEST(GitCount, CommitIdShape) {
  for (const char* ok : {"abcd", "0123456789abcdefABCDEF", "4b825dc642cb6eb9a060e54bf8d69288fbee4904"}) {
    EXPECT_TRUE(common::is_commit_id(ok)) << ok;
  }
  std::string too_long(65, 'a');
  for (std::string bad : {std::string("abc"), std::string("--output=x"), std::string("HEAD"), std::string("abcg"),
                          std::string("abcd..HEAD"), too_long, std::string()}) {
    EXPECT_FALSE(common::is_commit_id(bad)) << bad;
  }
}

TEST(StampText, CapSubject72) {
  EXPECT_EQ(common::cap_subject_72(repeat("a", 73)), repeat("a", 72) + "\u2026");
  EXPECT_EQ(common::cap_subject_72(repeat("a", 72)), repeat("a", 72));
  EXPECT_EQ(common::cap_subject_72("first line\nsecond line"), "first line");
  EXPECT_EQ(common::cap_subject_72("first line\r\nsecond"), "first line");
  EXPECT_EQ(common::cap_subject_72("  padded \t"), "padded");
  EXPECT_EQ(common::cap_subject_72(""), "");
  // Counted in characters, never cut inside one.
  std::string emoji = "fix " + repeat("\xF0\x9F\x98\x80", 80);
  std::string capped = common::cap_subject_72(emoji);
  EXPECT_EQ(capped, "fix " + repeat("\xF0\x9F\x98\x80", 68) + "\u2026");
  // Cut first, no second trim: a blank in 72nd place stays.
  EXPECT_EQ(common::cap_subject_72(repeat("a", 71) + " bcd"), repeat("a", 71) + " \u2026");
}

TEST(StampText, TrailerValue) {
  EXPECT_EQ(common::trailer_value("main\r"), "main");
  EXPECT_EQ(common::trailer_value("first\nsecond\nthird"), "first");
  EXPECT_EQ(common::trailer_value("  lead stays  "), "  lead stays");
  EXPECT_EQ(common::trailer_value(repeat("x", 200)), repeat("x", 200));
}

TEST(StampText, YamlQuote) {
  struct Case {
    const char* value;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{"feat: refactor", R"("feat: refactor")"},
                                          {"#comment", R"("#comment")"},
                                          {R"(a "quoted" thing)", R"("a \"quoted\" thing")"},
                                          {"main", "main"},
                                          {"", ""},
                                          {" lead", R"(" lead")"},
                                          {"trail ", R"("trail ")"},
                                          {"\ttab", "\ttab"},
                                          {R"(back\slash)", R"(back\slash)"},
                                          {R"(c:\dir)", R"("c:\\dir")"}}) {
    EXPECT_EQ(common::yaml_quote(c.value), c.want) << c.value;
  }
}

TEST(StampRender, EventAttrs) {
  EXPECT_EQ(bare_stamp().event_attrs(), R"( machine="m" project="p")");
  EXPECT_EQ(full_stamp().event_attrs(), R"( machine="m" project="p" branch="b" head_sha="abc" head_subject="s")");
  Stamp s = bare_stamp();
  s.head_subject = R"(feat: <script> "x" & y)";
  EXPECT_NE(s.event_attrs().find(R"(head_subject="feat: &lt;script&gt; &quot;x&quot; &amp; y")"), std::string::npos);
}

TEST(StampRender, CommitTrailers) {
  Stamp host{"host1", "p", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(host.commit_trailers(TrailerScope::Agent), "Machine: host1\nProject: p");
  EXPECT_EQ(host.commit_trailers(TrailerScope::Project), "Machine: host1");
  EXPECT_EQ(full_stamp().commit_trailers(TrailerScope::Agent),
            "Machine: m\nProject: p\nBranch: b\nHead-SHA: abc\nHead-Subject: s");
  EXPECT_EQ(full_stamp().commit_trailers(TrailerScope::Project), "Machine: m\nBranch: b\nHead-SHA: abc\nHead-Subject: s");

  Stamp multi = full_stamp();
  multi.head_subject = "first\nsecond\nthird";
  multi.branch = "main\r";
  std::string block = multi.commit_trailers(TrailerScope::Agent);
  EXPECT_NE(block.find("Head-Subject: first"), std::string::npos);
  EXPECT_NE(block.find("Branch: main\n"), std::string::npos);
  EXPECT_EQ(block.find("second"), std::string::npos);
  EXPECT_EQ(block.find("third"), std::string::npos);
  EXPECT_EQ(block.find('\r'), std::string::npos);
}

TEST(StampRender, YamlFrontmatter) {
  EXPECT_EQ(bare_stamp().yaml_frontmatter(), "---\nmachine: m\nproject: p\n---\n");
  EXPECT_EQ(full_stamp().yaml_frontmatter(), "---\nmachine: m\nproject: p\nbranch: b\nhead_sha: abc\nhead_subject: s\n---\n");
  Stamp s = bare_stamp();
  s.machine = "";
  s.head_subject = "feat: x";
  EXPECT_EQ(s.yaml_frontmatter(), "---\nmachine: \nproject: p\nhead_subject: \"feat: x\"\n---\n");
}

}  // namespace
