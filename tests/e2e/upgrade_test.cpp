// Upgrades of the installed plugin while its processes run. A plugin cache holds an older and a newer
// version folder, each with a copy of the built binary; processes started from the older one meet the
// ways an upgrade reaches them: the manifest names the newer folder; then the SessionStart hook of an
// older session back-fills the older folder's executable; or the older folder is removed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/registry.hpp"
#include "support/stand_in_claude.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::eventually;
using test_support::read_file;
using test_support::RunResult;
using test_support::StandInClaude;
using test_support::write_file;
using ::testing::HasSubstr;

constexpr auto kWait = std::chrono::seconds(60);

// The file a process runs from ("… (deleted)" once that file is gone).
std::string exe_of(int pid) {
  std::error_code ec;
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec).string();
}

class Upgrade : public ::testing::Test {
 protected:
  Upgrade() {
    box_.env()["PATH"] = claude_.path_value();
    box_.env()["COMPUTERNAME"] = "host1";
    test_support::init_git_project(repo_);
    fs::create_directories(old_dir_);
    fs::create_directories(new_dir_);
    fs::copy_file(test_support::zelk_binary(), old_exe());
    // The newer version: the same program with bytes after it, which the loader ignores, so the files differ.
    write_file(new_exe(), read_file(test_support::zelk_binary()) + "\nnewer");
    fs::permissions(new_exe(), fs::perms::owner_all);
    install(old_dir_);
    claude_.set_default(StandInClaude::Reply{.out = "noted\n"});
  }

  ~Upgrade() override {
    zelk(build_exe(), {"live", "stop", "--all"});
    for (const std::string id : {"sp", "sp-touch", "alpha"}) zelk(build_exe(), {"stop", id});
    for (const fs::path& f : {status() / ".spine-sp.pid", status() / ".touch-sp.pid"}) {
      if (auto pid = test_support::read_pid_file(f)) pids_.push_back(*pid);
    }
    for (int pid : pids_) {
      if (!eventually([&] { return !test_support::process_running(pid); }, kWait)) ::kill(pid, SIGKILL);
    }
  }

  static fs::path build_exe() { return test_support::zelk_binary(); }
  fs::path old_exe() const { return old_dir_ / "zelk"; }
  fs::path new_exe() const { return new_dir_ / "zelk"; }
  fs::path zelkery() const { return box_.home() / "zelkery"; }
  fs::path status() const { return box_.home() / "status"; }
  fs::path wrapper_pid_file() const { return status() / ".psyche-wrapper-alpha.pid"; }
  std::string wrapper_log() const { return read_file(zelkery() / "alpha-psyche" / "wrapper.log"); }

  // The plugin manifest names `folder` as the current install.
  void install(const fs::path& folder) {
    write_file(box_.root() / "claude-config" / "plugins" / "installed_plugins.json",
               R"({"version": 2, "plugins": {"qev@vantrel": [{"installPath": ")" + folder.string() + R"("}]}})");
  }

  // Runs `exe` to its end in the project folder; a run that would hang ends after 30 s (exit 124).
  RunResult zelk(const fs::path& exe, const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{"timeout", "30", exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_process(argv, input, box_.env(), repo_);
  }
  std::unique_ptr<test_support::BackgroundProcess> background(const fs::path& exe,
                                                              const std::vector<std::string>& args) {
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<test_support::BackgroundProcess>(argv, box_.env(), repo_);
    pids_.push_back(p->pid());
    return p;
  }

  std::optional<int> listener_of(const std::string& id) const {
    auto pid = common::registry_lookup_pid(id, zelkery());
    return pid ? std::optional<int>(static_cast<int>(*pid)) : std::nullopt;
  }
  // `pid` runs, from the newer folder's executable.
  bool runs_newer(std::optional<int> pid) const {
    return pid && test_support::process_running(*pid) && exe_of(*pid) == new_exe().string();
  }
  int psyche_calls_given(const std::string& text) const {
    int n = 0;
    for (const auto& c : claude_.calls()) n += c.stdin_text.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  test_support::ZelkSandbox box_;
  StandInClaude claude_{box_.root()};
  fs::path repo_ = box_.root() / "proj";
  fs::path cache_ = box_.root() / "plugins" / "cache" / "market" / "qev";
  fs::path old_dir_ = cache_ / "1.11.0";
  fs::path new_dir_ = cache_ / "1.12.0";
  std::vector<int> pids_;
};

enum class Road { ManifestMoved, ThenBackfill, ThenOldFolderRemoved };

class UpgradeRoad : public Upgrade, public ::testing::WithParamInterface<Road> {};

TEST_P(UpgradeRoad, EveryLongRunningProcessContinuesFromTheNewerFolder) {
  claude_.queue({.out = "READY\n"});
  claude_.queue({.out = "Seen.\n@@REPLY\nfirst answer\n@@END\n"});
  claude_.queue({.out = "Seen.\n@@REPLY\nsecond answer\n@@END\n"});
  // Self listens; its live agent and a spine run; all from the older folder. The pulse period is far
  // longer than the test: only a hand-over can bring the psyche to the newer folder in time. The
  // listener and the start are one session's, as in a session that takes the agent up.
  box_.env()["ZELK_SESSION_ID"] = "5e55105e-0000-4000-8000-000000000001";
  auto self = background(old_exe(), {"poll", "alpha", "listen", "--live"});
  ASSERT_TRUE(eventually([&] { return listener_of("alpha") == self->pid(); }, kWait));
  const auto started = zelk(old_exe(), {"live", "start", "alpha", "--period", "3600"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const auto first_wrapper = test_support::read_pid_file(wrapper_pid_file());
  ASSERT_TRUE(first_wrapper);
  pids_.push_back(*first_wrapper);
  ASSERT_TRUE(eventually([&] { return listener_of("alpha-psyche").has_value(); }, kWait)) << wrapper_log();
  const auto booted = zelk(old_exe(), {"live", "boot-spine", "sp"});
  ASSERT_EQ(booted.exit_code, 0) << booted.err;
  ASSERT_TRUE(eventually([&] { return test_support::read_pid_file(status() / ".touch-sp.pid").has_value(); }, kWait));
  for (const char* f : {".spine-sp.pid", ".touch-sp.pid"}) pids_.push_back(*test_support::read_pid_file(status() / f));

  install(new_dir_);
  if (GetParam() == Road::ThenBackfill) {
    const auto hook = zelk(old_exe(), {"plugin-session-start"}, R"({"source":"startup"})");
    EXPECT_EQ(hook.exit_code, 0);
    EXPECT_THAT(hook.err, HasSubstr("[zelk] version trampoline: upgrading from 1.11.0 to 1.12.0"));
    EXPECT_THAT(hook.err, ::testing::Not(HasSubstr("backfill binary failed")));
    EXPECT_TRUE(read_file(old_exe()) == read_file(new_exe())) << "the older folder was not back-filled";
  } else if (GetParam() == Road::ThenOldFolderRemoved) {
    fs::remove_all(old_dir_);
  }

  // The psyche wrapper, Self's listener, the spine and its touch all continue from the newer folder.
  ASSERT_TRUE(eventually([&] { return runs_newer(test_support::read_pid_file(wrapper_pid_file())); }, kWait))
      << wrapper_log();
  pids_.push_back(*test_support::read_pid_file(wrapper_pid_file()));
  EXPECT_TRUE(eventually([&] { return !test_support::process_running(*first_wrapper); }, kWait));
  ASSERT_TRUE(eventually([&] { return runs_newer(listener_of("alpha-psyche")); }, kWait)) << wrapper_log();
  EXPECT_TRUE(fs::exists(zelkery() / "alpha-psyche" / "ready"));
  EXPECT_TRUE(eventually([&] { return runs_newer(listener_of("alpha")); }, kWait));
  for (const char* f : {".spine-sp.pid", ".touch-sp.pid"}) {
    EXPECT_TRUE(eventually([&] { return runs_newer(test_support::read_pid_file(status() / f)); }, kWait))
        << f << "\n" << read_file(zelkery() / "sp" / "spine.log") << read_file(zelkery() / "sp-touch" / "touch.log");
  }

  // Messages sent after the upgrade are answered once each, in order.
  ASSERT_EQ(zelk(build_exe(), {"send", "alpha-psyche", "alpha"}, "asked after the upgrade").exit_code, 0);
  EXPECT_EQ(self->next_line(kWait), R"(<EVENT type="msg" from="alpha-psyche">first answer</EVENT>)") << wrapper_log();
  ASSERT_EQ(zelk(build_exe(), {"send", "alpha-psyche", "alpha"}, "asked once more").exit_code, 0);
  EXPECT_EQ(self->next_line(kWait), R"(<EVENT type="msg" from="alpha-psyche">second answer</EVENT>)") << wrapper_log();
  EXPECT_EQ(psyche_calls_given("asked after the upgrade"), 1);
  EXPECT_EQ(psyche_calls_given("asked once more"), 1);
  EXPECT_TRUE(fs::exists(zelkery() / "alpha-psyche" / "ready"));
  EXPECT_THAT(wrapper_log(), ::testing::Not(HasSubstr("safety backstop")));
  EXPECT_THAT(wrapper_log(), HasSubstr("HANDOFF: skipping init_session, rehydrated from wrapper-state.json"));
}

INSTANTIATE_TEST_SUITE_P(Roads, UpgradeRoad,
                         ::testing::Values(Road::ManifestMoved, Road::ThenBackfill, Road::ThenOldFolderRemoved),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           switch (info.param) {
                             case Road::ManifestMoved: return "ManifestMoved";
                             case Road::ThenBackfill: return "ThenBackfill";
                             case Road::ThenOldFolderRemoved: return "ThenOldFolderRemoved";
                           }
                           return "?";
                         });

// A start run by an older install than the current one (a session begun before an upgrade, or hooks run
// from another folder than the manifest names): the wrapper it starts hands over to the newer install
// at once, and the start says what is true: the agent runs, in the successor.
TEST_F(Upgrade, AStartFromAnOlderInstallReportsTheSuccessorThatRunsThePsyche) {
  claude_.queue({.out = "READY\n"});
  claude_.queue({.out = "Seen.\n@@REPLY\nanswered by the successor\n@@END\n"});
  install(new_dir_);
  const auto started = zelk(old_exe(), {"live", "start", "alpha", "--period", "3600"});
  ASSERT_EQ(started.exit_code, 0) << started.err << wrapper_log();
  EXPECT_TRUE(started.out.starts_with("LIVE-START: alpha gen=1 ")) << started.out;
  EXPECT_THAT(started.err, ::testing::Not(HasSubstr("LIVE-START-FAILED")));
  ASSERT_TRUE(eventually([&] { return runs_newer(test_support::read_pid_file(wrapper_pid_file())); }, kWait))
      << wrapper_log();
  const int successor = *test_support::read_pid_file(wrapper_pid_file());
  pids_.push_back(successor);
  const auto listed = zelk(build_exe(), {"live", "list", "--verbose"});
  EXPECT_THAT(listed.out, HasSubstr(" alive=true gen=1 ")) << listed.out;

  ASSERT_TRUE(eventually([&] { return runs_newer(listener_of("alpha-psyche")); }, kWait)) << wrapper_log();
  ASSERT_EQ(zelk(build_exe(), {"send", "alpha-psyche", "bob"}, "are you there?").exit_code, 0);
  ASSERT_TRUE(eventually([&] { return psyche_calls_given("are you there?") == 1; }, kWait)) << wrapper_log();
}

TEST_F(Upgrade, APollWhoseSuccessorCannotStartListensOnAndLosesNothing) {
  auto poll = background(old_exe(), {"poll", "ada", "listen", "--timeout", "50"});
  ASSERT_TRUE(eventually([&] { return listener_of("ada") == poll->pid(); }, kWait));
  const auto first = common::registry_lookup_address("ada", zelkery());
  ASSERT_TRUE(first);
  // The newer install's executable cannot be run: the poll gives up its listener for the hand-over,
  // then takes the perch back (a new listener, a new address) and goes on.
  write_file(new_exe(), "not runnable");
  fs::permissions(new_exe(), fs::perms::owner_read | fs::perms::owner_write);
  install(new_dir_);
  ASSERT_TRUE(eventually([&] {
    const auto now = common::registry_lookup_address("ada", zelkery());
    return now && now != first && listener_of("ada") == poll->pid();
  }, kWait));
  ASSERT_EQ(zelk(build_exe(), {"send", "ada", "bob"}, "still heard").exit_code, 0);
  EXPECT_EQ(poll->next_line(kWait), R"(<EVENT type="msg" from="bob">still heard</EVENT>)");
  // It does not try again.
  ASSERT_EQ(zelk(build_exe(), {"stop", "ada"}).exit_code, 0);
  ASSERT_TRUE(poll->wait(kWait).has_value());
  const std::string err = poll->stderr_text();
  EXPECT_THAT(err, HasSubstr("[zelk] hand-over to " + new_exe().string() + " failed: "));
  EXPECT_EQ(err.find("hand-over"), err.rfind("hand-over")) << err;
}

// A short poll handed over to a newer install ends as it would have without one: each case runs from
// the older folder, once while it is current and once after the manifest named the newer folder, whose
// executable here notes how it was called before it runs the program.
TEST_F(Upgrade, ShortPollsReturnAsTheyWouldWithoutANewerInstall) {
  test_support::write_script(new_exe(), "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$0.calls\"\nexec " +
                                            build_exe().string() + " \"$@\"\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;  // "ID" stands for the perch
    std::vector<std::string> waiting;  // messages spooled for the perch first
    bool own_live_perch = false;       // the caller's session owns a live perch ID
    std::string out;
  };
  const std::string one = R"(<EVENT type="msg" from="bob">one</EVENT>)" "\n";
  const std::vector<Case> cases = {
      {"once", {"poll", "ID", "--once"}, {"one", "two"}, false, one},
      {"once with options", {"poll", "ID", "listen", "--once", "--timeout", "50", "--session-id", "s-9"},
       {"one"}, false, one},
      {"pulse", {"poll", "ID", "--pulse-interval", "1"}, {}, false, "PULSE_TRIGGER\n"},
      {"pulse-wait", {"live", "pulse-wait", "2"}, {}, true, "PULSE_TRIGGER\n"},
      {"pulse-wait with a message", {"live", "pulse-wait", "2"}, {"one", "two"}, true, one},
  };
  std::map<std::string, std::string> handed;  // what the newer executable was called with, per case
  int n = 0;
  for (const auto& c : cases) {
    for (const bool newer : {false, true}) {
      install(newer ? new_dir_ : old_dir_);
      const std::string id = "p" + std::to_string(++n);
      if (c.own_live_perch) {
        const auto made = zelk(build_exe(), {"poll", id, "listen", "--live", "--once", "--session-id", id,
                                             "--pulse-interval", "0"});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        box_.env()["ZELK_SESSION_ID"] = id;
      }
      for (const auto& body : c.waiting) ASSERT_EQ(zelk(build_exe(), {"send", id, "bob"}, body).exit_code, 0);
      std::vector<std::string> args = c.args;
      for (auto& a : args) a = a == "ID" ? id : a;
      fs::remove(new_exe().string() + ".calls");

      const auto r = zelk(old_exe(), args);
      EXPECT_EQ(r.exit_code, 0) << c.name << (newer ? " (newer installed): " : ": ") << r.err;
      EXPECT_EQ(r.out, c.out) << c.name << (newer ? " (newer installed)" : "");
      EXPECT_EQ(fs::exists(new_exe().string() + ".calls"), newer) << c.name;
      if (newer) handed[c.name] = read_file(new_exe().string() + ".calls");
      box_.env().erase("ZELK_SESSION_ID");
    }
  }
  // The hand-over passes the request on whole.
  EXPECT_EQ(handed["once with options"], "poll p4 listen --timeout 50 --session-id=s-9 --once\n");
  EXPECT_EQ(handed["pulse-wait"], "poll p8 listen --live --pulse-interval 2 --once\n");
}

}  // namespace
