#pragma once
// Runs the `git` program for the tracked store, the provenance stamp and the diagnostics, and renders
// the provenance stamp. Every run is an argument vector (never a shell) and all but the branch query
// are bounded by a time-out. A missing git is an ordinary outcome: each form reports it as a value.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Time-outs of the store's git runs: queries, prunes and context commits; bootstrap and worktree add.
inline constexpr std::chrono::milliseconds GIT_QUERY_TIMEOUT{500};
inline constexpr std::chrono::milliseconds GIT_SETUP_TIMEOUT{2000};

enum class GitErrorKind { SpawnFailed, TimedOut, NonZeroExit, Io };

struct GitError {
  GitErrorKind kind;
  // NonZeroExit: git's whole standard error, untrimmed; Io: the system error's text; else empty.
  std::string detail;
};

// "git: spawn failed (binary missing?)", "git: timed out", "git: nonzero exit: {stderr as one line}",
// "git: io error: {error}".
std::string to_string(const GitError& error);

// Git's words as one line, for a message or a report row, where a line break would show as an escape:
// each line trimmed, the blank ones left out, the rest joined by a blank.
std::string git_text_line(std::string_view said);

using GitResult = std::expected<std::string, GitError>;

// Runs "git" with exactly `args` (address a repository with "-C", path first). `input`, when given
// (even empty), is written to git's stdin, which is then closed; otherwise stdin is the null device.
// On success: stdout, lossily decoded as UTF-8 and trimmed. Git's repository and identity variables
// (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE, GIT_AUTHOR_NAME ...) are cleared for the child, so a
// caller that names its repository with "-C" always gets that repository, and LC_ALL is C, so git's
// messages read the same in every user's language. At the time-out the whole
// process group is ended (SIGTERM, then SIGKILL after a short grace) and the answer is TimedOut.
GitResult run_git_with_timeout(const std::vector<std::string>& args, const std::optional<std::string>& input,
                               std::chrono::milliseconds timeout);

// The same run, answering on success with git's standard output byte for byte, neither decoded nor
// trimmed: for what git prints of a file's content.
GitResult run_git_with_timeout_bytes(const std::vector<std::string>& args, const std::optional<std::string>& input,
                                     std::chrono::milliseconds timeout);

// The same run, answering on success with git's standard output followed by its standard error: for
// commands that write their report to standard error, such as "worktree prune --dry-run --verbose".
GitResult run_git_with_timeout_both_streams(const std::vector<std::string>& args, std::chrono::milliseconds timeout);

// Read-only query: "git -C dir args..." under the 500 ms time-out. The trimmed stdout when git exits 0
// and prints valid UTF-8; nothing on any failure, and nothing without a git run for a folder with no
// ".git" at or above it.
std::optional<std::string> git_output_in(const std::vector<std::string>& args, const std::filesystem::path& dir);

// The short name of the branch HEAD points to in `dir`; empty when detached, outside a repository,
// without git or on any failure. Read from the repository's HEAD file; git runs only when that cannot
// tell (or the environment names another repository), never outside a repository. Waits for git as
// long as `timeout` allows (without one: as long as it takes), and gives empty when it runs out.
std::string head_branch_or_empty(const std::filesystem::path& dir,
                                 std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Commits reachable from HEAD and not from `sha`. A `sha` that is not 4 to 64 hexadecimal digits is
// treated as unknown (nothing), so text read from a file can never reach git as an option.
std::optional<std::uint64_t> commits_since(const std::filesystem::path& dir, std::string_view sha);
// Commits of the current branch's upstream not yet in HEAD; nothing without an upstream.
std::optional<std::uint64_t> commits_unpulled(const std::filesystem::path& dir);
// The same two on the process's current directory ("." when it cannot be read).
std::optional<std::uint64_t> commits_since_cwd(std::string_view sha);
std::optional<std::uint64_t> commits_unpulled_cwd();
// The same two as a session's stamp gives them, which makes no count up: 0 where there is nothing to
// count (outside a repository, a branch without upstream, a commit the repository lacks, a `sha` that is
// no commit id); nothing where git gave no answer (it timed out or could not be started).
std::optional<std::uint64_t> stamp_commits_since_cwd(std::string_view sha);
std::optional<std::uint64_t> stamp_commits_unpulled_cwd();

// An unsigned 64-bit decimal count: an optional "+", then digits only; nothing otherwise.
std::optional<std::uint64_t> parse_git_count(std::string_view text);
// 4 to 64 hexadecimal digits: the only shape of commit id accepted from stored text.
bool is_commit_id(std::string_view text);

// ---- Provenance stamp ----

enum class TrailerScope {
  Agent,    // every trailer
  Project,  // every trailer but "Project: "
};

struct Stamp {
  std::string machine;  // never empty
  std::string project;  // never empty: repository top level's name, else the directory's, else "unknown"
  std::optional<std::string> branch;
  std::optional<std::string> head_sha;
  std::optional<std::string> head_subject;  // capped with cap_subject_72

  // ` machine="m" project="p"[ branch=".."][ head_sha=".."][ head_subject=".."]`: leading blank,
  // values escaped for an <EVENT> attribute.
  std::string event_attrs() const;
  // "Machine: ..", "Project: .." (Agent scope only), then the present optional fields as "Branch: ..",
  // "Head-SHA: ..", "Head-Subject: .."; joined by "\n", no final newline; each value one line.
  std::string commit_trailers(TrailerScope scope) const;
  // "---\nmachine: m\nproject: p\n[branch: ..\n][head_sha: ..\n][head_subject: ..\n]---\n".
  std::string yaml_frontmatter() const;

  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// The stamp of the process's current directory ("." when it cannot be read). Never fails. Outside any
// repository no git runs and the stamp holds the machine and the folder's name; in one, without a
// commit id (git missing, slow or failing) it prints one warning line on stderr, once per process.
Stamp stamp();
Stamp stamp_in(const std::filesystem::path& dir);
// The machine name: COMPUTERNAME when set and not empty, else the host name, else "unknown".
std::string hostname();

// A YAML scalar: quoted (backslashes doubled, double quotes escaped) when it holds ":", "#" or a
// double quote, or begins or ends with a blank; otherwise unchanged.
std::string yaml_quote(std::string_view value);
// The first line, trimmed, cut to 72 characters with "…" appended when longer.
std::string cap_subject_72(std::string_view subject);
// The first line with trailing white space removed: a value that cannot break a trailer block.
std::string trailer_value(std::string_view value);
// The shared rule of the subject caps: first line (a "\r" before its "\n" dropped), trimmed of Unicode
// white space, and cut to `max_chars` code points followed by "…" when longer.
std::string cap_first_line(std::string_view text, std::size_t max_chars);

}  // namespace common
