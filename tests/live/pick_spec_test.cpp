/*
 * Tests parts of the live-agent picker: the repository prefix for starter ids, roster ordering,
 * the same-repository check, the last name of a path, and the spec build_spec gives when the
 * agents are live. Most tests are tables. The last one grows a registry one agent at a time, each
 * held by a running process named like a Claude Code session.
 */
#include "live/pick_spec.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/agent_ids.hpp"
#include "common/id_validate.hpp"
#include "common/process.hpp"
#include "common/zelkery.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using live::Candidate;

// The cases keep ASCII letters, digits, '-' and '_' and drop everything else, so "my.project"
// becomes "myproject" and UTF-8 "café" becomes "caf". Nothing left gives no prefix, and 60 letters
// are cut to 52.
TEST(StarterPrefix, KeepsAsciiIdCharactersUpTo52) {
  struct Case {
    std::string base;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"my.project", "myproject"}, {"foo bar", "foobar"}, {"repo(1)", "repo1"},
      {"traceable-reqs", "traceable-reqs"}, {"a_b", "a_b"}, {"caf\xC3\xA9", "caf"},
      {".", std::nullopt}, {"...", std::nullopt}, {"", std::nullopt}, {"\xC3\xA9", std::nullopt},
      {std::string(60, 'a'), std::string(52, 'a')},
  };
  // The check after the loop shows that 52 characters plus "-bug-handler" (12 characters) is still
  // a valid agent id.
  for (const auto& c : cases) EXPECT_EQ(live::starter_pool_repo_prefix(c.base), c.want) << c.base;
  // The longest label a prefix can make is still an agent id.
  EXPECT_TRUE(common::validate_agent_id(std::string(52, 'a') + "-bug-handler"));
}

// The larger number comes first (200, then 100, then 0). Ties follow the id's byte order, so "B"
// precedes "a" and "a" precedes "ab".
TEST(Roster, MostRecentFirstThenIdBytes) {
  std::vector<Candidate> candidates = {{"b", 100}, {"zeta", 0}, {"ab", 100}, {"a", 100}, {"new", 200}, {"B", 100}};
  live::sort_candidates(candidates);
  EXPECT_EQ(candidates, (std::vector<Candidate>{{"new", 200}, {"B", 100}, {"a", 100}, {"ab", 100}, {"b", 100},
                                                {"zeta", 0}}));
}

TEST(SameRepo, ComparesNamesNotSpelling) {
  test_support::TempDir tmp;
  fs::create_directories(tmp / "repo" / "sub");
  fs::create_directories(tmp / "other");
#ifndef _WIN32  // a symbolic link to the repository
  fs::create_directory_symlink(tmp / "repo", tmp / "link");
#endif
  // cwd is canonical. The trailing slash, "//", "/.", "sub/.." and symlink spellings all match it.
  // A subfolder, another folder, a path that does not exist and an empty path do not.
  const fs::path cwd = fs::canonical(tmp / "repo");
  struct Case {
    fs::path recorded;
    bool same;
  };
  const std::vector<Case> cases = {
      {cwd, true},
      {cwd.string() + "/", true},
      {cwd.string() + "//", true},
      {cwd.string() + "/.", true},
#ifndef _WIN32
      {tmp / "link", true},
#endif
      {tmp / "repo" / "sub" / "..", true},
      {tmp / "other", false},
      {tmp / "repo" / "sub", false},
      {tmp / "gone", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(live::is_same_repo(c.recorded, cwd), c.same) << c.recorded;
}

TEST(FinalName, LastNameAsWritten) {
  struct Case {
    fs::path path;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"/work/other-repo", "other-repo"}, {"/work/other-repo/", "other-repo"}, {"/work/other-repo/.", "other-repo"},
      {"/work/Other Repo", "Other Repo"}, {"/", std::nullopt},                  {"/work/..", std::nullopt},
      {"", std::nullopt},
  };
  // Trailing separators and "." are ignored, and case and spaces are kept. The root, a path ending
  // in "..", and an empty path give no name.
  for (const auto& c : cases) EXPECT_EQ(live::final_name(c.path), c.want) << c.path;
}

// Claude Code asks a question only with two options or more: with one live agent the pick offers its fork
// and a fresh agent; with more, their forks alone, up to three.
TEST(AllLiveSpec, AlwaysTwoToFourOptions) {
  test_support::TempDir tmp;
  // QEV_HOME points the store at the temporary folder, and the working directory is a fresh
  // project with no agents of its own.
  test_support::ScopedEnv home{"QEV_HOME", (tmp / "qev").string()};
  fs::create_directories(tmp / "proj");
  test_support::ScopedCwd cwd{tmp / "proj"};
  const std::vector<std::string> ids = {"alpha", "beta", "gamma", "delta"};
  common::agent_ids::LiveAgentIds registry;
  // The Claude Code session that holds them.
  test_support::BackgroundProcess session(test_support::idle_command_named(tmp.path(), "claude"), {});
  // The test waits until the background process counts as a Claude process, because each perch
  // record names its pid as parent_pid.
  ASSERT_TRUE(test_support::eventually([&] { return common::is_claude_process(static_cast<std::uint32_t>(session.pid())); }));
  // Each round adds one more agent to the registry and gives it a perch, so the spec is checked
  // with one, two, three and four live agents.
  for (std::size_t n = 1; n <= ids.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string& id = ids[n - 1];
    registry.ids.push_back({.id = id, .last_active = "2026-01-01T00:00:00Z"});
    ASSERT_TRUE(common::agent_ids::write_to(common::agent_ids::LIVE_AGENT_IDS_PATH, registry));
    // Held by a session: online, and the Claude Code process it records runs.
    test_support::make_perch(
        common::perch_dir(id),
        test_support::perch_record(id, R"("BUSY")", "live", ",\"parent_pid\":" + std::to_string(session.pid())),
        true);

    const common::Json spec = live::build_spec(std::nullopt);
    ASSERT_EQ(spec["kind"], "all-live") << spec.dump();
    const common::Json& options = spec["options"];
    ASSERT_TRUE(options.is_array());
    EXPECT_GE(options.size(), 2u) << spec.dump();
    EXPECT_LE(options.size(), 4u) << spec.dump();
    EXPECT_EQ(options[0]["label"], "Fork alpha");
    // With one agent, the second option is a fresh agent. With more, no "New agent" option
    // appears, and the 2-to-4 bound still holds.
    if (n == 1) {
      EXPECT_EQ(options[1]["label"], "New agent");
      EXPECT_EQ(options.size(), 2u);
    } else {
      for (const auto& option : options) EXPECT_NE(option["label"], "New agent") << spec.dump();
    }
  }
}

}  // namespace
