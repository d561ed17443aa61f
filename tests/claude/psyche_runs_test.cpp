// The psyche's command lines run through the real host CLI against the loopback model: the fresh launch
// starts a session the resume continues, the model receives what the wrapper composed, and the markers
// of its answer reach their perches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "claude/claude_host.hpp"
#include "common/sessions_log.hpp"
#include "common/spool.hpp"
#include "common/wrapper_state.hpp"
#include "common/zelkery.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/log.hpp"
#include "live/wrapper/markers.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace claude_host;
using ::testing::HasSubstr;
using ::testing::Not;

class PsycheUnderTheHost : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_ = find_cli();
    if (!cli_.claude) GTEST_SKIP() << cli_.why_not;
  }

  // Gives this process the host's world (the wrapper runs here), with `claude` on PATH naming the host.
  void enter(Host& host) {
    fs::create_directories(host.root() / "bin");
    fs::create_symlink(*cli_.claude, host.root() / "bin" / "claude");
    for (const auto& [name, value] : host.env()) {
      const std::string v = name == "PATH" ? (host.root() / "bin").string() + ":" + value : value;
      scoped_.push_back(std::make_unique<test_support::ScopedEnv>(name, v));
    }
    // Set in Self's session; the psyche's runs must not carry it.
    scoped_.push_back(std::make_unique<test_support::ScopedEnv>("ZELK_SESSION_ID", "self-session"));
  }

  std::vector<common::SpoolRow> spooled(const std::string& perch) const {
    auto rows = common::peek_all(perch, common::zelkery_dir());
    return rows ? *rows : std::vector<common::SpoolRow>{};
  }

  Cli cli_;
  std::vector<std::unique_ptr<test_support::ScopedEnv>> scoped_;
};

// The text of every user turn of a model request, in order.
std::string user_text(const std::string& request_body) {
  std::string out;
  auto req = nlohmann::json::parse(request_body, nullptr, false);
  if (!req.is_object() || !req.contains("messages")) return out;
  for (const auto& m : req["messages"]) {
    if (m.value("role", "") != "user") continue;
    if (m["content"].is_string()) out += m["content"].get<std::string>() + "\n";
    if (!m["content"].is_array()) continue;
    for (const auto& part : m["content"]) {
      if (part.value("type", "") == "text") out += part.value("text", "") + "\n";
    }
  }
  return out;
}

TEST_F(PsycheUnderTheHost, FreshLaunchAndResumeRunAndTheAnswersMarkersAreRouted) {
  Host host(*cli_.claude);
  FakeModel model({{.text = "ready"},
                   {.text = "Noted.\n@@REPLY\nhi bob, noted\n@@END\n@@NOTIFY\nbob said hello\n@@END"}});
  host.use_model(model);
  enter(host);
  fs::create_directories(common::perch_dir("alpha-psyche"));
  live::wrapper::WrapperState state;
  state.self_id = "alpha";
  state.psyche_id = "alpha-psyche";
  state.gen = 1;
  state.log_path = live::wrapper::wrapper_log_path("alpha-psyche");
  state.timings.run_timeout = std::chrono::seconds(120);

  ASSERT_TRUE(live::wrapper::init_session(state)) << test_support::read_file(state.log_path);
  EXPECT_EQ(common::read_wrapper_state("alpha-psyche")->session_uuid, state.session_uuid);
  // The host filed the session under the tracked root, where every resume runs too.
  const fs::path transcript = host.transcript_path(state.session_uuid);
  ASSERT_FALSE(transcript.empty());
  EXPECT_EQ(transcript.parent_path().filename(), common::encode_project_path(common::tracked_root()));
  ASSERT_FALSE(model.requests().empty());
  const std::string first = user_text(model.requests().back());
  EXPECT_THAT(first, HasSubstr("# Psyche of alpha"));
  EXPECT_THAT(first, HasSubstr("[Current time: "));

  const std::string message = R"(<EVENT type="msg" from="bob">hello psyche</EVENT>)" "\n";
  auto response = live::wrapper::resume_session_checked(state, message);
  ASSERT_TRUE(response) << test_support::read_file(state.log_path);
  EXPECT_THAT(*response, HasSubstr("@@REPLY"));
  // The resumed request carries the earlier turn and the new message.
  const std::string resumed = user_text(model.requests().back());
  EXPECT_THAT(resumed, HasSubstr("# Psyche of alpha"));
  EXPECT_THAT(resumed, HasSubstr(message));

  // The answer's markers are routed before the resume returns.
  auto to_bob = spooled("bob");
  ASSERT_EQ(to_bob.size(), 1u);
  EXPECT_EQ(to_bob[0].from_id, "alpha-psyche");
  EXPECT_EQ(to_bob[0].body, "hi bob, noted");
  auto to_self = spooled("alpha");
  ASSERT_EQ(to_self.size(), 1u);
  EXPECT_EQ(to_self[0].body, "bob said hello");

  auto rows = common::parse_session_lines(
      test_support::read_file(common::agent_worktree_path("alpha") / common::SESSIONS_LOG_FILE));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].trigger, "pulse");
  EXPECT_EQ(rows[0].session_uuid, state.session_uuid);
}

TEST_F(PsycheUnderTheHost, ASessionTheHostDoesNotKnowAsksForAFreshOne) {
  Host host(*cli_.claude);
  FakeModel model({});
  host.use_model(model);
  enter(host);
  fs::create_directories(common::perch_dir("alpha-psyche"));
  live::wrapper::WrapperState state;
  state.self_id = "alpha";
  state.psyche_id = "alpha-psyche";
  state.session_uuid = new_session_id();
  state.log_path = live::wrapper::wrapper_log_path("alpha-psyche");
  state.timings.run_timeout = std::chrono::seconds(120);

  EXPECT_FALSE(live::wrapper::resume_session_checked(state, "PULSE_TRIGGER\n"));
  EXPECT_TRUE(state.needs_fresh) << test_support::read_file(state.log_path);
  EXPECT_TRUE(model.requests().empty());
}

TEST_F(PsycheUnderTheHost, WithoutAModelTheHostsComplaintIsNoAnswer) {
  Host host(*cli_.claude);  // no model, no login: the host prints "Not logged in" and exits 1
  enter(host);
  fs::create_directories(common::perch_dir("alpha-psyche"));
  live::wrapper::WrapperState state;
  state.self_id = "alpha";
  state.psyche_id = "alpha-psyche";
  state.log_path = live::wrapper::wrapper_log_path("alpha-psyche");
  state.timings.run_timeout = std::chrono::seconds(120);

  EXPECT_FALSE(live::wrapper::init_session(state));
  EXPECT_TRUE(state.needs_fresh);
  EXPECT_THAT(test_support::read_file(state.log_path), HasSubstr("[PSYCHE] fresh launch failed: "));
}

}  // namespace
