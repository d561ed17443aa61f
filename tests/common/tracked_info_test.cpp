/*
 * Tests the per-agent tracked record at psyches/tracked/agents/<id>/info.json under QEV_HOME. It
 * is written by bump_tracked_agent_info_at with a given ISO time and summarised by
 * read_tracked_agent_info_or_fallback. The fixture points QEV_HOME into a temporary folder, keeps
 * the user's global and system git config out, and fixes the machine name as host1. The cases
 * cover which triggers stamp last_started or the project history, the once-per-second write rule,
 * how legacy and unknown keys are kept, unusable files, refused ids, runs without git, and when
 * the summary falls back to the zelkery record.
 */
#include "common/tracked_info.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "common/types.hpp"
#include "common/zelkery.hpp"
#include "platform/fs.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

using common::Json;
using common::TrackedAgentSummary;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

constexpr const char* T0 = "2026-05-20T00:00:00Z";
constexpr const char* T1 = "2026-05-20T01:00:00Z";

// Every path is built from home(), the same folder QEV_HOME names, so the tests read exactly where
// the code writes.
class TrackedInfo : public ::testing::Test {
 protected:
  fs::path home() const { return tmp_ / "qev"; }
  fs::path agents() const { return home() / "psyches" / "tracked" / "agents"; }
  fs::path record(const std::string& id) const { return agents() / id / "info.json"; }
  Json parsed(const std::string& id) const { return Json::parse(read_file(record(id))); }
  // Returns whether the record was written. The defaults give branch main and time T0, so
  // repeating a call without a time tests the same-second rule.
  bool bump(const std::string& id, const std::string& trigger, const std::vector<std::string>& names,
            const std::optional<std::string>& branch = "main", const char* now = T0) {
    return common::bump_tracked_agent_info_at(id, trigger, names, branch, now);
  }

  TempDir tmp_;
  // Declared after tmp_ because members are built in declaration order, and home() needs the
  // temporary folder.
  ScopedEnv home_{"QEV_HOME", home().string()};
  // An empty global config and no system config keep the user's git settings out of the store's
  // git runs.
  ScopedEnv global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  // The machine is recorded under this name, so every expected record says host1.
  ScopedEnv computer_{"COMPUTERNAME", "host1"};
};

// PATH narrowed to an empty folder: no git at all.
class NoGit {
 public:
  // PATH names only an empty temporary folder, so no git can be found while this object lives.
  // dir_ is declared before path_, so the folder exists before PATH names it and is removed only
  // after PATH is restored.
  NoGit() : path_("PATH", dir_.path().string()) {}

 private:
  TempDir dir_;
  ScopedEnv path_;
};

TEST_F(TrackedInfo, FirstCommuneCreatesTheRecord) {
  ASSERT_TRUE(bump("ag", "commune", {"proj"}, "main"));
  // The exact text pins the key order and compact form. A commune leaves last_started empty and
  // gives both histories one entry whose first_seen and last_seen are the bump's time, and
  // last_project_name comes last.
  EXPECT_EQ(read_file(record("ag")),
            R"({"agent_id":"ag","last_started":"","last_machine_name":"host1",)"
            R"("machine_history":[{"name":"host1","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T00:00:00Z"}],)"
            R"("project_history":[{"name":"proj","branch":"main","first_seen":"2026-05-20T00:00:00Z",)"
            R"("last_seen":"2026-05-20T00:00:00Z"}],"last_project_name":"proj"})");
  auto info = common::TrackedAgentInfo::from_json(read_file(record("ag")));
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->last_project_name, "proj");
  // The atomic write leaves no temporary file beside the record.
  EXPECT_FALSE(fs::exists(common::atomic_temp_path(record("ag"))));
}

// Only boot and migrate stamp last_started, and only migrate, commune and signoff record the
// project. pulse, an empty trigger and Boot still write the machine history, so trigger names are
// matched case-sensitively.
TEST_F(TrackedInfo, TriggerTable) {
  struct Case {
    const char* id;
    const char* trigger;
    bool started;
    bool project;
  };
  for (const auto& c : std::vector<Case>{
           {"t-boot", "boot", true, false},
           {"t-migrate", "migrate", true, true},
           {"t-commune", "commune", false, true},
           {"t-signoff", "signoff", false, true},
           {"t-pulse", "pulse", false, false},
           {"t-Boot", "Boot", false, false},
           {"t-empty", "", false, false},
       }) {
    ASSERT_TRUE(bump(c.id, c.trigger, {"P"}, "b")) << c.trigger;
    Json r = parsed(c.id);
    EXPECT_EQ(r["agent_id"], c.id);
    EXPECT_EQ(r["last_started"], c.started ? T0 : "") << c.trigger;
    EXPECT_EQ(r["last_machine_name"], "host1") << c.trigger;
    EXPECT_EQ(common::to_compact_json(r["machine_history"]),
              R"([{"name":"host1","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T00:00:00Z"}])")
        << c.trigger;
    if (c.project) {
      EXPECT_EQ(r["last_project_name"], "P") << c.trigger;
      EXPECT_EQ(common::to_compact_json(r["project_history"]),
                R"([{"name":"P","branch":"b","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T00:00:00Z"}])")
          << c.trigger;
    } else {
      EXPECT_TRUE(r["last_project_name"].is_null()) << c.trigger;
      EXPECT_EQ(r["project_history"], Json::array()) << c.trigger;
    }
  }
}

TEST_F(TrackedInfo, ProjectBearingTriggerWithoutNamesTouchesMachineOnly) {
  // A project-bearing trigger with no names records only the machine.
  ASSERT_TRUE(bump("ag", "commune", {}, ""));
  Json r = parsed("ag");
  EXPECT_EQ(r["last_machine_name"], "host1");
  EXPECT_TRUE(r["last_project_name"].is_null());
  EXPECT_EQ(r["project_history"], Json::array());
}

// The record is moved an hour into the past, so any rewrite, even of identical text, shows as a
// changed modification time. A repeat at T0 returns false and leaves the bytes and time alone. A
// bump at T1 keeps first_seen at T0, moves last_seen to T1, and adds no second entry for the same
// project.
TEST_F(TrackedInfo, TwoBumpsInOneSecondWriteOnce) {
  ASSERT_TRUE(bump("ag", "commune", {"proj"}, "main", T0));
  const std::string text = read_file(record("ag"));
  // Set the record's time back, so that any rewrite would show.
  const auto past = std::chrono::system_clock::now() - std::chrono::hours(1);
  ASSERT_TRUE(platform::set_modification_time(record("ag"), past));
  const auto before = platform::modification_time(record("ag"));
  ASSERT_TRUE(before);
  const auto unchanged = [&] {
    auto now = platform::modification_time(record("ag"));
    return now && *now == *before;
  };

  EXPECT_FALSE(bump("ag", "commune", {"proj"}, "main", T0));
  EXPECT_EQ(read_file(record("ag")), text);
  EXPECT_TRUE(unchanged());

  // The next second is a new sighting.
  ASSERT_TRUE(bump("ag", "commune", {"proj"}, "main", T1));
  Json r = parsed("ag");
  EXPECT_EQ(r["machine_history"][0]["first_seen"], T0);
  EXPECT_EQ(r["machine_history"][0]["last_seen"], T1);
  EXPECT_EQ(r["project_history"].size(), 1u);
  EXPECT_TRUE(common::TrackedAgentInfo::from_json(read_file(record("ag"))));
}

TEST_F(TrackedInfo, RealClockBumpsRewriteAtMostOncePerSecond) {
  // Retried until both calls fall within one second of the clock; no timing is asserted.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string id = "rc" + std::to_string(attempt);
    const std::string start = common::now_iso_utc();
    const bool first = common::bump_tracked_agent_info(id, "boot", {}, "");
    const std::string text = read_file(record(id));
    const bool second = common::bump_tracked_agent_info(id, "boot", {}, "");
    // If the clock's second changed between the calls, the second bump may rightly write, so the
    // attempt is dropped and the next one uses a fresh id.
    if (common::now_iso_utc() != start) continue;
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(read_file(record(id)), text);
    // last_started carries the same second, in the same form now_iso_utc gives.
    EXPECT_EQ(parsed(id)["last_started"], start);
    return;
  }
  GTEST_SKIP() << "no two calls fell within one second";
}

TEST_F(TrackedInfo, SignoffWithTwoProjects) {
  // The first name becomes last_project_name, and each name gets a history entry in the order
  // given.
  ASSERT_TRUE(bump("ag", "signoff", {"A", "B"}, "main"));
  Json r = parsed("ag");
  EXPECT_EQ(r["last_project_name"], "A");
  ASSERT_EQ(r["project_history"].size(), 2u);
  EXPECT_EQ(r["project_history"][0]["name"], "A");
  EXPECT_EQ(r["project_history"][1]["name"], "B");
}

// Old records may hold bare strings in project_history, and a boot leaves them as they are. A
// project-bearing bump rewrites the list as objects. P already has an object entry, so it keeps
// its 2026-01-01 first_seen and takes the new branch and last_seen. Q becomes an entry with an
// empty branch and T1 as both first_seen and last_seen.
TEST_F(TrackedInfo, LegacyStringsAreNormalisedOnlyByProjectBearingCalls) {
  ASSERT_TRUE(bump("ag", "boot", {}, ""));  // makes the worktree
  write_file(record("ag"),
             R"({"agent_id":"ag","last_started":"x","last_machine_name":"host1","project_history":["P",)"
             R"({"name":"P","branch":"main","first_seen":"2026-01-01T00:00:00Z","last_seen":"2026-01-01T00:00:00Z"},"Q"]})");
  ASSERT_TRUE(bump("ag", "boot", {}, "", T0));
  EXPECT_EQ(parsed("ag")["project_history"][0], "P");  // a boot leaves them

  ASSERT_TRUE(bump("ag", "commune", {"P"}, "dev", T1));
  EXPECT_EQ(common::to_compact_json(parsed("ag")["project_history"]),
            R"([{"name":"P","branch":"dev","first_seen":"2026-01-01T00:00:00Z","last_seen":"2026-05-20T01:00:00Z"},)"
            R"({"name":"Q","branch":"","first_seen":"2026-05-20T01:00:00Z","last_seen":"2026-05-20T01:00:00Z"}])");

  write_file(record("ag"), R"({"agent_id":"ag","last_started":"","last_machine_name":"host1","project_history":["foo"]})");
  // A bare string naming the bump's own project becomes one entry carrying the bump's branch, not
  // two.
  ASSERT_TRUE(bump("ag", "commune", {"foo"}, "main", T1));
  EXPECT_EQ(common::to_compact_json(parsed("ag")["project_history"]),
            R"([{"name":"foo","branch":"main","first_seen":"2026-05-20T01:00:00Z","last_seen":"2026-05-20T01:00:00Z"}])");
}

TEST_F(TrackedInfo, KeyOrderAndUnknownKeysSurvive) {
  ASSERT_TRUE(bump("ag", "boot", {}, ""));
  // As the typed writer leaves it (no last_project_name), with a key this program does not know.
  write_file(record("ag"),
             R"({"agent_id":"ag","x":{"y":1},"last_started":"s","last_machine_name":"old","machine_history":[],)"
             R"("project_history":[]})");
  // Keys keep their positions, including x, which the code does not know. last_machine_name and
  // both histories are rewritten in place, and the added last_project_name goes at the end.
  ASSERT_TRUE(bump("ag", "commune", {"P"}, "main", T0));
  EXPECT_EQ(read_file(record("ag")),
            R"({"agent_id":"ag","x":{"y":1},"last_started":"s","last_machine_name":"host1",)"
            R"("machine_history":[{"name":"host1","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T00:00:00Z"}],)"
            R"("project_history":[{"name":"P","branch":"main","first_seen":"2026-05-20T00:00:00Z",)"
            R"("last_seen":"2026-05-20T00:00:00Z"}],"last_project_name":"P"})");
  // A key that is not a text counts as different and is replaced in place; a boot adds last_started last.
  write_file(record("ag"), R"({"agent_id":5,"last_machine_name":null})");
  ASSERT_TRUE(bump("ag", "boot", {}, "", T0));
  // agent_id 5 and the null machine name are replaced where they stand. last_started and
  // machine_history were absent and are appended, and a boot adds no project keys.
  EXPECT_EQ(read_file(record("ag")),
            R"({"agent_id":"ag","last_machine_name":"host1","last_started":"2026-05-20T00:00:00Z",)"
            R"("machine_history":[{"name":"host1","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T00:00:00Z"}]})");
}

TEST_F(TrackedInfo, UnusableFiles) {
  ASSERT_TRUE(bump("ag", "boot", {}, ""));
  // Valid JSON that is not an object is neither taken as a record nor replaced: the bump returns
  // false and the file stays byte for byte.
  write_file(record("ag"), "[1,2]");
  EXPECT_FALSE(bump("ag", "commune", {"P"}));
  EXPECT_EQ(read_file(record("ag")), "[1,2]");

  // A record the strict read refuses is kept beside the fresh one, never dropped with its histories.
  const std::vector<std::string> refused = {"{broken", R"({"agent_id":"ag","x":{"k":1,"k":2},"project_history":[]})"};
  for (std::size_t i = 0; i < refused.size(); ++i) {
    write_file(record("ag"), refused[i]);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(bump("ag", "commune", {"P"}));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(parsed("ag")["last_project_name"], "P");
    EXPECT_EQ(parsed("ag")["last_started"], "");
    // The set-aside name carries the bump's time in compact form. A second refusal within the same
    // second gets -2, so the first copy survives.
    std::string aside = i == 0 ? "info.json.bad-20260520T000000Z" : "info.json.bad-20260520T000000Z-2";
    EXPECT_EQ(read_file(agents() / "ag" / aside), refused[i]);
    EXPECT_EQ(err, "WARNING: tracked record " + record("ag").string() + " does not read as a record (kept as " + aside +
                       "; a fresh one starts)\n");
  }

  // There but unreadable: left in place and not replaced.
  fs::remove(record("ag"));
  fs::create_directories(record("ag") / "inside");
  EXPECT_FALSE(bump("ag", "commune", {"Q"}));
  EXPECT_TRUE(fs::is_directory(record("ag") / "inside"));
}

TEST_F(TrackedInfo, RefusedIdsWriteNothingAnywhere) {
  // Path steps, an empty id, a separator, a leading dash and a space are all refused before any
  // folder is made.
  for (const char* bad : {"..", "", "a/b", "-x", "a b"}) {
    EXPECT_FALSE(bump(bad, "commune", {"P"})) << bad;
  }
  EXPECT_FALSE(fs::exists(agents()));
  // Nothing appears one level up either, where a path step such as .. would have landed.
  EXPECT_FALSE(fs::exists(home() / "psyches" / "tracked" / "info.json"));
}

TEST_F(TrackedInfo, WithoutGit) {
  // Made while git is still on PATH, so this agent's folder already exists.
  ASSERT_TRUE(bump("known", "boot", {}, ""));
  NoGit no_git;
  testing::internal::CaptureStderr();
  // Without git a new agent gets no folder and no record. stderr is captured to keep the warning
  // out of the test output.
  EXPECT_FALSE(bump("fresh", "boot", {}, ""));
  EXPECT_FALSE(fs::exists(record("fresh")));
  // A folder that already exists still gets its record, unversioned.
  EXPECT_TRUE(bump("known", "commune", {"P"}, "main", T1));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(parsed("known")["last_project_name"], "P");
}

// When the tracked record has last_started, it supplies the summary even when its fields are empty
// strings, and the zelkery record's values do not show.
TEST_F(TrackedInfo, SummaryFromTheTrackedRecord) {
  write_file(record("ag"),
             R"({"agent_id":"ag","last_started":"2026-05-20T08:00:00Z","last_machine_name":"box","last_project_name":"proj"})");
  write_file(home() / "zelkery" / "ag" / "info.json", R"({"started":"other","project_history":["other"]})");
  EXPECT_EQ(common::read_tracked_agent_info_or_fallback("ag"),
            (TrackedAgentSummary{"2026-05-20T08:00:00Z", "box", "proj"}));
  write_file(record("ag"), R"({"agent_id":"ag","last_started":"","last_machine_name":"box","last_project_name":""})");
  EXPECT_EQ(common::read_tracked_agent_info_or_fallback("ag"), (TrackedAgentSummary{"", "box", ""}));
}

// With neither record the answer is nullopt, and reading creates nothing. The zelkery record at
// zelkery/<id>/info.json supplies the summary when the tracked record is missing, lacks
// last_started, or holds a bare string in project_history. Its started is used when it is text and
// is empty otherwise. The machine comes from host1, not from either record. The project is the
// first history entry's name only when that is non-empty text, and later entries are never used.
// Only a zelkery record that is not JSON gives nullopt.
TEST_F(TrackedInfo, SummaryFallsBackToThePerchRecord) {
  EXPECT_EQ(common::read_tracked_agent_info_or_fallback("ag"), std::nullopt);
  EXPECT_FALSE(fs::exists(record("ag")));

  struct Case {
    const char* name;
    std::string tracked;  // empty: no tracked record
    std::string perch;
    std::optional<TrackedAgentSummary> want;
  };
  const std::string pdt = "2026-05-20 10:00:00 PDT";
  for (const auto& c : std::vector<Case>{
           {"bare-string history", "", R"({"started":"2026-05-20 10:00:00 PDT","project_history":["proj"]})",
            TrackedAgentSummary{pdt, "host1", "proj"}},
           {"record history", "",
            R"({"started":"2026-05-20 10:00:00 PDT","project_history":[{"name":"first"},{"name":"second"}]})",
            TrackedAgentSummary{pdt, "host1", "first"}},
           {"tracked record without last_started", R"({"agent_id":"ag","last_machine_name":"box"})",
            R"({"started":"s","project_history":["p"]})", TrackedAgentSummary{"s", "host1", "p"}},
           {"tracked record with a bare string",
            R"({"agent_id":"ag","last_started":"t","last_machine_name":"box","project_history":["p"]})",
            R"({"started":"s"})", TrackedAgentSummary{"s", "host1", std::nullopt}},
           {"first entry empty", "", R"({"started":5,"project_history":["","later"]})",
            TrackedAgentSummary{"", "host1", std::nullopt}},
           {"first entry without a name", "", R"({"project_history":[{"name":7},"later"]})",
            TrackedAgentSummary{"", "host1", std::nullopt}},
           {"history not an array", "", R"({"project_history":"p"})", TrackedAgentSummary{"", "host1", std::nullopt}},
           {"perch record an array", "", "[1]", TrackedAgentSummary{"", "host1", std::nullopt}},
           {"perch record not JSON", "", "{nope", std::nullopt},
       }) {
    fs::remove(record("ag"));
    if (!c.tracked.empty()) write_file(record("ag"), c.tracked);
    write_file(home() / "zelkery" / "ag" / "info.json", c.perch);
    EXPECT_EQ(common::read_tracked_agent_info_or_fallback("ag"), c.want) << c.name;
  }
  // An invalid id yields no summary.
  EXPECT_EQ(common::read_tracked_agent_info_or_fallback(".."), std::nullopt);
}

}  // namespace
