#include "live/wrapper/undelivered.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/spool.hpp"
#include "common/zelkery.hpp"
#include "live/wrapper/log.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using live::wrapper::WrapperState;
using test_support::read_file;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kOne = R"(<EVENT type="msg" from="bob">one</EVENT>)";
const std::string kTwo = R"(<EVENT type="msg" from="carol">two</EVENT>)";
const std::string kThree = R"(<EVENT type="msg" from="dan">three</EVENT>)";

class Undelivered : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(common::perch_dir("alpha-psyche"));
    state_.self_id = "alpha";
    state_.psyche_id = "alpha-psyche";
    state_.session_uuid = "11111111-2222-4333-8444-555555555555";
    state_.log_path = live::wrapper::wrapper_log_path("alpha-psyche");
  }

  fs::path kept_file() const { return common::perch_dir("alpha-psyche") / live::wrapper::UNDELIVERED_FILE; }
  fs::path in_flight_file() const { return common::perch_dir("alpha-psyche") / live::wrapper::IN_FLIGHT_FILE; }
  std::vector<std::string> taken_in_order() {
    std::vector<std::string> out;
    while (auto kept = live::wrapper::take_kept_message(state_)) out.push_back(kept->message);
    return out;
  }

  test_support::TrackedStoreEnv env_;
  WrapperState state_;
};

TEST_F(Undelivered, TheMessageInFlightIsOnFileUntilItsRunEnds) {
  EXPECT_EQ(live::wrapper::read_in_flight("alpha-psyche"), std::nullopt);
  live::wrapper::record_in_flight(state_, kOne);
#ifndef _WIN32  // file modes
  EXPECT_EQ(fs::status(in_flight_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  const auto record = nlohmann::json::parse(read_file(in_flight_file()));
  EXPECT_EQ(record["from"], "bob");
  const auto in_flight = live::wrapper::read_in_flight("alpha-psyche");
  ASSERT_TRUE(in_flight);
  EXPECT_EQ(in_flight->message, kOne);
  EXPECT_EQ(in_flight->session_uuid, state_.session_uuid);

  live::wrapper::record_in_flight(state_, kTwo);  // the next run's message replaces it
  EXPECT_EQ(live::wrapper::read_in_flight("alpha-psyche")->message, kTwo);
  live::wrapper::clear_in_flight(state_);
  EXPECT_FALSE(fs::exists(in_flight_file()));

  write_file(in_flight_file(), "{\"message\":");  // cut off while written: nothing to recover
  EXPECT_EQ(live::wrapper::read_in_flight("alpha-psyche"), std::nullopt);
  EXPECT_FALSE(fs::exists(in_flight_file()));
}

TEST_F(Undelivered, KeptMessagesAreTakenOnceOldestFirstAndOfferedOnesStay) {
  live::wrapper::keep_undelivered(state_, kOne, "exit=1");
  live::wrapper::keep_undelivered(state_, kTwo, "no output (exit=0)", true);  // offered again already
  std::string text = read_file(kept_file());
  write_file(kept_file(), text + "not json\n");
  live::wrapper::keep_undelivered(state_, kThree, "exit=1");

  EXPECT_THAT(taken_in_order(), ElementsAre(kOne, kThree));
  // What stays: the one already offered, and the line that does not read, as it was.
  const std::string left = read_file(kept_file());
  EXPECT_THAT(left, HasSubstr("carol"));
  EXPECT_THAT(left, HasSubstr("\"offered\":true"));
  EXPECT_THAT(left, HasSubstr("\nnot json\n"));
#ifndef _WIN32  // file modes
  EXPECT_EQ(fs::status(kept_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif

  // The last one taken leaves no empty file behind.
  fs::remove(kept_file());
  live::wrapper::keep_undelivered(state_, kOne, "exit=1");
  EXPECT_THAT(taken_in_order(), ElementsAre(kOne));
  EXPECT_FALSE(fs::exists(kept_file()));
}

TEST_F(Undelivered, KeptMessagesAreToldOnceAndSaysWhy) {
  live::wrapper::keep_undelivered(state_, kOne, live::wrapper::CUT_OFF_REASON);
  live::wrapper::keep_undelivered(state_, kTwo, live::wrapper::CUT_OFF_REASON);
  live::wrapper::report_kept_messages(state_);
  live::wrapper::report_kept_messages(state_);
  auto rows = common::peek_all("alpha", common::zelkery_dir());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "alpha-psyche");
  EXPECT_THAT((*rows)[0].body,
              StartsWith("psyche could not take 2 message(s): its psyche run was cut off when the wrapper ended; "
                         "kept in "));
  const auto first = nlohmann::json::parse(read_file(kept_file()).substr(0, read_file(kept_file()).find('\n')));
  EXPECT_EQ(first["reason"], live::wrapper::CUT_OFF_REASON);
  EXPECT_EQ(first["message"], kOne);
  EXPECT_FALSE(first.contains("offered"));
}

// A notice marks the lines it told of, and changes nothing else: the lines offered already and those
// that do not read stay byte for byte, the rest keep their identity and order.
TEST_F(Undelivered, ANoticeMarksTheLinesItToldOfAndNothingElse) {
  live::wrapper::keep_undelivered(state_, kOne, "exit=1");
  live::wrapper::keep_undelivered(state_, kTwo, "no output (exit=0)", true);  // offered again already
  const std::string offered_line = read_file(kept_file()).substr(read_file(kept_file()).find('\n') + 1);
  write_file(kept_file(), read_file(kept_file()) + "not json\n");
  live::wrapper::keep_undelivered(state_, kThree, "exit=1");
  const std::string before = read_file(kept_file());
  live::wrapper::report_kept_messages(state_, true);
  ASSERT_EQ(common::peek_all("alpha", common::zelkery_dir())->size(), 1u);

  const std::string after = read_file(kept_file());
  EXPECT_THAT(after, HasSubstr(offered_line + "not json\n"));
  std::vector<nlohmann::json> was;
  std::vector<nlohmann::json> now;
  for (const auto& [text, rows] : {std::pair{&before, &was}, std::pair{&after, &now}}) {
    std::size_t at = 0;
    for (std::size_t lf; (lf = text->find('\n', at)) != std::string::npos; at = lf + 1) {
      rows->push_back(nlohmann::json::parse(text->substr(at, lf - at), nullptr, false));
    }
  }
  ASSERT_EQ(now.size(), 4u);
  for (const std::size_t told : {0u, 3u}) {
    EXPECT_EQ(now[told]["told"], true);
    now[told].erase("told");
    EXPECT_EQ(now[told], was[told]);
  }
  EXPECT_FALSE(now[1].contains("told"));
#ifndef _WIN32  // file modes
  EXPECT_EQ(fs::status(kept_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_THAT(taken_in_order(), ElementsAre(kOne, kThree));
}

// When Self is next told of kept messages, on a clock of the test's own: at once for the first message
// kept after a quiet spell, a notice gap after the last notice for messages kept soon after it (a
// burst whose messages fail seconds apart), and while a burst is under way, once it ends or a gap after
// its first message was kept.
TEST(UndeliveredNotice, WhenTheNextNoticeIsDue) {
  using namespace std::chrono_literals;
  using Time = live::wrapper::SteadyTime;
  const Time t0 = std::chrono::steady_clock::now();
  struct Case {
    const char* what;
    std::optional<Time> kept;  // the first message kept since Self was last told
    std::optional<Time> told;  // the last notice
    bool burst_under_way;
    std::optional<Time> due;
  };
  for (const auto& c : std::vector<Case>{
           {"nothing kept", std::nullopt, t0, false, std::nullopt},
           {"the first kept after a quiet spell", t0, std::nullopt, false, t0},
           {"the first kept, told long ago", t0, t0 - 2h, false, t0},
           {"kept 1.5 s after a notice", t0 + 1500ms, t0, false, t0 + 60s},
           {"kept 30 s after a notice", t0 + 30s, t0, false, t0 + 60s},
           {"kept while more wait", t0, std::nullopt, true, t0 + 60s},
           {"kept while more wait, after a notice", t0 + 30s, t0, true, t0 + 90s},
       }) {
    SCOPED_TRACE(c.what);
    WrapperState state;
    state.unreported_since = c.kept;
    state.last_undelivered_notice = c.told;
    EXPECT_EQ(state.timings.undelivered_notice_gap, 60s);
    EXPECT_EQ(live::wrapper::next_notice_due(state, c.burst_under_way), c.due);
  }

  // Three messages failing 1.5 s apart: the first is told at once, the other two by the notice that is
  // due a gap later, well within 90 s of the first.
  WrapperState state;
  state.unreported_since = t0;
  ASSERT_EQ(live::wrapper::next_notice_due(state, false), t0);
  state.last_undelivered_notice = t0;
  state.unreported_since.reset();
  for (const auto kept : {t0 + 1500ms, t0 + 3000ms}) {
    if (!state.unreported_since) state.unreported_since = kept;
    const auto due = live::wrapper::next_notice_due(state, false);
    ASSERT_TRUE(due);
    EXPECT_LE(*due, t0 + 90s);
    EXPECT_GE(*due, kept);
  }
}

}  // namespace
