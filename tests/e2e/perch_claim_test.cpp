// Who holds a perch and how a poll waits and ends, through the built binary: one poll per perch, `stop`
// ending every poll of it and nothing else, a poll that ends promptly when asked whatever its wait, a
// poll that cannot bind, what a claim records, a reader that stops reading, and a damaged registry.
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::BackgroundProcess;
using test_support::eventually;
using test_support::read_file;
using test_support::write_file;
using ::testing::HasSubstr;

class PerchClaim : public ::testing::Test {
 protected:
  fs::path zelkery() const { return box_.home() / "zelkery"; }
  fs::path perch(const std::string& id) const { return zelkery() / id; }
  std::optional<std::uint32_t> registered_pid(const std::string& id) const {
    return common::registry_lookup_pid(id, zelkery());
  }
  nlohmann::json record(const std::string& id) const {
    return nlohmann::json::parse(read_file(perch(id) / "info.json"), nullptr, false);
  }
  bool record_names(const std::string& id, int pid) const {
    const auto r = record(id);
    return r.is_object() && r["pid"] == pid;
  }
  // A poll started in the background, once it listens: registered, and its record names it.
  std::unique_ptr<BackgroundProcess> start_poll(const std::vector<std::string>& args) {
    std::vector<std::string> full{"poll"};
    full.insert(full.end(), args.begin(), args.end());
    auto p = std::make_unique<BackgroundProcess>(box_.argv(full), box_.env());
    EXPECT_TRUE(eventually([&] {
      return registered_pid(args[0]) == std::optional<std::uint32_t>(p->pid()) && record_names(args[0], p->pid());
    })) << "poll " << args[0] << " never took its perch: " << p->stderr_text();
    return p;
  }
  std::int64_t waiting(const std::string& id) const {
    auto n = common::pending_count(id, zelkery());
    return n ? *n : -1;
  }
  // Whether process `pid` holds a claim on the oldest row of the perch's spool (its `delivered` cell
  // holds minus the claimer's pid).
  bool oldest_row_claimed_by(const std::string& id, int pid) const {
    auto db = common::Db::open(perch(id) / "spool.db", 5000);
    if (!db) return false;
    auto oldest = db->prepare("SELECT delivered FROM messages ORDER BY id LIMIT 1");
    return oldest && oldest->step().value_or(false) && oldest->column_int(0) == std::optional<std::int64_t>(-pid);
  }
  // A registry row for `id` naming `pid`, as a poll that died long ago would have left it.
  void plant_registry_row(const std::string& id, std::uint32_t pid, std::uint16_t port) const {
    auto db = common::open_registry(zelkery());
    ASSERT_TRUE(db) << db.error().message;
    auto stmt = db->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 't')");
    ASSERT_TRUE(stmt && stmt->bind(1, id) && stmt->bind(2, "127.0.0.1:" + std::to_string(port)) &&
                stmt->bind(3, static_cast<std::int64_t>(pid)) && stmt->run());
  }

  test_support::ZelkSandbox box_;
};

bool ended(BackgroundProcess& p) { return p.wait(1ms).has_value(); }

std::set<std::string> lines(const std::string& text) {
  const auto v = test_support::lines_of(text);
  return {v.begin(), v.end()};
}

// Polls started together race for the perch: exactly one holds it, the others say who does and end.
// `stop` then ends that one, and no poll takes the messages sent after it.
TEST_F(PerchClaim, OfSeveralPollsStartedTogetherOneHoldsThePerchAndStopEndsIt) {
  constexpr int kPolls = 8;
  std::vector<std::unique_ptr<BackgroundProcess>> polls;
  for (int i = 0; i < kPolls; ++i) polls.push_back(box_.start_zelk({"poll", "p"}));
  ASSERT_TRUE(eventually([&] {
    return std::count_if(polls.begin(), polls.end(), [](auto& p) { return !ended(*p); }) == 1 &&
           registered_pid("p").has_value();
  }, 30s)) << "the polls did not settle on one holder";
  const auto holder = std::find_if(polls.begin(), polls.end(), [](auto& p) { return !ended(*p); });
  const int holder_pid = (*holder)->pid();
  EXPECT_EQ(registered_pid("p"), std::optional<std::uint32_t>(holder_pid));
  for (auto& p : polls) {
    if (p->pid() == holder_pid) continue;
    EXPECT_EQ(p->wait(), 1);
    EXPECT_THAT(p->stderr_text(), HasSubstr("PERCH_BUSY: p is held by a running poll (pid " +
                                            std::to_string(holder_pid) + "); stop it first with: zelk stop p"));
  }

  auto stopped = box_.zelk({"stop", "p"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "STOPPED: p (listener " + std::to_string(holder_pid) + " ended)\n");
  EXPECT_EQ((*holder)->wait(), 128 + SIGTERM);
  EXPECT_EQ(registered_pid("p"), std::nullopt);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(box_.zelk({"send", "p", "bob"}, "after stop " + std::to_string(i)).exit_code, 0);
  }
  EXPECT_EQ(waiting("p"), 10);
}

// A pid that another perch's poll holds now, wherever this perch's files name it: neither `stop` nor
// a poll of this perch does anything to it.
TEST_F(PerchClaim, NeitherStopNorABusyCheckTouchesAnotherPerchsPoll) {
  struct Placement {
    const char* name;
    std::function<void(std::uint32_t)> plant;
  };
  const std::vector<Placement> placements = {
      {"record", [&](std::uint32_t pid) {
         write_file(perch("alice") / "info.json", test_support::perch_record("alice", std::to_string(pid)));
       }},
      {"registry", [&](std::uint32_t pid) { plant_registry_row("alice", pid, 9); }},
      {"holder file", [&](std::uint32_t pid) { write_file(perch("alice") / "poll.pid", std::to_string(pid)); }},
  };
  auto bob = start_poll({"bob"});
  const auto bob_pid = static_cast<std::uint32_t>(bob->pid());
  for (const Placement& placement : placements) {
    SCOPED_TRACE(placement.name);
    test_support::make_perch(perch("alice"), test_support::perch_record("alice", R"("BUSY")"), true);
    placement.plant(bob_pid);

    auto stopped = box_.zelk({"stop", "alice"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "STOPPED: alice\n");
    auto polled = box_.zelk({"poll", "alice", "--once", "--pulse-interval", "1"});
    EXPECT_EQ(polled.exit_code, 0) << polled.err;
    EXPECT_EQ(polled.out, "PULSE_TRIGGER\n");

    EXPECT_FALSE(ended(*bob));
    EXPECT_EQ(registered_pid("bob"), std::optional<std::uint32_t>(bob_pid));
  }
  ASSERT_EQ(box_.zelk({"send", "bob", "carol"}, "still listening").exit_code, 0);
  EXPECT_EQ(bob->next_line(), R"(<EVENT type="msg" from="carol">still listening</EVENT>)");
}

// A poll that does not end when asked (here: stopped) is ended by force after the grace, and its
// registry row, which it could not remove itself, goes too.
TEST_F(PerchClaim, StopForcesAPollThatDoesNotEndWhenAsked) {
  auto poll = start_poll({"q"});
  ASSERT_EQ(::kill(poll->pid(), SIGSTOP), 0);
  auto stopped = box_.zelk({"stop", "q"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "STOPPED: q (listener " + std::to_string(poll->pid()) + " ended by force)\n");
  EXPECT_EQ(poll->wait(), 128 + SIGKILL);
  EXPECT_EQ(registered_pid("q"), std::nullopt);
}

// Asked to end, a poll ends at once, whatever its wait, and releases its perch: no registry row, the
// record marked busy.
TEST_F(PerchClaim, AskedToEndAPollEndsPromptlyWhateverItsWait) {
  struct Case {
    std::vector<std::string> flags;
    int signal;
  };
  for (const Case& c : std::vector<Case>{{{}, SIGINT},
                                         {{"--timeout", "600000"}, SIGINT},
                                         {{"--timeout", "600000"}, SIGTERM},
                                         {{"--timeout", "0"}, SIGTERM},
                                         {{"--pulse-interval", "3600", "--timeout", "600000"}, SIGTERM}}) {
    std::vector<std::string> args{"a"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SCOPED_TRACE(::testing::PrintToString(args) + " signal " + std::to_string(c.signal));
    auto poll = start_poll(args);
    poll->kill(c.signal);
    // Far shorter than the poll's own wait: only a poll that looks at the request in its wait ends here.
    EXPECT_EQ(poll->wait(20s), 128 + c.signal);
    EXPECT_EQ(registered_pid("a"), std::nullopt);
    EXPECT_EQ(record("a")["pid"], "BUSY");
  }
}

// The processor time of a process so far, in clock ticks (user and system).
std::optional<long> cpu_ticks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stol(field);
    if (i == 15) system = std::stol(field);
  }
  return user + system;
}

// A zero accept time-out waits as the default does instead of turning the loop into a busy one, and
// messages still come through.
TEST_F(PerchClaim, ZeroTimeoutDoesNotSpin) {
  auto poll = start_poll({"z", "--timeout", "0"});
  const auto before = cpu_ticks(poll->pid());
  if (!before) GTEST_SKIP() << "/proc/<pid>/stat cannot be read here";
  std::this_thread::sleep_for(2s);  // the span whose processor time is measured
  const auto after = cpu_ticks(poll->pid());
  ASSERT_TRUE(after);
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  EXPECT_LT(*after - *before, ticks_per_second / 2) << "a waiting poll used most of a core";
  ASSERT_EQ(box_.zelk({"send", "z", "bob"}, "through").exit_code, 0);
  EXPECT_EQ(poll->next_line(), R"(<EVENT type="msg" from="bob">through</EVENT>)");
}

// A poll that cannot register its listener ends with the reason and leaves the perch record as it was,
// whatever it was.
TEST_F(PerchClaim, APollThatCannotBindLeavesTheRecordAsItFoundIt) {
  // A link to itself: no registry can be opened there, and it is no damaged registry to set aside.
  fs::create_directories(zelkery());
  fs::create_symlink(".registry", zelkery() / ".registry");
  struct Case {
    const char* name;
    std::optional<std::string> record;
  };
  for (const Case& c : std::vector<Case>{{"no record", std::nullopt},
                                         {"busy", test_support::perch_record("b", R"("BUSY")")},
                                         {"dead holder", test_support::perch_record("b", "4294967295")},
                                         {"unreadable", std::string("{not a record")}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(perch("b"));
    if (c.record) test_support::make_perch(perch("b"), *c.record, true);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"poll", "b", "--once", "--pulse-interval", "1"}, {"poll", "b", "--setup"}}) {
      auto r = box_.zelk(args);
      EXPECT_EQ(r.exit_code, 1) << r.out;
      EXPECT_THAT(r.err, HasSubstr("Failed to register address"));
      if (c.record) {
        EXPECT_EQ(read_file(perch("b") / "info.json"), *c.record);
      } else {
        EXPECT_FALSE(fs::exists(perch("b") / "info.json"));
      }
    }
  }
}

// What a claim records: the session (the exported one, unless the command names one), the Claude Code
// process it runs under (a stale one never survives), and the project it was made in, with its origin.
TEST_F(PerchClaim, AClaimRecordsItsSessionItsClaudeProcessAndItsProject) {
  const fs::path repo = box_.root() / "fork";
  test_support::init_git_project(repo);
  test_support::git_out({"remote", "add", "origin", "git@host:org/upstream.git"}, repo);
  test_support::ClaudeStandIn claude(box_.env());
  const std::string stale =
      test_support::perch_record("old", R"("BUSY")", "listener", R"(,"parent_pid":4294967295)");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool existing_record;
    std::optional<std::string> exported;
    std::string want_session;  // empty: a generated one
  };
  const std::vector<Case> cases = {
      {"setup, exported session", {"setup", "s1"}, false, "uuid-setup", "uuid-setup"},
      {"setup over a stale record", {"setup", "s2"}, true, "uuid-setup-2", "uuid-setup-2"},
      {"setup, no session", {"setup", "s3"}, false, std::nullopt, ""},
      {"poll, exported session", {"poll", "p1", "--pulse-interval", "1"}, false, "uuid-poll", "uuid-poll"},
      {"poll over a stale record", {"poll", "p2", "--pulse-interval", "1"}, true, "uuid-poll-2", "uuid-poll-2"},
      {"poll, the flag wins", {"poll", "p3", "--pulse-interval", "1", "--session-id", "flag"}, true, "uuid-x", "flag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.args[1];
    if (c.existing_record) {
      std::string text = stale;
      text.replace(text.find("\"old\""), 5, "\"" + id + "\"");
      test_support::make_perch(perch(id), text, true);
    }
    test_support::EnvMap extra;
    if (c.exported) extra["ZELK_SESSION_ID"] = *c.exported;
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", repo.string(),
                                  test_support::zelk_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = claude.run(argv, "", extra);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto info = record(id);
    ASSERT_TRUE(info.is_object()) << read_file(perch(id) / "info.json");
    if (c.want_session.empty()) {
      EXPECT_THAT(info["session_id"].get<std::string>(), ::testing::MatchesRegex("[0-9]+-[0-9]+"));
    } else {
      EXPECT_EQ(info["session_id"], c.want_session);
    }
    EXPECT_EQ(info["parent_pid"], claude.pid());
    ASSERT_TRUE(info["project_history"].is_array()) << info.dump();
    std::vector<std::string> names;
    for (const auto& entry : info["project_history"]) {
      names.push_back(entry["name"]);
      EXPECT_EQ(entry["branch"], "main");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"fork", "upstream"}));
  }
}

// A poll records where its perch works from the checkout's own files: no git runs outside a
// repository, nor in one whose HEAD and configuration can be read; git is asked only for what those
// cannot tell (a HEAD that is a link, as git's earliest versions made it). A psyche's perch records no
// project. The `git` on PATH notes its arguments and runs the real one.
TEST_F(PerchClaim, APollRunsGitOnlyWhereTheCheckoutsFilesCannotTell) {
  const fs::path bin = box_.root() / "bin";
  const fs::path log = box_.root() / "git.log";
  const std::string real_git = "/usr/bin/git";
  ASSERT_TRUE(fs::exists(real_git));
  fs::create_directories(bin);
  test_support::write_script(bin / "git", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec " + real_git + " \"$@\"\n");
  const auto repo_at = [&](const std::string& name) {
    const fs::path repo = box_.root() / name;
    test_support::init_git_project(repo);
    test_support::git_out({"remote", "add", "origin", "git@host:org/upstream.git"}, repo);
    return repo;
  };
  struct Case {
    const char* name;
    std::function<fs::path()> folder;
    std::vector<std::string> flags;
    int git_runs;
    std::vector<std::string> names;  // of the record's project history
    std::string branch;
  };
  const std::vector<Case> cases = {
      {"outside a repository",
       [&] {
         fs::create_directories(box_.root() / "plain" / "leaf");
         return box_.root() / "plain" / "leaf";
       },
       {}, 0, {"leaf"}, ""},
      {"in a repository", [&] { return repo_at("fork") / "sub"; }, {}, 0, {"fork", "upstream"}, "main"},
      {"in a repository whose HEAD is a link",
       [&] {
         const fs::path repo = repo_at("linked");
         fs::remove(repo / ".git" / "HEAD");
         fs::create_symlink("refs/heads/main", repo / ".git" / "HEAD");
         return repo;
       },
       {}, 1, {"linked", "upstream"}, "main"},
      {"a psyche's perch in a repository", [&] { return repo_at("psyche-repo"); }, {"--psyche"}, 0, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("g{}", &c - cases.data());
    const fs::path here = c.folder();
    fs::create_directories(here);
    fs::remove(log);
    ASSERT_EQ(box_.zelk({"send", id, "bob"}, "hello").exit_code, 0);
    test_support::EnvMap env = box_.env();
    env["PATH"] = bin.string() + ":/usr/bin:/bin";
    std::vector<std::string> args{"poll", id, "--setup", "--once"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = test_support::run_process(box_.argv(args), "", env, here);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("hello"));
    const std::string runs = fs::exists(log) ? read_file(log) : "";
    EXPECT_EQ(static_cast<int>(std::count(runs.begin(), runs.end(), '\n')), c.git_runs) << runs;
    const auto info = record(id);
    ASSERT_TRUE(info.is_object()) << read_file(perch(id) / "info.json");
    std::vector<std::string> names;
    if (info.contains("project_history")) {
      for (const auto& entry : info["project_history"]) {
        names.push_back(entry["name"]);
        EXPECT_EQ(entry.value("branch", std::string("?")), c.branch);
      }
    }
    EXPECT_EQ(names, c.names) << info.dump();
  }
}

// Asked to register, a one-shot poll does that before it hands out what waits: the perch is listed and
// its session recorded even when the waiting message is all it ever prints, and it is left as after
// any poll (no listener, still online).
TEST_F(PerchClaim, ASetupOneShotPollRegistersBeforeItHandsOutWhatWaits) {
  struct Case {
    const char* id;
    std::vector<std::string> flags;
    std::optional<std::string> exported;
    const char* want_session;
  };
  for (const Case& c : std::vector<Case>{{"x1", {"--session-id", "S1"}, std::nullopt, "S1"},
                                         {"x2", {}, "S2", "S2"},
                                         {"x3", {"--session-id", "S3"}, "S-other", "S3"}}) {
    SCOPED_TRACE(c.id);
    for (const char* body : {"first", "second"}) ASSERT_EQ(box_.zelk({"send", c.id, "bob"}, body).exit_code, 0);
    std::vector<std::string> args{"poll", c.id, "--setup", "--once"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    if (c.exported) box_.env()["ZELK_SESSION_ID"] = *c.exported;
    auto r = box_.zelk(args);
    box_.env().erase("ZELK_SESSION_ID");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "<EVENT type=\"msg\" from=\"bob\">first</EVENT>\n");
    const auto info = record(c.id);
    ASSERT_TRUE(info.is_object()) << read_file(perch(c.id) / "info.json");
    EXPECT_EQ(info["zelk_id"], c.id);
    EXPECT_EQ(info["session_id"], c.want_session);
    EXPECT_EQ(info["pid"], "BUSY");
    EXPECT_EQ(waiting(c.id), 1);
    // Listed as a perch whose poll has ended: offline, and so only with --all.
    EXPECT_THAT(lines(box_.zelk({"list", "--all"}).out), ::testing::Contains(std::string("OFFLINE:") + c.id));
  }
}

// A perch made in a repository shows in `list --here` and `live list --here` there, and under the
// origin's name in another checkout of it, even when git is slow to answer; not elsewhere.
TEST_F(PerchClaim, ListHereFindsPerchesMadeInThisRepository) {
  const fs::path fork = box_.root() / "fork";
  test_support::init_git_project(fork);
  test_support::git_out({"remote", "add", "origin", "git@host:org/upstream.git"}, fork);
  const auto run_in = [&](const fs::path& cwd, const std::vector<std::string>& args, const test_support::EnvMap& env) {
    return test_support::run_process(box_.argv(args), "", env, cwd);
  };
  ASSERT_EQ(run_in(fork, {"setup", "alice"}, box_.env()).exit_code, 0);
  ASSERT_EQ(run_in(fork, {"poll", "bob", "--live", "--setup", "--pulse-interval", "1"}, box_.env()).exit_code, 0);

  // alice is only set up, with no poll: listed with --all.
  const std::set<std::string> both{"OFFLINE:alice", "LIVE:bob"};
  auto here = run_in(fork, {"list", "--here", "--all"}, box_.env());
  EXPECT_EQ(lines(here.out), both) << here.err;
  auto live_here = run_in(fork, {"live", "list", "--here"}, box_.env());
  EXPECT_EQ(live_here.out, "LIVE:bob\n") << live_here.err;

  // Another checkout of the same repository, whose folder name is its own: only the origin matches,
  // and a git that takes its time still gives it.
  const fs::path clone = box_.root() / "my-clone";
  test_support::init_git_project(clone);
  test_support::git_out({"remote", "add", "origin", "https://host/org/upstream.git"}, clone);
  const fs::path slow = box_.root() / "slow-bin";
  const std::string real_git = test_support::git_out({"--exec-path"}, fork) + "/git";
  test_support::write_script(slow / "git", "#!/bin/sh\nsleep 1\nexec \"" + real_git + "\" \"$@\"\n");
  auto slow_env = box_.env();
  slow_env["PATH"] = slow.string() + ":" + slow_env["PATH"];
  auto clone_here = run_in(clone, {"list", "--here", "--all"}, slow_env);
  EXPECT_EQ(lines(clone_here.out), both) << clone_here.err;

  const fs::path elsewhere = box_.root() / "elsewhere";
  test_support::init_git_project(elsewhere);
  auto outside = run_in(elsewhere, {"list", "--here"}, box_.env());
  EXPECT_EQ(outside.out, "");
  EXPECT_EQ(outside.err, "No online perches for this repository\n");
}

// A reader that stops reading never holds up anyone else: while the poll is stuck printing, sends are
// stored at once, the hooks show what waits behind the message in hand, and once the reader reads
// again everything comes out, each message once.
TEST_F(PerchClaim, AReaderThatStopsReadingBlocksNoSenderAndNoHook) {
  const std::string big(300000, 'x');  // more than a pipe holds
  ASSERT_EQ(box_.zelk({"send", "r", "bob"}, big).exit_code, 0);
  // Nobody reads this poll's output until the end of the test.
  auto poll = box_.start_zelk({"poll", "r", "--session-id", "S1"});
  // Stuck on its output, it closes its door: its address is no longer registered. Before it listens its
  // address is not registered either, so its claim of the big message is waited for too: a message sent
  // before that claim would be claimed with it, and held.
  ASSERT_TRUE(eventually([&] {
    return !ended(*poll) && oldest_row_claimed_by("r", poll->pid()) && record_names("r", poll->pid()) &&
           !registered_pid("r");
  }, 30s)) << poll->stderr_text();

  for (int i = 0; i < 5; ++i) {
    auto sent = box_.zelk({"send", "r", "carol"}, "while stuck " + std::to_string(i));
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
  }
  auto hook = box_.zelk({"hook-check"}, R"({"session_id":"S1","hook_event_name":"PreToolUse","tool_name":"Bash"})");
  EXPECT_EQ(hook.exit_code, 0) << hook.err;
  for (int i = 0; i < 5; ++i) EXPECT_THAT(hook.out, HasSubstr("while stuck " + std::to_string(i)));
  EXPECT_EQ(hook.out.find("xxxxxxxxxx"), std::string::npos) << "the hook showed the message the poll holds";

  // The reader reads again: the big message comes out whole, the poll listens again, and nothing the
  // hook showed comes a second time.
  std::string body;
  while (auto line = poll->next_line()) {
    const auto open = line->find("\">");
    if (open != std::string::npos) body += line->substr(open + 2, line->rfind("</") - open - 2);
    if (body.size() >= big.size()) break;
  }
  EXPECT_EQ(body, big);
  ASSERT_TRUE(eventually([&] { return registered_pid("r") == std::optional<std::uint32_t>(poll->pid()); }));
  ASSERT_EQ(box_.zelk({"send", "r", "dave"}, "after").exit_code, 0);
  EXPECT_EQ(poll->next_line(), R"(<EVENT type="msg" from="dave">after</EVENT>)");
  EXPECT_EQ(waiting("r"), 0);
}

// A damaged registry stops nobody: the first process to meet it sets it aside (once, with one
// warning between all of them) and every poll and send goes on with a fresh one.
TEST_F(PerchClaim, ADamagedRegistryIsSetAsideOnceAndEveryPollGoesOn) {
  fs::create_directories(zelkery());
  write_file(zelkery() / ".registry", std::string(4096, 'j'));
  std::vector<std::unique_ptr<BackgroundProcess>> polls;
  for (const char* id : {"r1", "r2", "r3", "r4"}) polls.push_back(box_.start_zelk({"poll", id}));
  std::vector<std::jthread> senders;
  std::vector<test_support::RunResult> sends(4);
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&, i] { sends[i] = box_.zelk({"send", "r" + std::to_string(i + 1), "bob"}, "hello"); });
  }
  for (auto& t : senders) t.join();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sends[i].exit_code, 0) << sends[i].err;
    EXPECT_EQ(polls[i]->next_line(), R"(<EVENT type="msg" from="bob">hello</EVENT>)");
    EXPECT_TRUE(eventually([&] { return registered_pid("r" + std::to_string(i + 1)).has_value(); }));
  }
  std::string warnings;
  for (const auto& s : sends) warnings += s.err;
  for (auto& p : polls) {
    p->kill(SIGTERM);
    p->wait();
    warnings += p->stderr_text();
  }
  int copies = 0;
  for (const auto& entry : fs::directory_iterator(zelkery())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".registry.bad-") && !name.ends_with("-wal") && !name.ends_with("-shm")) ++copies;
  }
  EXPECT_EQ(copies, 1);
  std::size_t count = 0;
  for (std::size_t at = warnings.find("WARNING: the listener registry"); at != std::string::npos;
       at = warnings.find("WARNING: the listener registry", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << warnings;
}

}  // namespace
