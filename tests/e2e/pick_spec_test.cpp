// `live pick-spec`, `live list-psyches` and `live clear-psyche` run as the built binary in a temporary
// project, over real registry files and perch records.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;
using test_support::make_perch;
using test_support::perch_record;
using test_support::read_file;
using test_support::write_file;

// Fixture for the `live` picker commands: a sandbox home, a project folder named "repo" under the
// sandbox root, and one running process named "claude" that online perches name as their
// parent_pid.
class PickSpec : public ::testing::Test {
 protected:
  // Every run goes through box.argv and box.env, so the binary reads this sandbox's home and not
  // the machine's.
  test_support::ZelkSandbox box;
  // The folder name "repo" is what the starter labels are prefixed with ("repo-planner"), and it
  // is the project whose cwd counts as "this repo".
  fs::path project = box.root() / "repo";
  // Perch folders live here; perch() writes each one under the folder name it is given, which need
  // not equal the recorded id.
  fs::path zelkery = box.home() / "zelkery";

  // The Claude Code process of the session that holds the online perches below.
  test_support::TempDir bin;
  // Held by pointer so it can be started in SetUp, where the ASSERT on its name can stop the test
  // before any case depends on it.
  std::unique_ptr<test_support::BackgroundProcess> session;

  // The test below shows that a record naming a running pid of another name (a sleep process)
  // counts as offline, so SetUp waits until the process really reports "claude" before any test
  // writes a perch.
  void SetUp() override {
    fs::create_directories(project);
    session = std::make_unique<test_support::BackgroundProcess>(test_support::idle_command_named(bin.path(), "claude"),
                                                                test_support::EnvMap{});
    // The name is polled because the OS may still report the launcher's name just after the spawn.
    ASSERT_TRUE(test_support::eventually(
        [&] { return platform::process_name(static_cast<std::uint32_t>(session->pid())) == "claude"; }));
  }

  // Empty stdin, the sandbox environment, and the given working directory, which the binary takes
  // as the project.
  test_support::RunResult run(const std::vector<std::string>& args, const fs::path& cwd) {
    return test_support::run_process(box.argv(args), "", box.env(), cwd);
  }

  // The command's stdout, checked to be one compact JSON line.
  std::string spec_line(const std::vector<std::string>& args = {"live", "pick-spec"}) {
    // Always run from the project folder, so the registry read is
    // project/.claude/LIVE_AGENT_IDS.json.
    auto r = run(args, project);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\n"));
    // The first newline being the final byte means the output is exactly one line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    auto parsed = common::parse_json_strict(r.out);
    EXPECT_TRUE(parsed.has_value()) << r.out;
    if (parsed) {
      // Re-serializing compactly and getting the same text shows the output carries no extra
      // spaces or line breaks.
      EXPECT_EQ(common::to_compact_json(*parsed) + "\n", r.out);
    }
    // The returned text has no trailing newline, so tests compare it directly against a raw JSON
    // literal.
    return r.out.substr(0, r.out.size() - 1);
  }
  // A failed parse yields an empty Json, so the caller's lookups just fail their comparisons after
  // spec_line has already reported the parse failure.
  Json spec(const std::vector<std::string>& args = {"live", "pick-spec"}) {
    return common::parse_json_strict(spec_line(args)).value_or(Json());
  }

  // A UTC ISO timestamp the given number of seconds before now; ago(60) is shown by the picker as
  // "1m ago".
  std::string ago(std::int64_t seconds) { return common::iso_utc_at(common::unix_now() - seconds); }
  // Overwrites the registry with version 2, an empty last_used and one entry per pair, in the
  // given order; the binary reads this file as the repo's agent history.
  void registry(const std::vector<std::pair<std::string, std::string>>& entries) {
    Json ids = Json::array();
    // The time text is written as given, so a non-date such as "yesterday" reaches the binary
    // unchanged.
    for (const auto& [id, time] : entries) ids.push_back(Json{{"id", id}, {"last_active", time}});
    write_file(project / ".claude" / "LIVE_AGENT_IDS.json",
               common::to_pretty_json(Json{{"version", 2}, {"ids", ids}, {"last_used", ""}}));
  }
  // An online perch ("BUSY" pid and a ready file) of a session that runs (the Claude Code process above),
  // or an offline one, with the directory it recorded.
  void perch(const std::string& dir, const std::string& zelk_id, bool online, const std::optional<fs::path>& cwd) {
    // The cwd member is added only when a path is given, JSON-escaped through dump(); std::nullopt
    // leaves the record without cwd.
    std::string extra = cwd ? ",\"cwd\":" + Json(cwd->string()).dump() : "";
    // Every record names the running session process, so whether a perch counts as live here rests
    // on the online flag alone.
    extra += ",\"parent_pid\":" + std::to_string(session->pid());
    make_perch(zelkery / dir, perch_record(zelk_id, R"js("BUSY")js", "live", extra), online);
  }
};

// With no registry the kind is "prompt-new": three starters as options, all ten in body_addendum,
// each label prefixed by the folder name.
TEST_F(PickSpec, NoRegistryOffersTheStartersWithTheFolderPrefix) {
  EXPECT_EQ(
      spec_line(),
      R"js({"kind":"prompt-new","header":"Agent","question":"No agents in this repo's history yet. Pick a starter or type your own.","options":[{"label":"repo-bug-handler","description":"starter: bug investigation specialist"},{"label":"repo-executor","description":"starter: task execution"},{"label":"repo-planner","description":"starter: planning and design"}],"body_addendum":"No agents in this repo's history yet. Pick a starter or type your own short single-word ID.\n\nFull starter pool:\n- repo-bug-handler — starter: bug investigation specialist\n- repo-executor — starter: task execution\n- repo-planner — starter: planning and design\n- repo-reviewer — starter: code review\n- repo-architect — starter: system architecture\n- repo-debugger — starter: debugging deep-dives\n- repo-scout — starter: codebase exploration\n- repo-mapper — starter: dependency/structure mapping\n- repo-tester — starter: test authoring\n- repo-runner — starter: build/CI runs\n\n(Or type any other ID — must match [A-Za-z0-9_-]{1,64}.)"})js");
  EXPECT_FALSE(fs::exists(project / ".claude"));  // reading never creates the registry
}

// A single agent that is not live is launched directly: kind "auto" and its id, with no question.
TEST_F(PickSpec, OneOfflineAgentIsLaunchedWithoutAQuestion) {
  registry({{"alpha", ago(60)}});
  EXPECT_EQ(spec_line(), R"js({"kind":"auto","id":"alpha"})js");
  // Live agents beside it do not change the choice.
  registry({{"live1", ago(10)}, {"alpha", ago(60)}, {"live2", ago(5)}});
  perch("live1", "live1", true, project);
  perch("live2", "live2", true, std::nullopt);
  EXPECT_EQ(spec_line(), R"js({"kind":"auto","id":"alpha"})js");
}

// Offline agents are sorted newest first and the options carry the first three; "live" is left out
// as online and "../bad" as an invalid id. Each age is a little past a whole unit: 5d+30s shows
// "5d", 8 days "1w".
TEST_F(PickSpec, SeveralOfflineAgentsAreOfferedMostRecentFirst) {
  registry({{"old", ago(5 * 86400 + 30)}, {"recent", ago(3 * 3600 + 30)}, {"live", ago(1)}, {"mid", ago(86400 + 30)},
            {"older", ago(8 * 86400)}, {"undated", "yesterday"}, {"../bad", ago(2)}});
  perch("live", "live", true, project);
  EXPECT_EQ(
      spec_line(),
      R"js({"kind":"pick","header":"Agent","question":"Which agent to launch?","options":[{"label":"recent","description":"3h ago"},{"label":"mid","description":"1d ago"},{"label":"old","description":"5d ago"}],"body_addendum":"All known agents in this repo:\n- recent — 3h ago\n- mid — 1d ago\n- old — 5d ago\n- older — 1w ago\n- undated — )js" +
          std::to_string(common::unix_now() / 31536000) + R"js(y ago\n\n(Or type a different name as 'Other'.)"})js");
}

// With every agent live the kind is "all-live", with no body_addendum; the forks run newest first,
// and alpha, the oldest of four, is not among the three options.
TEST_F(PickSpec, EveryAgentLiveOffersForks) {
  // Ages a little past a whole unit, so that a slow set-up cannot move them into the next bucket.
  registry({{"alpha", ago(5 * 3600 + 20)}, {"beta", ago(3 * 3600 + 20)}, {"gamma", ago(30 * 60 + 20)},
            {"delta", ago(10 * 60 + 20)}});
  perch("alpha", "alpha", true, std::nullopt);
  perch("beta", "beta", true, box.root() / "elsewhere");
  // A trailing slash on the recorded cwd still matches the project, so gamma is "this repo";
  // beta's folder elsewhere is "other repo".
  perch("gamma", "gamma", true, project.string() + "/");
  perch("delta", "delta", true, project);
  Json s = spec();
  EXPECT_EQ(s["kind"], "all-live");
  EXPECT_FALSE(s.contains("body_addendum"));
  EXPECT_EQ(s["options"], Json::parse(R"js([{"label":"Fork delta","description":"live (10m ago, this repo)"},
      {"label":"Fork gamma","description":"live (30m ago, this repo)"},
      {"label":"Fork beta","description":"live (3h ago, other repo)"}])js"))
      << s.dump();
}

// An agent is live while the Claude Code session its perch names runs. A session that ended without a
// signoff leaves its perch in service with its own process recorded: that agent is offered to be taken
// up, also once an unrelated process has that id, as is one whose record names no process at all (no
// session process, no listener), which `live start` takes up too.
TEST_F(PickSpec, AnAgentWhoseSessionEndedIsOfferedItself) {
  // A running pid that is not the session process: a record naming it must still count as offline.
  test_support::BackgroundProcess unrelated({"/bin/sleep", "600"}, box.env());
  std::optional<int> ended;
  {
    // Waited on before its pid is kept, so `ended` names a process that has already exited.
    test_support::BackgroundProcess gone({"/bin/true"}, box.env());
    ASSERT_TRUE(gone.wait());
    ended = gone.pid();
  }
  struct Case {
    // Appended to the record as raw JSON text; empty means the record has no parent_pid member at
    // all.
    std::string parent;  // the record's parent_pid member, as JSON
    std::string spec;
    bool live;
  };
  // Expected when alpha's own session runs: one fork of alpha and a "New agent" option.
  const std::string all_live =
      R"js({"kind":"all-live","header":"Agent","question":"All known agents in this repo are currently live. )js"
      R"js(Fork one or type a fresh name in Other.","options":[{"label":"Fork alpha","description":"live (1m ago, )js"
      R"js(this repo)"},{"label":"New agent","description":"a fresh agent under a new id you give"}]})js";
  registry({{"alpha", ago(60)}});
  // Each case rewrites alpha's perch in the same folder with the ready file present, so only
  // parent_pid decides: just the session process's pid makes alpha live; an ended, unrelated,
  // missing or null parent leaves it offered as "auto".
  for (const auto& c : std::vector<Case>{
           {",\"parent_pid\":" + std::to_string(*ended), R"js({"kind":"auto","id":"alpha"})js", false},
           {",\"parent_pid\":" + std::to_string(session->pid()), all_live, true},
           {",\"parent_pid\":" + std::to_string(unrelated.pid()), R"js({"kind":"auto","id":"alpha"})js", false},
           {"", R"js({"kind":"auto","id":"alpha"})js", false},
           {",\"parent_pid\":null", R"js({"kind":"auto","id":"alpha"})js", false},
       }) {
    SCOPED_TRACE(c.parent);
    make_perch(zelkery / "alpha", perch_record("alpha", R"js("BUSY")js", "live", c.parent), true);
    EXPECT_EQ(spec_line(), c.spec);
    // The --resolve answer must agree with the picker about whether alpha is live.
    EXPECT_EQ(spec({"live", "pick-spec", "--resolve", "alpha"})["live"], c.live);
  }
}

// --resolve reports history from the registry, live from an online perch, and other_repos as the
// last folder name of each perch cwd outside the project.
TEST_F(PickSpec, ResolveKnownUnknownAndInvalidNames) {
  registry({{"alpha", ago(60)}});
  EXPECT_EQ(spec_line({"live", "pick-spec", "--resolve", "alpha"}),
            R"js({"kind":"resolve","name":"alpha","in_this_repo_history":true,"live":false,"other_repos":[]})js");

  fs::create_directories(box.root() / "other-repo");
  perch("ghost", "ghost", true, box.root() / "other-repo");
  EXPECT_EQ(spec_line({"live", "pick-spec", "--resolve", "ghost"}),
            R"js({"kind":"resolve","name":"ghost","in_this_repo_history":false,"live":true,"other_repos":["other-repo"]})js");
  // Without the ready file ghost is no longer live, but its recorded folder is still listed.
  fs::remove(zelkery / "ghost" / "ready");
  EXPECT_EQ(spec_line({"live", "pick-spec", "--resolve", "ghost"}),
            R"js({"kind":"resolve","name":"ghost","in_this_repo_history":false,"live":false,"other_repos":["other-repo"]})js");

  // An invalid id still exits 0 with a full resolve object that carries the error and false or
  // empty fields.
  EXPECT_EQ(
      spec_line({"live", "pick-spec", "--resolve", "../etc/passwd"}),
      R"js({"kind":"resolve","name":"../etc/passwd","error":"invalid id: invalid agent_id '../etc/passwd': must match [A-Za-z0-9_-]{1,64}","in_this_repo_history":false,"live":false,"other_repos":[]})js");
  // 65 characters is one past the 64-character limit of the id pattern.
  EXPECT_EQ(common::parse_json_strict(spec_line({"live", "pick-spec", "--resolve", std::string(65, 'a')}))
                .value_or(Json())
                .value("error", ""),
            "invalid id: invalid agent_id '" + std::string(65, 'a') + "': must match [A-Za-z0-9_-]{1,64}");
}

// p1 and p2 name different paths that both end in "shared" (one with a trailing slash), and the
// list holds "shared" once; p3 and p4 without cwd give a single "<unknown>"; p5 is this project
// and p6 "/" add nothing; p2 being online makes alpha live.
TEST_F(PickSpec, ResolveCollectsEachOtherRepoOnce) {
  perch("p1", "alpha", false, box.root() / "a" / "shared");
  perch("p2", "alpha", true, box.root() / "b" / "shared/");
  perch("p3", "alpha", false, std::nullopt);
  perch("p4", "alpha", false, std::nullopt);
  perch("p5", "alpha", false, project);
  perch("p6", "alpha", false, "/");
  // Although online and in another folder, this perch neither makes alpha live nor adds
  // "worker-repo".
  perch("alpha-w1", "alpha", true, box.root() / "worker-repo");  // a worker perch never counts
  EXPECT_EQ(spec_line({"live", "pick-spec", "--resolve", "alpha"}),
            R"js({"kind":"resolve","name":"alpha","in_this_repo_history":false,"live":true,"other_repos":["shared","<unknown>"]})js");
  // A name in this repo's history has no unknown places.
  registry({{"alpha", ago(1)}});
  EXPECT_EQ(spec_line({"live", "pick-spec", "--resolve", "alpha"}),
            R"js({"kind":"resolve","name":"alpha","in_this_repo_history":true,"live":true,"other_repos":["shared"]})js");
}

// A registry that does not parse behaves as no history: exit 0, the starter prompt, a warning on
// stderr.
TEST_F(PickSpec, AMalformedRegistryIsTreatedAsEmptyAndLeftInPlace) {
  write_file(project / ".claude" / "LIVE_AGENT_IDS.json", "{not valid json");
  auto r = run({"live", "pick-spec"}, project);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with(R"js({"kind":"prompt-new")js")) << r.out;
  EXPECT_TRUE(r.err.starts_with("[agent_ids] malformed JSON at .claude/LIVE_AGENT_IDS.json: ")) << r.err;
  // The broken file is left byte for byte as written.
  EXPECT_EQ(read_file(project / ".claude" / "LIVE_AGENT_IDS.json"), "{not valid json");
}

// Only perches whose id ends in "-psyche" are listed, each with its online or offline state; with
// none the message goes to stderr and stdout stays empty.
TEST_F(PickSpec, ListPsychesShowsEachPsychePerchAndItsState) {
  auto none = run({"live", "list-psyches"}, project);
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "No psyche perches\n");

  perch("alpha", "alpha", true, std::nullopt);
  perch("alpha-psyche", "alpha-psyche", true, std::nullopt);
  perch("beta-psyche", "beta-psyche", false, std::nullopt);
  auto r = run({"live", "list-psyches"}, project);
  EXPECT_EQ(r.exit_code, 0);
  // One line each, in the perch listing's order.
  EXPECT_TRUE(r.out == "alpha-psyche online\nbeta-psyche offline\n" || r.out == "beta-psyche offline\nalpha-psyche online\n")
      << r.out;
}

// clear-psyche takes the base id ("alpha") and acts on the "alpha-psyche" perch.
TEST_F(PickSpec, ClearPsycheNeverClearsARunningPsyche) {
  const fs::path status = box.home() / "status" / "alpha.json";
  const fs::path state = zelkery / "alpha-psyche" / "wrapper-state.json";
  perch("alpha-psyche", "alpha-psyche", true, std::nullopt);
  write_file(status, R"js({"generation":2,"session_name":"s","last_started":"t"})js");
  write_file(state, R"js({"session_uuid":"u","gen":2,"last_fresh_launch_epoch":1})js");

  // While the psyche is online the command exits 1 and leaves both state files in place.
  auto refused = run({"live", "clear-psyche", "alpha"}, project);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "PSYCHE_ONLINE:alpha-psyche (stop it first)\n");
  EXPECT_TRUE(fs::exists(status));
  EXPECT_TRUE(fs::exists(state));

  // Once the ready file is gone the psyche counts as offline and clearing goes ahead.
  fs::remove(zelkery / "alpha-psyche" / "ready");
  auto cleared = run({"live", "clear-psyche", "alpha"}, project);
  EXPECT_EQ(cleared.exit_code, 0) << cleared.err;
  EXPECT_EQ(cleared.out, "CLEARED: alpha\n");
  // Clearing removes the status file under the home and the wrapper state in the perch, but keeps
  // the perch record itself.
  EXPECT_FALSE(fs::exists(status));
  EXPECT_FALSE(fs::exists(state));
  EXPECT_TRUE(fs::exists(zelkery / "alpha-psyche" / "info.json"));

  // The id is checked before anything is touched: exit 1 with INVALID_ID and the name as given.
  auto invalid = run({"live", "clear-psyche", "../alpha"}, project);
  EXPECT_EQ(invalid.exit_code, 1);
  EXPECT_EQ(invalid.err, "INVALID_ID:../alpha\n");
}

}  // namespace
