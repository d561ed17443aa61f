/*
 * Checks common::validate_agent_id against ids made only of ASCII letters, digits, '_' and '-'
 * with a length of 1 to 64. It also checks ids that break that rule by length, by path, shell or
 * quote characters, by whitespace, control or NUL bytes, or by non-ASCII bytes. On refusal the
 * error carries the id exactly as given, and its message quotes that id unchanged.
 */
#include "common/id_validate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(ValidateAgentId, Accepts) {
  for (const std::string& id : std::vector<std::string>{"A1", "a_b_c", "X-Y-Z-9", "-", "_x-", "0123", std::string(64, 'a')}) {
    EXPECT_TRUE(common::validate_agent_id(id)) << id;
  }
}

TEST(ValidateAgentId, Rejects) {
  for (const std::string& id : {std::string(), std::string(65, 'a'), std::string("../x"), std::string("a/b"),
                               std::string("a\\b"), std::string("a.b"), std::string("a b"), std::string("a;b"),
                               std::string("a|b"), std::string("a&b"), std::string("a$b"), std::string("a`b"),
                               std::string("a\"b"), std::string("a'b"), std::string("a\nb"), std::string("a\0b", 3),
                               std::string("caf\xC3\xA9"), std::string(" a"), std::string("a\t")}) {
    const auto result = common::validate_agent_id(id);
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error().id, id);
  }
}

TEST(ValidateAgentId, MessageShowsTheIdUnchanged) {
  const auto result = common::validate_agent_id("my agent");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "invalid agent_id 'my agent': must match [A-Za-z0-9_-]{1,64}");
}
