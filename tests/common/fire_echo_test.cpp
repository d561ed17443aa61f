/*
 * Checks is_claude_uuid_shape, which accepts only hexadecimal digits in groups of 8, 4, 4, 4 and
 * 12 joined by dashes, in any letter case.
 */
#include "common/fire_echo.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(ClaudeUuidShape, AcceptsEitherCaseAndTheNilId) {
  // Mixed case within one id and the all-zero nil id both pass.
  for (const char* id : {"12345678-1234-1234-1234-123456789012", "abcdef01-ABCD-ef01-CDEF-0123456789aB",
                         "00000000-0000-0000-0000-000000000000"}) {
    EXPECT_TRUE(common::is_claude_uuid_shape(id)) << id;
  }
}

TEST(ClaudeUuidShape, RefusesEveryOtherText) {
  const std::string good = "12345678-1234-1234-1234-123456789012";
  // Each text breaks the shape once: empty, one character short or long, a dash moved or swapped
  // for an underscore, a last character just outside the hex ranges, or two bytes of one UTF-8
  // character in place of the last two digits, which keeps the byte length.
  for (const std::string& id : {std::string(), good.substr(1), good + "0", std::string("prior-uuid"),
                               std::string("123456789-234-1234-1234-123456789012"),  // dash moved
                               std::string("12345678-1234-1234-1234-12345678901G"),
                               std::string("12345678-1234-1234-1234-12345678901Z"),
                               std::string("12345678-1234-1234-1234-12345678901/"),
                               std::string("12345678_1234-1234-1234-123456789012"),
                               std::string("12345678-1234-1234-1234-1234567890\xC3\xA9")}) {
    EXPECT_FALSE(common::is_claude_uuid_shape(id)) << id;
  }
}
