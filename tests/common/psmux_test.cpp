/*
 * Tests that Psmux::create looks for psmux.exe in the bin folder under the home that QEV_HOME
 * names, and the exact layout that frame_message gives an incoming message.
 */
#include "common/psmux.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

// Members are built in declaration order: home_ is a not-yet-existing child of tmp_, and home_env_
// points QEV_HOME at it, so each test starts from a home with no bin folder.
class PsmuxHome : public ::testing::Test {
 protected:
  test_support::TempDir tmp_;
  fs::path home_ = tmp_ / "fresh-home";
  test_support::ScopedEnv home_env_{"QEV_HOME", home_.string()};
};

TEST_F(PsmuxHome, MissingMultiplexerIsNotFoundAndBinIsCreated) {
  auto p = common::Psmux::create();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(p.error().message, "psmux.exe not found at " + (home_ / "bin" / "psmux.exe").string());
  // The failed lookup still leaves the bin folder behind, so create makes it before it looks.
  EXPECT_TRUE(fs::is_directory(home_ / "bin"));
}

TEST_F(PsmuxHome, AnyEntryOfThatNameIsFound) {
  // An empty file is enough, so create checks only that the name exists, not what it holds.
  test_support::write_file(home_ / "bin" / "psmux.exe", "");
  auto p = common::Psmux::create();
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->exe, home_ / "bin" / "psmux.exe");
}

TEST(PsmuxFrame, Layout) {
  std::string framed = common::frame_message("alpha", "hello world");
  EXPECT_EQ(framed, "--- [INCOMING] message from alpha ---\nhello world");
  // 49 is 37 for the header line, 1 for the newline and 11 for the body, so nothing follows the
  // body.
  EXPECT_EQ(framed.size(), 49u);
  // The body is copied as is: markup characters are not escaped and a trailing newline is not
  // trimmed.
  EXPECT_EQ(common::frame_message("x", "a\n<b>&\n"), "--- [INCOMING] message from x ---\na\n<b>&\n");
}

}  // namespace
