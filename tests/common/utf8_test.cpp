#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

TEST(DecodeUtf8, WellFormedAndIllFormed) {
  struct Case {
    std::string bytes;
    char32_t want;  // 0 when the bytes are refused
    std::size_t length;
  };
  for (const auto& c : std::vector<Case>{
           {"A", U'A', 1},
           {"\xC3\xA9", U'\u00E9', 2},
           {"\xE2\x80\x94", U'\u2014', 3},
           {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
           {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
           {"\x80", 0, 0},              // stray continuation byte
           {"\xC0\xAF", 0, 0},          // overlong
           {"\xE0\x80\xAF", 0, 0},      // overlong
           {"\xED\xA0\x80", 0, 0},      // surrogate
           {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
           {"\xE2\x82", 0, 0},          // cut short
           {"\xFF", 0, 0},
       }) {
    const auto ch = common::decode_utf8(c.bytes, 0);
    if (c.want == 0) {
      EXPECT_FALSE(ch) << c.bytes;
    } else {
      ASSERT_TRUE(ch) << c.bytes;
      EXPECT_EQ(ch->code_point, c.want);
      EXPECT_EQ(ch->length, c.length);
    }
  }
  EXPECT_FALSE(common::decode_utf8("a", 1));
}

TEST(IsValidUtf8, WholeText) {
  EXPECT_TRUE(common::is_valid_utf8(""));
  EXPECT_TRUE(common::is_valid_utf8("plain — text \xF0\x9F\x98\x80"));
  EXPECT_FALSE(common::is_valid_utf8("ok then \xE2\x82"));
}

TEST(IsValidUtf8, ABadOrGoodCharacterAnywhereInALongAsciiRun) {
  // Long ASCII runs are checked a word at a time: a character at every offset, across word edges.
  const std::string ascii(40, 'a');
  for (std::size_t at = 0; at <= ascii.size(); ++at) {
    for (const auto& [ch, valid] : std::vector<std::pair<std::string, bool>>{
             {"\xFF", false}, {"\xC3", false}, {"\xE2\x82", false}, {"\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true}}) {
      const std::string text = ascii.substr(0, at) + ch + ascii.substr(at);
      EXPECT_EQ(common::is_valid_utf8(text), valid) << at << " " << text;
    }
  }
}
