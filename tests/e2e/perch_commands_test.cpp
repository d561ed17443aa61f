// `list`, `list-working`, `whoami` and `stop` run as the built binary over a fixture perch home.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::make_perch;
using test_support::perch_record;
using test_support::lines_of;
using test_support::read_file;
using test_support::write_file;

// Collects output lines into a set so checks ignore the order perches are printed in; duplicate
// lines collapse, so a set comparison cannot catch a perch printed twice.
std::set<std::string> line_set(const std::string& text) {
  auto v = lines_of(text);
  return {v.begin(), v.end()};
}

// symlink_status keeps a dangling symlink counted as present, where fs::exists on the plain path
// would follow the link and report false.
bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

class PerchCommands : public ::testing::Test {
 protected:
  // Stop tests later expect a ready file in each perch built here with true (alpha, alpha-w1,
  // gamma, broken), while beta, built with false, is never listed as online; broken holds
  // unparseable JSON.
  void SetUp() override {
    z_ = box_.home() / "zelkery";
    // The raw string starts with a comma because perch_record appends it after its own fields;
    // this history entry is what ties alpha to a repository named zelk in the --here test.
    const std::string history = R"(,"project_history":[{"name":"zelk","branch":"main","first_seen":"t","last_seen":"t"}])";
    make_perch(z_ / "alpha", perch_record("alpha", R"("BUSY")", "live", history), true);
    make_perch(z_ / "alpha" / "nested" / "alpha-w1",
               perch_record("alpha-w1", "0", "working", R"(,"parent_id":"alpha")"), true);
    make_perch(z_ / "beta", perch_record("beta", "0", "listener"), false);
    make_perch(z_ / "gamma", perch_record("gamma", R"("BUSY")", "capsule"), true);
    make_perch(z_ / "broken", "{not valid json", true);
  }

  // A real poll of the perch, listening once its address is registered and its record names it.
  std::unique_ptr<test_support::BackgroundProcess> start_poll(const std::string& id) {
    // Waits for both the registry and info.json to carry the poll's pid, since the stop tests
    // print and check that pid; the trailing comma in the match keeps pid 12 from matching a
    // record holding 123.
    auto process = box_.start_zelk({"poll", id});
    EXPECT_TRUE(test_support::eventually([&] {
      return common::registry_lookup_pid(id, z_) == std::optional<std::uint32_t>(process->pid()) &&
             read_file(z_ / id / "info.json").find("\"pid\":" + std::to_string(process->pid()) + ",") !=
                 std::string::npos;
    })) << "poll " << id << " never took its perch";
    return process;
  }

  test_support::ZelkSandbox box_;
  fs::path z_;
};

TEST_F(PerchCommands, ListModes) {
  auto online = box_.zelk({"list"});
  EXPECT_EQ(online.exit_code, 0) << online.err;
  // Plain list shows only online perches: LIVE alpha and CAPSULE gamma, not beta or the working
  // alpha-w1.
  EXPECT_EQ(line_set(online.out), (std::set<std::string>{"LIVE:alpha", "CAPSULE:gamma"}));

  auto all = box_.zelk({"list", "--all"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(line_set(all.out), (std::set<std::string>{"LIVE:alpha", "  OFFLINE:alpha-w1", "OFFLINE:beta", "CAPSULE:gamma"}));
  // A set cannot see order, so this checks that the indented worker line comes directly after its
  // parent; the asserts stop the dereference past the end.
  auto v = lines_of(all.out);
  auto parent = std::find(v.begin(), v.end(), "LIVE:alpha");
  ASSERT_NE(parent, v.end());
  ASSERT_NE(parent + 1, v.end());
  EXPECT_EQ(*(parent + 1), "  OFFLINE:alpha-w1");

  auto offline = box_.zelk({"list", "--offline"});
  EXPECT_EQ(offline.exit_code, 0) << offline.err;
  // Under --offline alone the parent is not listed, so alpha-w1 is printed flat and tagged as an
  // orphan of alpha.
  EXPECT_EQ(line_set(offline.out), (std::set<std::string>{"OFFLINE:beta", "OFFLINE:alpha-w1 (orphan of alpha)"}));

  // The two flags are refused together: nonzero exit and nothing on stdout.
  auto both = box_.zelk({"list", "--all", "--offline"});
  EXPECT_NE(both.exit_code, 0);
  EXPECT_EQ(both.out, "");
}

TEST_F(PerchCommands, ListVerbose) {
  {
    // QEV_HOME is set only inside these braces so the spool calls write into the sandbox home, and
    // it is restored before the binary runs.
    test_support::ScopedEnv home("QEV_HOME", box_.home().string());
    // alpha gets one immediate and one deferred message; the pending=2 check below shows deferred
    // messages count as pending.
    ASSERT_TRUE(common::spool_message("alpha", "bob", "one", z_));
    ASSERT_TRUE(common::spool_message_deferred("alpha", "bob", "two", z_));
    // alpha-w1 lives under alpha/nested, so that folder is passed as its base instead of z_.
    ASSERT_TRUE(common::spool_message("alpha-w1", "", "three", z_ / "alpha" / "nested"));
  }
  // A garbage spool for beta: under --all it must show pending=? rather than fail the listing.
  write_file(z_ / "beta" / "spool.db", "not a database at all, and long enough to be read as one");
  auto r = box_.zelk({"list", "--verbose"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("LIVE:alpha pending=2 path=" + (z_ / "alpha").string() + "\n"), std::string::npos) << r.out;
  // Verbose mode prints each record as indented JSON under its summary line.
  EXPECT_NE(r.out.find("  {\n    \"zelk_id\": \"alpha\",\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"project_history\": ["), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("CAPSULE:gamma pending=0 "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("beta"), std::string::npos) << r.out;
  EXPECT_FALSE(present(z_ / "gamma" / "spool.db"));  // counting creates no spool

  auto all = box_.zelk({"list", "--all", "--verbose"});
  EXPECT_NE(all.out.find("  OFFLINE:alpha-w1 pending=1 "), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("OFFLINE:beta pending=? "), std::string::npos) << all.out;
}

// Another tool may keep data of its own in a record: a key it repeats inside a member the program does
// not know leaves the record readable; one of the record's own keys given twice does not.
TEST_F(PerchCommands, ARepeatedKeyCostsTheRecordOnlyWhereItIsTheRecordsOwn) {
  // dupx repeats a key only inside an unknown member and stays listed with the last value, k 2;
  // dupt repeats session_id, which perch_record already writes, and is dropped from the listing.
  for (const auto& [id, extra] : std::vector<std::pair<std::string, std::string>>{
           {"dupx", R"(,"extra":{"k":1,"k":2})"}, {"dupt", R"(,"session_id":"again")"}}) {
    make_perch(z_ / id, perch_record(id, R"("BUSY")", "listener", extra), true);
  }
  auto r = box_.zelk({"list", "--all", "--verbose"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("OFFLINE:dupx "), std::string::npos) << r.out;  // nothing polls it
  EXPECT_NE(r.out.find("\"extra\": {\n      \"k\": 2\n    }"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("dupt"), std::string::npos) << r.out;
}

TEST_F(PerchCommands, ListOfAnEmptyHome) {
  // A fresh sandbox with no perches: exit 0, empty stdout, and the message goes to stderr.
  test_support::ZelkSandbox empty;
  auto r = empty.zelk({"list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "No online perches\n");
}

TEST_F(PerchCommands, ListHereInsideAndOutsideAMatchingRepository) {
  // A checkout named after a fork whose origin names the repository "zelk", which alpha worked in.
  fs::path fork = box_.root() / "fork";
  fs::create_directories(fork / "src");
  test_support::git_out({"init", "-q"}, fork);
  test_support::git_out({"remote", "add", "origin", "git@host:org/zelk.git"}, fork);
  // gamma's history as the program writes it without a branch, under the fork's folder name.
  write_file(z_ / "gamma" / "info.json",
             perch_record("gamma", R"("BUSY")", "capsule",
                          R"(,"project_history":[{"name":"fork","first_seen":"t","last_seen":"t"}])"));
  auto here = [&](const fs::path& cwd, std::vector<std::string> flags) {
    std::vector<std::string> args{"list", "--here"};
    args.insert(args.end(), flags.begin(), flags.end());
    // run_process is used directly here so the working directory, which --here reads, can be
    // chosen.
    return test_support::run_process(box_.argv(args), "", box_.env(), cwd);
  };

  // From a subfolder of the checkout both match: alpha through the origin's repository name zelk,
  // gamma through the folder name fork in its history.
  auto inside = here(fork / "src", {});
  EXPECT_EQ(inside.exit_code, 0) << inside.err;
  EXPECT_EQ(line_set(inside.out), (std::set<std::string>{"LIVE:alpha", "CAPSULE:gamma"}));
  auto with_workers = here(fork, {"--all"});
  EXPECT_EQ(line_set(with_workers.out), (std::set<std::string>{"LIVE:alpha", "  OFFLINE:alpha-w1", "CAPSULE:gamma"}));

  fs::path elsewhere = box_.root() / "elsewhere";
  fs::create_directories(elsewhere);
  // Outside any repository nothing matches, and the stderr message names the repository scope and
  // the offline or online mode.
  auto outside = here(elsewhere, {});
  EXPECT_EQ(outside.exit_code, 0) << outside.err;
  EXPECT_EQ(outside.out, "");
  EXPECT_EQ(outside.err, "No online perches for this repository\n");
  auto offline = here(elsewhere, {"--offline"});
  EXPECT_EQ(offline.err, "No offline perches for this repository\n");
}

// Folder names on disk may hold anything, as an older program or another tool left them: `list` and
// `doctor` show a line break, an escape sequence, DEL or a C1 control as an escape, so no name can
// forge a line or send the terminal a command.
TEST_F(PerchCommands, ListAndDoctorPrintNoRawControlCharacter) {
  // Each name hides a control character; the C1 character is stored as UTF-8, the byte 0xC2
  // followed by 0x9B.
  const std::vector<std::string> names = {"boss\nLISTENER", "x\x1b[2Jy", "cr\rz", "del\x7f" "d", "csi\u009bq"};
  // Every record carries the id odd, so the listed names come from the folder names.
  for (const std::string& name : names) make_perch(z_ / name, perch_record("odd", R"("BUSY")", "listener"), true);
  const auto raw_control = [](const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto b = static_cast<unsigned char>(text[i]);
      // Newline is allowed because it separates output lines; every other byte below 0x20, and
      // DEL, counts as raw.
      if ((b < 0x20 && b != '\n') || b == 0x7f) return true;
      // A C1 control U+0080 to U+009F is encoded in UTF-8 as 0xC2 followed by a byte from 0x80 to
      // 0x9F.
      if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
          static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
        return true;
      }
    }
    return false;
  };
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list", "--all"}, {"list", "--all", "-v"},
                                               {"live", "list", "--all"}, {"doctor"}}) {
    const auto r = box_.zelk(args);
    // Labels a failure: {"live","list","--all"} gives "live --all", {"list","--all","-v"} gives
    // "list -v", {"doctor"} gives "doctor".
    const std::string what = args[0] + (args.size() > 2 ? " " + args[2] : "");
    EXPECT_FALSE(raw_control(r.out)) << what << ":\n" << r.out;
    EXPECT_FALSE(raw_control(r.err)) << what << ":\n" << r.err;
  }
  const auto listed = line_set(box_.zelk({"list", "--all"}).out);
  EXPECT_TRUE(listed.contains("OFFLINE:boss\\u{a}LISTENER"));
  EXPECT_TRUE(listed.contains("OFFLINE:x\\u{1b}[2Jy"));
  EXPECT_TRUE(listed.contains("OFFLINE:csi\\u{9b}q"));
  // No line is exactly LISTENER, so the newline in the first name did not split it into a line of
  // its own.
  EXPECT_FALSE(listed.contains("LISTENER"));
}

TEST_F(PerchCommands, ListWorking) {
  make_perch(z_ / "gamma" / "nested" / "gamma-w2", perch_record("gamma-w2", "0", "working"), true);
  auto all = box_.zelk({"list-working"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(line_set(all.out),
            (std::set<std::string>{"WORKING:alpha-w1 parent=alpha started=2026-05-20 11:00:00 PDT",
                                   "WORKING:gamma-w2 parent=gamma started=2026-05-20 11:00:00 PDT"}));
  // With a parent id only that parent's workers are printed.
  auto one = box_.zelk({"list-working", "alpha"});
  EXPECT_EQ(one.out, "WORKING:alpha-w1 parent=alpha started=2026-05-20 11:00:00 PDT\n");
  auto none = box_.zelk({"list-working", "beta"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "No working perches under beta\n");
  // A path-like id is refused with exit 1 instead of being looked up.
  auto bad = box_.zelk({"list-working", "../alpha"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("invalid perch id"), std::string::npos) << bad.err;
}

TEST_F(PerchCommands, WhoamiBySessionId) {
  std::string rec = read_file(z_ / "gamma" / "info.json");
  // Replaces the 15-character field "session_id":"" that perch_record writes with a real session
  // id.
  rec.replace(rec.find(R"("session_id":"")"), 15, R"("session_id":"sess-1")");
  write_file(z_ / "gamma" / "info.json", rec);
  // The sandbox environment is kept, so every later run in this test carries this session id.
  box_.env()["ZELK_SESSION_ID"] = "sess-1";
  auto r = box_.zelk({"whoami"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "gamma\n");

  box_.env()["ZELK_SESSION_ID"] = "sess-unknown";
  auto none = box_.zelk({"whoami"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
  // An unknown session is an error: exit 1, NO_PERCH on stderr, nothing on stdout.
  EXPECT_EQ(none.err, "NO_PERCH: no active perch belongs to this session\n");
}

// The nearest process whose name begins with "claude" owns the session: a shell under that name stands
// in for Claude Code, tells the test its pid, and runs whoami once the perch names it as its owner.
TEST_F(PerchCommands, WhoamiByClaudeAncestor) {
  fs::path claude = box_.root() / "claude-stand-in";
  // Linking /bin/sh under this name gives the shell a process name starting with the prefix whoami
  // looks for.
  fs::create_symlink("/bin/sh", claude);
  fs::path pid_file = box_.root() / "claude.pid";
  fs::path go = box_.root() / "go";
  // Inside the script $0 is the zelk binary, $1 the pid file and $2 the go file; the shell writes
  // its pid, waits for go, then runs whoami as its child.
  test_support::BackgroundProcess session(
      {claude.string(), "-c",
       "echo $$ > \"$1\"; while [ ! -e \"$2\" ]; do sleep 0.01; done; \"$0\" whoami; echo \"exit=$?\"",
       test_support::zelk_binary(), pid_file.string(), go.string()},
      box_.env());
  // Waits for the newline so the pid is read only once fully written; pop_back then drops that
  // newline.
  ASSERT_TRUE(test_support::eventually([&] { return read_file(pid_file).find('\n') != std::string::npos; }));
  std::string pid = read_file(pid_file);
  pid.pop_back();
  // The perch names the shell as parent_pid, which is how whoami picks it from its ancestor.
  make_perch(z_ / "mine", perch_record("mine", R"("BUSY")", "listener", ",\"parent_pid\":" + pid), true);
  // Creating go releases the shell only after the perch exists, so whoami cannot run before it.
  write_file(go, "");
  EXPECT_EQ(session.next_line(), "mine");
  EXPECT_EQ(session.next_line(), "exit=0");
}

TEST_F(PerchCommands, StopEndsOurListenerAndKeepsTheRecord) {
  make_perch(z_ / "delta", perch_record("delta", R"("BUSY")", "listener"), true);
  auto listener = start_poll("delta");
  // A message marker is placed so the test can check that stop clears it.
  write_file(z_ / "delta" / ".has-messages", "");
  auto r = box_.zelk({"stop", "delta"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "STOPPED: delta (listener " + std::to_string(listener->pid()) + " ended)\n");
  // Asked, it ended on its own terms: its registry row went with it.
  EXPECT_EQ(listener->wait(), 128 + 15);
  EXPECT_EQ(common::registry_lookup_pid("delta", z_), std::nullopt);
  EXPECT_FALSE(present(z_ / "delta" / "ready"));
  EXPECT_FALSE(present(z_ / "delta" / ".has-messages"));
  // Stopping removes the runtime markers but keeps the record and the spool.
  EXPECT_TRUE(present(z_ / "delta" / "info.json"));
  EXPECT_TRUE(present(z_ / "delta" / "spool.db"));
}

TEST_F(PerchCommands, StopLeavesAForeignProcessRunning) {
  test_support::BackgroundProcess stranger({"/bin/sleep", "60"}, {});
  // The record claims the unrelated sleep process as its pid.
  make_perch(z_ / "delta", perch_record("delta", std::to_string(stranger.pid()), "listener"), true);
  auto r = box_.zelk({"stop", "delta"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "STOPPED: delta\n");
  EXPECT_NE(r.err.find("is not a poll of that perch; left running"), std::string::npos) << r.err;
  // The stranger must still be running 100 ms later: stop does not signal a process that is not a
  // poll of the perch.
  EXPECT_FALSE(stranger.wait(std::chrono::milliseconds(100)));
  // The ready file is removed even though the process was left alone.
  EXPECT_FALSE(present(z_ / "delta" / "ready"));
}

TEST_F(PerchCommands, StopRefusesBadAndUnknownIds) {
  // Ids with a dot-dot path, a backslash or a colon are all refused with exit 1 and nothing on
  // stdout.
  for (const char* bad : {"..", "../zelkery/alpha", "a\\b", "c:d"}) {
    auto r = box_.zelk({"stop", bad});
    EXPECT_EQ(r.exit_code, 1) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_NE(r.err.find("invalid perch id"), std::string::npos) << r.err;
  }
  // An invalid id is refused even when --all is given too.
  auto bad_all = box_.zelk({"stop", "..", "--all"});
  EXPECT_EQ(bad_all.exit_code, 1);
  auto unknown = box_.zelk({"stop", "nobody"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "NO_PERCH: nobody\n");
  // None of the refused calls removed any other perch's ready file.
  for (const char* id : {"alpha", "gamma", "broken"}) EXPECT_TRUE(present(z_ / id / "ready")) << id;
}

TEST_F(PerchCommands, StopNestedAndRecordlessPerches) {
  // A nested worker is found by id alone, and stopping it leaves its parent's ready file in place.
  auto nested = box_.zelk({"stop", "alpha-w1"});
  EXPECT_EQ(nested.out, "STOPPED: alpha-w1\n");
  EXPECT_FALSE(present(z_ / "alpha" / "nested" / "alpha-w1" / "ready"));
  EXPECT_TRUE(present(z_ / "alpha" / "ready"));
  // A perch with an unreadable record can still be stopped; its record file is kept.
  auto broken = box_.zelk({"stop", "broken"});
  EXPECT_EQ(broken.out, "STOPPED: broken\n");
  EXPECT_FALSE(present(z_ / "broken" / "ready"));
  EXPECT_TRUE(present(z_ / "broken" / "info.json"));
}

TEST_F(PerchCommands, StopAll) {
  make_perch(z_ / "delta", perch_record("delta", R"("BUSY")", "listener"), true);
  auto listener = start_poll("delta");
  auto r = box_.zelk({"stop", "--all"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // beta, built without a ready file, is not stopped; the poll of delta is ended and named with
  // its pid.
  EXPECT_EQ(line_set(r.out), (std::set<std::string>{"STOPPED: alpha", "STOPPED: alpha-w1", "STOPPED: gamma",
                                                     "STOPPED: delta (listener " + std::to_string(listener->pid()) +
                                                         " ended)"}));
  EXPECT_EQ(listener->wait(), 128 + 15);
  auto again = box_.zelk({"list", "--all"});
  EXPECT_EQ(line_set(again.out).count("LIVE:alpha"), 0u) << again.out;
  // A second run finds nothing: empty stdout and the message on stderr.
  auto nothing = box_.zelk({"stop", "--all"});
  EXPECT_EQ(nothing.out, "");
  EXPECT_EQ(nothing.err, "No perches to stop\n");
}

TEST_F(PerchCommands, StopWithoutArgumentsStopsTheSessionsOwnPerch) {
  // Before any record names the session, a bare stop has no perch to act on and fails with
  // NO_PERCH.
  auto none = box_.zelk({"stop"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("NO_PERCH:"), std::string::npos) << none.err;
  std::string rec = read_file(z_ / "gamma" / "info.json");
  rec.replace(rec.find(R"("session_id":"")"), 15, R"("session_id":"sess-2")");
  write_file(z_ / "gamma" / "info.json", rec);
  box_.env()["ZELK_SESSION_ID"] = "sess-2";
  auto r = box_.zelk({"stop"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "STOPPED: gamma\n");
  EXPECT_FALSE(present(z_ / "gamma" / "ready"));
  // Only the session's own perch, gamma, is stopped; alpha keeps its ready file.
  EXPECT_TRUE(present(z_ / "alpha" / "ready"));
}

}  // namespace
