#include "live/wrapper/lifecycle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/wrapper_state.hpp"
#include "common/zelkery.hpp"
#include "live/wrapper/undelivered.hpp"
#include "support/stand_in_claude.hpp"
#include "live/wrapper/log.hpp"
#include "live/wrapper/loop.hpp"
#include "live/wrapper/self_record.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"
#include "zelk/poll.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::StandInClaude;

// A session of this process's own: a revived start ends every run of its session on the machine, so
// with a shared id it would end the runs of tests running beside this one.
const std::string kSession = fmt::format("{:08x}-2222-4333-8444-555555555555", platform::current_pid());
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
  std::jthread sender([&] {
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
  state_.session_uuid = kSession;
  live::wrapper::start_up(state_);
  EXPECT_THAT(waiting(), ElementsAre(kSignoff));
  EXPECT_TRUE(claude_.calls().empty());
  EXPECT_THAT(log_text(), HasSubstr("] HANDOFF: skipping init_session, rehydrated from wrapper-state.json\n"));
  EXPECT_THAT(log_text(), Not(HasSubstr("discarded")));
}

// A start that no live predecessor handed over to (a revive after a crash, a kill or a stop) discards
// the signoffs that waited meanwhile, as a cold start does; only a hand-off successor keeps them.
TEST_F(WrapperStart, EveryStartButAHandOffSuccessorDiscardsStaleSignoffs) {
  struct Case {
    bool revived;
    std::vector<std::string> left;
  };
  for (const auto& c : std::vector<Case>{{true, {kMsg}}, {false, {kSignoff, kMsg}}}) {
    SCOPED_TRACE(c.revived ? "revived" : "successor");
    for (const auto& body : {kSignoff, kMsg}) spool(body);
    state_.hydrated_from_handoff = true;
    state_.revived = c.revived;
    state_.session_uuid = kSession;
    EXPECT_TRUE(live::wrapper::start_up(state_));
    EXPECT_EQ(waiting(), c.left);
    EXPECT_TRUE(claude_.calls().empty()) << "a hydrated start launches nothing";
    EXPECT_EQ(log_text().find("discarded 1 stale INIT_SIGNOFF(s)") != std::string::npos, c.revived);
    std::vector<std::int64_t> ids;
    const auto rows = common::peek_all("alpha-psyche", common::zelkery_dir()).value();
    for (const auto& row : rows) ids.push_back(row.id);
    ASSERT_TRUE(common::mark_delivered("alpha-psyche", ids, common::zelkery_dir()));
    fs::remove(state_.log_path);
  }
}

// The run an earlier wrapper left behind is ended before the session goes on, and its message is kept
// for the psyche (Self is told); a hand-off successor, whose predecessor ran nothing, leaves both alone.
TEST_F(WrapperStart, ARevivedStartEndsTheLeftoverRunAndKeepsItsMessage) {
  const std::string& uuid = kSession;
  state_.session_uuid = uuid;
  live::wrapper::record_in_flight(state_, kMsg);
  claude_.queue({.out = "late\n", .delay = "600"});
  claude_.queue({.out = "other\n", .delay = "600"});
  const fs::path cli = claude_.bin_dir() / "claude";
  test_support::BackgroundProcess leftover({cli.string(), "-p", "--resume", uuid}, {{"PATH", claude_.path_value()}});
  test_support::BackgroundProcess other({cli.string(), "-p", "--resume", "99999999-2222-4333-8444-555555555555"},
                                        {{"PATH", claude_.path_value()}});
  ASSERT_TRUE(test_support::eventually([&] { return claude_.calls().size() == 2; }, 30s));

  state_.hydrated_from_handoff = true;
  state_.revived = false;
  EXPECT_TRUE(live::wrapper::start_up(state_));
  EXPECT_TRUE(live::wrapper::read_in_flight("alpha-psyche")) << "a successor recovers nothing";
  EXPECT_TRUE(test_support::process_running(leftover.pid()));

  state_.revived = true;
  EXPECT_TRUE(live::wrapper::start_up(state_));
  EXPECT_TRUE(test_support::eventually([&] { return !test_support::process_running(leftover.pid()); }, 30s));
  EXPECT_TRUE(test_support::process_running(other.pid())) << "a run of another session is not ours to end";
  EXPECT_THAT(log_text(), HasSubstr("[PSYCHE] ending run " + std::to_string(leftover.pid()) + " of session " + uuid));
  EXPECT_EQ(live::wrapper::read_in_flight("alpha-psyche"), std::nullopt);
  live::wrapper::report_kept_messages(state_);  // the loop's first step
  const auto told = common::peek_all("alpha", common::zelkery_dir()).value();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_THAT(told[0].body, HasSubstr("its psyche run was cut off when the wrapper ended"));
  const auto kept = live::wrapper::take_kept_message(state_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->message, kMsg);
  EXPECT_EQ(kept->reason, live::wrapper::CUT_OFF_REASON);
}

// A kept message taken out for a run that a wrapper ended before it started is kept once by the next
// wrapper, whether the wrapper ended before or after the undelivered file lost its line.
TEST_F(WrapperStart, AKeptMessageTakenForARunThatNeverStartedIsKeptAgainOnce) {
  const fs::path file = common::perch_dir("alpha-psyche") / live::wrapper::UNDELIVERED_FILE;
  for (const bool file_rewritten : {true, false}) {
    SCOPED_TRACE(file_rewritten ? "ended after the file lost the line" : "ended before");
    live::wrapper::keep_undelivered(state_, kMsg, "no output (exit=1)");
    const std::string before = test_support::read_file(file);
    ASSERT_TRUE(live::wrapper::take_kept_message(state_));
    if (!file_rewritten) test_support::write_file(file, before);

    state_.hydrated_from_handoff = true;
    state_.revived = true;
    state_.session_uuid = kSession;
    EXPECT_TRUE(live::wrapper::start_up(state_));
    const auto kept = live::wrapper::take_kept_message(state_);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->message, kMsg);
    EXPECT_EQ(live::wrapper::take_kept_message(state_), std::nullopt);
    live::wrapper::clear_in_flight(state_);
  }
}

// A wrapper ended between two writes of a message's bookkeeping leaves the next one a message to keep
// once: not again when it was kept already, and not also in the spool, whose row it came from.
TEST_F(WrapperStart, AMessageLeftBetweenTwoWritesIsKeptOnceAndLeavesTheSpool) {
  const fs::path file = common::perch_dir("alpha-psyche") / live::wrapper::UNDELIVERED_FILE;
  struct Case {
    const char* what;
    std::function<void()> left;
    bool offered;  // the line kept is one offered again already
  };
  const fs::path in_flight_file = common::perch_dir("alpha-psyche") / live::wrapper::IN_FLIGHT_FILE;
  const std::string quoted = nlohmann::json(kMsg).dump();
  const std::string older_kept_line =
      R"({"ts":"2024-05-01T10:00:00Z","from":"bob","reason":"exit=1","message":)" + quoted + "}";
  const std::string older_in_flight =
      R"({"ts":"2024-05-01T10:05:00Z","from":"bob","session_uuid":")" + kSession + R"(",)"
      R"("message":)" + quoted + R"(,"kept_ts":"2024-05-01T10:00:00Z")";
  const std::vector<Case> cases = {
      {"a failed run's message kept, its record not cleared",
       [&] {
         const std::string id = live::wrapper::record_in_flight(state_, kMsg);
         live::wrapper::record_run_outcome(state_, kMsg, std::nullopt, "exit=1");
         live::wrapper::keep_undelivered(state_, kMsg, "exit=1", false, id);
       },
       false},
      {"a kept message offered again, failed and kept again, its record not cleared",
       [&] {
         live::wrapper::keep_undelivered(state_, kMsg, "exit=1");
         const auto kept = live::wrapper::take_kept_message(state_);
         live::wrapper::record_run_outcome(state_, kMsg, std::nullopt, "exit=1");
         live::wrapper::keep_undelivered(state_, kMsg, "exit=1", true, kept->id);
       },
       true},
      {"handed over by the inner poll, its spool row not marked",
       [&] {
         spool(kMsg);
         const auto rows = common::peek_all("alpha-psyche", common::zelkery_dir()).value();
         ASSERT_TRUE(live::wrapper::record_handed_over("alpha-psyche", kMsg, rows.back().id));
       },
       false},
      // Files as a wrapper wrote them before messages had an identity: no "id", no "spool_row".
      {"an older wrapper's kept line taken for a run, ended before the file lost the line",
       [&] {
         test_support::write_file(file, older_kept_line + "\n");
         test_support::write_file(in_flight_file, older_in_flight + "}");
       },
       false},
      {"an older wrapper's kept line offered again and failed, ended before it was kept again",
       [&] { test_support::write_file(in_flight_file, older_in_flight + R"(,"failure":"exit=1"})"); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    c.left();
    state_.hydrated_from_handoff = true;
    state_.revived = true;
    state_.session_uuid = kSession;
    EXPECT_TRUE(live::wrapper::start_up(state_));
    EXPECT_TRUE(waiting().empty()) << "the spool does not hand it out again";
    const std::string kept = test_support::read_file(file);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 1) << kept;
    EXPECT_EQ(kept.find("\"offered\":true") != std::string::npos, c.offered) << kept;
    EXPECT_EQ(live::wrapper::read_in_flight("alpha-psyche"), std::nullopt);
    // A line not offered yet is offered next, whoever wrote it.
    const auto again = live::wrapper::take_kept_message(state_);
    EXPECT_EQ(again.has_value(), !c.offered);
    if (again) {
      EXPECT_EQ(again->message, kMsg);
    }
    live::wrapper::clear_in_flight(state_);
  }
}

// Self hears once of the kept messages that wait to be offered again: a wrapper that ended without
// telling (killed while it waited in its poll, within the notice gap) leaves the telling to the next
// wrapper, which tells as it starts; one that told as it ended, or before it handed over, leaves nothing
// to tell.
TEST_F(WrapperStart, KeptMessagesNobodyToldOfAreToldOnceAtStartUp) {
  const fs::path file = common::perch_dir("alpha-psyche") / live::wrapper::UNDELIVERED_FILE;
  const fs::path unrunnable = tools_.path() / "newer" / "zelk";
  test_support::write_file(unrunnable, "not a program");
  const auto keep_within_gap = [&](live::wrapper::WrapperState& earlier, int count) {
    earlier.last_undelivered_notice = std::chrono::steady_clock::now();  // Self was told just now
    for (int i = 0; i < count; ++i) live::wrapper::keep_undelivered(earlier, kMsg + std::to_string(i), "exit=1");
    live::wrapper::report_kept_messages(earlier);
  };
  struct Case {
    const char* what;
    std::function<void(live::wrapper::WrapperState&)> earlier;
    bool successor;                     // the next wrapper continues the session after a hand-off
    std::size_t told_before;            // notices the earlier wrapper sent
    std::optional<std::string> notice;  // what the next wrapper tells as it starts
  };
  const std::vector<Case> cases = {
      {"kept, then killed while it waited in its poll", [&](auto& earlier) { keep_within_gap(earlier, 2); }, false,
       0, "psyche could not take 2 message(s): exit=1; kept in "},
      {"kept, then told as it ended",
       [&](auto& earlier) {
         keep_within_gap(earlier, 2);
         live::wrapper::report_kept_messages(earlier, true);
       },
       false, 1, std::nullopt},
      {"kept, then handed over",
       [&](auto& earlier) {
         keep_within_gap(earlier, 1);
         live::wrapper::perform_wrapper_handoff(earlier, unrunnable);
       },
       true, 1, std::nullopt},
      {"kept by an older wrapper, which marked nothing told",
       [&](auto&) {
         test_support::write_file(file, R"({"ts":"2024-05-01T10:00:00Z","from":"bob","reason":"exit=1","message":)" +
                                            nlohmann::json(kMsg).dump() + "}\n");
       },
       false, 0, "psyche could not take 1 message(s): exit=1; kept in "},
      {"offered again already", [&](auto& earlier) { live::wrapper::keep_undelivered(earlier, kMsg, "exit=1", true); },
       false, 0, std::nullopt},
  };
  const auto notices = [] {
    auto rows = common::peek_all("alpha", common::zelkery_dir());
    return rows ? *rows : std::vector<common::SpoolRow>{};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    live::wrapper::WrapperState earlier = state_;
    c.earlier(earlier);
    EXPECT_EQ(notices().size(), c.told_before);
    const std::size_t before = notices().size();
    for (int start = 0; start < 2; ++start) {  // the wrapper after that tells nothing more
      live::wrapper::WrapperState next = state_;
      next.hydrated_from_handoff = true;
      next.revived = !c.successor;
      next.session_uuid = kSession;
      EXPECT_TRUE(live::wrapper::start_up(next));
    }
    const auto told = notices();
    ASSERT_EQ(told.size(), before + (c.notice ? 1 : 0));
    if (c.notice) {
      EXPECT_THAT(told.back().body, ::testing::StartsWith(*c.notice));
      EXPECT_EQ(told.back().from_id, "alpha-psyche");
    }
    std::vector<std::int64_t> ids;
    for (const auto& row : told) ids.push_back(row.id);
    ASSERT_TRUE(common::mark_delivered("alpha", ids, common::zelkery_dir()));
  }
}

// A cold start's first fresh launch decides whether the psyche starts at all, and says why not.
TEST_F(WrapperStart, AFailedFirstLaunchStartsNoPsycheAndSaysWhy) {
  struct Case {
    StandInClaude::Reply reply;
    bool ok;
    std::string failure;
  };
  for (const auto& c : std::vector<Case>{
           {{.out = "ready\n"}, true, ""},
           {{.out = "Not logged in \u00b7 Please run /login\n", .exit_code = 1}, false,
            "exit=1: Not logged in \u00b7 Please run /login"},
           {{.out = "", .exit_code = 1, .err = "\nError: connect ECONNREFUSED 127.0.0.1:9\n"}, false,
            "no output (exit=1): Error: connect ECONNREFUSED 127.0.0.1:9"},
       }) {
    SCOPED_TRACE(c.failure);
    claude_.queue(c.reply);
    live::wrapper::WrapperState state = state_;
    EXPECT_EQ(live::wrapper::start_up(state), c.ok);
    const auto outcome = live::wrapper::read_launch_outcome("alpha-psyche");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->ok, c.ok);
    EXPECT_EQ(outcome->failure, c.failure);
    // Only a session that exists is named where other commands look for it.
    EXPECT_EQ(common::read_wrapper_state("alpha-psyche").has_value(), c.ok);
    EXPECT_EQ(log_text().find("the first fresh launch failed; the psyche does not start") != std::string::npos, !c.ok);
    EXPECT_EQ(log_text().find("next attempt"), std::string::npos);
    fs::remove(state_.log_path);
  }
}

// A start that stopped waiting for the first launch leaves word of it, with the session Self's record
// named; a first launch that fails after that tells Self, as nobody reads its outcome any more, and takes
// Self's perch out of service while the record still names that session, so that the agent does not look
// live. One the start still waits for tells nobody and leaves Self to the start. A start from a terminal
// has no Claude Code session: Self's record names the session its registration made up.
TEST_F(WrapperStart, AFirstLaunchThatFailsAfterTheStartStoppedWaitingTellsSelfAndTakesItsPerchOut) {
  struct Case {
    const char* what;
    bool unwatched;
    bool terminal;        // the start, and any take-up since, ran outside Claude Code
    bool taken_up_since;  // another session or terminal registered Self after the start
    bool online_after;
  };
  std::uint32_t next_session = 1;
  // The Claude Code process of the sessions below.
  test_support::TempDir bin;
  test_support::BackgroundProcess claude(test_support::idle_command_named(bin.path(), "claude"), {});
  ASSERT_TRUE(test_support::eventually([&] { return common::is_claude_process(static_cast<std::uint32_t>(claude.pid())); }));
  // Registers Self as a start does; gives the session its record names.
  const auto register_self = [&](bool terminal) {
    if (terminal) {
      const test_support::ScopedEnv no_session{"ZELK_SESSION_ID", std::nullopt};
      EXPECT_TRUE(zelk::register_perch(zelk::PerchRegistration{.id = "alpha",
                                                               .mode = "listen",
                                                               .state = common::PerchState::Live,
                                                               .session_id = std::nullopt,
                                                               .pid = common::PidValue::text(
                                                                   std::string(common::BUSY_PID))}));
    } else {
      auto self = common::InfoJson::make("alpha", "listen", 0,
                                         fmt::format("11111111-2222-4333-8444-{:012}", next_session++),
                                         common::PerchState::Live, static_cast<std::uint32_t>(claude.pid()),
                                         std::nullopt);
      self.pid = common::PidValue::text(std::string(common::BUSY_PID));
      test_support::write_file(common::info_file("alpha"), self.to_json());
      test_support::write_file(common::ready_file("alpha"), "");
    }
    return common::read_perch_record(common::perch_dir("alpha"))->session_id;
  };
  for (const auto& c : std::vector<Case>{{"the start waits", false, false, false, true},
                                         {"the start gave up", true, false, false, false},
                                         {"another session took the agent up since", true, false, true, true},
                                         {"a start from a terminal gave up", true, true, false, false},
                                         {"another terminal took the agent up since", true, true, true, true}}) {
    SCOPED_TRACE(c.what);
    const std::string starter = register_self(c.terminal);
    ASSERT_FALSE(starter.empty());
    if (c.unwatched) test_support::write_file(live::wrapper::unwatched_launch_path("alpha-psyche"), starter);
    if (c.taken_up_since) register_self(c.terminal);
    const std::string self_session = common::read_perch_record(common::perch_dir("alpha"))->session_id;
    // A terminal is no Claude Code session: nothing shows a session holding the agent.
    ASSERT_EQ(live::wrapper::held_by_a_session("alpha"), !c.terminal);
    claude_.queue({.out = "Not logged in\n", .exit_code = 1});
    live::wrapper::WrapperState state = state_;
    EXPECT_FALSE(live::wrapper::start_up(state));

    EXPECT_EQ(common::is_perch_online("alpha"), c.online_after);
    EXPECT_EQ(live::wrapper::held_by_a_session("alpha"), c.online_after && !c.terminal) << "what the picker asks";
    EXPECT_EQ(common::read_perch_record(common::perch_dir("alpha"))->session_id, self_session);
    auto rows = common::peek_all("alpha", common::zelkery_dir());
    const auto told = rows ? *rows : std::vector<common::SpoolRow>{};
    if (!c.unwatched) {
      EXPECT_TRUE(told.empty());
      continue;
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].from_id, "alpha-psyche");
    EXPECT_THAT(told[0].body, ::testing::StartsWith("LIVE-START-FAILED: alpha: the psyche's first claude run failed "
                                                    "(exit=1: Not logged in) after the start had returned; fix that, "
                                                    "then run: zelk live start alpha (log: "));
    EXPECT_FALSE(fs::exists(live::wrapper::unwatched_launch_path("alpha-psyche")));
    ASSERT_TRUE(common::mark_delivered("alpha", std::vector<std::int64_t>{told[0].id}, common::zelkery_dir()));
  }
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
