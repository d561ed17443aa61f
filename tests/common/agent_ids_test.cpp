/*
 * Tests the registry of live agent ids. parse_registry reads the version-1 form (bare strings) and
 * the version-2 form (objects with last_active), and compose_registry writes version 2 exactly.
 * read_from, write_to and bump are run against a temporary directory. The fixture covers a missing
 * file, malformed files that bump sets aside as .bad- copies, and a directory sitting at the
 * registry path. A forked test has twenty processes bumping at once and checks that no entry is
 * lost and only the lock file remains.
 */
#include "common/agent_ids.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "platform/fs.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using common::agent_ids::AgentEntry;
using common::agent_ids::BumpTrigger;
using common::agent_ids::LiveAgentIds;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The fallback time parse_registry gives entries that lack a last_active of their own.
constexpr const char* FILL = "2026-01-01T00:00:00Z";

// A parse failure is reported here and then becomes an empty registry, so the field comparisons
// that follow still run.
LiveAgentIds parsed(const std::string& text) {
  auto registry = common::agent_ids::parse_registry(text, FILL);
  EXPECT_TRUE(registry.has_value()) << text;
  return registry.value_or(LiveAgentIds{});
}

TEST(AgentRegistryText, ReadsBothVersionsByTheSameRules) {
  struct Case {
    std::string text;
    std::vector<AgentEntry> ids;
    std::string last_used;
    std::uint32_t version;
  };
  // version defaults to 1 when it is missing or negative, and 3 is kept even when ids is unusable.
  // A non-array ids, a non-string last_used and a top-level array all fall back to the defaults.
  // An empty last_active in an object also gets the fallback time.
  const std::vector<Case> cases = {
      {R"({"ids":["alpha","beta"],"last_used":"alpha"})", {{"alpha", FILL}, {"beta", FILL}}, "alpha", 1},
      {R"({"ids":[],"last_used":""})", {}, "", 1},
      {R"({"version":2,"ids":[{"id":"a","last_active":"2026-05-10T14:32:00Z"},{"id":"b"}],"last_used":"a"})",
       {{"a", "2026-05-10T14:32:00Z"}, {"b", FILL}}, "a", 2},
      // Object entries need a non-empty string id; a bare empty string is still an entry.
      {R"({"ids":[{"id":""},{"last_active":"x"},{"id":5},"",3,null,["a"],{"id":"c","last_active":""}]})",
       {{"", FILL}, {"c", FILL}}, "", 1},
      {R"({"version":3,"ids":"alpha","last_used":7})", {}, "", 3},
      {R"({"version":-1})", {}, "", 1},
      {R"([1,2])", {}, "", 1},
  };
  for (const auto& c : cases) {
    LiveAgentIds registry = parsed(c.text);
    EXPECT_EQ(registry.ids, c.ids) << c.text;
    EXPECT_EQ(registry.last_used, c.last_used) << c.text;
    EXPECT_EQ(registry.version, c.version) << c.text;
  }
}

TEST(AgentRegistryText, RefusesWhatIsNotJsonText) {
  // Each of these gives no value at all, not an empty registry, which lets callers tell broken
  // text apart from an empty registry.
  for (const std::string& text :
       std::vector<std::string>{"{not valid json", "", "\xEF\xBB\xBF{}", "{\"ids\":[\"\xFF\"]}"}) {
    EXPECT_FALSE(common::agent_ids::parse_registry(text, FILL).has_value()) << text;
  }
}

TEST(AgentRegistryText, WritesVersionTwoExactly) {
  // The input says version 1, yet the output is version 2, so compose_registry always writes
  // version 2.
  LiveAgentIds registry{{{"alpha", "2026-05-10T14:32:00Z"}}, "alpha", 1};
  EXPECT_EQ(common::agent_ids::compose_registry(registry),
            "{\n  \"version\": 2,\n  \"ids\": [\n    {\n      \"id\": \"alpha\",\n      \"last_active\": "
            "\"2026-05-10T14:32:00Z\"\n    }\n  ],\n  \"last_used\": \"alpha\"\n}");
  EXPECT_EQ(common::agent_ids::compose_registry(LiveAgentIds{}),
            "{\n  \"version\": 2,\n  \"ids\": [],\n  \"last_used\": \"\"\n}");
}

TEST(IsoToEpoch, ParsesRfc3339AndGivesZeroOtherwise) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  // An offset is folded into UTC and fractional seconds are dropped, so both give the same epoch.
  // A timestamp without a zone, empty text or non-timestamp text all give 0.
  for (const auto& c : std::vector<Case>{{"1970-01-01T00:00:00Z", 0},
                                         {"2026-05-10T14:32:00Z", 1778423520},
                                         {"2026-05-10T07:32:00-07:00", 1778423520},
                                         {"2026-05-10T14:32:00.999Z", 1778423520},
                                         {"", 0},
                                         {"not-a-timestamp", 0},
                                         {"2026-05-10T14:32:00", 0}}) {
    EXPECT_EQ(common::agent_ids::iso_to_epoch(c.text), c.want) << c.text;
  }
  const std::int64_t now = common::unix_now();
  // Checks that current_iso_utc parses back to within one second of unix_now.
  EXPECT_LE(std::abs(common::agent_ids::iso_to_epoch(common::agent_ids::current_iso_utc()) - now), 1);
}

class AgentRegistry : public ::testing::Test {
 protected:
  TempDir tmp;
  // No part of this path exists yet, so the tests can observe when directories get created.
  fs::path path = tmp / "proj" / ".claude" / "LIVE_AGENT_IDS.json";

  LiveAgentIds read() { return common::agent_ids::read_from(path); }
  // Collects the copies that bump sets aside, found by the name prefix it gives them.
  std::vector<fs::path> kept_copies() {
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(path.parent_path())) {
      if (e.path().filename().string().starts_with("LIVE_AGENT_IDS.json.bad-")) kept.push_back(e.path());
    }
    return kept;
  }
};

TEST_F(AgentRegistry, MissingFileIsEmptyAndTheFirstBumpCreatesIt) {
  testing::internal::CaptureStderr();
  // Reading a missing file is silent, gives an empty registry, and creates nothing.
  EXPECT_EQ(read(), LiveAgentIds{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(path.parent_path()));

  // bump creates the missing directories and the file itself.
  common::agent_ids::bump(path, "alpha", BumpTrigger::Start);
  LiveAgentIds registry = read();
  ASSERT_EQ(registry.ids.size(), 1u);
  EXPECT_EQ(registry.ids[0].id, "alpha");
  EXPECT_TRUE(registry.ids[0].last_active.ends_with("Z"));
  // 20 characters is a timestamp to the second with a trailing Z and no fraction.
  EXPECT_EQ(registry.ids[0].last_active.size(), 20u);
  EXPECT_EQ(registry.last_used, "alpha");
  EXPECT_TRUE(read_file(path).starts_with("{\n  \"version\": 2,"));
}

TEST_F(AgentRegistry, VersionOneEntriesTakeTheFileTime) {
  // Version-1 entries take the file's modification time as last_active rather than FILL. The time
  // is set here so the expected strings match it.
  write_file(path, R"({"ids":["alpha","beta"],"last_used":"alpha"})");
  const auto set = platform::SystemTime{std::chrono::seconds(1778423520)};
  ASSERT_TRUE(platform::set_modification_time(path, set));
  LiveAgentIds registry = read();
  EXPECT_EQ(registry.ids, (std::vector<AgentEntry>{{"alpha", "2026-05-10T14:32:00Z"}, {"beta", "2026-05-10T14:32:00Z"}}));
  EXPECT_EQ(registry.version, 1u);
}

TEST_F(AgentRegistry, WriteThenReadReturnsTheSameRegistry) {
  // Duplicate ids and their order survive a write followed by a read.
  LiveAgentIds registry{{{"a", "2026-05-10T14:32:00Z"}, {"b", "2026-05-11T00:00:00Z"}, {"a", "2026-05-12T00:00:00Z"}},
                        "b", 2};
  ASSERT_TRUE(common::agent_ids::write_to(path, registry));
  EXPECT_EQ(read(), registry);
}

// Each trigger changes exactly what it names: the bumped entry's time, and `last_used` for a start.
TEST_F(AgentRegistry, EveryTriggerChangesExactlyItsFields) {
  struct Case {
    BumpTrigger trigger;
    const char* id;
    bool sets_last_used;
  };
  const std::vector<Case> cases = {
      {BumpTrigger::Start, "beta", true},        {BumpTrigger::Revive, "beta", true},
      {BumpTrigger::Reattach, "beta", false},    {BumpTrigger::Commune, "beta", false},
      {BumpTrigger::EchoCommune, "beta", false}, {BumpTrigger::Start, "gamma", true},
      {BumpTrigger::Commune, "gamma", false},
  };
  // before holds a duplicate "beta" and says version 1. Every bump rewrites it as version 2.
  const LiveAgentIds before{{{"alpha", "2020-01-01T00:00:00Z"}, {"beta", "2020-01-02T00:00:00Z"}, {"beta", "old"}},
                            "alpha", 1};
  for (const auto& c : cases) {
    ASSERT_TRUE(common::agent_ids::write_to(path, before));
    common::agent_ids::bump(path, c.id, c.trigger);
    LiveAgentIds after = read();
    LiveAgentIds want = before;
    want.version = 2;
    if (std::string(c.id) == "beta") {
      // Only the first matching entry gets the new time, and the duplicate is kept unchanged.
      want.ids[1].last_active = after.ids[1].last_active;  // only the first "beta" moves
      EXPECT_NE(after.ids[1].last_active, "2020-01-02T00:00:00Z");
    } else {
      ASSERT_EQ(after.ids.size(), 4u);
      // An unknown id is appended at the end with a fresh UTC time.
      want.ids.push_back({c.id, after.ids[3].last_active});
      EXPECT_TRUE(after.ids[3].last_active.ends_with("Z"));
    }
    // Only Start and Revive move last_used.
    if (c.sets_last_used) want.last_used = c.id;
    EXPECT_EQ(after, want) << "trigger " << static_cast<int>(c.trigger) << " id " << c.id;
  }
}

TEST_F(AgentRegistry, UnreadableFilesAreKeptAsideNotReset) {
  for (const std::string& bad : std::vector<std::string>{"{not valid json", "{\"ids\":[\"al\xFF\"]}"}) {
    // Clearing the directory keeps each round's check to exactly one new .bad- copy.
    fs::remove_all(path.parent_path());
    write_file(path, bad);
    testing::internal::CaptureStderr();
    common::agent_ids::bump(path, "alpha", BumpTrigger::Commune);
    const std::string err = testing::internal::GetCapturedStderr();

    // bump keeps the bad bytes unchanged in one copy, writes one stderr line naming that copy, and
    // starts a fresh registry holding only alpha.
    auto kept = kept_copies();
    ASSERT_EQ(kept.size(), 1u) << bad;
    EXPECT_EQ(read_file(kept[0]), bad);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.starts_with("[agent_ids] ")) << err;
    EXPECT_NE(err.find(kept[0].string()), std::string::npos) << err;
    LiveAgentIds registry = read();
    ASSERT_EQ(registry.ids.size(), 1u);
    EXPECT_EQ(registry.ids[0].id, "alpha");
  }
}

TEST_F(AgentRegistry, ReadingAMalformedFileSaysSoAndChangesNothing) {
  write_file(path, "{not valid json");
  testing::internal::CaptureStderr();
  // Reading a malformed file only warns. Only bump sets the file aside, so the file here stays
  // byte for byte.
  EXPECT_EQ(read(), LiveAgentIds{});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[agent_ids] malformed JSON at " + path.string() + ": ")) << err;
  EXPECT_TRUE(err.ends_with(" — treating as empty\n")) << err;
  EXPECT_EQ(read_file(path), "{not valid json");
}

TEST_F(AgentRegistry, AFolderInThePlaceIsLeftAlone) {
  // A directory at the registry path makes bump log "bump skipped" and leave the directory in
  // place.
  fs::create_directories(path / "inside");
  testing::internal::CaptureStderr();
  common::agent_ids::bump(path, "alpha", BumpTrigger::Start);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("bump skipped"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(path / "inside"));
}

#ifndef _WIN32  // the writers are forked
TEST_F(AgentRegistry, TwentyProcessesBumpingAtOnceLoseNoEntry) {
  constexpr int WRITERS = 20;
  // The seed makes the file exist before the fork. Commune never moves last_used, so "seed" should
  // still be last_used at the end.
  common::agent_ids::bump(path, "seed", BumpTrigger::Start);
  // The children block on the read end until the parent closes the write end, and then all see end
  // of file at once. A read returning less than 0 is retried.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < WRITERS; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Each child closes its copy of the write end, since end of file can only arrive once every
    // writer has closed it.
    if (pid == 0) {
      ::close(gate[1]);
      char byte = 0;
      while (::read(gate[0], &byte, 1) < 0) {
      }
      // Each child bumps its own id and leaves with _exit, which skips the test framework's
      // teardown in the forked copy.
      common::agent_ids::bump(path, "agent" + std::to_string(w), BumpTrigger::Commune);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // every writer starts now
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> ids;
  for (const auto& entry : read().ids) ids.insert(entry.id);
  // WRITERS plus the seed means no bump overwrote another's update.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(WRITERS + 1));
  for (int w = 0; w < WRITERS; ++w) EXPECT_TRUE(ids.contains("agent" + std::to_string(w))) << w;
  EXPECT_EQ(read().last_used, "seed");
  // Nothing is left behind but the lock beside the registry.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(path.parent_path())) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  // Only the registry and its lock file should remain, with no temporary files left behind.
  EXPECT_EQ(files, (std::vector<std::string>{"LIVE_AGENT_IDS.json", "LIVE_AGENT_IDS.json.lock"}));
}
#endif

}  // namespace
