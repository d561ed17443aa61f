#include "support/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <gtest/gtest.h>

#ifndef ZELK_BINARY
#define ZELK_BINARY "zelk"
#endif
#ifndef ZELK_FIXTURES
#define ZELK_FIXTURES "fixtures"
#endif

namespace test_support {

namespace {

std::vector<std::string> env_strings(const EnvMap& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Spawned {
  pid_t pid;
  int in_fd;
  int out_fd;
  int err_fd;
};

// fork+exec with three pipes; the child closes every other descriptor.
Spawned spawn(const std::vector<std::string>& argv, const EnvMap& env, const std::optional<fs::path>& cwd) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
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
    setpgid(0, 0);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    execve(cargs[0], cargs.data(), cenv.data());
    // Fall back to a PATH lookup like a shell would, using the child's PATH.
    execvpe(cargs[0], cargs.data(), cenv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  return {pid, in[1], out[0], err[0]};
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zelk-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only folders that a test left behind removable again.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

RunResult run_process(const std::vector<std::string>& argv, const std::string& input, const EnvMap& env,
                      const std::optional<fs::path>& cwd) {
  signal(SIGPIPE, SIG_IGN);
  Spawned s = spawn(argv, env, cwd);
  RunResult r;
  size_t written = 0;
  if (input.empty()) {
    close(s.in_fd);
    s.in_fd = -1;
  } else {
    fcntl(s.in_fd, F_SETFL, O_NONBLOCK);
  }
  while (s.out_fd >= 0 || s.err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (s.out_fd >= 0) fds[n++] = {s.out_fd, POLLIN, 0};
    if (s.err_fd >= 0) fds[n++] = {s.err_fd, POLLIN, 0};
    if (s.in_fd >= 0) fds[n++] = {s.in_fd, POLLOUT, 0};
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
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written >= input.size()) {
          close(s.in_fd);
          s.in_fd = -1;
        }
        continue;
      }
      char buf[65536];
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
  while (waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exit_code = decode_status(status);
  return r;
}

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
  if (!exit_code_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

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
    pollfd p{out_fd_, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char buf[65536];
    ssize_t got = read(out_fd_, buf, sizeof buf);
    if (got > 0) {
      buffered_.append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(out_fd_);
      out_fd_ = -1;
      if (!buffered_.empty()) {
        std::string rest = std::move(buffered_);
        buffered_.clear();
        return rest;
      }
    }
  }
}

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

void BackgroundProcess::kill(int signal) {
  if (!exit_code_) ::kill(pid_, signal);
}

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

ZelkSandbox::ZelkSandbox() {
  fs::create_directories(home());
  fs::create_directories(tmp_ / "user");
  fs::create_directories(tmp_ / "claude-config");
  const char* path = std::getenv("PATH");
  env_ = {
      {"PATH", path ? path : "/usr/local/bin:/usr/bin:/bin"},
      {"QEV_HOME", home().string()},
      {"HOME", (tmp_ / "user").string()},
      {"CLAUDE_CONFIG_DIR", (tmp_ / "claude-config").string()},
      {"TZ", "UTC0"},
      {"LANG", "C.UTF-8"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
  };
}

std::vector<std::string> ZelkSandbox::argv(const std::vector<std::string>& args) const {
  std::vector<std::string> v{zelk_binary()};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

RunResult ZelkSandbox::zelk(const std::vector<std::string>& args, const std::string& input) const {
  return run_process(argv(args), input, env_);
}

std::unique_ptr<BackgroundProcess> ZelkSandbox::start_zelk(const std::vector<std::string>& args) const {
  return std::make_unique<BackgroundProcess>(argv(args), env_);
}

std::string zelk_binary() { return ZELK_BINARY; }
fs::path fixtures_dir() { return ZELK_FIXTURES; }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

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

ScopedCwd::ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  fs::current_path(saved_, ec);
}

RunResult run_git(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> argv = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.com"};
  argv.insert(argv.end(), args.begin(), args.end());
  EnvMap env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                {"GIT_CONFIG_GLOBAL", "/dev/null"},
                {"GIT_CONFIG_NOSYSTEM", "1"},
                {"LANG", "C.UTF-8"}};
  if (const char* home = std::getenv("HOME")) env["HOME"] = home;
  return run_process(argv, "", env, cwd);
}

std::string git_out(const std::vector<std::string>& args, const fs::path& cwd) {
  RunResult r = run_git(args, cwd);
  std::string cmd;
  for (const auto& a : args) cmd += " " + a;
  EXPECT_EQ(r.exit_code, 0) << "git" << cmd << ": " << r.err;
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

void init_git_project(const fs::path& dir, const std::string& message) {
  fs::create_directories(dir);
  git_out({"init", "-q", "-b", "main"}, dir);
  git_out({"commit", "-q", "--allow-empty", "-m", message}, dir);
}

std::optional<int> read_pid_file(const fs::path& file) {
  if (!fs::exists(file)) return std::nullopt;
  const std::string text = read_file(file);
  if (text.empty()) return std::nullopt;
  return std::stoi(text);
}

bool process_running(int pid) {
  if (pid <= 0) return false;
  const fs::path stat = fs::path("/proc") / std::to_string(pid) / "stat";
  if (!fs::exists(stat)) return false;
  const std::string s = read_file(stat);
  const auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
}

void write_script(const fs::path& p, const std::string& text) {
  write_file(p, text);
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
}

NarrowedPath::NarrowedPath(const std::optional<std::string>& git_script) {
  if (git_script) write_script(dir_ / "git", "#!/bin/sh\n" + *git_script);
  path_.emplace("PATH", dir_.path().string());
}

std::string perch_record(const std::string& id, const std::string& pid_json, const std::string& state,
                         const std::string& extra) {
  return R"({"zelk_id":")" + id + R"(","started":"2026-05-20 11:00:00 PDT","mode":"listen","pid":)" + pid_json +
         R"(,"session_id":"","state":")" + state + "\"" + extra + "}";
}

fs::path make_perch(const fs::path& dir, const std::optional<std::string>& info, bool ready) {
  fs::create_directories(dir);
  if (info) write_file(dir / "info.json", *info);
  if (ready) write_file(dir / "ready", "");
  return dir;
}

namespace {

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out.push_back(ch);
    }
  }
  return out + "'";
}

// Runs request N when its script appears, records its exit code, and moves on; ends on "stop".
constexpr const char* kStandInLoop =
    "d=$1; i=0\n"
    "while :; do\n"
    "  if [ -e \"$d/req$i\" ]; then\n"
    "    \"$d/req$i\" < \"$d/in$i\" > \"$d/out$i\" 2> \"$d/err$i\"; echo $? > \"$d/rc$i.tmp\"\n"
    "    mv \"$d/rc$i.tmp\" \"$d/rc$i\"; i=$((i+1))\n"
    "  elif [ -e \"$d/stop\" ]; then exit 0\n"
    "  else sleep 0.01; fi\n"
    "done\n";

}  // namespace

ClaudeStandIn::ClaudeStandIn(const EnvMap& env) {
  fs::path shell = dir_ / "claude-stand-in";
  fs::create_symlink("/bin/sh", shell);
  fs::create_directories(dir_ / "q");
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{shell.string(), "-c", kStandInLoop, "claude-stand-in", (dir_ / "q").string()}, env);
}

ClaudeStandIn::~ClaudeStandIn() {
  write_file(dir_ / "q" / "stop", "");
  if (!process_->wait(std::chrono::seconds(10))) process_->kill();
}

RunResult ClaudeStandIn::run(const std::vector<std::string>& argv, const std::string& input, const EnvMap& extra_env) {
  const fs::path q = dir_ / "q";
  const int n = next_++;
  auto name = [n](const char* kind) { return fmt::format("{}{}", kind, n); };
  write_file(q / name("in"), input);
  std::string script = "#!/bin/sh\n";
  for (const auto& [k, v] : extra_env) script += fmt::format("export {}={}\n", k, shell_quote(v));
  script += "exec";
  for (const auto& a : argv) script += fmt::format(" {}", shell_quote(a));
  script += "\n";
  // The loop may look at any moment: the script appears whole, by a rename.
  const fs::path req = q / name("req");
  write_script(q / fmt::format("req{}.tmp", n), script);
  fs::rename(q / fmt::format("req{}.tmp", n), req);
  RunResult r;
  const fs::path rc = q / name("rc");
  if (!eventually([&] { return fs::exists(rc); }, std::chrono::seconds(120))) {
    ADD_FAILURE() << "the stand-in did not run request " << n;
    return r;
  }
  r.exit_code = std::stoi(read_file(rc));
  r.out = read_file(q / name("out"));
  r.err = read_file(q / name("err"));
  return r;
}

}  // namespace test_support
