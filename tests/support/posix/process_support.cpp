// The parts of the test helpers that start processes and change the environment, on POSIX systems.
#include "support/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

// Builds one "KEY=VALUE" string per entry, in the map's iteration order, for execve's environment.
std::vector<std::string> env_strings(const EnvMap& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers point into v's own buffers, so v must stay alive and unchanged until exec; the
// trailing nullptr ends the list as exec expects.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The pid plus the parent's ends of the three pipes: in_fd writes the child's standard input,
// out_fd and err_fd read its standard output and error.
struct Spawned {
  pid_t pid;
  int in_fd;
  int out_fd;
  int err_fd;
};

// fork+exec with three pipes; the child closes every other descriptor.
Spawned spawn(const std::vector<std::string>& argv, const EnvMap& env, const std::optional<fs::path>& cwd) {
  // O_CLOEXEC makes exec close the original pipe ends in the child, while the dup2 copies on 0, 1
  // and 2 do not carry the flag and stay open.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  // Everything exec needs is built before fork, so the child only calls dup2, setpgid, chdir and
  // exec.
  auto args = argv;
  auto envs = env_strings(env);
  auto cargs = c_strings(args);
  auto cenv = c_strings(envs);
  std::string dir = cwd ? cwd->string() : std::string();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child leads a new process group whose id equals its pid, which lets the destructor's
    // kill(-pid_) reach it and whatever it started in that group.
    setpgid(0, 0);
    // 126 means the working folder could not be entered and 127 that neither exec succeeded, the
    // same codes a shell uses.
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    execve(cargs[0], cargs.data(), cenv.data());
    // Fall back to a PATH lookup like a shell would, using the child's PATH.
    execvpe(cargs[0], cargs.data(), cenv.data());
    _exit(127);
  }
  // The parent must drop the child's ends, or reads of out_fd and err_fd would never see
  // end-of-file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  return {pid, in[1], out[0], err[0]};
}

// A normal exit gives its status; death by a signal gives 128 plus its number, so SIGKILL (9)
// gives 137; any other status gives -1.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// mkdtemp replaces the XXXXXX with unique characters and creates the folder.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zelk-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

RunResult run_process(const std::vector<std::string>& argv, const std::string& input, const EnvMap& env,
                      const std::optional<fs::path>& cwd) {
  // With SIGPIPE ignored, writing to a child that exited without reading fails with EPIPE instead
  // of killing the test process; the setting is process-wide.
  signal(SIGPIPE, SIG_IGN);
  Spawned s = spawn(argv, env, cwd);
  RunResult r;
  size_t written = 0;
  // With no input the child's stdin is closed at once, so it reads end-of-file.
  if (input.empty()) {
    close(s.in_fd);
    s.in_fd = -1;
  } else {
    // Non-blocking so that a full stdin pipe makes write return early instead of stalling while
    // the child waits for its outputs to be drained.
    fcntl(s.in_fd, F_SETFL, O_NONBLOCK);
  }
  // The loop ends only when both outputs have reached end-of-file; a stdin still open then is
  // closed afterwards.
  while (s.out_fd >= 0 || s.err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (s.out_fd >= 0) fds[n++] = {s.out_fd, POLLIN, 0};
    if (s.err_fd >= 0) fds[n++] = {s.err_fd, POLLIN, 0};
    if (s.in_fd >= 0) fds[n++] = {s.in_fd, POLLOUT, 0};
    // Waits without a limit; EINTR retries, any other poll error stops collecting and keeps what
    // was read.
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (fd == s.in_fd) {
        ssize_t w = write(fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Any write error but EAGAIN, such as EPIPE, counts the input as fully sent so stdin is
        // closed and the rest is dropped.
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written >= input.size()) {
          close(s.in_fd);
          s.in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      // End-of-file or an error other than EINTR closes that stream and takes it out of the poll
      // set.
      ssize_t got = read(fd, buf, sizeof buf);
      std::string& sink = fd == s.out_fd ? r.out : r.err;
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fd);
        (fd == s.out_fd ? s.out_fd : s.err_fd) = -1;
      }
    }
  }
  if (s.in_fd >= 0) close(s.in_fd);
  int status = 0;
  // The child is reaped only after both pipes closed, and waitpid is retried when a signal
  // interrupts it.
  while (waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exit_code = decode_status(status);
  return r;
}

// Stdin is closed at once; stderr is made non-blocking so stderr_text can drain it without
// stalling, while stdout stays blocking because next_line polls before it reads.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const EnvMap& env,
                                     const std::optional<fs::path>& cwd) {
  signal(SIGPIPE, SIG_IGN);
  Spawned s = spawn(argv, env, cwd);
  close(s.in_fd);
  pid_ = s.pid;
  out_fd_ = s.out_fd;
  err_fd_ = s.err_fd;
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

BackgroundProcess::~BackgroundProcess() {
  // exit_code_ is set only by wait, so an unreaped child is killed with its group and reaped here.
  if (!exit_code_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

// Returns one line without its newline, e.g. buffered "a\nb" gives "a" and keeps "b"; at
// end-of-file the unterminated rest comes back once, then nullopt. The timeout bounds the whole
// call, not each read.
std::optional<std::string> BackgroundProcess::next_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{static_cast<int>(out_fd_), POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char buf[65536];
    ssize_t got = read(out_fd_, buf, sizeof buf);
    if (got > 0) {
      buffered_.append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(static_cast<int>(out_fd_));
      out_fd_ = -1;
      if (!buffered_.empty()) {
        std::string rest = std::move(buffered_);
        buffered_.clear();
        return rest;
      }
    }
  }
}

// Checks with WNOHANG every 5 ms until the deadline; the exit code is cached, so later calls
// return it at once.
std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_code_ = decode_status(status);
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    stderr_text();  // keep the stderr pipe from filling up while we wait
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// No signal after reaping, as the pid may by then belong to another process.
void BackgroundProcess::kill(int signal) {
  if (!exit_code_) ::kill(pid_, signal);
}

// Reads until EAGAIN or end-of-file and returns all stderr gathered so far, including earlier
// calls.
std::string BackgroundProcess::stderr_text() {
  if (err_fd_ >= 0) {
    char buf[65536];
    for (;;) {
      ssize_t got = read(err_fd_, buf, sizeof buf);
      if (got > 0) {
        err_.append(buf, static_cast<size_t>(got));
        continue;
      }
      if (got == 0) {
        close(err_fd_);
        err_fd_ = -1;
      }
      break;
    }
  }
  return err_;
}

// A nullopt value unsets the variable; the earlier value, if any, is kept for the destructor.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) saved_ = v;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// The path argument is unused; PATH falls back to the standard folders when unset.
EnvMap system_environment(const fs::path&) {
  const char* path = std::getenv("PATH");
  EnvMap env = {{"PATH", path ? path : "/usr/local/bin:/usr/bin:/bin"}};
  // A sanitized build's settings reach the processes the tests start (see tests/CMakeLists.txt), and so
  // does the harness's margin on the program's time bounds.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "ZELK_TEST_TIME_MARGIN"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

bool under_wine() { return false; }

std::vector<std::string> idle_command() { return {"/bin/sleep", "60"}; }
std::vector<std::string> quick_command() { return {"/bin/true"}; }

// Runs the idle command through a symlink named `name` in dir, so the process appears under that
// name; create_symlink throws if the link already exists.
std::vector<std::string> idle_command_named(const fs::path& dir, const std::string& name) {
  std::vector<std::string> argv = idle_command();
  fs::create_symlink(argv[0], dir / name);
  argv[0] = (dir / name).string();
  return argv;
}

}  // namespace test_support
