/*
 * Tests the session-start hook's choices and steps: when the auto-pick context is emitted, when
 * the primer is offered, how the host's variables decide whether a session is attended, the
 * fire-echo-commune control line, and the perch steps run on a start payload. The decision tests
 * pass AutoPickEnvSnapshot values they build themselves. The SessionSteps fixture instead writes
 * perch records under a temporary QEV_HOME and hands a SessionPerches view to the snapshot,
 * refresh and resolve functions. snapshot_prior_session_id has to run before
 * refresh_info_json_session_id, because the refresh overwrites the session id the snapshot reads.
 * The last test checks that the sieved load answers every step as a view with every record parsed
 * does.
 */
#include "zelk/plugin_session_start.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/fire_echo.hpp"
#include "common/process.hpp"
#include "common/types.hpp"
#include "support/test_support.hpp"
#include "zelk/resume.hpp"

namespace {

namespace fs = std::filesystem;
namespace pss = zelk::plugin_session_start;
using test_support::make_perch;
using test_support::perch_record;
using test_support::ScopedEnv;

// Stands for the host process's pid in the fixture view: a perch whose parent_pid equals it is the
// attached one, and kClaude + 1 marks a perch owned by some other process.
constexpr std::uint32_t kClaude = 4242;

// One snapshot for each of the five variables, that one present and the others not.
std::vector<pss::AutoPickEnvSnapshot> one_variable_each() {
  // Each snapshot starts default-constructed, with every flag false, as the clean case in the next
  // test relies on, so exactly one of the five is true in each.
  std::vector<pss::AutoPickEnvSnapshot> out;
  // A pointer to a bool member lets one loop set a different field each time, giving five
  // snapshots in the listed order.
  for (bool pss::AutoPickEnvSnapshot::*flag :
       {&pss::AutoPickEnvSnapshot::handoff_child, &pss::AutoPickEnvSnapshot::trampoline_guard,
        &pss::AutoPickEnvSnapshot::echo_commune, &pss::AutoPickEnvSnapshot::skip_resume,
        &pss::AutoPickEnvSnapshot::team_name}) {
    pss::AutoPickEnvSnapshot env;
    env.*flag = true;
    out.push_back(env);
  }
  return out;
}

// Only the exact lowercase source "startup" fires. Any agent_type, even an empty one, blocks it,
// and so do an attached perch and any single one of the five variables.
TEST(AutoPick, FiresOnlyOnAPlainUserStartWithoutAPerch) {
  const pss::AutoPickEnvSnapshot clean;
  const pss::AutoPickSourceInput startup{"startup", std::nullopt};
  EXPECT_TRUE(pss::should_emit_auto_pick(clean, startup, false));
  EXPECT_FALSE(pss::should_emit_auto_pick(clean, startup, true)) << "an attached perch gets its own context";

  for (const std::optional<std::string>& source :
       std::vector<std::optional<std::string>>{"clear", "compact", "resume", "STARTUP", "Startup", "", std::nullopt}) {
    // An absent source and an empty one are both refused, and so are case variants of "startup".
    EXPECT_FALSE(pss::should_emit_auto_pick(clean, {source, std::nullopt}, false)) << source.value_or("<absent>");
  }
  for (const char* agent : {"psyche", "haiku", ""}) {
    EXPECT_FALSE(pss::should_emit_auto_pick(clean, {"startup", agent}, false)) << agent;
  }
  for (const auto& env : one_variable_each()) EXPECT_FALSE(pss::should_emit_auto_pick(env, startup, false));
}

#ifndef _WIN32  // a Windows environment holds no empty value
// What counts is whether the variable is present, not its value: each one set to the empty string
// must still show up in the snapshot.
TEST(AutoPick, AVariableCountsWhenPresentEvenEmpty) {
  const std::vector<const char*> names = {"ZELK_HANDOFF_CHILD", "QEV_TRAMPOLINE_GUARD", "ZELK_ECHO_COMMUNE",
                                          "ZELK_SKIP_RESUME", "CLAUDE_CODE_TEAM_NAME"};
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
  // All five are removed first and kept removed for the rest of the test, so the baseline capture
  // sees none, and each loop pass below adds exactly one.
  for (const char* name : names) cleared.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  const auto none = pss::AutoPickEnvSnapshot::capture();
  EXPECT_FALSE(none.handoff_child || none.trampoline_guard || none.echo_commune || none.skip_resume || none.team_name);
  for (const char* name : names) {
    // Scoped to one pass, so the variable is gone again before the next name is set.
    ScopedEnv empty(name, "");
    const auto env = pss::AutoPickEnvSnapshot::capture();
    // The bools add up as 0 or 1, so a sum of exactly 1 shows that this variable, and only it, was
    // seen.
    const int set = env.handoff_child + env.trampoline_guard + env.echo_commune + env.skip_resume + env.team_name;
    EXPECT_EQ(set, 1) << name;
  }
}
#endif

TEST(AutoPick, SourceInputAndTheLine) {
  auto both = pss::parse_auto_pick_source_input(R"({"source":"startup","agent_type":"psyche"})");
  EXPECT_EQ(both.source, "startup");
  EXPECT_EQ(both.agent_type, "psyche");
  // A wrongly typed agent_type loses the source as well: on any parse failure both fields come
  // back absent.
  for (const char* text : {"", "not json", R"({"source":"startup","agent_type":5})"}) {
    auto none = pss::parse_auto_pick_source_input(text);
    EXPECT_EQ(none.source, std::nullopt) << text;
    EXPECT_EQ(none.agent_type, std::nullopt) << text;
  }
  // The payload goes in unchanged between the opening and closing tags, each on its own line.
  EXPECT_EQ(pss::auto_pick_context(R"({"kind":"auto"})"), "<qev-live-auto-pick>\n{\"kind\":\"auto\"}\n</qev-live-auto-pick>");
}

// Unlike auto-pick, "resume" qualifies too, but only when the session is attended. An agent_type
// or any one of the five variables still blocks it.
TEST(Primer, OfferedOnlyAtAUsersOwnStartThatTheUserAttends) {
  const pss::AutoPickEnvSnapshot clean;
  for (const char* source : {"startup", "resume"}) {
    EXPECT_TRUE(pss::should_offer_primer(clean, {source, std::nullopt}, true)) << source;
    EXPECT_FALSE(pss::should_offer_primer(clean, {source, std::nullopt}, false)) << source << ": nobody to answer";
  }
  for (const std::optional<std::string>& source :
       std::vector<std::optional<std::string>>{"clear", "compact", "STARTUP", "", std::nullopt}) {
    EXPECT_FALSE(pss::should_offer_primer(clean, {source, std::nullopt}, true)) << source.value_or("<absent>");
  }
  EXPECT_FALSE(pss::should_offer_primer(clean, {"startup", "psyche"}, true));
  for (const auto& env : one_variable_each()) {
    EXPECT_FALSE(pss::should_offer_primer(env, {"startup", std::nullopt}, true));
  }
}

// An explicit CLAUDE_CODE_SESSION_ATTENDED decides: "1" is attended, while "0" or empty is not,
// whatever the entrypoint. Only when that variable is unset does the entrypoint decide, and then
// only "cli" counts as attended.
TEST(Primer, AttendedAsTheHostSaysIt) {
  struct Case {
    std::optional<std::string> attended;
    std::optional<std::string> entrypoint;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"1", "cli", true},
           {"0", "sdk-cli", false},
           {"0", "cli", false},  // the host's own word wins
           {"1", "sdk-ts", true},
#ifndef _WIN32  // Windows has no empty environment values
           {"", "cli", false},
#endif
           {std::nullopt, "cli", true},  // a host that does not say it: its interactive front end
           {std::nullopt, "sdk-cli", false},
           {std::nullopt, std::nullopt, false},
       }) {
    // A nullopt removes the variable, so each case sets both variables fresh and is not affected
    // by the one before it.
    ScopedEnv attended("CLAUDE_CODE_SESSION_ATTENDED", c.attended);
    ScopedEnv entrypoint("CLAUDE_CODE_ENTRYPOINT", c.entrypoint);
    EXPECT_EQ(pss::session_attended(), c.want) << c.attended.value_or("<unset>") << " " << c.entrypoint.value_or("<unset>");
  }
}

// The line is the prefix, then prior_session, forward_to_self=true and the source, separated by
// spaces. A prior id not in the hyphenated 8-4-4-4-12 form, such as "prior-uuid", or an empty one,
// gives no line.
TEST(FireEchoCommune, TheControlLine) {
  const std::string prior = "12345678-1234-1234-1234-123456789012";
  EXPECT_EQ(pss::build_fire_echo_commune_body(prior, "clear"),
            "FIRE_ECHO_COMMUNE_NOW prior_session=12345678-1234-1234-1234-123456789012 forward_to_self=true source=clear");
  auto compact = pss::build_fire_echo_commune_body(prior, "compact");
  ASSERT_TRUE(compact);
  EXPECT_TRUE(compact->starts_with(common::FIRE_ECHO_COMMUNE_NOW_PREFIX));
  EXPECT_TRUE(compact->ends_with(" source=compact"));
  EXPECT_EQ(pss::build_fire_echo_commune_body("prior-uuid", "clear"), std::nullopt);
  EXPECT_EQ(pss::build_fire_echo_commune_body("", "clear"), std::nullopt);
}

// Perches under a private home, handed to the steps as the hook would have read them.
class SessionSteps : public ::testing::Test {
 protected:
  // home_ has already set QEV_HOME by the time SetUp runs, so zelkery_dir resolves inside the
  // temporary folder.
  void SetUp() override {
    z_ = common::zelkery_dir();
    view_.home = true;
    view_.claude = kClaude;
  }

  // Writes a ready or stopped perch whose pid is this test process, so the record names a live
  // process. A parent_pid is added only when one is given, and an entry is appended to view_ as
  // enumeration would list it.
  void add(const std::string& id, const std::string& state, const std::string& session,
           std::optional<std::uint32_t> parent, bool ready = true) {
    // With no parent the record has no parent_pid at all, which makes the perch unowned rather
    // than owned by pid 0.
    std::string extra = parent ? ",\"parent_pid\":" + std::to_string(*parent) : "";
    std::string text = perch_record(id, std::to_string(getpid()), state, extra);
    // perch_record writes an empty session_id. The 15 is the length of "session_id":"" with its
    // quotes and colon. If that text were missing, find would give npos and replace would throw.
    text.replace(text.find(R"("session_id":"")"), 15, R"("session_id":")" + session + "\"");
    fs::path dir = make_perch(z_ / id, text, ready);
    auto info = common::InfoJson::from_json(text);
    ASSERT_TRUE(info) << text;
    // view_ is filled in memory here; later changes on disk reach it only where a step updates it
    // itself.
    view_.perches.push_back(common::PerchEntry{id, *info, dir, ready});
  }

  std::string recorded_session(const std::string& id) {
    auto info = common::read_perch_record(z_ / id);
    // A failed read gives a marker no session id equals, so a comparison fails rather than passing
    // on an empty string.
    return info ? info->session_id : "<unreadable>";
  }

  test_support::TempDir tmp_;
  // tmp_ is declared first, so it exists when the home path is built from it.
  ScopedEnv home_{"QEV_HOME", (tmp_ / "q").string()};
  // Removes any ZELK_SESSION_ID the test run inherited, which would otherwise steer
  // resolve_agent_id_for_reorientation.
  ScopedEnv inherited_{"ZELK_SESSION_ID", std::nullopt};
  fs::path z_;
  pss::SessionPerches view_;
};

TEST_F(SessionSteps, SnapshotIsTheAttachedRecordsSessionBeforeTheRefresh) {
  add("other", "live", "their-session", kClaude + 1);
  add("mine", "live", "prior-uuid", kClaude);
  const std::string payload = R"({"session_id":"new-uuid","source":"clear"})";
  // "mine" is attached because its parent_pid is kClaude, so its old session id is the prior one.
  // "other" belongs to kClaude + 1 and is ignored.
  EXPECT_EQ(pss::snapshot_prior_session_id(payload, view_), "prior-uuid");
  // The refresh writes the payload's session id into the attached record only, and updates the
  // view's entry to match.
  pss::refresh_info_json_session_id(payload, view_);
  EXPECT_EQ(recorded_session("mine"), "new-uuid");
  EXPECT_EQ(recorded_session("other"), "their-session");
  EXPECT_EQ(view_.attached()->info.session_id, "new-uuid") << "the hook's own view follows the record";

  // Empty text, invalid JSON, a missing session_id, an empty one or a non-string one all give no
  // snapshot.
  for (const char* text : {"", "not json", "{}", R"({"session_id":""})", R"({"session_id":7})"}) {
    EXPECT_EQ(pss::snapshot_prior_session_id(text, view_), std::nullopt) << text;
  }
}

TEST_F(SessionSteps, NoSnapshotWithoutAnAttachedPerchOrAPriorSession) {
  add("unowned", "live", "s-old", std::nullopt);
  // An unowned perch is not attached, so its old session id is no prior session.
  EXPECT_EQ(pss::snapshot_prior_session_id(R"({"session_id":"s-new"})", view_), std::nullopt);
  add("fresh", "listener", "", kClaude);
  // Now a perch is attached, but its empty session id still gives nothing to snapshot.
  EXPECT_EQ(pss::snapshot_prior_session_id(R"({"session_id":"s-new"})", view_), std::nullopt);
}

TEST_F(SessionSteps, RefreshPrefersThePerchThatCarriesTheSessionAlready) {
  add("carrier", "listener", "s-1", std::nullopt);
  add("attached", "listener", "s-old", kClaude);
  // "carrier" already holds s-1, so the refresh leaves the attached perch alone.
  pss::refresh_info_json_session_id(R"({"session_id":"s-1"})", view_);
  EXPECT_EQ(recorded_session("attached"), "s-old");
  // No perch holds s-2, so it goes to the attached perch, while the carrier keeps its own.
  pss::refresh_info_json_session_id(R"({"session_id":"s-2"})", view_);
  EXPECT_EQ(recorded_session("attached"), "s-2");
  EXPECT_EQ(recorded_session("carrier"), "s-1");
}

// An inherited id picks its perch only if this process may own it: the unowned one does, but a
// foreign one or a stopped one does not. Unset, empty, unmatched or rejected ids fall back to the
// attached perch.
TEST_F(SessionSteps, AnInheritedSessionIdCountsOnlyForAPerchThisProcessMayOwn) {
  add("attached", "live", "s-mine", kClaude);
  add("foreign", "live", "s-foreign", kClaude + 1);
  add("unowned", "live", "s-unowned", std::nullopt);
  add("stopped", "live", "s-stopped", kClaude, /*ready=*/false);
  struct Case {
    std::optional<std::string> inherited;
    std::string perch;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, "attached"},
                                         {"", "attached"},
                                         {"s-foreign", "attached"},
                                         {"s-unowned", "unowned"},
                                         {"s-mine", "attached"},
                                         {"s-stopped", "attached"},
                                         {"s-nobody", "attached"}}) {
    ScopedEnv inherited("ZELK_SESSION_ID", c.inherited);
    auto found = pss::resolve_agent_id_for_reorientation(view_);
    ASSERT_TRUE(found) << c.inherited.value_or("<unset>");
    EXPECT_EQ(found->id, c.perch) << c.inherited.value_or("<unset>");
  }
  // The lookup only reads.
  EXPECT_EQ(recorded_session("attached"), "s-mine");
  EXPECT_EQ(recorded_session("foreign"), "s-foreign");
}

// The start parses only the perches its sieve keeps: every step must find what it finds when every
// record is parsed, whichever session ids the payload and the environment bring.
TEST_F(SessionSteps, EveryStepSeesWhatItSeesWithEveryRecordRead) {
  const auto claude = common::get_parent_pid();
  if (!claude) GTEST_SKIP() << "this process has no parent process the system can name";
  add("foreign", "live", "s-foreign", *claude + 1);
  add("foreign-listener", "listener", "s-x", *claude + 2);
  add("unowned", "listener", "s-old", std::nullopt);
  add("unowned-w1", "working", "s-old", std::nullopt);
  add("carrier", "listener", "s-now", *claude + 3);
  add("heir", "listener", "s-inherited", std::nullopt);
  add("heir-w2", "working", "s-inherited", *claude + 4);
  add("mine", "listener", "s-prior", *claude);
  add("mine-stopped", "listener", "s-prior", *claude, /*ready=*/false);
  add("mine-w3", "working", "s-w", *claude);
  add("mine-psyche", "psyche", "s-now", *claude);

  // The reference view parses every record enumerate_perches finds, with no sieve.
  pss::SessionPerches whole;
  whole.home = true;
  whole.claude = claude;
  whole.perches = common::enumerate_perches();
  auto id_of = [](const std::optional<common::PerchEntry>& entry) { return entry ? entry->id : "<none>"; };
  struct Case {
    std::string payload;
    std::optional<std::string> inherited;
  };
  for (const Case& c : std::vector<Case>{{R"({"session_id":"s-now","source":"startup"})", std::nullopt},
                                         {R"({"session_id":"s-inherited","source":"clear"})", "s-foreign"},
                                         {R"({"session_id":"s-x","source":"compact"})", "s-inherited"},
                                         {R"({"session_id":"s-old"})", "s-now"},
                                         {R"({"session_id":"s-prior"})", ""},
                                         {"", std::nullopt},
                                         {"not json", "s-w"}}) {
    ScopedEnv inherited("ZELK_SESSION_ID", c.inherited);
    const auto sieved = pss::SessionPerches::load(c.payload);
    const std::string what = c.payload + " / " + c.inherited.value_or("<unset>");
    ASSERT_TRUE(sieved.home);
    // Strictly fewer in every case: the sieve always drops some records, so the equality checks
    // below are not trivially met by a full load.
    EXPECT_LT(sieved.perches.size(), whole.perches.size()) << what;
    EXPECT_EQ(sieved.claude, whole.claude);
    EXPECT_EQ(id_of(sieved.attached()), id_of(whole.attached())) << what;
    for (const char* session : {"s-foreign", "s-x", "s-old", "s-now", "s-inherited", "s-prior", "s-w"}) {
      // Only session ids named in the payload or in the environment are compared, since those are
      // the only ones a step can look up.
      const bool known = c.payload.find(session) != std::string::npos || c.inherited == session;
      if (!known) continue;
      EXPECT_EQ(id_of(sieved.by_session(session)), id_of(whole.by_session(session))) << what << session;
    }
    EXPECT_EQ(id_of(pss::resolve_agent_id_for_reorientation(sieved)),
              id_of(pss::resolve_agent_id_for_reorientation(whole)))
        << what;
    EXPECT_EQ(pss::snapshot_prior_session_id(c.payload, sieved), pss::snapshot_prior_session_id(c.payload, whole))
        << what;
    EXPECT_EQ(zelk::resume::resume_context(sieved.perches, sieved.claude),
              zelk::resume::resume_context(whole.perches, whole.claude))
        << what;
  }
  // With no process known, no sieve is returned, so every perch gets loaded.
  EXPECT_FALSE(pss::start_sieve(std::nullopt, {"s-now"})) << "without the process every perch may be claimed";
}

}  // namespace
