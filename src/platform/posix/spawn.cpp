#include "platform/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "platform/process.hpp"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// A grandchild still holding the pipes after SIGTERM gets this long before SIGKILL.
constexpr std::chrono::milliseconds kTermGrace{200};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Both ends close-on-exec and numbered above 2, so that placing them on the child's standard
// descriptors can never overwrite one another (a caller started with a closed stdout gets pipe ends
// numbered 0 to 2).
bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int& fd : fds) {
    if (fd > 2) continue;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = moved;
  }
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return read_end.open() && write_end.open();
}

// The argument and environment vectors in the form exec wants, owned for the length of a spawn.
class CVector {
 public:
  explicit CVector(std::vector<std::string> strings) : strings_(std::move(strings)) {
    for (auto& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  char* const* get() const { return const_cast<char* const*>(pointers_.data()); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

CVector make_argv(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  std::vector<std::string> all;
  all.reserve(args.size() + 1);
  all.push_back(exe.string());
  all.insert(all.end(), args.begin(), args.end());
  return CVector(std::move(all));
}

// Null when the child should inherit our environment.
std::optional<CVector> make_envp(const EnvVars& env) {
  if (env.empty()) return std::nullopt;
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return CVector(std::move(entries));
}

bool searches_path(const std::filesystem::path& exe) { return exe.native().find('/') == std::string::npos; }

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Signals we ignore or block would stay ignored or blocked in the child; it starts clean instead.
void reset_signals(posix_spawnattr_t& attr, short extra_flags) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
}

// Starts the child; its descriptors 0 to 2 are set by `actions` and everything from 3 up is closed.
int start(pid_t& pid, const std::filesystem::path& exe, const CVector& argv, const std::optional<CVector>& envp,
          SpawnSetup& setup) {
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  char* const* env = envp ? envp->get() : environ;
  const char* file = exe.c_str();
  return searches_path(exe) ? ::posix_spawnp(&pid, file, &setup.actions, &setup.attr, argv.get(), env)
                            : ::posix_spawn(&pid, file, &setup.actions, &setup.attr, argv.get(), env);
}

std::int32_t decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::optional<int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}

// True when the child has ended; it stays unreaped, so its id (and its group's) cannot be reused yet.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// Waits, without reaping, until the child has ended or the deadline passes.
bool exited_by(pid_t pid, Clock::time_point deadline) {
  if (has_exited(pid)) return true;
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return has_exited(pid);
    if (pidfd.open()) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));  // readable once the process has ended
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(left, 5)));  // kernels before 5.3
    }
    if (has_exited(pid)) return true;
  }
}

// Ends the child and everything still in its process group: SIGTERM, a short grace, then SIGKILL.
void end_group(pid_t pid) {
  ::kill(-pid, SIGTERM);
  exited_by(pid, Clock::now() + kTermGrace);
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case the child left the group itself
}

// A write to a pipe whose reader has gone raises SIGPIPE, which would end the whole caller; keep it
// blocked on this thread for the write and swallow the one it raised.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t written = ::write(fd, data, size);
  int saved = errno;
  if (written < 0 && saved == EPIPE && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return written;
}

// Reads what is there; closes the descriptor at end of stream or on an error.
void drain_once(Fd& fd, std::string& sink) {
  char buf[65536];
  ssize_t got = ::read(fd.get(), buf, sizeof buf);
  if (got > 0) {
    sink.append(buf, static_cast<size_t>(got));
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.reset();
  }
}

std::string errno_text(int err) { return std::generic_category().message(err); }

// PATH lookup done before forking, where the child could not do it safely.
std::optional<std::string> resolve_on_path(const std::filesystem::path& exe) {
  if (!searches_path(exe)) return exe.string();
  const char* path_var = std::getenv("PATH");
  std::string_view dirs = path_var != nullptr ? path_var : "/bin:/usr/bin";
  for (;;) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + exe.string();
    std::error_code ec;
    if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate, ec)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// Why `exe` could not be started: a bare name that no folder of PATH holds says so, as the system's own
// text for it ("No such file or directory") would send a user looking for a file they never named.
std::string start_failure(const std::filesystem::path& exe, int err) {
  if (err == ENOENT && searches_path(exe) && !resolve_on_path(exe)) {
    return fmt::format("cannot start {}: not found on PATH", exe.string());
  }
  return fmt::format("cannot start {}: {}", exe.string(), errno_text(err));
}

// What the forked helpers tell the caller through the report pipe.
enum Report : std::int32_t { kReportPid = 1, kReportErrno = 2 };

void report(int fd, Report kind, std::int32_t value) {
  std::int32_t message[2] = {kind, value};
  ssize_t ignored = ::write(fd, message, sizeof message);  // one atomic pipe write; nothing to do if it fails
  (void)ignored;
}

// Runs in the forked grandchild, where only async-signal-safe calls are allowed.
[[noreturn]] void exec_detached(const char* path, char* const* argv, char* const* envp, int report_fd) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0) {
    report(report_fd, kReportErrno, errno);
    ::_exit(127);
  }
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  bool closed = (report_fd == 3 || ::close_range(3, static_cast<unsigned>(report_fd - 1), 0) == 0) &&
                ::close_range(static_cast<unsigned>(report_fd + 1), ~0U, 0) == 0;
  if (!closed) {  // kernels before 5.9
    long max_fd = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max_fd > 0 ? max_fd : 65536); ++fd) {
      if (fd != report_fd) ::close(fd);
    }
  }
  ::execve(path, argv, envp);
  report(report_fd, kReportErrno, errno);
  ::_exit(127);
}

// The report pipe closes in the first half of the child's exec, before the kernel has laid out the new
// program's arguments: until then its command line reads empty, and a caller that knows the process by
// it (a wrapper told from a process that reused its pid) would take it for gone. Bounded: a child that
// ends, or stays stuck, is the caller's to judge.
void wait_for_command_line(std::uint32_t pid) {
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    const auto args = process_command_line(pid);
    if ((args && !args->empty()) || !is_process_alive(pid) || Clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

common::Result<CapturedOutput> spawn_capture_no_inherit(const std::filesystem::path& exe,
                                                        const std::vector<std::string>& args,
                                                        const EnvVars& env, const CaptureOptions& options) {
  Fd out_read, out_write, err_read, err_write, in_read, in_write;
  if (!make_pipe(out_read, out_write)) return common::fail("CreatePipe (stdout) failed");
  if (!make_pipe(err_read, err_write)) return common::fail("CreatePipe (stderr) failed");
  if (options.input && !make_pipe(in_read, in_write)) return common::fail("CreatePipe (stdin) failed");

  const CVector argv = make_argv(exe, args);
  const auto envp = make_envp(env);
  SpawnSetup setup;
  if (in_read.open()) {
    posix_spawn_file_actions_adddup2(&setup.actions, in_read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str());
  const bool own_group = options.timeout.has_value();
  if (own_group) posix_spawnattr_setpgroup(&setup.attr, 0);
  reset_signals(setup.attr, own_group ? POSIX_SPAWN_SETPGROUP : 0);

  pid_t pid = -1;
  if (int err = start(pid, exe, argv, envp, setup); err != 0) return common::fail(start_failure(exe, err));
  // Only the child may hold the write ends now, so each stream ends when the child side closes it.
  out_write.reset();
  err_write.reset();
  in_read.reset();

  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;
  const std::string_view input = options.input ? std::string_view(*options.input) : std::string_view();
  if (in_write.open() && input.empty()) in_write.reset();
  if (in_write.open()) ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);

  CapturedOutput result;
  size_t written = 0;
  while (out_read.open() || err_read.open() || in_write.open()) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd fds[3];
    Fd* owners[3];
    nfds_t n = 0;
    for (Fd* fd : {&out_read, &err_read}) {
      if (!fd->open()) continue;
      fds[n] = {fd->get(), POLLIN, 0};
      owners[n++] = fd;
    }
    if (in_write.open()) {
      fds[n] = {in_write.get(), POLLOUT, 0};
      owners[n++] = &in_write;
    }
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (owners[i] == &in_write) {
        ssize_t w = write_without_sigpipe(in_write.get(), input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        const bool failed = w < 0 && errno != EAGAIN && errno != EINTR;
        if (failed) result.input_error = errno_text(errno);
        if (failed || written == input.size()) in_write.reset();
      } else {
        drain_once(*owners[i], owners[i] == &out_read ? result.out : result.err);
      }
    }
  }
  if (written < input.size() && !result.input_error) {
    result.input_error = fmt::format("{} of {} bytes written", written, input.size());
  }
  // A child that closed its streams early may still be running; the time-out covers that wait too.
  if (!result.timed_out && deadline && !exited_by(pid, *deadline)) result.timed_out = true;
  out_read.reset();
  err_read.reset();
  in_write.reset();
  if (result.timed_out) end_group(pid);
  auto status = reap(pid);
  if (status && !result.timed_out) result.exit_code = decode_status(*status);
  return result;
}

std::optional<std::filesystem::path> find_executable(const std::filesystem::path& exe) {
  auto found = resolve_on_path(exe);
  if (!found) return std::nullopt;
  return std::filesystem::path(*found);
}

std::optional<std::filesystem::path> find_command_script(const std::filesystem::path&) { return std::nullopt; }

common::Result<std::uint32_t> spawn_detached_no_inherit(const std::filesystem::path& exe,
                                                        const std::vector<std::string>& args, const EnvVars& env) {
  // Everything the forked processes need is prepared here: after fork only async-signal-safe calls.
  auto path = resolve_on_path(exe);
  if (!path) return common::fail(start_failure(exe, ENOENT));
  const CVector argv = make_argv(exe, args);
  const auto envp = make_envp(env);
  char* const* envv = envp ? envp->get() : environ;
  Fd report_read, report_write;
  if (!make_pipe(report_read, report_write)) {
    return common::fail(fmt::format("cannot start {}: {}", exe.string(), errno_text(errno)));
  }

  pid_t middle = ::fork();
  if (middle < 0) return common::fail(fmt::format("cannot start {}: {}", exe.string(), errno_text(errno)));
  if (middle == 0) {
    // A new session detaches from our terminal and process group; forking once more leaves a process
    // that is not a session leader (it can never acquire a terminal) and whose parent exits at once,
    // so it is re-parented and never waits as our zombie.
    int fd = report_write.get();
    if (::setsid() < 0) {
      report(fd, kReportErrno, errno);
      ::_exit(1);
    }
    pid_t child = ::fork();
    if (child < 0) {
      report(fd, kReportErrno, errno);
      ::_exit(1);
    }
    if (child == 0) exec_detached(path->c_str(), argv.get(), envv, fd);
    report(fd, kReportPid, child);
    ::_exit(0);
  }
  report_write.reset();
  reap(middle);

  // The pipe reaches end of stream once the intermediate process has exited and the child has exec'd
  // (close-on-exec) or given up.
  std::string bytes;
  while (report_read.open()) drain_once(report_read, bytes);
  std::optional<std::uint32_t> pid;
  std::optional<int> error;
  for (size_t at = 0; at + 2 * sizeof(std::int32_t) <= bytes.size(); at += 2 * sizeof(std::int32_t)) {
    std::int32_t message[2];
    std::memcpy(message, bytes.data() + at, sizeof message);
    if (message[0] == kReportPid) pid = static_cast<std::uint32_t>(message[1]);
    if (message[0] == kReportErrno) error = message[1];
  }
  if (error) return common::fail(fmt::format("cannot start {}: {}", exe.string(), errno_text(*error)));
  if (!pid) return common::fail(fmt::format("cannot start {}: the launching process failed", exe.string()));
  wait_for_command_line(*pid);
  return *pid;
}

common::Result<int> run_inherit_stdio(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                      const EnvVars& env) {
  const CVector argv = make_argv(exe, args);
  const auto envp = make_envp(env);
  SpawnSetup setup;
  reset_signals(setup.attr, 0);
  pid_t pid = -1;
  if (int err = start(pid, exe, argv, envp, setup); err != 0) return common::fail(start_failure(exe, err));
  auto status = reap(pid);
  if (!status) return common::fail(fmt::format("cannot wait for {}: {}", exe.string(), errno_text(errno)));
  return decode_status(*status);
}

}  // namespace platform
