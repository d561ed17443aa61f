#include "common/git.hpp"

#include <fmt/core.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/event.hpp"
#include "common/git_files.hpp"
#include "common/test_margin.hpp"
#include "common/utf8.hpp"
#include "common/whitespace.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"

namespace common {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";

// The text before the first line feed, without a carriage return right before it.
std::string_view first_line(std::string_view s) {
  auto nl = s.find('\n');
  if (nl == std::string_view::npos) return s;
  s = s.substr(0, nl);
  if (s.ends_with('\r')) s.remove_suffix(1);
  return s;
}

// What one git run left behind.
struct GitRun {
  std::string out;
  std::string err;
  int exit_code = -1;
  bool timed_out = false;
};

// Variables through which an inherited environment would point git at another repository, index or
// object store, or give the store's commits another author: cleared for every store command.
constexpr std::array<std::string_view, 22> REPOSITORY_ENV = {
    "GIT_DIR",           "GIT_WORK_TREE",           "GIT_INDEX_FILE",
    "GIT_COMMON_DIR",    "GIT_OBJECT_DIRECTORY",    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG",        "GIT_CONFIG_PARAMETERS",   "GIT_CONFIG_COUNT",
    "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE",     "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",   "GIT_PREFIX",         "GIT_SHALLOW_FILE",
    "GIT_NAMESPACE",     "GIT_AUTHOR_NAME",         "GIT_AUTHOR_EMAIL",
    "GIT_AUTHOR_DATE",   "GIT_COMMITTER_NAME",      "GIT_COMMITTER_EMAIL",
    "GIT_COMMITTER_DATE"};

// The store matches some of git's messages ("already exists", "does not contain", "cannot lock ref"):
// its git speaks the C locale, whatever language the user's git speaks.
platform::EnvVars store_environment() {
  platform::EnvVars env;
  for (auto& [name, value] : platform::environment_entries()) {
    bool cleared = platform::env_key_eq(name, "LC_ALL");
    for (auto var : REPOSITORY_ENV) cleared = cleared || platform::env_key_eq(name, var);
    if (!cleared) env.emplace_back(std::move(name), std::move(value));
  }
  env.emplace_back("LC_ALL", "C");
  return env;
}

// Runs "git args..." with captured output. `isolate` clears the repository variables; without a
// time-out git is waited for as long as it runs (a test harness may widen one: test_margin.hpp).
std::expected<GitRun, GitError> spawn_git(const std::vector<std::string>& args, bool isolate,
                                          const std::optional<std::string>& input,
                                          std::optional<std::chrono::milliseconds> timeout) {
  platform::CaptureOptions options;
  if (timeout) options.timeout = with_test_margin(*timeout);
  options.input = input;
  // An empty list lets the child inherit our environment.
  auto captured = platform::spawn_capture_no_inherit("git", args, isolate ? store_environment() : platform::EnvVars{}, options);
  if (!captured) return std::unexpected(GitError{GitErrorKind::SpawnFailed, ""});
  return GitRun{std::move(captured->out), std::move(captured->err), captured->exit_code, captured->timed_out};
}

fs::path current_dir_or_dot() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

// The last component of a path text: "/" and "\" both separate, trailing separators and "." parts are
// ignored; a root, "." alone or a path ending in ".." has none.
std::optional<std::string> last_component(std::string_view text) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (!last || *last == ".." || !is_valid_utf8(*last)) return std::nullopt;
  return std::string(*last);
}

std::atomic<bool> stamp_warned{false};

}  // namespace

std::string to_string(const GitError& error) {
  switch (error.kind) {
    case GitErrorKind::SpawnFailed: return "git: spawn failed (binary missing?)";
    case GitErrorKind::TimedOut: return "git: timed out";
    case GitErrorKind::NonZeroExit: return fmt::format("git: nonzero exit: {}", git_text_line(error.detail));
    case GitErrorKind::Io: return fmt::format("git: io error: {}", error.detail);
  }
  return "git: unknown error";
}

std::string git_text_line(std::string_view said) {
  std::string line;
  for (auto part : split_lines(said)) {
    const std::string_view words = trim(part);
    if (words.empty()) continue;
    if (!line.empty()) line += ' ';
    line += words;
  }
  return line;
}

std::optional<std::uint64_t> parse_git_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_commit_id(std::string_view text) {
  if (text.size() < 4 || text.size() > 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

namespace {

// A finished store run as the git runner reports it: the run itself, or the error it ended in.
std::expected<GitRun, GitError> checked_store_run(const std::vector<std::string>& args,
                                                  const std::optional<std::string>& input,
                                                  std::chrono::milliseconds timeout) {
  auto run = spawn_git(args, /*isolate=*/true, input, timeout);
  if (!run) return std::unexpected(run.error());
  // A run ended at its time-out is a time-out, whatever git managed to report before.
  if (run->timed_out) return std::unexpected(GitError{GitErrorKind::TimedOut, ""});
  if (run->exit_code < 0) return std::unexpected(GitError{GitErrorKind::Io, "exit status unavailable"});
  if (run->exit_code != 0) {
    // Some refusals ("nothing to commit") are written to standard output only: without it the reason
    // would be empty.
    const std::string& said = trim(run->err).empty() ? run->out : run->err;
    return std::unexpected(GitError{GitErrorKind::NonZeroExit, to_lossy_utf8(said)});
  }
  return run;
}

}  // namespace

GitResult run_git_with_timeout(const std::vector<std::string>& args, const std::optional<std::string>& input,
                               std::chrono::milliseconds timeout) {
  auto run = checked_store_run(args, input, timeout);
  if (!run) return std::unexpected(run.error());
  return std::string(trim(to_lossy_utf8(run->out)));
}

GitResult run_git_with_timeout_bytes(const std::vector<std::string>& args, const std::optional<std::string>& input,
                                     std::chrono::milliseconds timeout) {
  auto run = checked_store_run(args, input, timeout);
  if (!run) return std::unexpected(run.error());
  return std::move(run->out);
}

GitResult run_git_with_timeout_both_streams(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  auto run = checked_store_run(args, std::nullopt, timeout);
  if (!run) return std::unexpected(run.error());
  std::string out = to_lossy_utf8(run->out);
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  return std::string(trim(out + to_lossy_utf8(run->err)));
}

namespace {

// A read-only query in `dir`: git's trimmed answer; nothing where there is none (no repository, a
// nonzero exit, output that is not UTF-8); the error where git gave no answer at all.
std::expected<std::optional<std::string>, GitError> query_in(const std::vector<std::string>& args,
                                                             const fs::path& dir) {
  // A folder in no repository has nothing to ask about.
  if (!git_environment_redirects() && !checkout_of(dir)) return std::nullopt;
  std::vector<std::string> argv = {"-C", path_to_utf8(dir)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = spawn_git(argv, /*isolate=*/false, std::nullopt, GIT_QUERY_TIMEOUT);
  if (!run) return std::unexpected(run.error());
  if (run->timed_out) return std::unexpected(GitError{GitErrorKind::TimedOut, ""});
  if (run->exit_code != 0 || !is_valid_utf8(run->out)) return std::nullopt;
  return std::string(trim(run->out));
}

// A count for the stamp: 0 where git says there is none to give, nothing where it gave no answer.
std::optional<std::uint64_t> stamp_count(const std::vector<std::string>& args) {
  auto out = query_in(args, current_dir_or_dot());
  if (!out) return std::nullopt;
  return *out ? parse_git_count(**out) : std::optional<std::uint64_t>(0);
}

}  // namespace

std::optional<std::string> git_output_in(const std::vector<std::string>& args, const fs::path& dir) {
  return query_in(args, dir).value_or(std::nullopt);
}

std::string head_branch_or_empty(const fs::path& dir, std::optional<std::chrono::milliseconds> timeout) {
  // Where the folder's own files tell, no git runs: none at all outside a repository.
  const bool redirected = git_environment_redirects();
  if (!redirected) {
    const auto checkout = checkout_of(dir);
    if (!checkout) return "";
    if (auto folders = git_folders_of(*checkout)) {
      if (auto branch = head_branch_from_files(*folders)) return *branch;
    }
  }
  auto run = spawn_git({"-C", path_to_utf8(dir), "symbolic-ref", "--short", "-q", "HEAD"}, /*isolate=*/false,
                       std::nullopt, timeout);
  if (!run || run->exit_code != 0 || !is_valid_utf8(run->out)) return "";
  return std::string(trim(run->out));
}

namespace {

std::vector<std::string> count_since_args(std::string_view sha) {
  return {"rev-list", "--count", std::string(sha) + "..HEAD", "--"};
}
std::vector<std::string> count_unpulled_args() { return {"rev-list", "--count", "HEAD..@{upstream}", "--"}; }

}  // namespace

std::optional<std::uint64_t> commits_since(const fs::path& dir, std::string_view sha) {
  if (!is_commit_id(sha)) return std::nullopt;
  auto out = git_output_in(count_since_args(sha), dir);
  return out ? parse_git_count(*out) : std::nullopt;
}

std::optional<std::uint64_t> commits_unpulled(const fs::path& dir) {
  auto out = git_output_in(count_unpulled_args(), dir);
  return out ? parse_git_count(*out) : std::nullopt;
}

std::optional<std::uint64_t> commits_since_cwd(std::string_view sha) { return commits_since(current_dir_or_dot(), sha); }

std::optional<std::uint64_t> commits_unpulled_cwd() { return commits_unpulled(current_dir_or_dot()); }

std::optional<std::uint64_t> stamp_commits_since_cwd(std::string_view sha) {
  if (!is_commit_id(sha)) return 0;
  return stamp_count(count_since_args(sha));
}

std::optional<std::uint64_t> stamp_commits_unpulled_cwd() {
  return stamp_count(count_unpulled_args());
}

std::string hostname() {
  if (auto name = platform::get_env_nonempty("COMPUTERNAME"); name && is_valid_utf8(*name)) {
    return *name;
  }
  if (auto host = platform::host_name()) {
    std::string name(trim(to_lossy_utf8(*host)));
    if (!name.empty()) return name;
  }
  return "unknown";
}

Stamp stamp_in(const fs::path& dir) {
  Stamp s;
  s.machine = hostname();
  // A folder in no repository has no commit to name: git is not asked, and nothing is missing.
  if (!git_environment_redirects() && !checkout_of(dir)) {
    s.project = last_component(path_to_utf8(dir)).value_or("unknown");
    return s;
  }
  std::optional<std::string> project;
  if (auto top = git_output_in({"rev-parse", "--show-toplevel"}, dir)) project = last_component(*top);
  if (!project) project = last_component(path_to_utf8(dir));
  s.project = project.value_or("unknown");
  s.head_sha = git_output_in({"rev-parse", "HEAD"}, dir);
  s.branch = git_output_in({"rev-parse", "--abbrev-ref", "HEAD"}, dir);
  if (auto subject = git_output_in({"log", "-1", "--pretty=%s"}, dir)) s.head_subject = cap_subject_72(*subject);
  if (!s.head_sha && !stamp_warned.exchange(true)) {
    std::fputs("WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n", stderr);
  }
  return s;
}

Stamp stamp() { return stamp_in(current_dir_or_dot()); }

std::string cap_first_line(std::string_view text, std::size_t max_chars) {
  std::string line = to_lossy_utf8(trim(first_line(text)));
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < line.size(); ++count) {
    if (count == max_chars) return line.substr(0, pos) + std::string(ELLIPSIS);
    pos += decode_utf8(line, pos)->length;  // well-formed after lossy_utf8
  }
  return line;
}

std::string cap_subject_72(std::string_view subject) { return cap_first_line(subject, 72); }

std::string trailer_value(std::string_view value) { return std::string(trim_end(first_line(value))); }

std::string yaml_quote(std::string_view value) {
  bool quote = value.find_first_of(":#\"") != std::string_view::npos ||
               (!value.empty() && (value.front() == ' ' || value.back() == ' '));
  if (!quote) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string Stamp::event_attrs() const {
  std::string out;
  auto add = [&](std::string_view name, std::string_view value) {
    out += fmt::format(" {}=\"{}\"", name, event_attr_escape(value));
  };
  add("machine", machine);
  add("project", project);
  if (branch) add("branch", *branch);
  if (head_sha) add("head_sha", *head_sha);
  if (head_subject) add("head_subject", *head_subject);
  return out;
}

std::string Stamp::commit_trailers(TrailerScope scope) const {
  std::string out = "Machine: " + trailer_value(machine);
  auto add = [&](std::string_view name, std::string_view value) {
    out += fmt::format("\n{}: {}", name, trailer_value(value));
  };
  if (scope == TrailerScope::Agent) add("Project", project);
  if (branch) add("Branch", *branch);
  if (head_sha) add("Head-SHA", *head_sha);
  if (head_subject) add("Head-Subject", *head_subject);
  return out;
}

std::string Stamp::yaml_frontmatter() const {
  std::string out = "---\n";
  auto add = [&](std::string_view name, std::string_view value) {
    out += fmt::format("{}: {}\n", name, yaml_quote(value));
  };
  add("machine", machine);
  add("project", project);
  if (branch) add("branch", *branch);
  if (head_sha) add("head_sha", *head_sha);
  if (head_subject) add("head_subject", *head_subject);
  out += "---\n";
  return out;
}

}  // namespace common
