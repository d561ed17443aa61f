#include "platform/spawn.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace {

using platform::CaptureOptions;
using platform::EnvVars;
using platform::spawn_capture_no_inherit;
using platform::spawn_detached_no_inherit;
using test_support::eventually;
using test_support::read_file;
using test_support::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Lines "FD TARGET" for every descriptor of this process except the one that reads the listing.
std::string describe_fds() {
  std::string out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "cannot list\n";
  std::map<int, std::string> fds;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == dirfd(dir)) continue;
    char target[512] = {};
    ssize_t n = readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target - 1);
    fds[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
  }
  closedir(dir);
  for (const auto& [fd, target] : fds) out += std::to_string(fd) + " " + target + "\n";
  return out;
}

// Run as a child of the tests: ZELK_TEST_PROBE selects what this binary does instead of testing.
//   fds       print the open descriptors and exit
//   fds-wait  write pid, session, descriptors and "end" to ZELK_TEST_PROBE_OUT, then wait to be killed
//   detach    start "fds-wait" detached, print its pid and exit at once
const bool kSpawnProbe = [] {
  const char* probe = std::getenv("ZELK_TEST_PROBE");
  if (probe == nullptr) return false;
  std::string_view mode = probe;
  const char* out_file = std::getenv("ZELK_TEST_PROBE_OUT");
  if (mode == "fds") {
    std::string text = describe_fds();
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
    _exit(0);
  }
  if (mode == "fds-wait" && out_file != nullptr) {
    std::string text = "pid " + std::to_string(getpid()) + "\nsid " + std::to_string(getsid(0)) + "\n" +
                       describe_fds() + "end\n";
    std::ofstream(out_file) << text;
    for (;;) pause();
  }
  if (mode == "detach" && out_file != nullptr) {
    auto pid = spawn_detached_no_inherit(ZELK_UNIT_BINARY, {},
                                         {{"ZELK_TEST_PROBE", "fds-wait"}, {"ZELK_TEST_PROBE_OUT", out_file}});
    if (!pid) {
      fprintf(stderr, "%s\n", pid.error().message.c_str());
      _exit(1);
    }
    printf("%u %d\n", *pid, static_cast<int>(getsid(0)));
    fflush(stdout);
    _exit(0);
  }
  return false;
}();

// True when this process has no child left to reap, zombies included.
bool no_children_left() {
  int status = 0;
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

platform::CapturedOutput run(const std::vector<std::string>& args, const EnvVars& env = {},
                             const CaptureOptions& options = {}) {
  auto r = spawn_capture_no_inherit("/bin/sh", args, env, options);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : platform::CapturedOutput{};
}

TEST(CapturedSpawn, LargeOutputOnBothStreamsComesBackWhole) {
  // stderr is written in full before stdout: a reader that drained one stream first would deadlock.
  auto r = run({"-c", "head -c 307200 /dev/zero | tr '\\0' e >&2; head -c 204800 /dev/zero | tr '\\0' o"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, std::string(307200, 'e'));
  EXPECT_EQ(r.out, std::string(204800, 'o'));
}

TEST(CapturedSpawn, EnvironmentListReplacesOrInherits) {
  setenv("ZELK_SPAWN_INHERITED", "from-parent", 1);
  auto inherited = spawn_capture_no_inherit("/usr/bin/env", {}, {});
  ASSERT_TRUE(inherited);
  EXPECT_THAT(inherited->out, HasSubstr("ZELK_SPAWN_INHERITED=from-parent\n"));

  auto replaced = spawn_capture_no_inherit("/usr/bin/env", {}, {{"ONLY", "1"}, {"SECOND", "a=b c"}});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->out, "ONLY=1\nSECOND=a=b c\n");
  unsetenv("ZELK_SPAWN_INHERITED");
}

TEST(CapturedSpawn, StdinIsAtEndOfFileOrTheGivenInput) {
  EXPECT_EQ(run({"-c", "wc -c"}).out, "0\n");
  EXPECT_EQ(run({"-c", "wc -c"}, {}, {.input = ""}).out, "0\n");
  std::string big(300000, 'i');  // more than a pipe holds: written while the output is drained
  EXPECT_EQ(run({"-c", "cat; echo done >&2"}, {}, {.input = big}).out, big);
}

TEST(CapturedSpawn, InputTheChildNeverReadsIsDropped) {
  auto r = run({"-c", "exit 4"}, {}, {.input = std::string(1 << 20, 'x')});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_TRUE(r.input_error) << "the caller learns that its input did not arrive";
  EXPECT_FALSE(run({"-c", "cat >/dev/null"}, {}, {.input = std::string(1 << 20, 'x')}).input_error);
}

TEST(FindExecutable, LooksUpBareNamesOnPath) {
  TempDir tmp;
  test_support::write_script(tmp / "zelk-test-tool", "#!/bin/sh\n");
  test_support::write_file(tmp / "zelk-not-executable", "");
  test_support::ScopedEnv path("PATH", tmp.path().string() + ":/usr/bin:/bin");
  EXPECT_EQ(platform::find_executable("zelk-test-tool"), tmp / "zelk-test-tool");
  EXPECT_EQ(platform::find_executable("zelk-not-executable"), std::nullopt);
  EXPECT_EQ(platform::find_executable("zelk-no-such-tool"), std::nullopt);
  EXPECT_EQ(platform::find_executable("/some/dir/tool"), std::filesystem::path("/some/dir/tool"));
}

TEST(CapturedSpawn, ArgumentsArriveIntact) {
  std::vector<std::string> args = {"a b", "say \"hi\"", "back\\slash\\", "", "it's", "\\\"", "*", "$HOME", ";|&"};
  std::vector<std::string> argv = {"[%s]\\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = spawn_capture_no_inherit("printf", argv, {});
  ASSERT_TRUE(r);
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(r->out, want);
}

// Every form says why a child could not be started: a bare name missing from PATH, or the system's reason.
TEST(Spawn, AStartThatFailsSaysWhy) {
  TempDir tmp;
  const auto not_executable = tmp / "plain.txt";
  test_support::write_file(not_executable, "#!/bin/sh\n");
  chmod(not_executable.c_str(), 0644);
  struct Case {
    std::string exe;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"zelk-no-such-program", "cannot start zelk-no-such-program: not found on PATH"},
           {"/nonexistent/zelk-no-such-program", "cannot start /nonexistent/zelk-no-such-program: No such file or directory"},
           {not_executable.string(), "cannot start " + not_executable.string() + ": Permission denied"},
       }) {
    const auto captured = spawn_capture_no_inherit(c.exe, {}, {});
    ASSERT_FALSE(captured) << c.exe;
    EXPECT_EQ(captured.error().message, c.message);
    const auto inherited = platform::run_inherit_stdio(c.exe, {}, {});
    ASSERT_FALSE(inherited) << c.exe;
    EXPECT_EQ(inherited.error().message, c.message);
    const auto detached = spawn_detached_no_inherit(c.exe, {}, {});
    ASSERT_FALSE(detached) << c.exe;
    EXPECT_EQ(detached.error().message, c.message);
  }
  EXPECT_TRUE(no_children_left());
}

TEST(CapturedSpawn, ExitStatusAndSignals) {
  struct Case {
    const char* script;
    int want;
  };
  for (const auto& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"exit 255", 255}, Case{"kill -9 $$", 137}}) {
    EXPECT_EQ(run({"-c", c.script}).exit_code, c.want) << c.script;
  }
}

TEST(CapturedSpawn, ChildSeesOnlyItsOwnThreeDescriptors) {
  // Descriptors without close-on-exec, as careless code elsewhere in the caller might leave them.
  int leaky = open("/dev/null", O_RDONLY);
  int leaky_pipe[2];
  ASSERT_EQ(pipe(leaky_pipe), 0);
  auto r = spawn_capture_no_inherit(ZELK_UNIT_BINARY, {}, {{"ZELK_TEST_PROBE", "fds"}});
  close(leaky);
  close(leaky_pipe[0]);
  close(leaky_pipe[1]);
  ASSERT_TRUE(r);
  EXPECT_THAT(r->out, ::testing::MatchesRegex("0 /dev/null\n1 pipe:\\[[0-9]+\\]\n2 pipe:\\[[0-9]+\\]\n"));
}

TEST(CapturedSpawn, WorkingDirectory) {
  TempDir tmp;
  auto r = run({"-c", "pwd -P"}, {}, {.cwd = tmp.path()});
  EXPECT_EQ(r.out, std::filesystem::canonical(tmp.path()).string() + "\n");
}

TEST(CapturedSpawn, FinishesNormallyWithinTimeOut) {
  auto r = run({"-c", "echo fine; exit 5"}, {}, {.timeout = 60s});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "fine\n");
  EXPECT_EQ(r.exit_code, 5);
}

TEST(CapturedSpawn, TimeOutEndsASleepingChild) {
  auto r = run({"-c", "echo started; exec sleep 60"}, {}, {.timeout = 100ms});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_TRUE(no_children_left());
}

TEST(CapturedSpawn, TimeOutEndsAGrandchildHoldingThePipes) {
  // The shell exits at once; its background sleep keeps stdout open.
  auto r = run({"-c", "sleep 60 & echo $!; exit 0"}, {}, {.timeout = 100ms});
  EXPECT_TRUE(r.timed_out);
  auto grandchild = static_cast<std::uint32_t>(std::stoul(r.out));
  EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(grandchild); }));
  EXPECT_TRUE(no_children_left());
}

TEST(CapturedSpawn, TimeOutEscalatesWhenTermIsIgnored) {
  auto r = run({"-c", "trap '' TERM; sleep 60 & echo $!; wait"}, {}, {.timeout = 100ms});
  EXPECT_TRUE(r.timed_out);
  auto grandchild = static_cast<std::uint32_t>(std::stoul(r.out));
  EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(grandchild); }));
  EXPECT_TRUE(no_children_left());
}

TEST(CapturedSpawn, TimeOutCoversAChildThatClosedItsStreams) {
  auto r = run({"-c", "exec >&- 2>&-; sleep 60"}, {}, {.timeout = 100ms});
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(no_children_left());
}

TEST(DetachedSpawn, OutlivesItsCallerWithTheReportedPid) {
  TempDir tmp;
  auto out_file = tmp / "child.txt";
  auto probe = test_support::run_process({ZELK_UNIT_BINARY}, "",
                                         {{"ZELK_TEST_PROBE", "detach"}, {"ZELK_TEST_PROBE_OUT", out_file.string()}});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  std::uint32_t reported = 0;
  int caller_sid = 0;
  ASSERT_EQ(sscanf(probe.out.c_str(), "%u %d", &reported, &caller_sid), 2) << probe.out;

  ASSERT_TRUE(eventually([&] { return read_file(out_file).ends_with("end\n"); }));
  std::string text = read_file(out_file);
  platform::terminate(reported);  // not our child: whoever adopted it reaps it

  // The caller has exited by now; the child was still running and is the one reported.
  EXPECT_THAT(text, HasSubstr("pid " + std::to_string(reported) + "\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("sid " + std::to_string(caller_sid) + "\n")));
  EXPECT_THAT(text, HasSubstr("\n0 /dev/null\n1 /dev/null\n2 /dev/null\nend\n"));
}

// A detached process is known by its command line (a wrapper told from a reused pid): it must show
// from the moment its start returns, however late the new program gets the processor to lay it out.
// The kernel closes the report pipe in the first half of the exec, and a look at once found the name
// already set but no command line.
TEST(DetachedSpawn, ShowsItsCommandLineOnceStarted) {
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    auto pid = spawn_detached_no_inherit("sleep", {"60", std::to_string(i)}, {});
    ASSERT_TRUE(pid) << pid.error().message;
    const auto args = platform::process_command_line(*pid);
    platform::terminate(*pid);
    ASSERT_TRUE(args);
    ASSERT_EQ(args->size(), 3u);
    EXPECT_EQ((*args)[1], "60");
    EXPECT_EQ((*args)[2], std::to_string(i));
  }
}

TEST(DetachedSpawn, LeavesNoChildOfOurs) {
  auto pid = spawn_detached_no_inherit("sleep", {"60"}, {});
  ASSERT_TRUE(pid) << pid.error().message;
  EXPECT_TRUE(platform::is_process_alive(*pid));
  EXPECT_NE(platform::parent_of(*pid), platform::current_pid());
  EXPECT_TRUE(no_children_left());
  platform::terminate(*pid);
}

}  // namespace
