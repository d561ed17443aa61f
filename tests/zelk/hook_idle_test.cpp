/*
 * Checks zelk::write_idle_sentinel against perches laid out under a temporary QEV_HOME. For each
 * case the test builds zelkery/<id>/info.json and zelkery/<id>-psyche/ready as the case asks, sets
 * or clears ZELK_ECHO_COMMUNE, calls the function once, and looks for an empty .more-done file in
 * the psyche folder. The cases show the sentinel appears only when four things hold: the guard is
 * unset, empty or not UTF-8; the record parses; its state is "live" with a non-empty session id;
 * and the ready file exists.
 */
#include "zelk/hook_idle.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/types.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

// Builds a perch record as one line of JSON in which only the id, state and session vary and every
// other key holds a fixed value; the inputs are pasted in unescaped, so they must not contain
// quotes.
std::string idle_record(const std::string& id, const std::string& state, const std::string& session) {
  return R"({"zelk_id":")" + id + R"(","started":"s","mode":"listen","pid":1,"session_id":")" + session +
         R"(","state":")" + state + R"("})";
}

TEST(IdleSentinel, WrittenOnlyForALiveSessionWithItsPsycheUp) {
  struct Case {
    const char* what;
    std::optional<std::string> guard;  // ZELK_ECHO_COMMUNE
    std::optional<std::string> info;   // the Self perch record
    bool psyche_ready;
    bool want;
  };
  const std::string live = idle_record("me", "live", "sess-uuid-1");
  const std::vector<Case> cases = {
      {"live, session, psyche up", std::nullopt, live, true, true},
      {"guard set", "1", live, true, false},
      {"guard set to anything", "no", live, true, false},
      {"guard empty counts as unset", "", live, true, true},
#ifndef _WIN32  // the Windows environment holds UTF-16 text, where no value is invalid
      {"guard not UTF-8 counts as unset", "\xff", live, true, true},
#endif
      {"no record", std::nullopt, std::nullopt, true, false},
      {"record does not parse", std::nullopt, "{not json", true, false},
      {"record lacks keys", std::nullopt, "{}", true, false},
      {"listener", std::nullopt, idle_record("me", "listener", "sess-uuid-1"), true, false},
      {"capsule", std::nullopt, idle_record("me", "capsule", "sess-uuid-1"), true, false},
      {"psyche", std::nullopt, idle_record("me", "psyche", "sess-uuid-1"), true, false},
      {"working", std::nullopt, idle_record("me", "working", "sess-uuid-1"), true, false},
      {"live without session", std::nullopt, idle_record("me", "live", ""), true, false},
      {"psyche not ready", std::nullopt, live, false, false},
  };
  // Each case gets a fresh temporary tree and its own environment, so no record, ready file or
  // sentinel carries over from one case to the next; a nullopt guard stands for the variable being
  // absent.
  for (const auto& c : cases) {
    TempDir tmp;
    ScopedEnv home("QEV_HOME", (tmp / "qev").string());
    ScopedEnv guard("ZELK_ECHO_COMMUNE", c.guard);
    const fs::path zelkery = tmp / "qev" / "zelkery";
    fs::create_directories(zelkery / "me");
    fs::create_directories(zelkery / "me-psyche");
    if (c.info) write_file(zelkery / "me" / "info.json", *c.info);
    if (c.psyche_ready) write_file(zelkery / "me-psyche" / "ready", "");
    // The function is called once per case with the perch id "me", so the sentinel it may write is
    // looked for in the sibling folder me-psyche.
    zelk::write_idle_sentinel("me");
    const fs::path sentinel = zelkery / "me-psyche" / ".more-done";
    EXPECT_EQ(fs::exists(sentinel), c.want) << c.what;
    // The size is checked only when the file exists, so a missing sentinel reports one failure,
    // not two.
    if (c.want && fs::exists(sentinel)) {
      EXPECT_EQ(fs::file_size(sentinel), 0u) << c.what;
    }
  }
}

// The psyche folder is looked for only as the sibling zelkery/<id>-psyche, never inside the
// perch's nested folder, and the function does not create that sibling when it is absent.
TEST(IdleSentinel, AnOldSentinelIsEmptiedAndANestedPsycheIsNotConsulted) {
  TempDir tmp;
  ScopedEnv home("QEV_HOME", (tmp / "qev").string());
  ScopedEnv guard("ZELK_ECHO_COMMUNE", std::nullopt);
  const fs::path zelkery = tmp / "qev" / "zelkery";
  fs::create_directories(zelkery / "me" / "nested" / "me-psyche");
  write_file(zelkery / "me" / "info.json", idle_record("me", "live", "s"));
  write_file(zelkery / "me" / "nested" / "me-psyche" / "ready", "");
  zelk::write_idle_sentinel("me");
  EXPECT_FALSE(fs::exists(zelkery / "me" / "nested" / "me-psyche" / ".more-done"));
  EXPECT_FALSE(fs::exists(zelkery / "me-psyche"));

  // Now the sibling psyche folder exists and is ready, and .more-done already holds text; the call
  // must leave it at zero bytes rather than keep or append to the old contents.
  fs::create_directories(zelkery / "me-psyche");
  write_file(zelkery / "me-psyche" / "ready", "");
  write_file(zelkery / "me-psyche" / ".more-done", "leftover");
  zelk::write_idle_sentinel("me");
  EXPECT_EQ(fs::file_size(zelkery / "me-psyche" / ".more-done"), 0u);
}

}  // namespace
