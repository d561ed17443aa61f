/*
 * Checks that a failed Result keeps the message given to fail.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

TEST(Error, FailCarriesItsMessage) {
  common::Result<int> r = common::fail("NO_PERCH: x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "NO_PERCH: x");
}
