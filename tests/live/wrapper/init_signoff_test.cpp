/*
 * Checks is_init_signoff_envelope against a table of texts. The table expects true only where a
 * raw opening tag of the form <EVENT type="init_signoff" appears, with ASCII letters in any case.
 * Any of these expect false: escaped mentions, bare words, other attributes first, extra spaces,
 * single quotes and longer values.
 */
#include "live/wrapper/init_signoff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The opening counts wherever it sits: nested inside another EVENT or after plain prefix text,
// even with no closing tag.
TEST(InitSignoffEnvelope, OnlyTheRawOpeningCounts) {
  struct Case {
    std::string text;
    // The result is_init_signoff_envelope must give for text.
    bool want;
  };
  // The empty string is expected to give false, so no input is matched by default.
  const std::vector<Case> cases = {
      {"", false},
      {R"(<EVENT type="init_signoff" timestamp="2026-05-16T00:52:00-07:00">Signoff initiated by Self</EVENT>)", true},
      {R"(<EVENT type="init_signoff" timestamp="t">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>night night</EVENT>)",
       true},
      {R"(<EVENT type="INIT_SIGNOFF" timestamp="t">body</EVENT>)", true},
      {R"(<event TYPE="Init_Signoff">body</event>)", true},
      {R"(<EVENT type="msg" from="x"><EVENT type="init_signoff" timestamp="t">body</EVENT></EVENT>)", true},
      {"prefix text " R"(<EVENT type="init_signoff">)", true},
      {R"(<EVENT type="msg" from="someone">hello world</EVENT>)", false},
      {R"(<EVENT type="msg" from="">hello world</EVENT>)", false},
      {R"(<EVENT type="msg" from="user">discussing &lt;EVENT type=&quot;init_signoff&quot;&gt; for documentation</EVENT>)",
       false},
      {R"(<EVENT type="echo_commune" timestamp="t">init_signoff, &quot;init_signoff&quot; and drain_stale_init_signoffs</EVENT>)",
       false},
      {"init_signoff is the message that tears down the wrapper", false},
      {"discussion of drain_stale_init_signoffs and its three call sites", false},
      {"INIT_SIGNOFF (ts): body", false},
      {R"(<EVENT type="file_drop" kind="signoff" path="/p/.claude/alpha-signoff.md" from="alpha"></EVENT>)", false},
      {R"(<EVENT  type="init_signoff">two spaces</EVENT>)", false},
      {R"(<EVENT type='init_signoff'>single quotes</EVENT>)", false},
      {R"(<EVENT from="x" type="init_signoff">another attribute first</EVENT>)", false},
      {R"(<EVENT type = "init_signoff">spaces around the equals sign</EVENT>)", false},
      {R"(<EVENT type="init_signoffs">longer value</EVENT>)", false},
      // Only ASCII letters fold: a dotless capital I (U+0130) is not an "i".
      {"<EVENT type=\"\xC4\xB0NIT_SIGNOFF\">", false},
  };
  // Streaming c.text names the failing row, since the loop otherwise reports only the line.
  for (const auto& c : cases) EXPECT_EQ(live::wrapper::is_init_signoff_envelope(c.text), c.want) << c.text;
}

}  // namespace
