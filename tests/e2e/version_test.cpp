/*
 * Checks that both version flags make zelk exit zero and print exactly its name-and-version line.
 */
#include <gtest/gtest.h>

#include "support/test_support.hpp"

using test_support::ZelkSandbox;

TEST(Version, PrintsNameAndVersion) {
  ZelkSandbox box;
  for (const char* flag : {"--version", "-V"}) {
    auto r = box.zelk({flag});
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.out, "zelk 1.11.0\n") << flag;
  }
}
