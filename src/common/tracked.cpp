#include "common/tracked.hpp"

#include <fmt/core.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <system_error>

#include "common/legacy_migration.hpp"
#include "common/quoted.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"

namespace common {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> git_unavailable_warned{false};

// Keeps a user's global configuration out of the store's repositories: no signing prompt, no hook
// and no file-system monitor can hang or redirect a store command.
const std::vector<std::string> STORE_CONFIG = {"-c", "commit.gpgsign=false", "-c", "core.hooksPath=/dev/null",
                                               "-c", "core.fsmonitor=false"};

// The store's own identity for every commit it makes. `author.*` and `committer.*` outrank `user.*`
// in git, so a user's global setting of either would otherwise sign the store's commits.
std::vector<std::string> identity_args() {
  std::vector<std::string> args;
  for (std::string_view role : {"user", "author", "committer"}) {
    args.insert(args.end(), {"-c", fmt::format("{}.name={}", role, BOOTSTRAP_NAME), "-c",
                             fmt::format("{}.email={}", role, BOOTSTRAP_EMAIL)});
  }
  return args;
}

GitResult store_git(const fs::path& repo, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                    const std::optional<std::string>& input = std::nullopt) {
  return run_store_git(repo, args, timeout, input);
}

TrackedError io_error(const std::error_code& ec) { return {TrackedErrorKind::Io, ec.message()}; }


// The seed counts as bootstrapped only once `main` exists: the bootstrap creates it last, so a run cut
// short anywhere before is completed by the next call instead of leaving a seed without a base.
bool seed_has_main(const fs::path& seed) {
  std::error_code ec;
  if (fs::is_regular_file(seed / "refs" / "heads" / "main", ec)) return true;
  if (std::ifstream packed(seed / "packed-refs"); packed) {
    std::string line;
    while (std::getline(packed, line)) {
      if (line.ends_with(" refs/heads/main")) return true;
    }
  }
  // Another ref storage format: only git can tell.
  if (!exists_no_follow(seed / "HEAD")) return false;
  return store_git(seed, {"rev-parse", "--verify", "--quiet", "refs/heads/main"}, GIT_QUERY_TIMEOUT).has_value();
}

TrackedResult<void> bootstrap_seed(const fs::path& seed) {
  std::error_code ec;
  fs::create_directories(seed, ec);
  std::error_code look;
  if (ec && !fs::is_directory(seed, look)) return std::unexpected(io_error(ec));

  auto step = [&](const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt)
      -> TrackedResult<std::string> {
    auto out = store_git(seed, args, GIT_SETUP_TIMEOUT, input);
    if (!out) return std::unexpected(tracked_error_from_git(out.error()));
    return *out;
  };

  std::vector<std::string> init = STORE_CONFIG;
  for (const char* arg : {"init", "--bare", "--"}) init.emplace_back(arg);
  init.push_back(path_to_utf8(seed));
  if (auto out = run_git_with_timeout(init, std::nullopt, GIT_SETUP_TIMEOUT); !out) {
    return std::unexpected(tracked_error_from_git(out.error()));
  }
  for (const auto& [key, value] : {std::pair{"gc.worktreePruneExpire", "never"}, std::pair{"core.autocrlf", "false"},
                                   std::pair{"core.eol", "lf"}}) {
    if (auto out = step({"config", key, value}); !out) return std::unexpected(out.error());
  }
  // Written, not only hashed: the bootstrap commit must point at a tree the store holds.
  auto tree = step({"hash-object", "-w", "-t", "tree", "--stdin"}, std::string());
  if (!tree) return std::unexpected(tree.error());
  std::vector<std::string> commit_tree = identity_args();
  for (const auto& arg : {std::string("commit-tree"), *tree, std::string("-m"), std::string(BOOTSTRAP_SUBJECT)}) {
    commit_tree.push_back(arg);
  }
  auto commit = step(commit_tree);
  if (!commit) return std::unexpected(commit.error());
  // HEAD first, `main` last: the existence of `main` then proves every step before it ran.
  if (auto out = step({"symbolic-ref", "HEAD", "refs/heads/main"}); !out) return std::unexpected(out.error());
  if (auto out = step({"update-ref", "refs/heads/main", *commit}); !out) return std::unexpected(out.error());
  return {};
}

void prune_worktrees(const fs::path& seed) { (void)store_git(seed, {"worktree", "prune"}, GIT_QUERY_TIMEOUT); }

// Moves everything in `from` into `to`, merging folders and replacing files of the same name: what
// stands in `from` is the newer write. Emptied folders of `from` are removed.
std::error_code move_contents(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return ec;
  for (const auto& src : entries) {
    fs::path dest = to / src.filename();
    auto src_status = fs::symlink_status(src, ec);
    if (ec) return ec;
    auto dest_status = fs::symlink_status(dest, ec);
    if (fs::is_directory(src_status) && fs::is_directory(dest_status)) {
      if (auto err = move_contents(src, dest)) return err;
      continue;
    }
    if (fs::exists(dest_status)) {
      fs::remove_all(dest, ec);
      if (ec) return ec;
    }
    fs::rename(src, dest, ec);
    if (ec) return ec;
  }
  fs::remove(from, ec);
  return ec;
}

// Where a plain folder at a worktree path waits while git creates the worktree. The leading dot keeps
// it apart from every valid id.
fs::path kept_path(const fs::path& worktree) {
  std::string name = fmt::format(".{}.kept", path_to_utf8(worktree.filename()));
  return worktree.parent_path() / path_from_utf8(name);
}

// A folder without `.git` at the worktree path (files written while git was missing) would make
// `worktree add` refuse for ever: move it aside so the worktree can be created.
TrackedResult<void> set_aside_plain_folder(const fs::path& worktree) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(worktree, ec))) return {};
  fs::path kept = kept_path(worktree);
  if (exists_no_follow(kept)) {
    if (auto err = move_contents(worktree, kept)) return std::unexpected(io_error(err));
    return {};
  }
  fs::rename(worktree, kept, ec);
  if (ec) return std::unexpected(io_error(ec));
  return {};
}

// Brings the set-aside files back: into the new worktree, or back to where they stood when no
// worktree was made. Files stay in the kept folder when that fails; the next call retries.
void restore_kept_folder(const fs::path& worktree) {
  fs::path kept = kept_path(worktree);
  if (!exists_no_follow(kept)) return;
  std::error_code ec;
  if (exists_no_follow(worktree / ".git")) {
    (void)move_contents(kept, worktree);
  } else if (!exists_no_follow(worktree)) {
    fs::rename(kept, worktree, ec);
  }
}

TrackedResult<void> add_worktree(const fs::path& seed, const std::string& location, const std::string& branch) {
  auto first = store_git(seed, {"worktree", "add", "-b", branch, "--", location, "main"}, GIT_SETUP_TIMEOUT);
  if (first) return {};
  const GitError& error = first.error();
  switch (error.kind) {
    case GitErrorKind::TimedOut: return std::unexpected(TrackedError{TrackedErrorKind::GitFailed, "worktree add timed out"});
    case GitErrorKind::Io: return std::unexpected(TrackedError{TrackedErrorKind::Io, error.detail});
    case GitErrorKind::SpawnFailed: return std::unexpected(tracked_error_from_git(error));
    case GitErrorKind::NonZeroExit: break;
  }
  std::string lower = error.detail;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.find("already exists") == std::string::npos && lower.find("already used by worktree") == std::string::npos) {
    return std::unexpected(TrackedError{TrackedErrorKind::WorktreeFailed, error.detail});
  }
  // The branch outlived its folder (or a stale entry still holds it): check it out again, history and all.
  prune_worktrees(seed);
  auto again = store_git(seed, {"worktree", "add", "--", location, branch}, GIT_SETUP_TIMEOUT);
  if (again) return {};
  switch (again.error().kind) {
    case GitErrorKind::TimedOut:
      return std::unexpected(TrackedError{TrackedErrorKind::GitFailed, "worktree add (fallback) timed out"});
    case GitErrorKind::NonZeroExit:
      return std::unexpected(TrackedError{TrackedErrorKind::WorktreeFailed, again.error().detail});
    case GitErrorKind::Io: return std::unexpected(TrackedError{TrackedErrorKind::Io, again.error().detail});
    case GitErrorKind::SpawnFailed: break;
  }
  return std::unexpected(tracked_error_from_git(again.error()));
}

}  // namespace

namespace {

std::vector<std::string> store_argv(const fs::path& repo, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"-C", path_to_utf8(repo)};
  argv.insert(argv.end(), STORE_CONFIG.begin(), STORE_CONFIG.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

GitResult run_store_git(const fs::path& repo, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                        const std::optional<std::string>& input) {
  return run_git_with_timeout(store_argv(repo, args), input, timeout);
}

GitResult run_store_git_both_streams(const fs::path& repo, const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout) {
  return run_git_with_timeout_both_streams(store_argv(repo, args), timeout);
}

std::string to_string(const TrackedError& error) {
  switch (error.kind) {
    case TrackedErrorKind::GitUnavailable: return "git unavailable \u2014 tracked-dir not versioned";
    case TrackedErrorKind::GitFailed: return fmt::format("git failed: {}", error.detail);
    case TrackedErrorKind::Io: return fmt::format("io error: {}", error.detail);
    case TrackedErrorKind::InvalidId:
      return fmt::format("invalid id: {} (must match [A-Za-z0-9_-]+)", quoted_form(error.detail));
    case TrackedErrorKind::WorktreeFailed: return fmt::format("worktree add failed: {}", error.detail);
    case TrackedErrorKind::InvalidTrigger:
      return fmt::format("invalid trigger: {} (must be one of boot|pulse|commune|signoff)", quoted_form(error.detail));
  }
  return "tracked store error";
}

bool validate_id_chars(std::string_view id) {
  // A leading "-" would read as an option wherever the id meets a command line.
  if (id.empty() || id.front() == '-') return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

TrackedError tracked_error_from_git(const GitError& error) {
  switch (error.kind) {
    case GitErrorKind::SpawnFailed:
      if (!git_unavailable_warned.exchange(true)) {
        std::fputs("WARNING: git unavailable \u2014 tracked-dir not versioned (commune/signoff still functional)\n",
                   stderr);
      }
      return {TrackedErrorKind::GitUnavailable, ""};
    case GitErrorKind::TimedOut: return {TrackedErrorKind::GitFailed, "git timed out"};
    case GitErrorKind::NonZeroExit: return {TrackedErrorKind::GitFailed, error.detail};
    case GitErrorKind::Io: return {TrackedErrorKind::Io, error.detail};
  }
  return {TrackedErrorKind::GitFailed, to_string(error)};
}

TrackedResult<fs::path> ensure_seed() {
  fs::path seed = seed_path();
  if (seed_has_main(seed)) {
    prune_worktrees(seed);
    // Legacy files that turned up after the store was set up; whatever happens there is reported by
    // the migration itself and never fails the seed.
    (void)migrate_legacy(/*orphan_recovery=*/true);
    return seed;
  }
  if (auto done = bootstrap_seed(seed); !done) return std::unexpected(done.error());
  (void)migrate_legacy(/*orphan_recovery=*/false);
  return seed;
}

TrackedResult<fs::path> ensure_worktree(WorktreeKind kind, std::string_view id) {
  if (!validate_id_chars(id)) return std::unexpected(TrackedError{TrackedErrorKind::InvalidId, std::string(id)});
  auto seed = ensure_seed();
  if (!seed) return std::unexpected(seed.error());
  prune_worktrees(*seed);

  bool agent = kind == WorktreeKind::Agent;
  fs::path worktree = agent ? agent_worktree_path(id) : project_worktree_path(id);
  if (exists_no_follow(worktree / ".git")) {
    restore_kept_folder(worktree);
    return worktree;
  }
  std::string branch = agent ? agent_branch_name(id) : project_branch_name(id);
  std::string location = fmt::format("../{}/{}", agent ? "agents" : "projects", id);

  if (auto aside = set_aside_plain_folder(worktree); !aside) return std::unexpected(aside.error());
  auto added = add_worktree(*seed, location, branch);
  restore_kept_folder(worktree);
  if (!added) return std::unexpected(added.error());
  return worktree;
}

TrackedResult<fs::path> ensure_agent_worktree(std::string_view id) { return ensure_worktree(WorktreeKind::Agent, id); }

TrackedResult<fs::path> ensure_project_worktree(std::string_view name) {
  return ensure_worktree(WorktreeKind::Project, name);
}

std::string compose_commit_message(std::string_view subject, std::string_view trailers) {
  if (trailers.empty()) return std::string(subject);
  return fmt::format("{}\n\n{}", subject, trailers);
}

TrackedResult<void> commit_payload(const fs::path& worktree, const std::vector<std::string>& files,
                                   std::string_view subject, TrailerScope scope, std::chrono::milliseconds timeout) {
  for (const auto& file : files) {
    if (auto out = store_git(worktree, {"add", "--", file}, timeout); !out) {
      return std::unexpected(tracked_error_from_git(out.error()));
    }
  }
  // The provenance of where the writer runs (the user's project), not of the worktree.
  std::string message = compose_commit_message(subject, stamp().commit_trailers(scope));
  std::vector<std::string> args = identity_args();
  for (const auto& arg : {std::string("commit"), std::string("--allow-empty-message"), std::string("-m"), message}) {
    args.push_back(arg);
  }
  if (auto out = store_git(worktree, args, timeout); !out) return std::unexpected(tracked_error_from_git(out.error()));
  return {};
}

TrackedResult<void> commit_agent_payload(std::string_view id, const std::vector<std::string>& files,
                                         std::string_view subject) {
  return commit_agent_payload_with_timeout(id, files, subject, GIT_QUERY_TIMEOUT);
}

TrackedResult<void> commit_agent_payload_with_timeout(std::string_view id, const std::vector<std::string>& files,
                                                      std::string_view subject, std::chrono::milliseconds timeout) {
  auto worktree = ensure_agent_worktree(id);
  if (!worktree) return std::unexpected(worktree.error());
  return commit_payload(*worktree, files, subject, TrailerScope::Agent, timeout);
}

TrackedResult<void> commit_project_payload(std::string_view project, const std::vector<std::string>& files,
                                           std::string_view subject) {
  auto worktree = ensure_project_worktree(project);
  if (!worktree) return std::unexpected(worktree.error());
  return commit_payload(*worktree, files, subject, TrailerScope::Project, GIT_QUERY_TIMEOUT);
}

std::string cap_short_50(std::string_view text) { return cap_first_line(text, 50); }

std::string compose_commit_subject(std::string_view kind, std::string_view id, std::string_view sub,
                                   std::string_view body) {
  std::string short_form = cap_short_50(body);
  if (short_form.empty()) return fmt::format("{}: {} {}", kind, id, sub);
  return fmt::format("{}: {} {} \u2014 {}", kind, id, sub, short_form);
}

}  // namespace common
