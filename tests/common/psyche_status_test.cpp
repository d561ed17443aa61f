/*
 * Tests PsycheStatus parsing and the per-id status files that write_psyche_status and
 * read_psyche_status keep under QEV_HOME/status. from_json is checked against a table of accepted
 * and refused texts. The file tests check the exact pretty form written, that a missing or broken
 * file reads as absent without any output, and that ids which would reach outside the folder
 * neither read nor write.
 */
#include "common/psyche_status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using common::PsycheStatus;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

TEST(PsycheStatusText, ReadsOnlyWellFormedRecords) {
  struct Case {
    const char* text;
    bool reads;
  };
  // A record needs an object with exactly one each of generation, session_name and last_started.
  // Key order and extra keys of any shape do not matter, and a trailing newline is allowed.
  // Generation must be a whole number in the unsigned 32-bit range, so -1, 4294967296, 2.5 and the
  // string "3" are refused, as are arrays, a repeated key, a missing key and text after the
  // object.
  for (const auto& c : std::vector<Case>{
           {R"({"generation":3,"session_name":"a-psyche-3-14-30","last_started":"x"})", true},
           {R"({"last_started":"x","extra":[1,{}],"session_name":"s","generation":0})", true},
           {R"({"generation":4294967295,"session_name":"s","last_started":"x"})" "\n", true},
           {R"([3,"s","x"])", false},
           {R"({"generation":3,"session_name":"s"})", false},
           {R"({"generation":-1,"session_name":"s","last_started":"x"})", false},
           {R"({"generation":4294967296,"session_name":"s","last_started":"x"})", false},
           {R"({"generation":2.5,"session_name":"s","last_started":"x"})", false},
           {R"({"generation":"3","session_name":"s","last_started":"x"})", false},
           {R"({"generation":3,"generation":3,"session_name":"s","last_started":"x"})", false},
           {R"({"generation":3,"session_name":"s","last_started":"x"} x)", false},
           {R"([3,"s"])", false},
           {R"([3,"s","x",4])", false},
           {"", false},
           {"{", false},
           {"3", false},
       }) {
    EXPECT_EQ(PsycheStatus::from_json(c.text).has_value(), c.reads) << c.text;
  }
}

class StatusFile : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv home{"QEV_HOME", (tmp / "qev").string()};
  // The path where the status for an id is expected: a .json file named by the id inside the
  // status folder.
  fs::path file(const std::string& id) { return tmp / "qev" / "status" / (id + ".json"); }
};

TEST_F(StatusFile, RoundTripsInItsPrettyForm) {
  const PsycheStatus status{3, "alpha-psyche-3-14-30", "2026-05-20T08:00:00-07:00"};
  common::write_psyche_status("alpha", status);
  // Two-space indentation, one key per line in this order, and no trailing newline.
  EXPECT_EQ(read_file(file("alpha")),
            "{\n  \"generation\": 3,\n  \"session_name\": \"alpha-psyche-3-14-30\",\n  \"last_started\": "
            "\"2026-05-20T08:00:00-07:00\"\n}");
  EXPECT_EQ(common::read_psyche_status("alpha"), status);
}

TEST_F(StatusFile, MissingOrBrokenReadsAsAbsentQuietly) {
  // Stderr is captured so that the last check proves that neither a missing file nor a broken one
  // is reported.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(common::read_psyche_status("alpha"));
  EXPECT_TRUE(fs::is_directory(tmp / "qev" / "status"));  // the lookup makes the folder
  write_file(file("alpha"), "{");
  EXPECT_FALSE(common::read_psyche_status("alpha"));
  // Well-formed JSON that holds a byte that is never valid UTF-8 still reads as absent.
  write_file(file("alpha"), "{\"generation\":1,\"session_name\":\"\xFF\",\"last_started\":\"x\"}");
  EXPECT_FALSE(common::read_psyche_status("alpha"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(StatusFile, IdsThatCouldLeaveTheFolderTouchNothing) {
  write_file(tmp / "qev" / "evil.json", R"({"generation":9,"session_name":"s","last_started":"x"})");
  // The id is refused even though the file it would reach holds a valid record.
  EXPECT_FALSE(common::read_psyche_status("../evil"));
  common::write_psyche_status("../other", PsycheStatus{1, "s", "x"});
  // Nothing is written outside the status folder.
  EXPECT_FALSE(fs::exists(tmp / "qev" / "other.json"));
}

}  // namespace
