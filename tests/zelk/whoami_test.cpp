/*
 * Checks how zelk::find_own_perch picks the perch belonging to the current session. Each test
 * points QEV_HOME into a fresh temporary directory, unsets ZELK_SESSION_ID, and writes perch
 * records under common::zelkery_dir(). A session-id match wins; failing that, a perch whose
 * parent_pid is this process's parent is used.
 */
#include "zelk/whoami.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/process.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::make_perch;
using test_support::perch_record;
using test_support::ScopedEnv;

class Whoami : public ::testing::Test {
 protected:
  // tmp_ is declared before home_, so it is constructed first and its path is ready when read
  // here.
  Whoami() : home_("QEV_HOME", (tmp_ / "q").string()), session_("ZELK_SESSION_ID", std::nullopt) {}
  // Runs after the constructor, so the directory follows the overridden QEV_HOME.
  void SetUp() override { z_ = common::zelkery_dir(); }

  // A record with a session id and, when given, the Claude Code process that owns it.
  static std::string owned(const std::string& id, const std::string& state, const std::string& session,
                           std::optional<std::uint32_t> parent) {
    std::string text = perch_record(id, "1", state, parent ? ",\"parent_pid\":" + std::to_string(*parent) : "");
    // 15 is the length of "session_id":"", the empty field replaced here with the given id.
    return text.replace(text.find(R"("session_id":"")"), 15, R"("session_id":")" + session + "\"");
  }

  test_support::TempDir tmp_;
  ScopedEnv home_;
  ScopedEnv session_;
  fs::path z_;
};

TEST_F(Whoami, BySessionIdFirst) {
  auto owner = common::get_parent_pid();
  ASSERT_TRUE(owner);
  make_perch(z_ / "by-pid", owned("by-pid", "listener", "s-other", owner), true);
  make_perch(z_ / "by-session", owned("by-session", "live", "s-1", std::nullopt), true);
  {
    ScopedEnv session("ZELK_SESSION_ID", "s-1");
    auto own = zelk::find_own_perch();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->id, "by-session");
  }
  {
    ScopedEnv session("ZELK_SESSION_ID", "s-unknown");
    auto own = zelk::find_own_perch();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->id, "by-pid");
  }
  // Both inner overrides are gone, so only the parent pid can match.
  auto own = zelk::find_own_perch();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->id, "by-pid");
}

TEST_F(Whoami, SkipsPerchesThatCannotSpeakForTheSession) {
  auto owner = common::get_parent_pid();
  ASSERT_TRUE(owner);
  ScopedEnv session("ZELK_SESSION_ID", "s-1");
  make_perch(z_ / "stopped", owned("stopped", "listener", "s-1", owner), false);
  for (const char* state : {"psyche", "spine", "touch", "working"}) {
    make_perch(z_ / state, owned(state, state, "s-1", owner), true);
  }
  // owner + 1 keeps this perch's parent_pid from matching.
  make_perch(z_ / "stranger", owned("stranger", "listener", "s-2", *owner + 1), true);
  EXPECT_FALSE(zelk::find_own_perch());
}

}  // namespace
