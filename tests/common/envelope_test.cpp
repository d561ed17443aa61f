/*
 * Checks parse_two_slice, extract_tag and trim against tables of inputs. Each slice is the trimmed
 * text between a tag's first opening and the first closing after it, whichever tag comes first.
 * When neither slice is found, the whole trimmed payload becomes the live slice.
 */
#include "common/envelope.hpp"
#include "common/whitespace.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using common::TwoSlice;

namespace {
// Shorthand so the table's rows can write an absent slice as none.
const std::nullopt_t none = std::nullopt;
}

TEST(ParseTwoSlice, Cases) {
  struct Case {
    std::string payload;
    std::optional<std::string> live;
    std::optional<std::string> project;
  };
  // Tags match only in exact lower case with no space before the bracket. An unclosed live tag
  // gives no live slice once a project slice is found, and a tag nested in the other's body is
  // still found.
  for (const auto& c : std::vector<Case>{
           {"<live-context>\nonly live\n</live-context>", "only live", none},
           {"<project-context>only project</project-context>", none, "only project"},
           {"<live-context>L first</live-context>\n<project-context>P after</project-context>", "L first", "P after"},
           {"<project-context>P first</project-context>\n<live-context>L after</live-context>", "L after", "P first"},
           {"<live-context></live-context><project-context></project-context>", "", ""},
           {"<live-context>\nrole: <i>evolving</i>\n<details>foo</details>\n</live-context>",
            "role: <i>evolving</i>\n<details>foo</details>", none},
           {"  no tags at all — just plain prose\n", "no tags at all — just plain prose", none},
           {"<live-context>\n\n   agent body   \n\n</live-context>", "agent body", none},
           {"<live-context>\noops no close\n<project-context>\nproject body\n</project-context>", none,
            "project body"},
           {"<live-context>\nbroken\n", "<live-context>\nbroken", none},
           {"", "", none},
           {" \t\r\n ", "", none},
           {"preamble <live-context>a</live-context> middle <project-context>b</project-context> tail", "a", "b"},
           {"<live-context>x <live-context>y</live-context> z</live-context>", "x <live-context>y", none},
           {"<live-context>one</live-context><live-context>two</live-context>", "one", none},
           {"<Live-Context>a</Live-Context>", "<Live-Context>a</Live-Context>", none},
           {"<live-context >a</live-context>", "<live-context >a</live-context>", none},
           {"<live-context>a <project-context>b</project-context></live-context>", "a <project-context>b</project-context>",
            "b"},
       }) {
    // Compares both slices at once and prints the payload on failure.
    EXPECT_EQ(common::parse_two_slice(c.payload), (TwoSlice{c.live, c.project})) << c.payload;
  }
}

TEST(ExtractTag, AnyTagName) {
  EXPECT_EQ(common::extract_tag("<a>x</a>", "a"), "x");
  // The closing tag is sought only after the opening one, so a close that comes first finds
  // nothing.
  EXPECT_EQ(common::extract_tag("</a><a>x", "a"), std::nullopt);
  EXPECT_EQ(common::extract_tag("no tags", "a"), std::nullopt);
}

TEST(TrimUnicodeWhitespace, TrimsEveryWhiteSpaceCharacterAndNothingElse) {
  // no-break space, ideographic space, paragraph separator, next line, vertical tab, form feed
  EXPECT_EQ(common::trim("\u00A0\u3000\v\f body \u2029\u0085\u202F"), "body");
  // Characters that only sit beside spaces, such as the em dash, stay.
  EXPECT_EQ(common::trim("\u2014é\u2014"), "\u2014é\u2014");
  EXPECT_EQ(common::trim("\u200Bzero width\u200B"), "\u200Bzero width\u200B");
  // A byte that is not valid UTF-8 stays while the ASCII spaces around it go.
  EXPECT_EQ(common::trim(" \xFF "), "\xFF");
  EXPECT_EQ(common::trim("\xA0 x"), "\xA0 x");  // a stray byte is not a space
}
