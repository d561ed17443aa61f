/*
 * Tests quoted_form, which wraps text in double quotes and escapes it so the result stays on one
 * line. Controls and invisible, combining or line-breaking characters become escapes, while
 * printable letters pass through, non-ASCII ones included.
 */
#include "common/quoted.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using common::quoted_form;

TEST(QuotedForm, Table) {
  struct Case {
    std::string text;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"", R"("")"},
           {"plain words", R"("plain words")"},
           {"it's", R"("it's")"},
           {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
           {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
           {std::string("nul\0end", 7), R"("nul\0end")"},
           {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
           {"next\xC2\x85line", R"("next\u{85}line")"},                  // NEL
           {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", R"("a\u{2028}b\u{2029}c")"},  // line and paragraph separators
           {"no\xC2\xA0" "break", R"("no\u{a0}break")"},                  // a space other than U+0020
           {"zero\xE2\x80\x8Bwidth", R"("zero\u{200b}width")"},           // a format character
           {"\xEF\xBB\xBF" "bom", R"("\u{feff}bom")"},
           {"\xEE\x80\x80", R"("\u{e000}")"},                             // private use
           {"\xEF\xBF\xBF", R"("\u{ffff}")"},                             // a noncharacter
           {"e\xCC\x81", R"("e\u{301}")"},                                // a combining accent
           {"\xCC\x81" "start", R"("\u{301}start")"},
           {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x94 /path", "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x94 /path\""},
           {"bad\xC3(byte", "\"bad\xEF\xBF\xBD(byte\""},
       }) {
    EXPECT_EQ(quoted_form(c.text), c.want) << c.want;
  }
}

TEST(QuotedForm, NeverSpansTwoLines) {
  std::string every_ascii;
  for (int c = 0; c < 128; ++c) every_ascii += static_cast<char>(c);
  // Every ASCII byte plus the non-ASCII line and paragraph breaks, a vertical tab and a form feed:
  // none of the raw line-ending characters may survive.
  const std::string quoted = quoted_form(every_ascii + "\xC2\x85\xE2\x80\xA8\xE2\x80\xA9\x0B\x0C");
  EXPECT_EQ(quoted.find('\n'), std::string::npos);
  EXPECT_EQ(quoted.find('\r'), std::string::npos);
  EXPECT_EQ(quoted.find("\xC2\x85"), std::string::npos);
  EXPECT_EQ(quoted.find("\xE2\x80\xA8"), std::string::npos);
}

}  // namespace
