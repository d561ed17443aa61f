/*
 * Checks the drift suppression markers under the home's suppressions folder. suppress_drift_result
 * writes an empty marker named after the agent id and the project. is_suppressed reports one only
 * for that exact pair. Both refuse values that are empty, too long, or hold a slash, a space or a
 * dot. The fixture points QEV_HOME into a fresh temporary folder, so each test starts with no
 * home.
 */
#include "live/drift.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

class DriftSuppression : public ::testing::Test {
 protected:
  fs::path home() const { return tmp_ / "qev"; }
  fs::path dir() const { return home() / "suppressions"; }

  test_support::TempDir tmp_;
  test_support::ScopedEnv home_{"QEV_HOME", (tmp_ / "qev").string()};
};

TEST_F(DriftSuppression, MarkerPathAndFirstWrite) {
  // remove_all makes sure the folder is absent, so the first suppress call must create it.
  EXPECT_EQ(live::suppression_marker_path("a", "p"), dir() / "a__p.marker");
  fs::remove_all(dir());
  ASSERT_TRUE(live::suppress_drift_result("alpha", "proj"));
  const auto marker = dir() / "alpha__proj.marker";
  ASSERT_TRUE(fs::is_regular_file(marker));
  EXPECT_EQ(fs::file_size(marker), 0u);
  // A second write over an existing marker succeeds and leaves it empty.
  ASSERT_TRUE(live::suppress_drift_result("alpha", "proj")) << "writing again is success";
  EXPECT_EQ(fs::file_size(marker), 0u);
}

TEST_F(DriftSuppression, IsSuppressedForTheExactPairOnly) {
  EXPECT_FALSE(live::is_suppressed("alpha", "proj"));
  ASSERT_TRUE(live::suppress_drift_result("alpha", "proj"));
  EXPECT_TRUE(live::is_suppressed("alpha", "proj"));
  EXPECT_FALSE(live::is_suppressed("beta", "proj"));
  EXPECT_FALSE(live::is_suppressed("alpha", "other"));
}

TEST_F(DriftSuppression, RefusedValuesCreateNothing) {
  const std::string long_id(65, 'a');
  struct Case {
    std::string self_id;
    std::string project;
    std::string error;
  };
  // The error is INVALID_ID: followed by the refused value; when both are bad, the agent id is
  // named.
  for (const auto& c : std::vector<Case>{
           {"", "p", "INVALID_ID:"},
           {"a", "", "INVALID_ID:"},
           {"../etc", "p", "INVALID_ID:../etc"},
           {"../x", "../y", "INVALID_ID:../x"},
           {"a", "foo/bar", "INVALID_ID:foo/bar"},
           {"a", "a b", "INVALID_ID:a b"},
           {"a", "my.app", "INVALID_ID:my.app"},
           {long_id, "p", "INVALID_ID:" + long_id},
           {"a", long_id, "INVALID_ID:" + long_id},
       }) {
    auto result = live::suppress_drift_result(c.self_id, c.project);
    ASSERT_FALSE(result) << c.self_id << " " << c.project;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(live::is_suppressed(c.self_id, c.project));
  }
  // Checking every value before any path is built keeps the home from being created at all.
  EXPECT_FALSE(fs::exists(home())) << "a refused value reaches no folder";
  // 64 characters is accepted, one more is refused.
  EXPECT_TRUE(live::suppress_drift_result(std::string(64, 'a'), std::string(64, 'b')));
}

TEST_F(DriftSuppression, WriteFailuresNameTheStep) {
  fs::create_directories(home());
  // A file at the folder's name makes the folder step fail; below, a folder at the marker's name
  // makes the write fail. Each error names its own step.
  test_support::write_file(dir(), "a file where the folder belongs");
  auto result = live::suppress_drift_result("alpha", "proj");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("failed to create suppression dir: ")) << result.error();

  fs::remove(dir());
  fs::create_directories(dir() / "alpha__proj.marker");
  result = live::suppress_drift_result("alpha", "proj");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("failed to write suppression marker: ")) << result.error();
}

}  // namespace
