#include "support/test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <gtest/gtest.h>

#ifndef ZELK_BINARY
// Used only when the build defines no binary path; a bare name is left to PATH lookup.
#define ZELK_BINARY "zelk"
#endif
#ifndef ZELK_FIXTURES
#define ZELK_FIXTURES "fixtures"
#endif

namespace test_support {

// Errors go to `ec` throughout, so a failed cleanup never throws from the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only folders that a test left behind removable again.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Removing an entry needs write and search permission on its folder, so owner_all is added to
    // each subfolder first. Symlinks are skipped so that nothing outside the tree has its
    // permissions changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ZelkSandbox::ZelkSandbox() {
  fs::create_directories(home());
  fs::create_directories(tmp_ / "user");
  fs::create_directories(tmp_ / "claude-config");
  // map::insert leaves any key that system_environment already set unchanged; only missing names
  // are added.
  env_ = system_environment(tmp_ / "user");
  env_.insert({
      {"QEV_HOME", home().string()},
      {"HOME", (tmp_ / "user").string()},
      {"CLAUDE_CONFIG_DIR", (tmp_ / "claude-config").string()},
      {"TZ", "UTC0"},
      {"LANG", "C.UTF-8"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
  });
}

std::vector<std::string> ZelkSandbox::argv(const std::vector<std::string>& args) const {
  // The binary becomes argv[0], followed by the caller's arguments unchanged.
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

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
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
    // One last check after the deadline counts a condition that became true during the final
    // sleep. With a zero timeout, `done` is called twice.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// saved_ is initialised before the change. If `dir` is invalid the constructor throws, the
// destructor never runs, and the working directory stays as it was.
ScopedCwd::ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  // The non-throwing overload keeps the destructor quiet if the saved folder has since been
  // removed.
  fs::current_path(saved_, ec);
}

RunResult run_git(const std::vector<std::string>& args, const fs::path& cwd) {
  // A fixed identity lets commits succeed with every git configuration shut out.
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
  // EXPECT rather than ASSERT: the test is marked failed, but the output is still returned.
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
  // stoi skips leading whitespace and stops at the first non-digit, so "4321\n" gives 4321. Text
  // that starts with no number throws.
  return std::stoi(text);
}

namespace {

// The state letter of a process as /proc shows it; nothing when it is gone.
std::optional<char> process_state(int pid) {
  if (pid <= 0) return std::nullopt;
  const fs::path stat = fs::path("/proc") / std::to_string(pid) / "stat";
  if (!fs::exists(stat)) return std::nullopt;
  const std::string s = read_file(stat);
  // The command name in parentheses may itself contain ')' or spaces, so the last ')' is searched
  // for. In "42 (a) b) S 1", the state letter 'S' sits two characters after it.
  const auto close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return std::nullopt;
  return s[close + 2];
}

}  // namespace

bool process_running(int pid) {
  const auto state = process_state(pid);
  return state && *state != 'Z';
}

// Only 'T' counts as stopped; any other letter, or no process at all, gives false.
bool process_stopped(int pid) { return process_state(pid) == std::optional<char>('T'); }

int ended_pid() {
  TempDir home;
  BackgroundProcess run({zelk_binary(), "--version"}, system_environment(home.path()));
  run.wait();
  return run.pid();
}

void write_script(const fs::path& p, const std::string& text) {
  write_file(p, text);
  // `replace` leaves exactly rwx for the owner and clears every group and other bit.
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
}

std::string system_git() {
  // Fixed folders rather than PATH, so this still finds git while a NarrowedPath is in force.
  for (const char* candidate : {"/usr/bin/git", "/usr/local/bin/git", "/bin/git"}) {
    if (fs::exists(candidate)) return candidate;
  }
  return "";
}

NarrowedPath::NarrowedPath(const std::optional<std::string>& git_script) {
  if (git_script) write_script(dir_ / "git", "#!/bin/sh\n" + *git_script);
  // Members are destroyed in reverse order, so PATH is restored before dir_ and its script are
  // removed.
  path_.emplace("PATH", dir_.path().string());
}

std::string perch_record(const std::string& id, const std::string& pid_json, const std::string& state,
                         const std::string& extra) {
  // The start time is a fixed string, so records stay the same from run to run.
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
      // Each quote closes the quoted run, adds an escaped quote and reopens it: it's becomes
      // 'it'\''s'.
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
  // Running the shell through a link of this name makes the process appear under that name.
  fs::create_symlink("/bin/sh", shell);
  fs::create_directories(dir_ / "q");
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{shell.string(), "-c", kStandInLoop, "claude-stand-in", (dir_ / "q").string()}, env);
}

ClaudeStandIn::~ClaudeStandIn() {
  write_file(dir_ / "q" / "stop", "");
  // The stop file ends the loop once it is idle. A loop that does not end within ten seconds is
  // killed.
  if (!process_->wait(std::chrono::seconds(10))) process_->kill();
}

RunResult ClaudeStandIn::run(const std::vector<std::string>& argv, const std::string& input, const EnvMap& extra_env) {
  return finish(start(argv, input, extra_env));
}

int ClaudeStandIn::start(const std::vector<std::string>& argv, const std::string& input, const EnvMap& extra_env) {
  const fs::path q = dir_ / "q";
  // The loop runs requests strictly in order from 0, so numbering here must match its counter i.
  const int n = next_++;
  write_file(q / fmt::format("in{}", n), input);
  std::string script = "#!/bin/sh\n";
  for (const auto& [k, v] : extra_env) script += fmt::format("export {}={}\n", k, shell_quote(v));
  script += "exec";
  for (const auto& a : argv) script += fmt::format(" {}", shell_quote(a));
  script += "\n";
  // The loop may look at any moment: the script appears whole, by a rename.
  write_script(q / fmt::format("req{}.tmp", n), script);
  // The rename makes reqN appear complete and already executable, so the loop never runs a
  // half-written script.
  fs::rename(q / fmt::format("req{}.tmp", n), q / fmt::format("req{}", n));
  return n;
}

std::string ClaudeStandIn::stderr_so_far(int request) const {
  const fs::path err = dir_ / "q" / fmt::format("err{}", request);
  std::error_code ec;
  return fs::exists(err, ec) ? read_file(err) : std::string();
}

bool ClaudeStandIn::ended(int request) const {
  std::error_code ec;
  return fs::exists(dir_ / "q" / fmt::format("rc{}", request), ec);
}

RunResult ClaudeStandIn::finish(int request) {
  const fs::path q = dir_ / "q";
  auto name = [request](const char* kind) { return fmt::format("{}{}", kind, request); };
  RunResult r;
  // Waits up to two minutes. On timeout the test fails and the result keeps exit_code -1 and empty
  // output.
  if (!eventually([&] { return ended(request); }, std::chrono::seconds(120))) {
    ADD_FAILURE() << "the stand-in did not run request " << request;
    return r;
  }
  // rcN appears through the loop's own rename only after the command has ended, so the rc, out and
  // err files are complete here.
  r.exit_code = std::stoi(read_file(q / name("rc")));
  r.out = read_file(q / name("out"));
  r.err = read_file(q / name("err"));
  return r;
}

}  // namespace test_support
