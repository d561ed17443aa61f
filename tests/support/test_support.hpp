#pragma once
// Helpers shared by the unit and end-to-end tests: temporary folders, running a process with
// captured output, and a sandboxed environment for the zelk binary.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

// A fresh folder under the system temp folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

using EnvMap = std::map<std::string, std::string>;

struct RunResult {
  int exit_code = -1;  // the exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs argv (no shell) with exactly `env` as its environment, feeding `input` on stdin.
RunResult run_process(const std::vector<std::string>& argv, const std::string& input, const EnvMap& env,
                      const std::optional<fs::path>& cwd = std::nullopt);

// A process left running in the background, with its stdout readable line by line.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const EnvMap& env,
                    const std::optional<fs::path>& cwd = std::nullopt);
  ~BackgroundProcess();  // kills and reaps the process if still running
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int pid() const { return pid_; }
  // The next stdout line without its newline, or nothing when none arrives in time or stdout closed.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the process to end and returns its exit code (128 + signal when killed).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void kill(int signal = 9);
  std::string stderr_text();  // what it wrote to stderr so far (read after wait)

 private:
  int pid_ = -1;
  // The read ends of its stdout and stderr pipes (descriptors, or handles on Windows), and on Windows
  // the process handle, which keeps its id from being reused while the object lives.
  std::intptr_t out_fd_ = -1;
  std::intptr_t err_fd_ = -1;
  std::intptr_t process_ = -1;
  std::string buffered_;
  std::string err_;
  std::optional<int> exit_code_;
};

// A sandbox for running the zelk binary: its own QEV_HOME, HOME, CLAUDE_CONFIG_DIR and TZ, with git
// configuration isolated from the machine's.
class ZelkSandbox {
 public:
  ZelkSandbox();
  const fs::path& root() const { return tmp_.path(); }
  fs::path home() const { return tmp_ / "qev"; }
  EnvMap& env() { return env_; }
  RunResult zelk(const std::vector<std::string>& args, const std::string& input = "") const;
  std::unique_ptr<BackgroundProcess> start_zelk(const std::vector<std::string>& args) const;
  std::vector<std::string> argv(const std::vector<std::string>& args) const;

 private:
  TempDir tmp_;
  EnvMap env_;
};

// The variables every process the tests start needs from this machine (PATH; on Windows also the
// system folders, without which a process cannot load the socket library), with `user_home` as the
// user's profile where the system names one in a variable of its own.
EnvMap system_environment(const fs::path& user_home);

std::string zelk_binary();
fs::path fixtures_dir();
std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& content);
// The lines of `text`, without their newlines.
std::vector<std::string> lines_of(const std::string& text);
// Polls `done` every 10 ms until it holds or the timeout passes; returns its last value.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A command of this system that stays up until it is ended, and one that ends at once with status 0.
std::vector<std::string> idle_command();
std::vector<std::string> quick_command();
// The idle command above under another program name, `name` (".exe" added on Windows), from a file
// made for it in `dir`: a process that a check by name takes for that program, a Claude Code one for
// "claude".
std::vector<std::string> idle_command_named(const fs::path& dir, const std::string& name);

// Whether this test runs as a Windows program under Wine, which lacks a few things of the system it
// stands in for (those tests say so and skip there); false everywhere else.
bool under_wine();

// Sets (or, with nothing, unsets) one variable of this process and restores it on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Changes this process's working directory and changes it back on destruction.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path saved_;
};

// Runs the real git from the standard system folders (whatever PATH the test has set) in `cwd`, with
// the machine's and the user's configuration shut out and a fixed test identity.
RunResult run_git(const std::vector<std::string>& args, const fs::path& cwd);
// run_git's trimmed stdout; a failed run fails the calling test.
std::string git_out(const std::vector<std::string>& args, const fs::path& cwd);
// A git repository at `dir` (made if missing) on branch main, with one empty commit `message`.
void init_git_project(const fs::path& dir, const std::string& message = "first");
// The pid a pid file names; nullopt while the file is missing or empty.
std::optional<int> read_pid_file(const fs::path& file);
// True while `pid` runs: it exists and has not ended (a zombie counts as ended).
bool process_running(int pid);
// Whether the process is stopped (SIGSTOP, or a test seam that stopped it).
bool process_stopped(int pid);
// The pid of a process that has ended and been reaped: a run of the program, just finished.
int ended_pid();
// Writes an executable script (the text should start with its "#!" line).
void write_script(const fs::path& p, const std::string& text);
// The git of the system folders, for a stand-in `git` to hand its runs to; empty when there is none.
std::string system_git();

// A private tracked store for one test: its own QEV_HOME, the machine's and the user's git
// configuration shut out, and the machine name "host1".
class TrackedStoreEnv {
 public:
  TrackedStoreEnv() = default;
  const TempDir& tmp() const { return tmp_; }
  fs::path home() const { return tmp_ / "qev"; }
  fs::path root() const { return home() / "psyches" / "tracked"; }
  fs::path seed() const { return root() / "seed"; }

 private:
  TempDir tmp_;
  ScopedEnv home_{"QEV_HOME", (tmp_ / "qev").string()};
  ScopedEnv global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv computer_{"COMPUTERNAME", "host1"};
};

// PATH narrowed to one private folder for as long as the object lives: empty (no git at all), or
// holding a stand-in `git` script whose body follows a "#!/bin/sh" line.
class NarrowedPath {
 public:
  explicit NarrowedPath(const std::optional<std::string>& git_script = std::nullopt);

 private:
  TempDir dir_;
  std::optional<ScopedEnv> path_;
};

// A compact perch record (info.json text). `pid_json` is the pid as JSON text ("123", "\"BUSY\"");
// `extra` is appended after the state member as it stands (",\"parent_pid\":5").
std::string perch_record(const std::string& id, const std::string& pid_json, const std::string& state = "listener",
                         const std::string& extra = "");

// Makes a perch folder with its parents; writes info.json when a record is given and an empty "ready"
// file when asked.
fs::path make_perch(const fs::path& dir, const std::optional<std::string>& info, bool ready);

// A stand-in Claude Code session: a symlink named "claude-stand-in" to the shell, running a loop that
// runs the commands handed to it, so that each of them has the stand-in as its Claude Code ancestor
// (its pid is what a perch's parent_pid names). Destruction stops the loop.
class ClaudeStandIn {
 public:
  explicit ClaudeStandIn(const EnvMap& env);
  ~ClaudeStandIn();
  ClaudeStandIn(const ClaudeStandIn&) = delete;
  ClaudeStandIn& operator=(const ClaudeStandIn&) = delete;

  int pid() const { return process_->pid(); }
  // Runs argv as a direct child of the stand-in with `input` on stdin and `extra_env` added to the
  // stand-in's environment; waits for it to end.
  RunResult run(const std::vector<std::string>& argv, const std::string& input = "", const EnvMap& extra_env = {});
  // run() in halves, for a command a test watches while it runs: start() hands it to the stand-in and
  // gives its number, stderr_so_far() and ended() tell how far it has got, finish() waits for its end.
  int start(const std::vector<std::string>& argv, const std::string& input = "", const EnvMap& extra_env = {});
  std::string stderr_so_far(int request) const;
  bool ended(int request) const;
  RunResult finish(int request);

 private:
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  int next_ = 0;
};

}  // namespace test_support
