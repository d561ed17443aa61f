/*
 * Tests the session cleanup code: how the session id is chosen, the exact text a record must hold
 * to match it, how the SessionEnd hook payload is read, and what cleanup does to perch folders
 * under a temporary QEV_HOME. The Cleanup fixture builds each perch as a folder with an inbox, an
 * info.json record and a ready file. That lets a test tell a cleaned perch (ready gone, record
 * kept) from one removed whole. Stderr is captured around each cleanup call and compared with
 * cleaned_line for every perch that went.
 */
#include "zelk/cleanup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

// An empty argument counts as absent, so the environment is read next. An empty environment value
// counts as no session at all.
TEST(CleanupSessionId, ArgumentThenEnvironmentThenNone) {
  struct Case {
    const char* what;
    std::optional<std::string> argument;
    std::optional<std::string> env;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"argument", "s-arg", "s-env", "s-arg"},
      {"empty argument falls to the environment", "", "s-env", "s-env"},
      {"no argument", std::nullopt, "s-env", "s-env"},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt},
      {"both empty", "", "", std::nullopt},
#ifndef _WIN32  // the Windows environment holds UTF-16 text, where no value is invalid
      {"environment not UTF-8", std::nullopt, "\xff\xfe", std::nullopt},
#endif
  };
  // Each case gets its own ScopedEnv inside the loop body, so one case's ZELK_SESSION_ID does not
  // carry into the next.
  for (const auto& c : cases) {
    ScopedEnv env("ZELK_SESSION_ID", c.env);
    EXPECT_EQ(zelk::cleanup_session_id(c.argument), c.want) << c.what;
  }
}

// The needle is the compact JSON member with no space after the colon, and the id is JSON-escaped.
// For example, a"b\c becomes a\"b\\c, so a record holds the needle only if it stores that exact
// value.
TEST(CleanupSessionId, NeedleIsTheCompactWritersForm) {
  EXPECT_EQ(zelk::session_id_needle("abc-123"), R"("session_id":"abc-123")");
  EXPECT_EQ(zelk::session_id_needle(R"(a"b\c)"), R"("session_id":"a\"b\\c")");
  // Pins the exact stderr line for one cleaned perch; the cleanup tests below compare captured
  // stderr against this.
  EXPECT_EQ(zelk::cleaned_line("alpha"), "\x1b[36m\xE2\x9C\x96 CLEANED:alpha (session cleanup)\x1b[0m\n");
}

// An id comes back only for a JSON object whose session_id is one non-empty string. A reason of
// "clear" yields none. Duplicate keys, a leading BOM, empty text and non-JSON also yield none.
TEST(HookSessionEnd, TheSessionThatEnded) {
  struct Case {
    const char* payload;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"session_id":"S","hook_event_name":"SessionEnd","reason":"prompt_input_exit"})", "S"},
           {R"({"session_id":"S","reason":"other"})", "S"},
           {R"({"session_id":"S"})", "S"},
           {R"({"session_id":"S","reason":"logout","extra":{"nested":[1]}})", "S"},
           // The process goes on after a /clear, with the same perch under the next session id.
           {R"({"session_id":"S","reason":"clear"})", std::nullopt},
           {R"({"session_id":"","reason":"other"})", std::nullopt},
           {R"({"session_id":null})", std::nullopt},
           {R"({"session_id":5})", std::nullopt},
           {R"({"reason":"other"})", std::nullopt},
           {R"({"session_id":"S","session_id":"T"})", std::nullopt},
           {"\xEF\xBB\xBF{\"session_id\":\"S\"}", std::nullopt},
           {"", std::nullopt},
           {"not json", std::nullopt},
       }) {
    // The payload is streamed after the failure so a failing row names its own case.
    EXPECT_EQ(zelk::ended_session(c.payload), c.want) << c.payload;
  }
}

// Builds an info.json in the compact form, with no spaces, so session_id_needle matches it as
// text. The pid is spliced in raw, so a caller can pass a quoted string to give a record a
// non-numeric pid.
std::string record(const std::string& id, const std::string& state, const std::string& session,
                   const std::string& pid = "0") {
  return R"({"zelk_id":")" + id + R"(","started":"s","mode":"listen","pid":)" + pid + R"(,"session_id":")" +
         session + R"(","state":")" + state + R"("})";
}

class Cleanup : public ::testing::Test {
 protected:
  TempDir tmp_;
  // Points QEV_HOME into the temporary folder; z_ is the zelkery folder under it that cleanup
  // walks.
  ScopedEnv home_{"QEV_HOME", (tmp_ / "qev").string()};
  // Cleared so that cleanup_session_id cannot pick up the session of whatever runs the tests.
  ScopedEnv session_{"ZELK_SESSION_ID", std::nullopt};
  fs::path z_ = tmp_ / "qev" / "zelkery";

  // Makes one perch folder at rel under z_, with an empty inbox, the given record and an empty
  // ready marker, and returns its path.
  fs::path perch(const fs::path& rel, const std::string& info) {
    fs::path dir = z_ / rel;
    fs::create_directories(dir / "inbox");
    write_file(dir / "info.json", info);
    write_file(dir / "ready", "");
    return dir;
  }
};

// Both nullopt and an empty string mean no session. No perch is touched and nothing is printed,
// but .session-cache is still removed.
TEST_F(Cleanup, WithoutASessionOnlyTheCacheGoes) {
  perch("empty", record("empty", "listener", ""));
  perch("w", record("w", "working", ""));
  write_file(z_ / ".session-cache", "{}");
  testing::internal::CaptureStderr();
  zelk::cleanup(std::nullopt);
  zelk::cleanup(std::string());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(z_ / ".session-cache"));
  // Both perches have an empty session_id, which must not match the empty session either.
  EXPECT_TRUE(fs::exists(z_ / "empty" / "ready"));
  EXPECT_TRUE(fs::exists(z_ / "w" / "ready"));
}

// Only "match" holds the needle for S. "spaced" has a space after the colon. "quoted" stores S\"x,
// "tee" is T, "elsewhere" names S only inside a nested member, and "prefix" only starts with S.
TEST_F(Cleanup, OnlyTheWritersExactFormMatches) {
  perch("spaced", R"({"zelk_id":"spaced","started":"s","mode":"listen","pid":0,"session_id": "S","state":"listener"})");
  perch("quoted", record("quoted", "listener", R"(S\"x)"));  // its session is S"x
  perch("tee", record("tee", "listener", "T"));
  perch("elsewhere",
        R"({"zelk_id":"elsewhere","started":"s","mode":"listen","pid":0,"session_id":"T","state":"listener",)"
        R"("note":{"session_id":"S"}})");
  perch("prefix", record("prefix", "listener", "S-longer"));
  perch("match", record("match", "listener", "S"));
  testing::internal::CaptureStderr();
  zelk::cleanup(std::string("S"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), zelk::cleaned_line("match"));
  for (const char* kept : {"spaced", "quoted", "tee", "elsewhere", "prefix"}) {
    EXPECT_TRUE(fs::exists(z_ / kept / "ready")) << kept;
  }
  EXPECT_FALSE(fs::exists(z_ / "match" / "ready"));
  // Cleaning a live-record perch removes its ready marker but leaves its record in place.
  EXPECT_TRUE(fs::exists(z_ / "match" / "info.json"));

  // A session id is matched as the value it is: quotes in it cannot reach into the next member.
  testing::internal::CaptureStderr();
  // Unescaped, this id would read as text that the tee record contains. Escaping its quotes
  // changes the needle, so nothing matches.
  zelk::cleanup(std::string(R"(T","state":"listener)"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fs::exists(z_ / "tee" / "ready"));
  testing::internal::CaptureStderr();
  // S"x escapes to S\"x, which is exactly what the quoted perch stores, so it goes now.
  zelk::cleanup(std::string(R"(S"x)"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), zelk::cleaned_line("quoted"));
  EXPECT_FALSE(fs::exists(z_ / "quoted" / "ready"));
}

// A record that holds the needle but cannot be read as a known record is removed whole. "busy",
// whose pid is text, only loses its ready marker. "other-broken" lacks the needle and stays. The
// not-UTF-8 record is left alone.
TEST_F(Cleanup, RecordsThatDoNotReadAreRemovedWhenTheyCarryTheSession) {
  perch("broken", R"({"session_id":"S","state":"listener")");   // cut short
  perch("unknown-state", R"({"zelk_id":"u","started":"s","mode":"m","pid":0,"session_id":"S","state":"odd"})");
  perch("busy", record("busy", "listener", "S", "\"BUSY\""));
  perch("other-broken", R"({"session_id":"T")");
  fs::create_directories(z_ / "not-utf8");
  write_file(z_ / "not-utf8" / "info.json", "{\"session_id\":\"S\",\"x\":\"\xff\"}");
  testing::internal::CaptureStderr();
  zelk::cleanup(std::string("S"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(z_ / "broken"));
  EXPECT_FALSE(fs::exists(z_ / "unknown-state"));
  EXPECT_TRUE(fs::exists(z_ / "busy" / "info.json"));
  EXPECT_FALSE(fs::exists(z_ / "busy" / "ready"));
  EXPECT_TRUE(fs::exists(z_ / "other-broken" / "ready"));
  EXPECT_TRUE(fs::exists(z_ / "not-utf8" / "info.json"));  // not text: not read, not touched
  for (const char* id : {"broken", "unknown-state", "busy"}) {
    EXPECT_NE(err.find(zelk::cleaned_line(id)), std::string::npos) << id;
  }
  // Nothing at all is printed for the perch that stayed.
  EXPECT_EQ(err.find("other-broken"), std::string::npos);
}

// A /clear moves the session's perch to the next session id, but not the worker perches made for its
// subagents before: they go with their parent when the session ends, whichever session they name.
TEST_F(Cleanup, WorkersGoWithTheirParentWhateverSessionTheyName) {
  // ana names S2 and is cleaned; its nested workers go whole whatever session they name. ana-x is
  // not a worker, bea belongs to T, and psy is a psyche, so all three stay with their nested
  // perches.
  perch("ana", record("ana", "listener", "S2"));
  perch("ana/nested/ana-w1", record("ana-w1", "working", "S1"));  // made before the /clear
  perch("ana/nested/ana-w2", record("ana-w2", "working", "S2"));
  perch("ana/nested/ana-x", record("ana-x", "listener", "S1"));   // nested, but no worker
  perch("bea", record("bea", "listener", "T"));
  perch("bea/nested/bea-w1", record("bea-w1", "working", "S1"));  // its parent is another session's
  perch("psy", record("psy", "psyche", "S2"));
  perch("psy/nested/psy-w1", record("psy-w1", "working", "S1"));  // a psyche perch stays, and so its workers
  testing::internal::CaptureStderr();
  zelk::cleanup(std::string("S2"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(z_ / "ana" / "ready"));
  EXPECT_TRUE(fs::exists(z_ / "ana" / "info.json"));
  EXPECT_FALSE(fs::exists(z_ / "ana" / "nested" / "ana-w1"));
  EXPECT_FALSE(fs::exists(z_ / "ana" / "nested" / "ana-w2"));
  EXPECT_TRUE(fs::exists(z_ / "ana" / "nested" / "ana-x" / "ready"));
  EXPECT_TRUE(fs::exists(z_ / "bea" / "nested" / "bea-w1" / "ready"));
  EXPECT_TRUE(fs::exists(z_ / "psy" / "nested" / "psy-w1" / "ready"));
  for (const char* id : {"ana", "ana-w1", "ana-w2"}) {
    EXPECT_NE(err.find(zelk::cleaned_line(id)), std::string::npos) << id;
  }
  // Searches for the id followed by " (", the form cleaned_line prints after an id, so a line for
  // one perch is not mistaken for another's.
  for (const char* id : {"ana-x", "bea", "psy"}) EXPECT_EQ(err.find(id + std::string(" (")), std::string::npos) << id;
}

}  // namespace
