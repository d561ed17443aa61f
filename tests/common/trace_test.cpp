/*
 * Checks that trace_enabled reads the trace variable anew at each call and is on for any set value
 * except empty, exactly "0", or bytes that are not valid text.
 */
#include "common/trace.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

// Matching is exact and untrimmed: "00", " 0", "0 " and even "false" all count as on.
TEST(TraceEnabled, FollowsTheVariable) {
  struct Case {
    std::optional<std::string> value;  // nothing: unset
    bool want;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, false},
                                         {"", false},
                                         {"0", false},
#ifndef _WIN32  // the Windows environment holds UTF-16 text, where no value is invalid
                                         {"\xFF", false},
#endif
                                         {"1", true},
                                         {"yes", true},
                                         {"00", true},
                                         {"false", true},
                                         {" 0", true},
                                         {"0 ", true}}) {
    test_support::ScopedEnv env(common::TRACE_ENV, c.value);
    EXPECT_EQ(common::trace_enabled(), c.want) << (c.value ? "'" + *c.value + "'" : "unset");
  }
}

// The first scope ends before the second call, so an answer cached from that call would still read
// true.
TEST(TraceEnabled, ReadsTheVariableAtEveryCall) {
  {
    test_support::ScopedEnv on(common::TRACE_ENV, "1");
    EXPECT_TRUE(common::trace_enabled());
  }
  test_support::ScopedEnv off(common::TRACE_ENV, std::nullopt);
  EXPECT_FALSE(common::trace_enabled());
}
