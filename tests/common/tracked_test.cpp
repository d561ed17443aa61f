#include "common/tracked.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using common::TrackedError;
using common::TrackedErrorKind;

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(TrackedId, Rule) {
  for (std::string ok : {std::string("a1"), std::string("X-Y-Z-9"), std::string("agent_007"), std::string(200, 'a')}) {
    EXPECT_TRUE(common::validate_id_chars(ok)) << ok;
  }
  for (std::string bad : {"", "../etc", "a/b", "a\\b", "a.b", "a b", "a;b", "a|b", "a$b", "a`b", "caf\xC3\xA9", "a\nb"}) {
    EXPECT_FALSE(common::validate_id_chars(bad)) << bad;
  }
}

TEST(TrackedError, DisplayTexts) {
  struct Case {
    TrackedError error;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{TrackedErrorKind::GitUnavailable, ""}, "git unavailable \u2014 tracked-dir not versioned"},
           {{TrackedErrorKind::GitFailed, "git timed out"}, "git failed: git timed out"},
           {{TrackedErrorKind::GitFailed, "fatal: x\n"}, "git failed: fatal: x\n"},
           {{TrackedErrorKind::Io, "No such file or directory"}, "io error: No such file or directory"},
           {{TrackedErrorKind::InvalidId, "../etc"}, R"(invalid id: "../etc" (must match [A-Za-z0-9_-]+))"},
           {{TrackedErrorKind::InvalidId, ""}, R"(invalid id: "" (must match [A-Za-z0-9_-]+))"},
           {{TrackedErrorKind::InvalidId, "a\"b\\c\nd\x1b"},
            R"(invalid id: "a\"b\\c\nd\u{1b}" (must match [A-Za-z0-9_-]+))"},
           {{TrackedErrorKind::WorktreeFailed, "fatal: nope"}, "worktree add failed: fatal: nope"},
           {{TrackedErrorKind::InvalidTrigger, "Boot"},
            R"(invalid trigger: "Boot" (must be one of boot|pulse|commune|signoff))"},
       }) {
    EXPECT_EQ(common::to_string(c.error), c.want);
  }
}

TEST(CommitSubject, Compose) {
  EXPECT_EQ(common::compose_commit_subject("commune", "alpha", "echo", "hello world"), "commune: alpha echo \u2014 hello world");
  EXPECT_EQ(common::compose_commit_subject("commune", "alpha", "echo", ""), "commune: alpha echo");
  EXPECT_EQ(common::compose_commit_subject("signoff", "alpha", "init_signoff", "   \n  "), "signoff: alpha init_signoff");
  EXPECT_EQ(common::compose_commit_subject("signoff", "alpha", "live_context", "first\nsecond"),
            "signoff: alpha live_context \u2014 first");
  for (const char* kind : {"commune", "signoff", "echo", "context-save", "amend-signoff", "sessions", "migrate"}) {
    std::string subject = common::compose_commit_subject(kind, "alpha", "echo", "ok");
    EXPECT_EQ(subject, std::string(kind) + ": alpha echo \u2014 ok");
  }
}

TEST(CommitSubject, CapShort50) {
  struct Case {
    std::string text;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {repeat("a", 60), repeat("a", 50) + "\u2026"},
           {repeat("a", 50), repeat("a", 50)},
           {repeat("\xF0\x9F\x98\x80", 51), repeat("\xF0\x9F\x98\x80", 50) + "\u2026"},
           {"short body", "short body"},
           {"", ""},
           {"   ", ""},
           {"\n\n", ""},
           {"  x\r\ny", "x"},
           {repeat("a", 49) + " b", repeat("a", 49) + " \u2026"},
       }) {
    EXPECT_EQ(common::cap_short_50(c.text), c.want) << c.text;
  }
}

TEST(CommitMessage, Compose) {
  EXPECT_EQ(common::compose_commit_message("s", "Machine: m"), "s\n\nMachine: m");
  EXPECT_EQ(common::compose_commit_message("s", ""), "s");
}

}  // namespace
