#include "live/wrapper/lifecycle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/zelkery.hpp"
#include "support/stand_in_claude.hpp"
#include "live/wrapper/log.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kSignoff = R"(<EVENT type="init_signoff" timestamp="t">Signoff initiated by Self</EVENT>)";
const std::string kEcho = R"(<EVENT type="echo_commune" timestamp="t">brief</EVENT>)";
const std::string kMsg = R"(<EVENT type="msg" from="bob">hello</EVENT>)";

class WrapperStart : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(common::perch_dir("alpha-psyche"));
    state_.self_id = "alpha";
    state_.psyche_id = "alpha-psyche";
    state_.gen = 2;
    state_.session_name = "alpha-psyche-2-09-30";
    state_.log_path = live::wrapper::wrapper_log_path("alpha-psyche");
  }

  void spool(const std::string& body) {
    ASSERT_TRUE(common::spool_message("alpha-psyche", "alpha", body, common::zelkery_dir()));
  }
  std::vector<std::string> waiting() const {
    std::vector<std::string> bodies;
    if (auto rows = common::peek_all("alpha-psyche", common::zelkery_dir())) {
      for (const auto& r : *rows) bodies.push_back(r.body);
    }
    return bodies;
  }
  std::string log_text() const { return test_support::read_file(state_.log_path); }

  test_support::TrackedStoreEnv env_;
  test_support::TempDir tools_;
  test_support::StandInClaude claude_{tools_.path()};
  test_support::ScopedEnv path_{"PATH", claude_.path_value()};
  live::wrapper::WrapperState state_;
};

TEST_F(WrapperStart, DrainDiscardsExactlyTheSignoffEnvelopes) {
  const std::string capitals = R"(<EVENT type="INIT_SIGNOFF" timestamp="t">x</EVENT>)";
  for (const auto& body : {kEcho, kSignoff, kMsg, kSignoff, kEcho + " 2", capitals}) spool(body);
  live::wrapper::drain_stale_init_signoffs(state_);
  EXPECT_THAT(waiting(), ElementsAre(kEcho, kMsg, kEcho + " 2"));
  EXPECT_THAT(log_text(), HasSubstr("] discarded 3 stale INIT_SIGNOFF(s) from spool for alpha-psyche\n"));
}

TEST_F(WrapperStart, DrainLeavesMentionsAndEverythingElse) {
  const std::string mention =
      R"(<EVENT type="msg" from="bob">about &lt;EVENT type=&quot;init_signoff&quot;&gt; and drain_stale_init_signoffs</EVENT>)";
  for (const auto& body : {kEcho, mention, std::string()}) spool(body);
  live::wrapper::drain_stale_init_signoffs(state_);
  EXPECT_EQ(waiting().size(), 3u);
  EXPECT_FALSE(fs::exists(state_.log_path)) << "nothing discarded, nothing logged";
}

TEST_F(WrapperStart, ColdStartDiscardsOldSignoffsBeforeTheFreshLaunchOnly) {
  spool(kSignoff);
  claude_.queue({.out = "ready\n", .delay = "1"});
  // A signoff sent while the fresh launch runs is current: it must wait for the first poll.
  std::thread sender([&] {
    test_support::eventually([&] { return !claude_.calls().empty(); }, 30s);
    spool(kSignoff + " during");
  });
  live::wrapper::start_up(state_);
  sender.join();

  EXPECT_THAT(waiting(), ElementsAre(kSignoff + " during"));
  ASSERT_EQ(claude_.calls().size(), 1u);
  EXPECT_EQ(claude_.calls()[0].args.at(1), "--session-id");
  const std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("] wrapper started gen=2 session=alpha-psyche-2-09-30 handoff_hydrated=false\n"));
  EXPECT_LT(log.find("discarded 1 stale INIT_SIGNOFF(s)"), log.find("[PSYCHE] fresh launch"));
}

TEST_F(WrapperStart, HydratedSuccessorDiscardsNothingAndLaunchesNothing) {
  spool(kSignoff);
  state_.hydrated_from_handoff = true;
  state_.session_uuid = "11111111-2222-4333-8444-555555555555";
  live::wrapper::start_up(state_);
  EXPECT_THAT(waiting(), ElementsAre(kSignoff));
  EXPECT_TRUE(claude_.calls().empty());
  EXPECT_THAT(log_text(), HasSubstr("] HANDOFF: skipping init_session, rehydrated from wrapper-state.json\n"));
  EXPECT_THAT(log_text(), Not(HasSubstr("discarded")));
}

TEST(LaunchTime, RoundTripsThroughUnixSeconds) {
  const auto earlier = std::chrono::steady_clock::now() - 90min;
  const auto back = live::wrapper::epoch_to_instant(live::wrapper::instant_to_epoch(earlier));
  EXPECT_LT(std::chrono::abs(back - earlier), 3s);
  EXPECT_LE(std::abs(live::wrapper::instant_to_epoch(std::chrono::steady_clock::now()) - common::unix_now()), 1);
}

TEST(LaunchTime, FutureAndUnreachableTimesGiveNow) {
  for (std::int64_t epoch : {std::int64_t{9999999999}, common::unix_now() + 5, std::numeric_limits<std::int64_t>::max(),
                             std::numeric_limits<std::int64_t>::min()}) {
    const auto t = live::wrapper::epoch_to_instant(epoch);
    EXPECT_LT(std::chrono::abs(std::chrono::steady_clock::now() - t), 2s) << epoch;
  }
}

}  // namespace
