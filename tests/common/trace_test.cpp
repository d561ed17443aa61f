#include "common/trace.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

TEST(TraceEnabled, FollowsTheVariable) {
  struct Case {
    std::optional<std::string> value;  // nothing: unset
    bool want;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, false},
                                         {"", false},
                                         {"0", false},
                                         {"\xFF", false},
                                         {"1", true},
                                         {"yes", true},
                                         {"00", true},
                                         {"false", true},
                                         {" 0", true},
                                         {"0 ", true}}) {
    if (c.value) {
      setenv(common::TRACE_ENV, c.value->c_str(), 1);
    } else {
      unsetenv(common::TRACE_ENV);
    }
    EXPECT_EQ(common::trace_enabled(), c.want) << (c.value ? "'" + *c.value + "'" : "unset");
  }
  unsetenv(common::TRACE_ENV);
}

TEST(TraceEnabled, ReadsTheVariableAtEveryCall) {
  setenv(common::TRACE_ENV, "1", 1);
  EXPECT_TRUE(common::trace_enabled());
  unsetenv(common::TRACE_ENV);
  EXPECT_FALSE(common::trace_enabled());
}
