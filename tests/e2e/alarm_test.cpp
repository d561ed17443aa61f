// One-shot alarms end to end: `new-alarm` writes them, the agent's `poll` fires and prints them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/zelkery.hpp"
#include "support/test_support.hpp"
#include "zelk/new_alarm.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::BackgroundProcess;
using test_support::eventually;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::write_file;
using test_support::ZelkSandbox;
using zelk::AlarmEntry;
using Entries = std::vector<AlarmEntry>;

struct Alarms : ::testing::Test {
  ZelkSandbox box;  // runs zelk with TZ=UTC0
  ScopedEnv zone{"TZ", "UTC0"};  // and this process reads and writes times in the same zone
  fs::path file(const std::string& id = "alpha") const { return box.home() / "pulses" / (id + ".json"); }
  Entries entries(const std::string& id = "alpha") const { return zelk::load_with_mtime(file(id)).entries; }

  std::unique_ptr<BackgroundProcess> start_poll(const std::vector<std::string>& args) {
    std::vector<std::string> full{"poll"};
    full.insert(full.end(), args.begin(), args.end());
    auto p = std::make_unique<BackgroundProcess>(box.argv(full), box.env());
    EXPECT_TRUE(eventually([&] {
      return common::registry_lookup_pid(args[0], box.home() / "zelkery") == std::optional<std::uint32_t>(p->pid());
    })) << "poll " << args[0] << " never registered";
    return p;
  }
  std::vector<common::SpoolRow> spool_rows(const std::string& id = "alpha") const {
    auto rows = common::peek_all(id, box.home() / "zelkery");
    EXPECT_TRUE(rows) << rows.error().message;
    return rows.value_or(std::vector<common::SpoolRow>{});
  }
  void add(const std::string& spec, const std::string& body) {
    auto r = box.zelk({"new-alarm", "alpha", spec, body});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
};

// The message of an alarm line, after checking its form and target time; nothing when it is no alarm line.
std::optional<std::string> alarm_message(const std::string& line, const std::string& target_time) {
  const std::string head = "<EVENT type=\"alarm\" target-time=\"" + target_time + "\" current-time=\"";
  if (!line.starts_with(head) || !line.ends_with("</EVENT>")) return std::nullopt;
  const auto close = line.find("\">", head.size());
  if (close == std::string::npos) return std::nullopt;
  return line.substr(close + 2, line.size() - close - 2 - std::string("</EVENT>").size());
}

// The time text of an alarm line, which is also a time spec that new-alarm takes.
std::string utc_spec(std::int64_t epoch) { return zelk::alarm_time_text(epoch); }

TEST_F(Alarms, AnAlarmDueWhenPollStartsIsPrintedAndLeavesAnEmptyFile) {
  add("+-1m", "stretch & <breathe>");
  const std::int64_t due = entries().at(0).epoch;
  auto poll = start_poll({"alpha"});
  auto line = poll->next_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(alarm_message(*line, utc_spec(due)), "stretch &amp; &lt;breathe&gt;") << *line;
  EXPECT_TRUE(eventually([&] { return read_file(file()) == "[]"; })) << read_file(file());
  poll->kill(15);
  poll->wait();

  // Fired once: nothing of it waits in the spool or the file, so the next poll prints only what was
  // added since.
  EXPECT_TRUE(spool_rows().empty());
  ASSERT_TRUE(zelk::append_alarm(file(), {0, "added since"}));
  auto again = box.zelk({"poll", "alpha", "--once"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  ASSERT_TRUE(again.out.ends_with("\n")) << again.out;
  again.out.pop_back();
  EXPECT_EQ(alarm_message(again.out, utc_spec(0)), "added since") << again.out;
  EXPECT_EQ(read_file(file()), "[]");
}

// The accept wait of a minute never ends the wait first: only the alarm's deadline can.
TEST_F(Alarms, AnAlarmDueSoonEndsThePollWaitAndFiresOnce) {
  const std::int64_t at = zelk::now_secs() + 3;
  add(utc_spec(at), "soon");
  auto poll = start_poll({"alpha", "--timeout", "60000"});
  auto line = poll->next_line(std::chrono::seconds(30));
  ASSERT_TRUE(line) << "the alarm did not end the wait";
  EXPECT_EQ(alarm_message(*line, utc_spec(at)), "soon") << *line;
  EXPECT_EQ(read_file(file()), "[]");
  EXPECT_EQ(poll->next_line(std::chrono::seconds(3)), std::nullopt) << "fired twice";
}

TEST_F(Alarms, WordsWinOverTheFileAndTheFileOverStdin) {
  write_file(box.root() / "body.txt", "from file\n");
  const std::string body_file = (box.root() / "body.txt").string();

  auto r = box.zelk({"new-alarm", "alpha", "+1h", "--message-file", body_file, "from", "words"}, "from stdin\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = box.zelk({"new-alarm", "alpha", "+1h", "--message-file", body_file}, "from stdin\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = box.zelk({"new-alarm", "alpha", "+1h"}, "from stdin\r\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Blank words count as none.
  r = box.zelk({"new-alarm", "alpha", "+1h", "--", " "}, "blank words\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;

  std::vector<std::string> bodies;
  for (const auto& e : entries()) bodies.push_back(e.message);
  EXPECT_EQ(bodies, (std::vector<std::string>{"from words", "from file", "from stdin", "blank words"}));
}

TEST_F(Alarms, ReportsTheAlarmItSet) {
  box.env()["TZ"] = "XXX8";
  auto r = box.zelk({"new-alarm", "alpha", "2026-03-29T15:30:00Z", "stand", "up"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "NEW-ALARM-SET: epoch=1774798200 target=2026-03-29T07:30:00-08:00 message=\"stand up\"\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(entries(), (Entries{{1774798200, "stand up"}}));

  // A body with line breaks is kept whole, and shown on one line.
  r = box.zelk({"new-alarm", "alpha", "2026-03-29T07:30:00"}, "two\nlines\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "NEW-ALARM-SET: epoch=1774798200 target=2026-03-29T07:30:00-08:00 message=\"two\\nlines\"\n");
  EXPECT_EQ(entries(), (Entries{{1774798200, "stand up"}, {1774798200, "two\nlines"}}));
}

TEST_F(Alarms, RefusalsWriteNothing) {
  write_file(box.root() / "empty.txt", "\n");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string tz;
    std::string err;
  };
  const std::string no_body =
      "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on stdin.\n";
  for (const auto& c : std::vector<Case>{
           {{"new-alarm", "../alpha", "+1h", "x"}, "", "UTC0",
            "NEW-ALARM-INVALID: invalid agent_id '../alpha': must match [A-Za-z0-9_-]{1,64}\n"},
           {{"new-alarm", "", "+1h", "x"}, "", "UTC0",
            "NEW-ALARM-INVALID: invalid agent_id '': must match [A-Za-z0-9_-]{1,64}\n"},
           {{"new-alarm", "alpha", "soon", "x"}, "", "UTC0",
            "NEW-ALARM-INVALID: unrecognized time spec 'soon': expected ISO-8601 (2026-03-29T15:30:00) or relative "
            "(+30m, +2h, +1h30m)\n"},
           {{"new-alarm", "alpha", "+1x", "x"}, "", "UTC0",
            "NEW-ALARM-INVALID: unrecognized time spec '+1x': expected +Nm, +Nh, or +NhMm\n"},
           {{"new-alarm", "alpha", "+1hxm", "x"}, "", "UTC0", "NEW-ALARM-INVALID: invalid minutes in '1hxm'\n"},
           // Spring forward skips 02:30 and fall back shows 01:30 twice in this zone.
           {{"new-alarm", "alpha", "2026-03-08T02:30:00", "x"}, "", "PST8PDT,M3.2.0,M11.1.0",
            "NEW-ALARM-INVALID: ambiguous local datetime '2026-03-08T02:30:00'\n"},
           {{"new-alarm", "alpha", "2026-11-01T01:30:00", "x"}, "", "PST8PDT,M3.2.0,M11.1.0",
            "NEW-ALARM-INVALID: ambiguous local datetime '2026-11-01T01:30:00'\n"},
           {{"new-alarm", "alpha", "+1h"}, "", "UTC0", no_body},
           {{"new-alarm", "alpha", "+1h"}, "\r\n\n", "UTC0", no_body},
           {{"new-alarm", "alpha", "+1h", "--message-file", (box.root() / "empty.txt").string()}, "ignored", "UTC0",
            "NEW-ALARM-INVALID: message file " + (box.root() / "empty.txt").string() + " is empty\n"},
           {{"new-alarm", "alpha", "+1h", "/usr/local/bin/gsd-plan"}, "", "UTC0",
            "NEW-ALARM-INVALID: the message \"/usr/local/bin/gsd-plan\" looks like a path that the MSYS shell made of "
            "it; pass the body with --message-file <path> or on stdin instead.\n"},
       }) {
    box.env()["TZ"] = c.tz;
    auto r = box.zelk(c.args, c.input);
    EXPECT_EQ(r.exit_code, 1) << c.args[2];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(box.home() / "pulses") && !fs::is_empty(box.home() / "pulses"));

  // The same path-like text is taken as written when it comes through stdin, which no shell rewrites.
  box.env()["TZ"] = "UTC0";
  auto r = box.zelk({"new-alarm", "alpha", "+1h"}, "/usr/local/bin/gsd-plan\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].message, "/usr/local/bin/gsd-plan");
}

// A file saved by an editor with a mark in front and an entry that says its message twice: new-alarm
// keeps the file's readable alarms, sets the whole file aside first, and says so once.
TEST_F(Alarms, AnAlarmFileEditedByHandLosesNothingToTheNextAlarm) {
  add("+2h", "keep1");
  const std::string written = read_file(file());
  ASSERT_TRUE(written.ends_with("\n  }\n]")) << written;
  const std::string edited = "\xEF\xBB\xBF" + written.substr(0, written.size() - 2) +
                             ",\n  {\"epoch\": 1, \"message\": \"x\", \"message\": \"y\"}\n]";
  write_file(file(), edited);
  auto r = box.zelk({"new-alarm", "alpha", "+3h", "new"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(file().parent_path())) {
    if (entry.path().filename().string().starts_with("alpha.json.bad-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), edited);
  EXPECT_EQ(r.err, "WARNING: alarm file " + file().string() + " holds what does not read as alarms; kept as " +
                       aside[0].filename().string() + ", and its readable alarms stay\n");
  const Entries now = entries();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].message, "keep1");
  EXPECT_EQ(now[1].message, "new");
}

// Only an agent's own listener fires alarms: an alarm for its psyche's or its workers' perch would be
// reported set and never fire, so it is refused with the id to use.
TEST_F(Alarms, APsychesOrAWorkersPerchIsRefused) {
  ASSERT_EQ(box.zelk({"poll", "alpha", "--session-id", "sess-a", "--pulse-interval", "0"}).exit_code, 0);
  ASSERT_EQ(box.zelk({"poll", "alpha-psyche", "--psyche", "--pulse-interval", "0"}).exit_code, 0);
  ASSERT_EQ(box.zelk({"hook-subagent-start"}, R"({"session_id":"sess-a","agent_id":"sub-1"})").exit_code, 0);
  for (const auto& [id, kind] : std::vector<std::pair<std::string, std::string>>{{"alpha-psyche", "a psyche's"},
                                                                                 {"alpha-w1", "a worker's"}}) {
    auto r = box.zelk({"new-alarm", id, "+1h", "remind me"});
    EXPECT_EQ(r.exit_code, 1) << id;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "NEW-ALARM-INVALID: " + id + " is " + kind +
                         " perch, and only an agent's own listener fires alarms; set it for the agent: zelk new-alarm "
                         "alpha ...\n");
    EXPECT_FALSE(fs::exists(file(id))) << id;
  }
  add("+1h", "remind me");
  EXPECT_EQ(entries().size(), 1u);
}

// Twenty new-alarm runs at once while the agent's listener keeps firing: every due alarm reaches the
// spool exactly once, and every future one stays in the file.
TEST_F(Alarms, ConcurrentAppendsWithAFiringListener) {
  ScopedEnv home("QEV_HOME", box.home().string());
  auto watch = zelk::watch_alarms("alpha");

  constexpr int kRuns = 20;
  std::vector<std::unique_ptr<BackgroundProcess>> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(box.start_zelk({"new-alarm", "alpha", i % 2 == 0 ? "+0m" : "+60m", "alarm", std::to_string(i)}));
  }
  std::map<int, int> exit_codes;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (exit_codes.size() < runs.size()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << exit_codes.size() << " of " << kRuns << " runs ended";
    zelk::tend_alarms(watch);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (exit_codes.contains(static_cast<int>(i))) continue;
      if (auto code = runs[i]->wait(std::chrono::milliseconds(1))) exit_codes[static_cast<int>(i)] = *code;
    }
  }
  zelk::tend_alarms(watch);
  for (const auto& [i, code] : exit_codes) EXPECT_EQ(code, 0) << "run " << i << ": " << runs[i]->stderr_text();

  auto rows = common::peek_all("alpha", box.home() / "zelkery");
  ASSERT_TRUE(rows);
  std::multiset<std::string> fired;
  for (const auto& row : *rows) fired.insert(row.body.substr(row.body.find("): ") + 3));
  std::multiset<std::string> left;
  for (const auto& e : entries()) left.insert(e.message);
  std::multiset<std::string> want_fired;
  std::multiset<std::string> want_left;
  for (int i = 0; i < kRuns; ++i) (i % 2 == 0 ? want_fired : want_left).insert("alarm " + std::to_string(i));
  EXPECT_EQ(fired, want_fired);
  EXPECT_EQ(left, want_left);
}

// Twenty new-alarm runs at once while the agent's poll is running: every due alarm is printed exactly
// once, and every future one stays in the file.
TEST_F(Alarms, ConcurrentNewAlarmRunsWithAFiringPoll) {
  auto poll = start_poll({"alpha"});
  constexpr int kRuns = 20;
  std::vector<std::unique_ptr<BackgroundProcess>> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(box.start_zelk({"new-alarm", "alpha", i % 2 == 0 ? "+0m" : "+60m", "alarm", std::to_string(i)}));
  }
  for (auto& run : runs) EXPECT_EQ(run->wait(std::chrono::seconds(30)), 0) << run->stderr_text();

  std::multiset<std::string> printed;
  std::multiset<std::string> want_printed;
  std::multiset<std::string> want_left;
  for (int i = 0; i < kRuns; ++i) (i % 2 == 0 ? want_printed : want_left).insert("alarm " + std::to_string(i));
  while (printed.size() < want_printed.size()) {
    auto line = poll->next_line();
    ASSERT_TRUE(line) << printed.size() << " alarms printed";
    const auto open = line->find("\">");
    ASSERT_TRUE(line->starts_with("<EVENT type=\"alarm\" ") && open != std::string::npos) << *line;
    printed.insert(line->substr(open + 2, line->size() - open - 2 - 8));
  }
  EXPECT_EQ(printed, want_printed);
  EXPECT_EQ(poll->next_line(std::chrono::seconds(2)), std::nullopt) << "an alarm fired twice";
  std::multiset<std::string> left;
  for (const auto& e : entries()) left.insert(e.message);
  EXPECT_EQ(left, want_left);
}

}  // namespace
