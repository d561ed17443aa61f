/*
 * Tests the commune step. One part composes the commune EVENT envelope from a stamp and a body.
 * The other is commune_result, which hands that envelope to the agent's psyche perch and records
 * the commune. The fixture gives each test its own home through environment variables, a Self
 * perch "alpha" and a working folder "proj". Tests then build the psyche perch "alpha-psyche" and
 * read its spool back. A successful commune writes a cursor with an epoch time and adds the agent
 * to the project's live agent id registry. Any refusal or storage failure must leave both absent.
 */
#include "live/commune.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/agent_ids.hpp"
#include "common/spool.hpp"
#include "common/zelkery.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::make_perch;
using test_support::perch_record;
using test_support::read_file;
using test_support::ScopedCwd;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// A pid below the signed 32-bit limit that no process holds (far above any kernel's pid range).
const std::string NO_SUCH_PID = "2147480000";

// Branch, head_sha and head_subject appear as attributes only when set. In the body, "<", "&" and
// quotes are escaped, and already escaped text is escaped again. Line feeds become <br>, a
// trailing CR LF gives one <br>, and leading spaces and tabs are kept.
TEST(CommunePayload, ExactFormAndEscaping) {
  const common::Stamp full{"m", "p", "main", "abc1234", "hello"};
  const common::Stamp bare{"m", "p", std::nullopt, std::nullopt, std::nullopt};
  struct Case {
    common::Stamp stamp;
    std::string body;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {full, "body",
            R"(<EVENT type="commune" timestamp="ts" machine="m" project="p" branch="main" head_sha="abc1234" head_subject="hello">body</EVENT>)"},
           {bare, "body", R"(<EVENT type="commune" timestamp="ts" machine="m" project="p">body</EVENT>)"},
           {bare, "hello\nworld", R"(<EVENT type="commune" timestamp="ts" machine="m" project="p">hello<br>world</EVENT>)"},
           {bare, "a<b&c\nd \"q\" &lt;", R"(<EVENT type="commune" timestamp="ts" machine="m" project="p">a&lt;b&amp;c<br>d &quot;q&quot; &amp;lt;</EVENT>)"},
           {bare, " \tkept\r\n", "<EVENT type=\"commune\" timestamp=\"ts\" machine=\"m\" project=\"p\"> \tkept<br></EVENT>"},
           {bare, "", R"(<EVENT type="commune" timestamp="ts" machine="m" project="p"></EVENT>)"},
       }) {
    EXPECT_EQ(live::compose_commune_payload("ts", c.stamp, c.body), c.want);
  }
}

// A home of its own, the Self perch "alpha", and a current directory "proj" outside any repository.
class Commune : public ::testing::Test {
 protected:
  // The trailing true is the ready flag, as the named argument in a later call shows.
  Commune() { make_perch(common::perch_dir("alpha"), perch_record("alpha", "\"BUSY\"", "live"), true); }

  fs::path psyche() const { return common::perch_dir("alpha-psyche"); }
  fs::path cursor() const { return common::last_commune_epoch_path("alpha"); }
  fs::path registry() const { return tmp_ / "proj" / ".claude" / "LIVE_AGENT_IDS.json"; }
  // A spool read failure fails the test with its message and yields an empty list.
  std::vector<common::SpoolRow> rows() const {
    auto all = common::peek_all("alpha-psyche", common::zelkery_dir());
    EXPECT_TRUE(all) << (all ? "" : all.error().message);
    return all.value_or(std::vector<common::SpoolRow>{});
  }
  void expect_nothing_recorded() const {
    EXPECT_FALSE(fs::exists(cursor()));
    EXPECT_FALSE(fs::exists(registry()));
  }

  TempDir tmp_;
  ScopedEnv home_{"QEV_HOME", (tmp_ / "qev").string()};
  ScopedEnv computer_{"COMPUTERNAME", "host1"};
  // Members are built in declaration order: the temporary folder, then the home and machine name
  // inside it, then "proj" is created before the working directory moves into it. The constructor
  // body runs after all of them.
  bool made_ = fs::create_directories(tmp_ / "proj");
  ScopedCwd cwd_{tmp_ / "proj"};
};

TEST_F(Commune, SpoolRoadStoresTheTrimmedEnvelopeAndRecordsTheCommune) {
  make_perch(psyche(), perch_record("alpha-psyche", "\"BUSY\"", "psyche"), /*ready=*/false);
  // The body starts with a line feed and spaces and ends with U+3000. The stored envelope shows
  // both trimmed, the inner line feed as <br>, and "<" escaped.
  auto outcome = live::commune_result("alpha", "\n  learned a<b\nthings \u3000");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->psyche_id, "alpha-psyche");
  // The perch is not ready, so the commune is not live and the envelope is spooled.
  EXPECT_FALSE(outcome->live);

  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].from_id, "");
  EXPECT_THAT(stored[0].body, StartsWith("<EVENT type=\"commune\" timestamp=\""));
  // The machine comes from COMPUTERNAME and the project from the working folder's name. No branch
  // or head attributes appear because "proj" lies outside any repository.
  EXPECT_THAT(stored[0].body, HasSubstr("\" machine=\"host1\" project=\"proj\">learned a&lt;b<br>things</EVENT>"));

  // The cursor holds seconds without leading zeros, then nine digits of fractional seconds.
  EXPECT_THAT(read_file(cursor()), MatchesRegex("[1-9][0-9]*\\.[0-9]{9}"));
  auto ids = common::agent_ids::read_from(registry());
  ASSERT_EQ(ids.ids.size(), 1u);
  EXPECT_EQ(ids.ids[0].id, "alpha");
  EXPECT_THAT(ids.ids[0].last_active, MatchesRegex("[0-9-]+T[0-9:]+Z"));
  // Recording the commune adds the agent to the registry but leaves last_used empty.
  EXPECT_EQ(ids.last_used, "");
}

TEST_F(Commune, WhichRoadThePsychePerchGets) {
  struct Case {
    const char* name;
    std::optional<std::string> pid_json;  // nothing: no info.json
    std::string extra;
    bool ready;
    bool live;
  };
  const std::string own = std::to_string(platform::current_pid());
  // A perch is live only when it is ready and its record has no pid, a BUSY pid, or a pid or
  // parent_pid of a running process. The test's own pid is running; NO_SUCH_PID names no process.
  for (const auto& c : std::vector<Case>{
           {"ready, no record", std::nullopt, "", true, true},
           {"ready, BUSY", "\"BUSY\"", "", true, true},
           {"ready, live pid", own, "", true, true},
           {"ready, dead pid, live parent", NO_SUCH_PID, ",\"parent_pid\":" + own, true, true},
           {"ready, dead pid and parent", NO_SUCH_PID, ",\"parent_pid\":" + NO_SUCH_PID, true, false},
           {"ready, dead pid, no parent", NO_SUCH_PID, "", true, false},
           {"record only", "\"BUSY\"", "", false, false},
       }) {
    // Removing the perch also removes its spool, so each case counts exactly its own row.
    fs::remove_all(psyche());
    std::optional<std::string> info;
    if (c.pid_json) info = perch_record("alpha-psyche", *c.pid_json, "psyche", c.extra);
    make_perch(psyche(), info, c.ready);
    // The listener check must agree with the road that commune_result reports.
    EXPECT_EQ(live::psyche_listener_alive("alpha-psyche"), c.live) << c.name;
    auto outcome = live::commune_result("alpha", "note");
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().message;
    EXPECT_EQ(outcome->live, c.live) << c.name;
    // No listener is registered: the delivery service spools it as well.
    EXPECT_EQ(rows().size(), 1u) << c.name;
  }
}

TEST_F(Commune, RefusalsWriteNothing) {
  struct Case {
    std::string id;
    std::string body;
    std::string error;
  };
  fs::create_directories(psyche());  // a folder with neither file is no perch
  // U+00A0 counts as white space in the body. Ids with a path separator, a leading dash or 65
  // characters are refused by name.
  for (const auto& c : std::vector<Case>{
           {"alpha", " \n\t\u00a0", "empty commune body"},
           {"../x", "hi", "INVALID_ID:../x"},
           {"a/b", "hi", "INVALID_ID:a/b"},
           {std::string(65, 'a'), "hi", "INVALID_ID:" + std::string(65, 'a')},
           {"-x", "hi", "INVALID_ID:-x"},
           {"alpha", "hi", "NO_PERCH:alpha-psyche has no perch (start a live session first)"},
       }) {
    auto outcome = live::commune_result(c.id, c.body);
    ASSERT_FALSE(outcome) << c.id;
    EXPECT_EQ(outcome.error().message, c.error);
  }
  expect_nothing_recorded();
  EXPECT_FALSE(fs::exists(psyche() / "spool.db"));
  // No refusal leaves a cursor, a registry, a psyche spool, or the folder that the id "../x" would
  // reach.
  EXPECT_FALSE(fs::exists(common::zelkery_dir().parent_path() / "x-psyche"));
}

TEST_F(Commune, ALostEnvelopeIsAFailureAndMovesNothing) {
  for (bool ready : {false, true}) {
    fs::remove_all(psyche());
    make_perch(psyche(), perch_record("alpha-psyche", "\"BUSY\"", "psyche"), ready);
    // A directory where the spool database belongs keeps it from opening. Ready or not, the
    // envelope is spooled, so both cases fail.
    fs::create_directories(psyche() / "spool.db");  // the spool cannot be opened
    auto outcome = live::commune_result("alpha", "lost words");
    ASSERT_FALSE(outcome) << "ready " << ready;
    EXPECT_THAT(outcome.error().message, StartsWith("commune not stored: "));
    expect_nothing_recorded();
  }
}

}  // namespace
