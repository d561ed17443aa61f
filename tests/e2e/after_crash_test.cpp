// What a crashed Claude Code session leaves behind, through the built binary: a poll it started in the
// background takes nothing more and gives its perch up, and the next session's poll listens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "support/stand_in_claude.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::BackgroundProcess;
using test_support::eventually;
using test_support::read_file;
using ::testing::HasSubstr;

// A stand-in Claude Code session (the shell under a name that begins with "claude") that starts one
// zelk command in the background, as the Bash tool does, says its pid, and later its exit code.
// Killed with SIGKILL it leaves the command running, as a crashed session does.
class StandInSession {
 public:
  StandInSession(test_support::ZelkSandbox& box, const std::string& name, const std::vector<std::string>& args,
                 const std::optional<fs::path>& cwd = std::nullopt)
      : out_(box.root() / (name + ".out")), err_(box.root() / (name + ".err")) {
    const fs::path shell = box.root() / ("claude-" + name);
    fs::create_symlink("/bin/sh", shell);
    std::vector<std::string> argv{shell.string(), "-c",
                                  "out=$1; err=$2; shift 2; \"$0\" \"$@\" >\"$out\" 2>\"$err\" & echo $!; wait $!; "
                                  "echo \"rc=$?\"; sleep 600",
                                  test_support::zelk_binary(), out_.string(), err_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    session_ = std::make_unique<BackgroundProcess>(argv, box.env(), cwd);
    const auto pid = session_->next_line();
    if (pid) command_pid_ = std::stoi(*pid);
  }

  int pid() const { return session_->pid(); }
  int command_pid() const { return command_pid_; }
  // The command's exit code, once the session (still running) reports it.
  std::optional<std::string> outcome(std::chrono::milliseconds wait = 20s) { return session_->next_line(wait); }
  void crash() {
    session_->kill(SIGKILL);
    (void)session_->wait();
  }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  fs::path out_;
  fs::path err_;
  std::unique_ptr<BackgroundProcess> session_;
  int command_pid_ = -1;
};

class AfterCrash : public ::testing::Test {
 protected:
  fs::path zelkery() const { return box_.home() / "zelkery"; }
  bool listening(const std::string& id, int pid) const {
    return common::registry_lookup_pid(id, zelkery()) == std::optional<std::uint32_t>(pid);
  }
  std::int64_t waiting(const std::string& id) const {
    auto n = common::pending_count(id, zelkery());
    return n ? *n : -1;
  }

  test_support::ZelkSandbox box_;
};

// The fallback road: a one-shot poll run in the background by a session that then crashes. The next
// message is not taken into the ended session's output; it waits, and a later poll prints it. With a
// long accept wait the poll meets the message before it looks at its session on its own.
TEST_F(AfterCrash, AOneShotPollOfACrashedSessionTakesNothing) {
  for (const std::string timeout : {"500", "600000"}) {
    SCOPED_TRACE("--timeout " + timeout);
    const std::string id = "carl" + timeout;
    StandInSession session(box_, "one-shot-" + timeout, {"poll", id, "--once", "--timeout", timeout});
    ASSERT_GT(session.command_pid(), 0);
    ASSERT_TRUE(eventually([&] { return listening(id, session.command_pid()); })) << session.err();

    session.crash();
    auto sent = box_.zelk({"send", id, "bob"}, "msg to carl after crash");
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    ASSERT_TRUE(eventually([&] { return !test_support::process_running(session.command_pid()); }, 20s));
    EXPECT_EQ(session.out(), "");
    EXPECT_THAT(session.err(), HasSubstr("has ended; the perch is left to the next poll"));
    EXPECT_EQ(waiting(id), 1);

    auto later = box_.zelk({"poll", id, "--once"});
    EXPECT_EQ(later.exit_code, 0) << later.err;
    EXPECT_EQ(later.out, "<EVENT type=\"msg\" from=\"bob\">msg to carl after crash</EVENT>\n");
  }
}

// A stream poll left by a crashed session does not keep the next session from listening: while the
// first session lives its poll holds the perch, and once it has crashed the next session's poll runs
// and receives. With a long accept wait the orphan is still there when the next poll comes, which ends it.
TEST_F(AfterCrash, TheNextSessionsPollListensAfterACrash) {
  for (const std::string timeout : {"500", "600000"}) {
    SCOPED_TRACE("--timeout " + timeout);
    const std::string id = "alpha" + timeout;
    StandInSession first(box_, "first-" + timeout, {"poll", id, "--timeout", timeout});
    ASSERT_TRUE(eventually([&] { return listening(id, first.command_pid()); })) << first.err();

    {
      StandInSession refused(box_, "refused-" + timeout, {"poll", id});
      EXPECT_EQ(refused.outcome(), "rc=1");
      EXPECT_THAT(refused.err(), HasSubstr("PERCH_BUSY: " + id + " is held by a running poll (pid " +
                                           std::to_string(first.command_pid()) + ")"));
      EXPECT_TRUE(listening(id, first.command_pid()));
    }

    first.crash();
    StandInSession next(box_, "next-" + timeout, {"poll", id});
    ASSERT_TRUE(eventually([&] { return listening(id, next.command_pid()); }, 20s)) << next.err();
    // The orphan gives the perch up before it exits.
    EXPECT_TRUE(eventually([&] { return !test_support::process_running(first.command_pid()); }, 20s));

    auto sent = box_.zelk({"send", id, "bob"}, "for the next session");
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(eventually([&] { return next.out().find("for the next session") != std::string::npos; }))
        << next.err();
    EXPECT_EQ(first.out(), "");
    const auto record = nlohmann::json::parse(read_file(zelkery() / id / "info.json"), nullptr, false);
    EXPECT_EQ(record.value("parent_pid", 0), next.pid());
  }
}

// The next session's `live start` takes Self up for itself: a poll of Self that the crashed session left
// behind is ended there, so that the session's own poll can listen. (Its long accept wait keeps the
// orphan from noticing on its own first.)
TEST_F(AfterCrash, LiveStartInTheNextSessionEndsThePollTheCrashedOneLeft) {
  test_support::StandInClaude claude(box_.root());
  claude.set_default(test_support::StandInClaude::Reply{.out = "noted\n"});
  box_.env()["PATH"] = claude.path_value();
  box_.env()["COMPUTERNAME"] = "host1";
  const fs::path repo = box_.root() / "proj";
  test_support::init_git_project(repo);

  StandInSession first(box_, "live-first", {"poll", "alpha", "listen", "--live", "--timeout", "600000"}, repo);
  ASSERT_TRUE(eventually([&] { return listening("alpha", first.command_pid()); })) << first.err();
  first.crash();

  test_support::ClaudeStandIn second(box_.env());
  auto started = second.run({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", repo.string(), test_support::zelk_binary(),
                             "live", "start", "alpha", "--period", "600"});
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_FALSE(test_support::process_running(first.command_pid()));
  const auto record = nlohmann::json::parse(read_file(zelkery() / "alpha" / "info.json"), nullptr, false);
  EXPECT_EQ(record.value("parent_pid", 0), second.pid());

  auto own = box_.start_zelk({"poll", "alpha", "listen", "--live"});
  EXPECT_TRUE(eventually([&] { return listening("alpha", own->pid()); })) << own->stderr_text();
  EXPECT_EQ(box_.zelk({"live", "stop", "alpha"}).exit_code, 0);
}

}  // namespace
