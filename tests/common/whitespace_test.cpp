/*
 * Checks the whitespace helpers against one table. trim and trim_start strip ASCII white space and
 * several Unicode spaces written in UTF-8, but keep U+200B, other letters and a cut-off lead byte.
 * is_blank must agree with an empty trim. split_lines breaks on LF or CRLF and keeps a CR that
 * stands inside a line.
 */
#include "common/whitespace.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Whitespace, TrimAndBlank) {
  struct Case {
    const char* in;
    const char* trimmed;
    const char* trimmed_start;
  };
  for (const auto& c : std::vector<Case>{
           {"  a b  ", "a b", "a b  "},
           {"\t\n\v\f\r x \r\n", "x", "x \r\n"},
           {"\xC2\xA0x\xC2\x85", "x", "x\xC2\x85"},                        // U+00A0, U+0085
           {"\xE3\x80\x80x\xE2\x80\x8A", "x", "x\xE2\x80\x8A"},            // U+3000, U+200A
           {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80x", "x", "x"},
           {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},            // U+200B is no white space
           {"x\xC3\xA9", "x\xC3\xA9", "x\xC3\xA9"},
           {" \xC2", "\xC2", "\xC2"},                                        // a cut-off character stays
           {"", "", ""},
           {" \xE3\x80\x80 ", "", ""},
       }) {
    EXPECT_EQ(common::trim(c.in), c.trimmed) << c.in;
    EXPECT_EQ(common::trim_start(c.in), c.trimmed_start) << c.in;
    // is_blank is derived from the trimmed column, so a row like " \xE3\x80\x80 " (ideographic
    // space) counts as blank.
    EXPECT_EQ(common::is_blank(c.in), std::string_view(c.trimmed).empty()) << c.in;
  }
}

TEST(Lines, Split) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(common::split_lines(""), Lines{});
  EXPECT_EQ(common::split_lines("a\nb"), (Lines{"a", "b"}));
  // CRLF ends a line just as LF does, an empty line between two ends is kept, and a final line end
  // adds no empty line: three lines, not four.
  EXPECT_EQ(common::split_lines("a\r\n\nb\n"), (Lines{"a", "", "b"}));
  // A CR with no LF after it inside the text stays in the line, while the trailing one is dropped,
  // so the text gives the one line "a\rb".
  EXPECT_EQ(common::split_lines("a\rb\r"), Lines{"a\rb"});
}

}  // namespace
