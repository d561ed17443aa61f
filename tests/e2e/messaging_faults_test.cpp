// Messages under a reader that misbehaves: a poll stopped while it holds the spool's lock, a poll killed
// between storing a frame and giving its receipt, a one-shot poll on a full disk, a claim whose
// process id another process has taken, and one that an older poll left. Each message gets through, and
// prints once. And a send killed
// while it writes its overflow entry leaves nothing behind for good.
#include <signal.h>
#include <sys/types.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/registry.hpp"
#include "common/sqlite.hpp"
#include "support/reliability_support.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using reliability::run_bounded;
using reliability::ScopedMount;
using test_support::BackgroundProcess;
using test_support::eventually;
using test_support::read_file;
using test_support::ZelkSandbox;
using ::testing::HasSubstr;
using ::testing::Not;

// The state letter of a process as /proc shows it ('T' when stopped); nothing when it is gone.
std::optional<char> process_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

bool stopped(int pid) { return process_state(pid) == std::optional<char>('T'); }

std::string msg_line(const std::string& from, const std::string& body) {
  return "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>";
}

class MessagingFaults : public ::testing::Test {
 protected:
  fs::path zelkery() const { return box_.home() / "zelkery"; }

  void send_ok(const std::string& to, const std::string& from, const std::string& body) {
    auto r = box_.zelk({"send", to, from}, body);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // A poll started with the test seam that stops it at `step`, once it has stopped there.
  std::unique_ptr<BackgroundProcess> start_stopping_at(const std::string& step, const std::vector<std::string>& args) {
    box_.env()["ZELK_TEST_STOP_AT"] = step;
    auto p = box_.start_zelk(args);
    box_.env().erase("ZELK_TEST_STOP_AT");
    return p;
  }

  // Sets up perch `id` for a session of its own; `hook_input` is that session's PreToolUse payload.
  void setup_in_session(const std::string& id, std::string& hook_input) {
    const std::string session = "S-" + id;
    box_.env()["ZELK_SESSION_ID"] = session;
    ASSERT_EQ(box_.zelk({"setup", id}).exit_code, 0);
    box_.env().erase("ZELK_SESSION_ID");
    hook_input = R"({"session_id":")" + session + R"(","hook_event_name":"PreToolUse"})";
  }

  // The messages waiting beside the spool of `id` because its lock was held.
  std::size_t overflow_entries(const std::string& id) const {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(zelkery() / id / ".overflow", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with('.') && name.ends_with(".json")) ++n;
    }
    return n;
  }

  ZelkSandbox box_;
};

// A poll stopped at its first claim holds the spool's write lock. A send to its perch still succeeds
// without waiting on the poll: its message waits beside the spool, and so does a later one from the same
// sender, even once the lock is free, so the two keep their order. A hook meanwhile ends showing nothing.
// Every message then comes once and in order: from the stopped poll when it goes on, from a new poll
// after it was killed, or from a hook, and is never shown again.
TEST_F(MessagingFaults, APollStoppedAtItsFirstClaimHoldsUpNoSendAndNoHook) {
  enum class Reader { StoppedPollGoesOn, NewPoll, Hook };
  for (const Reader reader : {Reader::StoppedPollGoesOn, Reader::NewPoll, Reader::Hook}) {
    const std::string id =
        reader == Reader::StoppedPollGoesOn ? "goes-on" : reader == Reader::NewPoll ? "new-poll" : "hook";
    SCOPED_TRACE(id);
    std::string hook_input;
    ASSERT_NO_FATAL_FAILURE(setup_in_session(id, hook_input));
    for (int i = 0; i < 3; ++i) send_ok(id, "bob", "backlog " + std::to_string(i));

    auto poll = start_stopping_at("claim", {"poll", id});
    ASSERT_TRUE(eventually([&] { return stopped(poll->pid()); })) << "the poll never reached its first claim";
    // The lock really is held: nobody else can write the spool now.
    {
      auto probe = common::Db::open(zelkery() / id / "spool.db", 0);
      ASSERT_TRUE(probe);
      EXPECT_FALSE(probe->exec("BEGIN IMMEDIATE")) << "the stopped poll holds no write lock";
    }
    auto sent = run_bounded(box_, {"send", id, "carol"}, "first while the reader is stopped");
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(sent.err, "");
    EXPECT_EQ(overflow_entries(id), 1u);
    auto hook = run_bounded(box_, {"hook-check"}, hook_input);
    EXPECT_EQ(hook.exit_code, 0) << hook.err;
    EXPECT_EQ(hook.out, "") << "a hook showed a message it could not mark";
    EXPECT_TRUE(stopped(poll->pid()));

    if (reader != Reader::StoppedPollGoesOn) {
      poll->kill(SIGKILL);
      poll->wait();
    }
    // Stopped poll or free lock, the next message waits behind the first.
    sent = run_bounded(box_, {"send", id, "carol"}, "sent next");
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(overflow_entries(id), 2u);

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"bob", "backlog 0"}, {"bob", "backlog 1"}, {"bob", "backlog 2"},
        {"carol", "first while the reader is stopped"}, {"carol", "sent next"}};
    std::vector<std::string> lines;
    const auto read_lines = [&](BackgroundProcess& p) {
      while (lines.size() < expected.size()) {
        auto line = p.next_line(10s);
        if (!line) break;
        lines.push_back(*line);
      }
    };
    if (reader == Reader::StoppedPollGoesOn) {
      ASSERT_EQ(::kill(poll->pid(), SIGCONT), 0);
      read_lines(*poll);
    } else if (reader == Reader::NewPoll) {
      auto next = box_.start_zelk({"poll", id});
      read_lines(*next);
      next->kill(SIGTERM);
      next->wait();
    } else {
      hook = run_bounded(box_, {"hook-check"}, hook_input);
      EXPECT_EQ(hook.exit_code, 0) << hook.err;
      std::size_t at = 0;
      for (const auto& [from, body] : expected) {
        const auto found = hook.out.find(body, at);
        EXPECT_NE(found, std::string::npos) << body << " not shown, or out of order:\n" << hook.out;
        if (found == std::string::npos) continue;
        EXPECT_EQ(hook.out.find(body, found + 1), std::string::npos) << body << " shown twice";
        at = found;
      }
    }
    poll->kill(SIGTERM);
    poll->wait();
    if (reader != Reader::Hook) {
      std::vector<std::string> want;
      for (const auto& [from, body] : expected) want.push_back(msg_line(from, body));
      EXPECT_EQ(lines, want);
    }
    EXPECT_EQ(overflow_entries(id), 0u);
    // Nothing is shown a second time: not by a hook, not by a poll.
    hook = run_bounded(box_, {"hook-check"}, hook_input);
    EXPECT_EQ(hook.exit_code, 0) << hook.err;
    EXPECT_EQ(hook.out, "");
    auto once = run_bounded(box_, {"poll", id, "--once", "--pulse-interval", "1"});
    EXPECT_EQ(once.out, "PULSE_TRIGGER\n") << once.err;
  }
}

// A send killed while it writes its overflow entry (the spool's lock held past its wait) leaves an
// unfinished hidden file whose sender was never told the message was kept. `doctor` counts it; the next
// poll, hook or `doctor --fix` removes it without showing it, and the messages around it come as ever.
TEST_F(MessagingFaults, AnOverflowFileAKilledSendLeftIsRemovedAndNeverShown) {
  enum class Reader { Poll, Hook, DoctorFix };
  for (const Reader reader : {Reader::Poll, Reader::Hook, Reader::DoctorFix}) {
    const std::string id = reader == Reader::Poll ? "by-poll" : reader == Reader::Hook ? "by-hook" : "by-doctor";
    SCOPED_TRACE(id);
    std::string hook_input;
    ASSERT_NO_FATAL_FAILURE(setup_in_session(id, hook_input));
    send_ok(id, "bob", "before");
    const fs::path overflow = zelkery() / id / ".overflow";
    {
      auto holder = common::Db::open(zelkery() / id / "spool.db", 0);
      ASSERT_TRUE(holder);
      ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
      box_.env()["ZELK_TEST_STOP_AT"] = "overflow-file-written";
      std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" <<'EOF'\nkilled while written\nEOF\n", "sh"};
      for (const auto& arg : box_.argv({"send", id, "carol"})) argv.push_back(arg);
      BackgroundProcess send(argv, box_.env());
      box_.env().erase("ZELK_TEST_STOP_AT");
      ASSERT_TRUE(eventually([&] { return stopped(send.pid()); })) << "the send never wrote its overflow file";
      send.kill(SIGKILL);
      send.wait();
    }
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(overflow)) left.push_back(entry.path());
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(left[0].filename().string().starts_with('.')) << left[0];
    EXPECT_EQ(overflow_entries(id), 0u);
    // Young, it may still be a send's at work: left alone. Old, it is counted.
    EXPECT_THAT(box_.zelk({"doctor"}).out, Not(HasSubstr("overflow file")));
    fs::last_write_time(left[0], fs::file_time_type::clock::now() - std::chrono::minutes(2));
    const std::string row = "Warn  spool:" + id + "  1 unfinished overflow file(s) left by sends killed while writing "
                            "them, never handed over (";
    EXPECT_THAT(box_.zelk({"doctor"}).out, HasSubstr(row + "the next poll or hook removes them; --fix removes them now)"));
    send_ok(id, "bob", "after");

    switch (reader) {
      case Reader::Poll: {
        auto polled = run_bounded(box_, {"poll", id, "--once", "--pulse-interval", "1"});
        EXPECT_EQ(polled.out, msg_line("bob", "before") + "\n") << polled.err;
        polled = run_bounded(box_, {"poll", id, "--once", "--pulse-interval", "1"});
        EXPECT_EQ(polled.out, msg_line("bob", "after") + "\n") << polled.err;
        break;
      }
      case Reader::Hook: {
        auto hook = run_bounded(box_, {"hook-check"}, hook_input);
        EXPECT_EQ(hook.exit_code, 0) << hook.err;
        EXPECT_THAT(hook.out, HasSubstr("before"));
        EXPECT_THAT(hook.out, HasSubstr("after"));
        EXPECT_THAT(hook.out, Not(HasSubstr("killed while written")));
        break;
      }
      case Reader::DoctorFix:
        EXPECT_THAT(box_.zelk({"doctor", "--fix"}).out, HasSubstr(row + "removed 1)"));
        break;
    }
    EXPECT_FALSE(fs::exists(left[0]));
    EXPECT_THAT(box_.zelk({"doctor"}).out, Not(HasSubstr("overflow file")));
    auto rest = run_bounded(box_, {"poll", id, "--once", "--pulse-interval", "1"});
    EXPECT_THAT(rest.out, Not(HasSubstr("killed while written")));
  }
}

// A poll killed after it stored a wake frame and before it gave the sender its receipt: the sender
// stores the message too, yet the next poll prints it once.
TEST_F(MessagingFaults, APollKilledBetweenStoringAFrameAndItsReceiptPrintsItOnce) {
  ASSERT_EQ(box_.zelk({"setup", "a"}).exit_code, 0);
  auto poll = start_stopping_at("frame-stored", {"poll", "a"});
  ASSERT_TRUE(eventually([&] {
    return common::registry_lookup_pid("a", zelkery()) == std::optional<std::uint32_t>(poll->pid());
  })) << "the poll never registered";
  auto sending = std::async(std::launch::async, [&] { return box_.zelk({"send", "a", "b"}, "the one message"); });
  ASSERT_TRUE(eventually([&] { return stopped(poll->pid()); })) << "the poll never stored the frame";
  poll->kill(SIGKILL);
  poll->wait();
  const auto sent = sending.get();
  EXPECT_EQ(sent.exit_code, 0) << sent.err;

  auto first = box_.zelk({"poll", "a", "--once", "--pulse-interval", "1"});
  EXPECT_EQ(first.out, msg_line("b", "the one message") + "\n") << first.err;
  auto second = box_.zelk({"poll", "a", "--once", "--pulse-interval", "1"});
  EXPECT_EQ(second.out, "PULSE_TRIGGER\n") << second.err;
}

// On a full disk each one-shot poll prints the next waiting message, not the first one again: with
// the spool's side files in place, and with none beside it (they cannot be made on a full disk).
TEST_F(MessagingFaults, OneShotPollsOnAFullDiskMoveOn) {
  for (const bool side_files : {true, false}) {
    SCOPED_TRACE(side_files ? "side files in place" : "no side files");
    const fs::path home = box_.root() / (side_files ? "full-a" : "full-b");
    std::string why;
    auto mount = ScopedMount::tmpfs(home, 512, why);
    if (!mount) GTEST_SKIP() << why;
    box_.env()["QEV_HOME"] = home.string();
    ASSERT_EQ(box_.zelk({"setup", "a"}).exit_code, 0);
    for (int i = 1; i <= 4; ++i) send_ok("a", "s", "waiting-" + std::to_string(i));
    const fs::path spool = home / "zelkery" / "a" / "spool.db";
    if (!side_files) {
      // The last connection to close takes the log and its index away with it.
      auto db = common::Db::open(spool, 1000);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    ASSERT_EQ(fs::exists(fs::path(spool) += "-wal"), side_files);
    {
      std::ofstream filler(home / "filler", std::ios::binary);
      const std::string block(4096, 'f');
      while (filler.write(block.data(), block.size())) {
      }
    }
    {
      std::ofstream filler(home / "filler2", std::ios::binary);
      while (filler.put('f')) {
      }
    }
    for (int i = 1; i <= 3; ++i) {
      auto once = run_bounded(box_, {"poll", "a", "--once", "--timeout", "100", "--pulse-interval", "1"});
      EXPECT_EQ(once.exit_code, 0) << once.err;
      EXPECT_EQ(once.out, msg_line("s", "waiting-" + std::to_string(i)) + "\n") << once.err;
    }
    // With room again the marks are made, and only the fourth message is left to print.
    fs::remove(home / "filler");
    fs::remove(home / "filler2");
    auto last = run_bounded(box_, {"poll", "a", "--once", "--timeout", "100", "--pulse-interval", "1"});
    EXPECT_EQ(last.out, msg_line("s", "waiting-4") + "\n") << last.err;
    auto none = run_bounded(box_, {"poll", "a", "--once", "--timeout", "100", "--pulse-interval", "1"});
    EXPECT_EQ(none.out, "PULSE_TRIGGER\n") << none.err;
    box_.env().erase("QEV_HOME");
  }
}

// A claim left in the spool under a process id: the hooks see its message unless that process is a
// poll of the perch, which still hands it out. A process id taken by another program, or by a poll of
// another perch, hides nothing.
TEST_F(MessagingFaults, AClaimHidesItsMessageOnlyWhileAPollOfThePerchHoldsIt) {
  box_.env()["ZELK_SESSION_ID"] = "S1";
  ASSERT_EQ(box_.zelk({"setup", "a"}).exit_code, 0);
  box_.env().erase("ZELK_SESSION_ID");
  auto sleeper = std::make_unique<BackgroundProcess>(test_support::idle_command(), box_.env());
  ASSERT_EQ(box_.zelk({"setup", "other"}).exit_code, 0);
  auto other_poll = box_.start_zelk({"poll", "other"});
  auto own_poll = box_.start_zelk({"poll", "a", "--timeout", "600000"});
  ASSERT_TRUE(eventually([&] {
    return common::registry_lookup_pid("a", zelkery()) == std::optional<std::uint32_t>(own_poll->pid()) &&
           common::registry_lookup_pid("other", zelkery()) == std::optional<std::uint32_t>(other_poll->pid());
  }));
  auto gone = std::make_unique<BackgroundProcess>(test_support::quick_command(), box_.env());
  const int gone_pid = gone->pid();
  gone->wait();

  struct Case {
    const char* name;
    int pid;
    bool shown;
  };
  for (const Case& c : std::vector<Case>{{"a process that is gone", gone_pid, true},
                                         {"another program under the id", sleeper->pid(), true},
                                         {"a poll of another perch", other_poll->pid(), true},
                                         {"the poll of this perch", own_poll->pid(), false}}) {
    SCOPED_TRACE(c.name);
    {
      auto db = common::Db::open(zelkery() / "a" / "spool.db", 5000);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->exec("DELETE FROM messages"));
      auto put = db->prepare(
          "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
          "VALUES ('bob', 'claimed', strftime('%s','now'), 0, ?1, 1)");
      ASSERT_TRUE(put);
      ASSERT_TRUE(put->bind(1, -static_cast<std::int64_t>(c.pid)));
      ASSERT_TRUE(put->run());
      // Every claim notes its time, over the row the spool's trigger gave it.
      ASSERT_TRUE(db->exec(
          "INSERT OR REPLACE INTO claim_times (id, claimed_at) VALUES (last_insert_rowid(), strftime('%s','now'))"));
    }
    auto hook = box_.zelk({"hook-check"}, R"({"session_id":"S1","hook_event_name":"PreToolUse"})");
    EXPECT_EQ(hook.exit_code, 0) << hook.err;
    EXPECT_EQ(hook.out.find("claimed") != std::string::npos, c.shown) << hook.out;
  }
}

// Programs from before claim times claim a row by writing minus their process id alone, with no time
// row. Such a poll, still running after an upgrade and killed while it holds a claim, leaves its row to
// this program's readers: the next poll prints it, or a hook shows it, once and in its place.
TEST_F(MessagingFaults, AClaimAnOlderPollLeftWithoutATimeIsHandedOutOnce) {
  auto gone = std::make_unique<BackgroundProcess>(test_support::quick_command(), box_.env());
  const int gone_pid = gone->pid();
  gone->wait();
  for (const bool by_hook : {false, true}) {
    const std::string id = by_hook ? "hooked" : "polled";
    SCOPED_TRACE(id);
    std::string hook_input;
    setup_in_session(id, hook_input);
    send_ok(id, "bob", "claimed by an older poll");
    send_ok(id, "bob", "sent after it");
    {
      // The older poll's claim of the oldest waiting row, as it wrote it.
      auto db = common::Db::open(zelkery() / id / "spool.db", 5000);
      ASSERT_TRUE(db);
      auto claim = db->prepare(
          "UPDATE messages SET delivered = ?1 WHERE id = (SELECT MIN(id) FROM messages WHERE delivered = 0) AND "
          "delivered = 0");
      ASSERT_TRUE(claim);
      ASSERT_TRUE(claim->bind(1, -static_cast<std::int64_t>(gone_pid)));
      ASSERT_TRUE(claim->run());
      ASSERT_EQ(db->changes(), 1);
    }
    if (by_hook) {
      auto first = box_.zelk({"hook-check"}, hook_input);
      EXPECT_EQ(first.exit_code, 0) << first.err;
      const auto claimed_at = first.out.find("claimed by an older poll");
      ASSERT_NE(claimed_at, std::string::npos) << first.out;
      EXPECT_EQ(first.out.find("claimed by an older poll", claimed_at + 1), std::string::npos) << first.out;
      EXPECT_LT(claimed_at, first.out.find("sent after it")) << first.out;
      auto second = box_.zelk({"hook-check"}, hook_input);
      EXPECT_THAT(second.out, Not(HasSubstr("claimed by an older poll")));
      EXPECT_THAT(second.out, Not(HasSubstr("sent after it")));
    } else {
      for (const char* body : {"claimed by an older poll", "sent after it"}) {
        auto once = box_.zelk({"poll", id, "--once", "--pulse-interval", "1"});
        EXPECT_EQ(once.out, msg_line("bob", body) + "\n") << once.err;
      }
      auto none = box_.zelk({"poll", id, "--once", "--pulse-interval", "1"});
      EXPECT_EQ(none.out, "PULSE_TRIGGER\n") << none.err;
    }
  }
}

}  // namespace
