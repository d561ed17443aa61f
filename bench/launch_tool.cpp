// zelk_bench_launch: the small harness that hyperfine times where a case needs more than a bare
// command line (hyperfine gives every command the null device as standard input).
//
//   zelk_bench_launch --stdin FILE -- PROG ARGS...            PROG with FILE as stdin (exec, no fork)
//   zelk_bench_launch --stdin FILE --fork -- PROG ARGS...     the same as a child that is waited for
//   zelk_bench_launch --stdin FILE --await FIFO -- PROG ...   and then one line read from FIFO
//   zelk_bench_launch --lines N -- PROG ARGS...               PROG's stdout read until N lines have come,
//                                                             then PROG is sent SIGTERM and waited for
//   zelk_bench_launch --lines N --times FILE -- PROG ARGS...  the same, and appends to FILE the
//                                                             milliseconds from just before PROG's start
//                                                             to its N-th line and to its end
//   zelk_bench_launch --lines N --at-line CMD -- PROG ARGS... runs `sh -c CMD` once the N-th line has
//                                                             come, before the SIGTERM, with PROG's pid
//                                                             in $CHILD (to take counts at that line)
//
// Its own cost is measured in the same run by launching /bin/true the same way, and scripts/bench
// takes it off the case's median.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "zelk_bench_launch: %s: %s\n", what, std::strerror(errno));
  std::_Exit(125);
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 125;
}

pid_t spawn(char** argv, const char* stdin_file, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_file != nullptr) posix_spawn_file_actions_addopen(&actions, 0, stdin_file, O_RDONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    posix_spawn_file_actions_addclose(&actions, stdout_fd);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    die(argv[0]);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) die("waitpid");
  }
  return exit_code(status);
}

// Reads from fd until `lines` line feeds have come; false when the writer closed first.
bool read_lines(int fd, long lines) {
  char buf[65536];
  while (lines > 0) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] == '\n') --lines;
    }
  }
  return true;
}

}  // namespace

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int main(int argc, char** argv) {
  const char* stdin_file = nullptr;
  const char* await_fifo = nullptr;
  const char* times_file = nullptr;
  const char* at_line = nullptr;
  long lines = -1;
  bool fork_child = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--stdin" && i + 1 < argc) {
      stdin_file = argv[++i];
    } else if (arg == "--await" && i + 1 < argc) {
      await_fifo = argv[++i];
    } else if (arg == "--lines" && i + 1 < argc) {
      lines = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--times" && i + 1 < argc) {
      times_file = argv[++i];
    } else if (arg == "--at-line" && i + 1 < argc) {
      at_line = argv[++i];
    } else if (arg == "--fork") {
      fork_child = true;
    } else {
      std::fprintf(stderr, "zelk_bench_launch: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (i >= argc) {
    std::fputs(
        "usage: zelk_bench_launch [--stdin FILE] [--fork | --await FIFO | --lines N [--times FILE] [--at-line CMD]] "
        "-- PROG ARGS...\n",
        stderr);
    return 2;
  }
  char** child = argv + i;

  if (lines >= 0) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) die("pipe");
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = spawn(child, stdin_file, out[1]);
    close(out[1]);
    bool complete = read_lines(out[0], lines);
    const double to_lines = ms_since(start);
    if (at_line != nullptr) {
      const std::string child_pid = std::to_string(pid);
      setenv("CHILD", child_pid.c_str(), 1);
      char sh[] = "/bin/sh";
      char dash_c[] = "-c";
      std::string command = at_line;
      char* argv_sh[] = {sh, dash_c, command.data(), nullptr};
      (void)wait_for(spawn(argv_sh, nullptr, -1));
    }
    kill(pid, SIGTERM);
    close(out[0]);
    int code = wait_for(pid);
    const double to_end = ms_since(start);
    if (times_file != nullptr) {
      std::FILE* times = std::fopen(times_file, "a");
      if (times == nullptr) die(times_file);
      std::fprintf(times, "%.3f %.3f\n", to_lines, to_end);
      if (std::fclose(times) != 0) die(times_file);
    }
    return complete ? 0 : (code == 0 ? 1 : code);
  }
  if (await_fifo != nullptr || fork_child) {
    int fifo = -1;
    if (await_fifo != nullptr) {
      fifo = open(await_fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fifo < 0) die(await_fifo);
      // A line left over from an earlier run (one that failed half-way) must not end this one.
      char stale[4096];
      while (read(fifo, stale, sizeof stale) > 0) {
      }
      if (fcntl(fifo, F_SETFL, 0) != 0) die("fcntl");
    }
    pid_t pid = spawn(child, stdin_file, -1);
    bool complete = fifo < 0 || read_lines(fifo, 1);
    int code = wait_for(pid);
    return complete ? code : 1;
  }
  if (stdin_file != nullptr) {
    int fd = open(stdin_file, O_RDONLY);
    if (fd < 0) die(stdin_file);
    if (fd != 0 && (dup2(fd, 0) < 0 || close(fd) != 0)) die("dup2");
  }
  execv(child[0], child);
  die(child[0]);
}
