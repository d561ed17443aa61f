/*
 * Checks that the primer body matches a stored fixture exactly, opens with the qev-primer tag and
 * its version line, ends with the closing tag, and holds no escape character.
 */
#include "zelk/primer.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

TEST(Primer, BlockIsVerbatim) {
  EXPECT_EQ(zelk::primer::build_primer_body(),
            test_support::read_file(test_support::fixtures_dir() / "primer" / "primer_block.txt"));
}

TEST(Primer, HoldsNoEscapeCharacter) {
  std::string body = zelk::primer::build_primer_body();
  EXPECT_EQ(body.find('\x1b'), std::string::npos);
  EXPECT_TRUE(body.starts_with("<qev-primer>\n  <version>1.11.0</version>\n"));
  EXPECT_TRUE(body.ends_with("</qev-primer>"));
}

}  // namespace
