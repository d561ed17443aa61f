/*
 * Checks the platform process queries against real children forked here: liveness across own,
 * running, reaped, zombie and out-of-range pids, then the pid, parent, names and start time of
 * this process, what a reaped child reports, and termination. Children are killed with SIGKILL and
 * reaped with waitpid so the liveness and fact checks see known states.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace {

using test_support::eventually;
using test_support::read_file;

// A forked child that only waits to be killed.
pid_t fork_sleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    // pause returns after any handled signal, so the loop keeps the child waiting until a signal
    // ends it.
    for (;;) pause();
  }
  return pid;
}

char proc_state(pid_t pid) {
  // The name in parentheses may itself hold ')' or spaces, so the state letter is taken two places
  // after the last ')': in "42 (a) b) Z 1", that lands on 'Z'.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  // An empty or short read, as for a gone process, gives '?'.
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST(ProcessLiveness, Table) {
  pid_t exited = fork();
  if (exited == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(exited, &status, 0), exited);

  // This child is never waited on until the end, so it stays a zombie; eventually polls because
  // its exit happens after fork returns.
  pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  ASSERT_TRUE(eventually([&] { return proc_state(zombie) == 'Z'; }));

  pid_t running = fork_sleeper();

  struct Case {
    std::uint32_t pid;
    bool alive;
    const char* what;
  };
  // The last three pids would, taken as a signed pid_t, become kill's special targets or a
  // negative pid, so they must read as not alive.
  for (const auto& c : {
           Case{platform::current_pid(), true, "own pid"},
           Case{static_cast<std::uint32_t>(running), true, "running child"},
           Case{1, true, "init (may be another user's: refused access still counts as alive)"},
           Case{static_cast<std::uint32_t>(exited), false, "exited and reaped child"},
           Case{static_cast<std::uint32_t>(zombie), false, "zombie"},
           Case{0, false, "0 would test our own process group"},
           Case{4294967295u, false, "4294967295 would become kill(-1, 0)"},
           Case{2147483648u, false, "above INT_MAX"},
       }) {
    EXPECT_EQ(platform::is_process_alive(c.pid), c.alive) << c.what;
  }

  kill(running, SIGKILL);
  waitpid(running, &status, 0);
  // Reaping here clears the zombie left on purpose above.
  waitpid(zombie, &status, 0);
}

TEST(ProcessFacts, OwnProcess) {
  EXPECT_EQ(platform::current_pid(), static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(platform::parent_of(platform::current_pid()), static_cast<std::uint32_t>(getppid()));
  EXPECT_EQ(platform::process_name(platform::current_pid()), "zelk_unit_tests");
  EXPECT_EQ(platform::process_argv0_name(platform::current_pid()),
            std::filesystem::path(ZELK_UNIT_BINARY).filename().string());
}

TEST(ProcessFacts, GoneProcessHasNoFacts) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  int status = 0;
  waitpid(gone, &status, 0);
  // Once reaped, a pid has no parent or name to report.
  EXPECT_FALSE(platform::parent_of(static_cast<std::uint32_t>(gone)));
  EXPECT_FALSE(platform::process_name(static_cast<std::uint32_t>(gone)));
  EXPECT_FALSE(platform::parent_of(0));
}

// Start times are wall-clock times to within a second: a child started after a recorded time reports
// one no earlier than that second, and no later than now; a gone process reports none.
TEST(ProcessFacts, StartTimeOfAChildStartedAfterARecordedTime) {
  using std::chrono::seconds;
  const auto recorded = std::chrono::system_clock::now();
  const auto own = platform::process_start_time(platform::current_pid());
  ASSERT_TRUE(own);
  // The second of slack covers start times rounded to whole seconds.
  EXPECT_LE(*own, recorded + seconds(1));
  pid_t child = fork_sleeper();
  const auto started = platform::process_start_time(static_cast<std::uint32_t>(child));
  const auto checked = std::chrono::system_clock::now();
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(started);
  EXPECT_GE(*started, recorded - seconds(1));
  EXPECT_LE(*started, checked + seconds(1));
  // The child cannot have started before this process, allowing the same second of rounding.
  EXPECT_GE(*started + seconds(1), *own);
  EXPECT_FALSE(platform::process_start_time(static_cast<std::uint32_t>(child)));
  EXPECT_FALSE(platform::process_start_time(0));
}

TEST(ProcessTerminate, RefusesOwnGroupAndEveryProcess) {
  // Pid 0 and this process's own pid are refused, as are values that would become -1 or negative.
  EXPECT_FALSE(platform::terminate(0));
  EXPECT_FALSE(platform::terminate(platform::current_pid()));
  EXPECT_FALSE(platform::terminate(4294967295u));
  EXPECT_FALSE(platform::terminate(2147483648u));
}

TEST(ProcessTerminate, EndsAProcess) {
  pid_t child = fork_sleeper();
  EXPECT_TRUE(platform::terminate(static_cast<std::uint32_t>(child)));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
