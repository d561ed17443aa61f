/*
 * Tests two environment helpers: environment_entries, which lists name/value pairs, and
 * env_key_eq, which compares variable names.
 */
#include "platform/env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

TEST(Env, EntriesHoldEveryVariableSplitAtTheFirstEquals) {
  // A value that holds '=' shows the split happens at the first '=' only.
  ASSERT_EQ(setenv("ZELK_ENV_TEST_VALUE", "a=b=c", 1), 0);
  ASSERT_EQ(setenv("ZELK_ENV_TEST_EMPTY", "", 1), 0);
  const auto entries = platform::environment_entries();
  const auto value_of = [&](const std::string& name) -> std::optional<std::string> {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == name; });
    if (it == entries.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(value_of("ZELK_ENV_TEST_VALUE"), "a=b=c");
  // An empty value is still listed; only an unset name is missing.
  EXPECT_EQ(value_of("ZELK_ENV_TEST_EMPTY"), "");
  EXPECT_EQ(value_of("ZELK_ENV_TEST_UNSET"), std::nullopt);
  unsetenv("ZELK_ENV_TEST_VALUE");
  unsetenv("ZELK_ENV_TEST_EMPTY");
}

TEST(Env, NamesCompareExactly) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The comparison is case-sensitive and counts a trailing space; two empty names are equal.
  for (const auto& c : {Case{"PATH", "PATH", true}, Case{"PATH", "Path", false}, Case{"PATH", "PATH ", false},
                        Case{"", "", true}}) {
    EXPECT_EQ(platform::env_key_eq(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

}  // namespace
