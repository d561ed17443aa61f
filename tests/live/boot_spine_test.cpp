/*
 * Table-tests how the id of a dead psyche is read from a message: each case pairs a message with
 * the id it must give, or with nothing.
 */
#include "live/boot_spine.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(ExtractPsycheDeadId, Table) {
  struct Case {
    std::string message;
    std::optional<std::string> want;
  };
  // The cases show the reading rules. The marker needs white space after it. The id ends at a line
  // feed or "<", so trailing words make it invalid. Only letters, digits, "_" and "-" pass.
  // Surrounding white space is trimmed, Unicode spaces and CR included. Only the first marker is
  // read.
  const std::vector<Case> cases = {
      {"PSYCHE_DEAD: alpha-psyche", "alpha-psyche"},
      {"PSYCHE_DEAD: alpha-psyche\nsecond line\nthird", "alpha-psyche"},
      {R"(<EVENT type="msg" from="spine-touch">PSYCHE_DEAD: alpha-psyche</EVENT>)", "alpha-psyche"},
      {"some words before PSYCHE_DEAD: a_1-psyche and after", std::nullopt},  // the id runs to the end
      {"before PSYCHE_DEAD: a_1-psyche<br>after", "a_1-psyche"},
      {"PSYCHE_DEAD:   alpha-psyche \r\n", "alpha-psyche"},
      {"PSYCHE_DEAD: ", std::nullopt},
      {"PSYCHE_DEAD: \n", std::nullopt},
      {R"(<EVENT type="msg" from="bob">hello</EVENT>)", std::nullopt},
      {"PSYCHE_DEAD:alpha-psyche", std::nullopt},
      {"PSYCHE_DEAD: alpha psyche", std::nullopt},
      {"PSYCHE_DEAD: alpha.psyche", std::nullopt},
      {"PSYCHE_DEAD: ../alpha", std::nullopt},
      {"PSYCHE_DEAD: \xC3\xA9t\xC3\xA9", std::nullopt},
      // Only the first marker counts, acceptable or not.
      {"PSYCHE_DEAD: first\nPSYCHE_DEAD: second", "first"},
      {"PSYCHE_DEAD: bad/id\nPSYCHE_DEAD: good", std::nullopt},
      {"PSYCHE_DEAD: \xE2\x80\x83" "alpha\xE2\x80\x83", "alpha"},  // Unicode white space trims too
  };
  for (const auto& c : cases) {
    auto got = live::extract_psyche_dead_id(c.message);
    // The result is turned into an optional owned string, so that a found id and an absence each
    // compare with the wanted value in one check.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.message;
  }
}

}  // namespace
