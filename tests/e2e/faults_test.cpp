// Crash and fault cases of the built binary: spools and records that are garbage, cut short or
// locked, a home on a read-only disk, a full disk under a state file. Each gets a clear error or a soft
// skip, and nothing that was already stored is lost.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "support/reliability_support.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using reliability::expect_clean_outcome;
using reliability::run_bounded;
using reliability::ScopedMount;
using reliability::snapshot_tree;
using reliability::tree_diff;
using test_support::make_perch;
using test_support::perch_record;
using test_support::read_file;
using test_support::write_file;

const std::string kGarbage = std::string("SQLite format 2\0garbage\xff\xfe", 24) + std::string(4000, '\x5a');

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    zelkery_ = box_.home() / "zelkery";
    make_perch(zelkery_ / "alpha", perch_record("alpha", R"("BUSY")", "listener"), true);
  }

  test_support::ZelkSandbox box_;
  fs::path zelkery_;
};

// A spool that is not a database at all: listing goes on without its count, and the file stays
// byte for byte what it was (it may hold messages a later repair can save).
TEST_F(Faults, GarbageSpoolIsReportedAndKept) {
  write_file(zelkery_ / "alpha" / "spool.db", kGarbage);
  auto r = run_bounded(box_, {"list", "--all", "--verbose"});
  expect_clean_outcome(r, "list --verbose");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("alpha"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("pending=?"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(zelkery_ / "alpha" / "spool.db"), kGarbage);

  // A message for it cannot be stored: the send says so, and why.
  auto send = run_bounded(box_, {"send", "alpha", "bob"}, "hi");
  expect_clean_outcome(send, "send");
  EXPECT_EQ(send.exit_code, 1);
  EXPECT_NE(send.err.find("SEND-FAILED: the message could not be delivered or spooled for alpha: file is not a database"),
            std::string::npos)
      << send.err;
  // The hook stays quiet; the poll says once what is wrong and still takes messages by the wake road.
  auto hook = run_bounded(box_, {"hook-check"}, R"({"session_id":"x"})");
  expect_clean_outcome(hook, "hook-check");
  EXPECT_EQ(hook.exit_code, 0);
  EXPECT_EQ(hook.out, "");
  auto poll = box_.start_zelk({"poll", "alpha"});
  ASSERT_TRUE(test_support::eventually([&] { return box_.zelk({"list"}).out.find("alpha") != std::string::npos; }));
  ASSERT_TRUE(test_support::eventually([&] {
    return box_.zelk({"send", "alpha", "bob"}, "by the wake road").exit_code == 0;
  }));
  EXPECT_EQ(poll->next_line(), R"(<EVENT type="msg" from="bob">by the wake road</EVENT>)");
  poll->kill(15);
  poll->wait();
  const std::string err = poll->stderr_text();
  EXPECT_NE(err.find("spool of alpha cannot be read"), std::string::npos) << err;
  EXPECT_EQ(err.find("spool of alpha cannot be read"), err.rfind("spool of alpha cannot be read")) << err;
  EXPECT_EQ(read_file(zelkery_ / "alpha" / "spool.db"), kGarbage);
}

// A perch record that another process left empty or cut short: every reader treats it as unreadable,
// none of them crashes, and none of them writes over it.
// Something planted under a record's name that a read would wait on or drown in (a fifo, a link to a
// device, a huge file) costs one perch and a warning, never a hung or aborted listing or hook.
TEST_F(Faults, ARecordThatIsNoRegularFileIsSkippedWithAWarning) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    const char* warning;
  };
  const std::vector<Case> cases{
      {"a fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"a huge file",
       [](const fs::path& p) {
         write_file(p, "");
         fs::resize_file(p, (std::uintmax_t{16} << 20) + 1);
       },
       "over the limit of 16777216"},
  };
  for (const auto& c : cases) {
    const fs::path planted = zelkery_ / "ff" / "info.json";
    fs::remove_all(zelkery_ / "ff");
    fs::create_directories(zelkery_ / "ff");
    write_file(zelkery_ / "ff" / "ready", "");
    c.plant(planted);
    const std::string warning = "WARNING: " + planted.string() + ": ";
    for (const auto& [args, input] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"list", "--all"}, ""},
             {{"list", "--all", "--verbose"}, ""},
             {{"hook-check"}, R"({"session_id":"s-1","hook_event_name":"PreToolUse"})"},
             {{"send", "ff", "bob"}, "hi"}}) {
      auto r = run_bounded(box_, args, input, 10);
      const std::string what = std::string(c.what) + ", " + args[0];
      expect_clean_outcome(r, what);
      EXPECT_EQ(r.exit_code, 0) << what << ": " << r.err;
      if (args[0] == "list") {
        EXPECT_NE(r.out.find("alpha"), std::string::npos) << what << ": " << r.out;
        EXPECT_EQ(r.out.find("ff"), std::string::npos) << what << ": " << r.out;
        EXPECT_NE(r.err.find(warning), std::string::npos) << what << ": " << r.err;
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << what << ": " << r.err;
      }
    }
  }
}

TEST_F(Faults, EmptyOrTruncatedRecordIsNeverOverwritten) {
  const std::string whole = perch_record("beta", R"("BUSY")", "listener");
  for (const std::string& text : {std::string(), whole.substr(0, whole.size() / 2), std::string("\0\0\0", 3),
                                  std::string("{\"zelk_id\":\"beta\"") + std::string(1, '\xff')}) {
    make_perch(zelkery_ / "beta", text, true);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list", "--all", "--verbose"}, {"list-working", "beta"}, {"whoami"}}) {
      expect_clean_outcome(run_bounded(box_, args), args.front());
      EXPECT_EQ(read_file(zelkery_ / "beta" / "info.json"), text) << args.front();
    }
    // Stopping it still takes it out of service, and keeps what the record held.
    auto stop = run_bounded(box_, {"stop", "beta"});
    expect_clean_outcome(stop, "stop");
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_FALSE(fs::exists(zelkery_ / "beta" / "ready"));
    EXPECT_EQ(read_file(zelkery_ / "beta" / "info.json"), text);
  }
}

// The whole home on a read-only disk: readers work, writers fail and say so, hooks stay quiet, and
// nothing changes.
TEST_F(Faults, ReadOnlyHome) {
  write_file(box_.home() / "last-seen-version.json", R"({"version":"1.0.0"})");
  const auto before = snapshot_tree(box_.home());
  std::string why;
  auto mount = ScopedMount::read_only(box_.home(), why);
  if (!mount) GTEST_SKIP() << why;

  auto list = run_bounded(box_, {"list", "--all", "--verbose"});
  expect_clean_outcome(list, "list");
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find("alpha"), std::string::npos) << list.out;

  // A stop that cannot take the perch out of service must not report that it did.
  auto stop = run_bounded(box_, {"stop", "alpha"});
  expect_clean_outcome(stop, "stop");
  EXPECT_EQ(stop.exit_code, 1) << stop.out;
  EXPECT_EQ(stop.out.find("STOPPED"), std::string::npos) << stop.out;

  auto remind = run_bounded(box_, {"version-remind", "1.0.1"});
  expect_clean_outcome(remind, "version-remind");
  EXPECT_EQ(remind.exit_code, 1);

  auto send = run_bounded(box_, {"send", "alpha", "bob"}, "hi");
  expect_clean_outcome(send, "send");
  EXPECT_EQ(send.exit_code, 1);

  auto alarm = run_bounded(box_, {"new-alarm", "alpha", "+5m", "wake"});
  expect_clean_outcome(alarm, "new-alarm");
  EXPECT_EQ(alarm.exit_code, 1);

  auto poll = run_bounded(box_, {"poll", "alpha", "--once", "--timeout", "100", "--pulse-interval", "1"});
  expect_clean_outcome(poll, "poll");
  EXPECT_EQ(poll.exit_code, 1);

  auto hook = run_bounded(box_, {"hook-stop"}, "{}");
  expect_clean_outcome(hook, "hook-stop");
  EXPECT_EQ(hook.exit_code, 0) << hook.err;

  mount->release();
  const auto after = snapshot_tree(box_.home());
  EXPECT_EQ(before, after) << tree_diff(before, after);
}

// A state file replaced on a full disk: the write fails with a clear error and the old content stays
// whole (the replacement goes through a temporary file and a rename).
TEST_F(Faults, FullDiskKeepsTheStateFileWhole) {
  const fs::path home = box_.root() / "small-home";
  std::string why;
  auto mount = ScopedMount::tmpfs(home, 64, why);
  if (!mount) GTEST_SKIP() << why;
  box_.env()["QEV_HOME"] = home.string();
  const std::string old = R"({"version":"1.0.0"})";
  write_file(home / "last-seen-version.json", old);
  // Fill the disk to the last block.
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

  auto remind = run_bounded(box_, {"version-remind", "1.0.1"});
  expect_clean_outcome(remind, "version-remind");
  EXPECT_EQ(remind.exit_code, 1);
  EXPECT_NE(remind.err.find("write sentinel"), std::string::npos) << remind.err;
  EXPECT_EQ(read_file(home / "last-seen-version.json"), old);

  auto hook = run_bounded(box_, {"hook-stop"}, "{}");
  expect_clean_outcome(hook, "hook-stop");
  EXPECT_EQ(hook.exit_code, 0) << hook.err;
  EXPECT_EQ(read_file(home / "last-seen-version.json"), old);
}

// A spool on a full disk: a message that does not fit is refused with a clear error, and the messages
// already stored stay, and can still be read and handed out, by a one-shot poll too.
TEST_F(Faults, FullDiskKeepsStoredMessages) {
  const fs::path home = box_.root() / "small-home";
  std::string why;
  auto mount = ScopedMount::tmpfs(home, 512, why);
  if (!mount) GTEST_SKIP() << why;
  box_.env()["QEV_HOME"] = home.string();
  ASSERT_EQ(box_.zelk({"setup", "alpha"}).exit_code, 0);
  ASSERT_EQ(box_.zelk({"send", "alpha", "bob"}, "stored first").exit_code, 0);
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
  auto send = run_bounded(box_, {"send", "alpha", "bob"}, std::string(64 * 1024, 'x'));
  expect_clean_outcome(send, "send on a full disk");
  EXPECT_EQ(send.exit_code, 1);

  // A one-shot poll still prints what waits: it needs nothing written to hand it out.
  auto poll = run_bounded(box_, {"poll", "alpha", "--once", "--timeout", "100", "--pulse-interval", "5"});
  expect_clean_outcome(poll, "poll on a full disk");
  EXPECT_EQ(poll.exit_code, 0) << poll.err;
  EXPECT_EQ(poll.out, "<EVENT type=\"msg\" from=\"bob\">stored first</EVENT>\n") << poll.err;
  // It could not mark it, but noted beside the spool that it printed it: with room again the mark is
  // made, and the message does not come again.
  fs::remove(home / "filler");
  auto later = run_bounded(box_, {"poll", "alpha", "--once", "--timeout", "100", "--pulse-interval", "1"});
  EXPECT_EQ(later.out, "PULSE_TRIGGER\n") << later.err;
}

// The process's current system call as /proc shows it ("1 0x1 ..." is a write to standard output), or
// nothing when it cannot be read.
std::optional<std::string> current_syscall(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  return text;
}

// A poll killed in the middle of a drain, while its reader has stopped reading: every message it had
// not printed is still waiting, and the next poll prints each of them once.
TEST_F(Faults, PollKilledMidDrainLosesNothing) {
  constexpr int kMessages = 400;
  ASSERT_EQ(box_.zelk({"setup", "target"}).exit_code, 0);
  {
    test_support::ScopedEnv home("QEV_HOME", box_.home().string());
    const std::string pad(300, 'p');
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(common::spool_message("target", "bob", "m" + std::to_string(i) + ":" + pad, zelkery_));
    }
  }
  // Nobody reads the first poll: its output fills the pipe and it blocks part-way through the spool.
  auto first = box_.start_zelk({"poll", "target"});
  if (!current_syscall(first->pid())) GTEST_SKIP() << "/proc/<pid>/syscall cannot be read here";
  ASSERT_TRUE(test_support::eventually([&] { return current_syscall(first->pid()).value_or("").starts_with("1 0x1 "); }))
      << "the poll never blocked writing its output";
  first->kill(9);
  first->wait();
  std::map<std::string, int> seen;
  auto take = [&](test_support::BackgroundProcess& p, std::chrono::milliseconds wait) {
    while (auto line = p.next_line(wait)) {
      const auto start = line->find(">m");
      if (start != std::string::npos) ++seen[line->substr(start + 1, line->find(':', start) - start - 1)];
      if (seen.size() == static_cast<std::size_t>(kMessages)) break;
    }
  };
  take(*first, std::chrono::milliseconds(100));
  const std::size_t printed_before_kill = seen.size();
  EXPECT_LT(printed_before_kill, static_cast<std::size_t>(kMessages));

  auto second = box_.start_zelk({"poll", "target"});
  take(*second, std::chrono::seconds(10));
  second->kill(15);
  second->wait();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kMessages)) << printed_before_kill << " printed before the kill";
  for (const auto& [m, n] : seen) EXPECT_EQ(n, 1) << m;
}

// Another process holds the spool's write lock. A send waits for it a moment and then keeps the
// message beside the spool, for the next reader to take in, and so does every send after it until a
// reader has, so the messages keep their order; the hook leaves the messages waiting and keeps quiet;
// nothing already stored is lost.
TEST_F(Faults, LockedSpool) {
  ASSERT_EQ(box_.zelk({"send", "alpha", "bob"}, "stored before").exit_code, 0);
  const fs::path spool = zelkery_ / "alpha" / "spool.db";
  ASSERT_TRUE(fs::exists(spool));
  auto holder = common::Db::open(spool, 0);
  ASSERT_TRUE(holder);

  // Let go while a send waits: the send gets in.
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(holder->exec("COMMIT"));
  });
  auto waited = run_bounded(box_, {"send", "alpha", "bob"}, "waited for the lock");
  release.join();
  EXPECT_EQ(waited.exit_code, 0) << waited.err;

  // Held past the wait: the send keeps the message all the same.
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
  auto kept = run_bounded(box_, {"send", "alpha", "bob"}, "while locked");
  expect_clean_outcome(kept, "send to a locked spool");
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_EQ(kept.err, "");

  // The hook cannot drain it either: it prints nothing and fails nothing.
  auto hook = run_bounded(box_, {"hook-check"}, R"({"session_id":"x"})");
  expect_clean_outcome(hook, "hook-check on a locked spool");
  EXPECT_EQ(hook.exit_code, 0);
  EXPECT_EQ(hook.out, "");

  ASSERT_TRUE(holder->exec("COMMIT"));
  auto after = run_bounded(box_, {"send", "alpha", "bob"}, "after the lock");
  EXPECT_EQ(after.exit_code, 0) << after.err;

  test_support::ScopedEnv home("QEV_HOME", box_.home().string());
  auto rows = common::peek_all("alpha", zelkery_);
  ASSERT_TRUE(rows) << rows.error().message;
  std::vector<std::string> bodies;
  for (const auto& row : *rows) bodies.push_back(row.body);
  // The messages kept beside the spool are taken in by the first reader after the lock, in the order
  // they were sent.
  EXPECT_EQ(bodies,
            (std::vector<std::string>{"stored before", "waited for the lock", "while locked", "after the lock"}));
}

// Senders that reach a perch while its poll is starting all get their message stored or delivered:
// switching a new spool to WAL is a moment in which SQLite turns other openers away at once.
TEST_F(Faults, SendsWhileANewSpoolIsCreatedAllLand) {
  constexpr int kRounds = 20;
  constexpr int kSenders = 24;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "fresh" + std::to_string(round);
    ASSERT_EQ(box_.zelk({"setup", id}).exit_code, 0);
    auto poll = box_.start_zelk({"poll", id});
    std::vector<std::jthread> senders;
    std::vector<int> codes(kSenders, -1);
    std::vector<std::string> errors(kSenders);
    for (int i = 0; i < kSenders; ++i) {
      senders.emplace_back([&, i] {
        auto r = box_.zelk({"send", id, "bob"}, "m" + std::to_string(i));
        codes[i] = r.exit_code;
        errors[i] = r.err;
      });
    }
    for (auto& t : senders) t.join();
    for (int i = 0; i < kSenders; ++i) EXPECT_EQ(codes[i], 0) << "round " << round << ": " << errors[i];
    poll->kill(15);
    poll->wait();
  }
}

// Session cleanup removes the perches of the ending session whose records it cannot read. A record cut
// short says nothing about the perch, so one whose spool still holds messages is only taken out of
// service: the messages stay for whoever polls that perch next.
TEST_F(Faults, CleanupKeepsUnreadMessagesOfACutShortRecord) {
  const std::string whole = perch_record("beta", R"("BUSY")", "listener", R"(,"cwd":"/somewhere/long")");
  const std::string cut = whole.substr(0, whole.find("\"cwd\""));  // ends after the session id
  ASSERT_EQ(box_.zelk({"send", "beta", "bob"}, "still unread").exit_code, 0);
  make_perch(zelkery_ / "beta", std::nullopt, true);
  // The session id the fixture records write is the empty one; give this record its own.
  std::string record = cut;
  record.replace(record.find(R"("session_id":"")"), 15, R"("session_id":"S1")");
  write_file(zelkery_ / "beta" / "info.json", record);
  make_perch(zelkery_ / "gamma", std::nullopt, true);
  write_file(zelkery_ / "gamma" / "info.json", record);

  auto r = run_bounded(box_, {"cleanup-session", "S1"});
  expect_clean_outcome(r, "cleanup-session");
  EXPECT_EQ(r.exit_code, 0);
  // beta keeps its folder, record and spool; it is out of service.
  EXPECT_FALSE(fs::exists(zelkery_ / "beta" / "ready"));
  EXPECT_EQ(read_file(zelkery_ / "beta" / "info.json"), record);
  test_support::ScopedEnv home("QEV_HOME", box_.home().string());
  auto rows = common::peek_all("beta", zelkery_);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().body, "still unread");
  // gamma had nothing waiting: it goes, as before.
  EXPECT_FALSE(fs::exists(zelkery_ / "gamma"));
}

}  // namespace
