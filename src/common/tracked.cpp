#include "common/tracked.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/context_lock.hpp"
#include "common/git_files.hpp"
#include "common/legacy_migration.hpp"
#include "common/quoted.hpp"
#include "common/sessions_log.hpp"
#include "common/test_margin.hpp"
#include "common/utf8.hpp"
#include "common/whitespace.hpp"
#include "common/zelkery.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"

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

bool is_lock_file(const fs::path& path) {
  std::error_code ec;
  return path_to_utf8(path.filename()).ends_with(".lock") && fs::is_regular_file(fs::symlink_status(path, ec));
}

void add_locks_in(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_lock_file(it->path())) out.push_back(it->path());
  }
}

// Removes the listed lock files that `doomed` picks; answers how many went.
std::size_t remove_locks_if(const std::vector<fs::path>& locks, const auto& doomed) {
  std::size_t removed = 0;
  for (const auto& lock : locks) {
    std::error_code ec;
    auto written = fs::last_write_time(lock, ec);
    if (ec || !doomed(written)) continue;
    if (fs::remove(lock, ec) && !ec) ++removed;
  }
  return removed;
}

// The store's lock files created since `start`: the ones a git we just ended can have left. The
// slack covers file times that lag the clock by a tick.
void clear_locks_since(std::chrono::time_point<fs::file_time_type::clock> start) {
  const auto from = start - std::chrono::milliseconds(50);
  (void)remove_locks_if(store_lock_files(seed_path()), [&](fs::file_time_type written) { return written >= from; });
}

GitResult store_git(const fs::path& repo, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                    const std::optional<std::string>& input = std::nullopt) {
  const auto start = fs::file_time_type::clock::now();
  auto out = run_store_git(repo, args, timeout, input);
  // A git ended at its time-out (and reaped by then) cannot remove its own locks; left in place they
  // would refuse every later commit.
  if (!out && out.error().kind == GitErrorKind::TimedOut) clear_locks_since(start);
  return out;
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

// A path git wrote into one of the link files, taken relative to the folder that holds the file.
fs::path linked_path(std::string_view text, const fs::path& base) {
  fs::path path = path_from_utf8(trim(text));
  return path.is_relative() ? base / path : path;
}

bool same_entry(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  bool same = fs::equivalent(a, b, ec);
  return same && !ec;
}

// Whether the worktree and the seed still name each other: its `.git` file leads to an entry of this
// seed, and that entry's `gitdir` leads back. A moved or copied home breaks both; a removed entry the first.
bool worktree_linked(const fs::path& worktree, const fs::path& seed) {
  auto admin = worktree_admin_dir(worktree);
  if (!admin || !same_entry(admin->parent_path().parent_path(), seed)) return false;
  std::error_code ec;
  if (!fs::is_regular_file(*admin / "HEAD", ec)) return false;
  auto back = read_file_bytes(*admin / "gitdir");
  return back && same_entry(linked_path(*back, *admin), worktree / ".git");
}

// Whether `git worktree prune` could find an entry of the seed to drop: one that is no folder, or
// whose `gitdir` leads to no `.git` that names it back (its worktree removed, moved, or held by
// another entry). Entries git keeps locked do not count. Read from the files, so that a store whose
// worktrees are all sound, the usual case, starts no git for it.
bool seed_has_prunable_entries(const fs::path& seed) {
  std::error_code ec;
  for (fs::directory_iterator it(seed / "worktrees", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    std::error_code look;
    if (!fs::is_directory(fs::symlink_status(entry, look))) return true;
    if (exists_no_follow(entry / "locked")) continue;
    auto text = read_file_bytes(entry / "gitdir");
    if (!text || trim(*text).empty()) return true;
    const fs::path dot_git = linked_path(*text, entry);
    const auto admin = worktree_admin_dir(dot_git.parent_path());
    if (dot_git.filename() != ".git" || !admin || !same_entry(*admin, entry)) return true;
  }
  // A folder that cannot be listed is left to git.
  return ec && ec != std::errc::no_such_file_or_directory;
}

// A home copied elsewhere leaves each `.git` naming the entry in the old home's seed, which git's
// repair would rewrite to point here: that would break the old home. Point it at this seed's entry of
// the same name instead, and let the repair mend the way back.
void point_at_own_seed(const fs::path& worktree, const fs::path& seed) {
  auto admin = worktree_admin_dir(worktree);
  std::error_code ec;
  if (!admin || !fs::is_directory(*admin, ec) || same_entry(admin->parent_path().parent_path(), seed)) return;
  fs::path own = seed / "worktrees" / admin->filename();
  if (!fs::is_directory(own, ec)) return;
  (void)atomic_write_string_unique(worktree / ".git", fmt::format("gitdir: {}\n", path_to_utf8(own)));
}

// Lets git mend the links of the worktrees whose links no longer hold, before any prune could drop
// the entries that a repair brings back. Answers how many it handed to git, and whether git mended
// them all.
std::pair<std::size_t, bool> repair_worktree_links(const fs::path& seed) {
  std::vector<std::string> args = {"worktree", "repair"};
  for (const auto& folder : store_worktree_folders()) {
    if (worktree_linked(folder, seed)) continue;
    point_at_own_seed(folder, seed);
    args.push_back(path_to_utf8(folder));
  }
  if (args.size() == 2) return {0, true};
  return {args.size() - 2, store_git(seed, args, GIT_SETUP_TIMEOUT).has_value()};
}

// A worktree whose `.git` leads nowhere git can mend (its entry in the seed is gone): checked out
// again on its branch, its files, the newest words, laid back over the checkout.
TrackedResult<void> reattach_worktree(const fs::path& seed, const fs::path& worktree, const std::string& location,
                                      const std::string& branch) {
  std::error_code ec;
  fs::remove(worktree / ".git", ec);
  if (ec) return std::unexpected(io_error(ec));
  if (auto aside = set_aside_plain_folder(worktree); !aside) return std::unexpected(aside.error());
  auto added = add_worktree(seed, location, branch);
  restore_kept_folder(worktree);
  return added;
}

std::string worktree_location(WorktreeKind kind, std::string_view id) {
  return fmt::format("../{}/{}", kind == WorktreeKind::Agent ? "agents" : "projects", id);
}

std::string worktree_branch(WorktreeKind kind, std::string_view id) {
  return kind == WorktreeKind::Agent ? agent_branch_name(id) : project_branch_name(id);
}

// The branch of a worktree of the store, by the folder it sits in.
std::string own_branch(const fs::path& worktree) {
  const WorktreeKind kind = worktree.parent_path().filename() == "agents" ? WorktreeKind::Agent : WorktreeKind::Project;
  return worktree_branch(kind, path_to_utf8(worktree.filename()));
}

// Only git's own refusal counts: a slow disk's time-out says nothing about the index.
bool index_unreadable(const fs::path& worktree) {
  auto listed = store_git(worktree, {"ls-files", "--stage"}, GIT_QUERY_TIMEOUT);
  return !listed && listed.error().kind == GitErrorKind::NonZeroExit;
}

// A damaged index refuses every add and commit: a fresh one read from HEAD loses nothing committed,
// and the files on disk are staged again by the caller.
bool rebuild_index(const fs::path& worktree) {
  auto admin = worktree_admin_dir(worktree);
  if (!admin) return false;
  std::error_code ec;
  fs::remove(*admin / "index", ec);
  if (ec) return false;
  return store_git(worktree, {"read-tree", "HEAD"}, GIT_SETUP_TIMEOUT).has_value();
}

// What a worktree's HEAD names, read from git's file for it in the seed's entry. Only its own branch
// lets saves reach that branch's history.
enum class HeadKind { OwnBranch, Commit, OtherBranch, Unreadable };
struct WorktreeHead {
  HeadKind kind = HeadKind::Unreadable;
  std::string value;  // Commit: the object id; OtherBranch: the ref ("refs/heads/...")
};

bool is_full_object_id(std::string_view text) {
  constexpr std::size_t kShortestObjectId = 40;
  return text.size() >= kShortestObjectId && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

WorktreeHead read_worktree_head(const fs::path& worktree, std::string_view branch) {
  auto admin = worktree_admin_dir(worktree);
  auto text = admin ? read_file_bytes(*admin / "HEAD") : std::nullopt;
  if (!text) return {};
  const std::string_view line = trim(*text);
  constexpr std::string_view kHeads = "ref: refs/heads/";
  if (line.starts_with(kHeads) && line.substr(kHeads.size()) == branch) return {HeadKind::OwnBranch, ""};
  if (line.starts_with(kHeads) && line.size() > kHeads.size()) return {HeadKind::OtherBranch, std::string(line.substr(5))};
  if (is_full_object_id(line)) return {HeadKind::Commit, std::string(line)};
  return {};
}

// Points the worktree's HEAD at its own branch again by writing git's file for it in the seed's entry;
// the branch and its history are untouched.
Result<void> point_head_at_branch(const fs::path& worktree, std::string_view branch) {
  auto admin = worktree_admin_dir(worktree);
  if (!admin) return fail("its .git names no entry in the seed");
  return atomic_write_string_unique(*admin / "HEAD", fmt::format("ref: refs/heads/{}\n", branch));
}

std::string short_id(std::string_view id) { return std::string(id.substr(0, 12)); }

// The commit the worktree's own branch names now.
Result<std::string> branch_tip(const fs::path& worktree, std::string_view branch) {
  auto tip = store_git(worktree, {"rev-parse", "--verify", "--quiet", fmt::format("refs/heads/{}^{{commit}}", branch)},
                       GIT_QUERY_TIMEOUT);
  if (!tip) return fail(to_string(tracked_error_from_git(tip.error())));
  return *tip;
}

// Once HEAD was pointed at its branch, with the index and files standing at `at` (the commit the branch
// was moved up to, or its tip as checked out): a writer that does not take the context's lock may have
// moved the branch on meanwhile, which would leave HEAD naming a commit the worktree does not hold, and
// the next save in place would undo that writer's commit. The index and files are then brought from `at`
// up to the tip as a checkout brings them, the user's uncommitted changes carried along; where git
// refuses, HEAD is detached at `at` again, as the worktree stands, and the refusal is said.
Result<void> bring_up_to_tip(const fs::path& worktree, std::string_view branch, const std::string& at) {
  // HEAD goes back to `at`, where the index and files stand, on every road that does not reach the tip.
  const auto detach_at = [&] {
    if (auto admin = worktree_admin_dir(worktree)) (void)atomic_write_string_unique(*admin / "HEAD", at + "\n");
  };
  auto tip = branch_tip(worktree, branch);
  if (!tip) {
    detach_at();
    return fail(fmt::format("{} could not be read once HEAD was pointed at it ({}); HEAD is left detached at {}: run "
                            "`zelk doctor --fix` again",
                            branch, tip.error().message, short_id(at)));
  }
  if (*tip == at) return {};
  // Files rewritten with the same text (the program's own, laid back) would otherwise count as changed.
  (void)store_git(worktree, {"update-index", "-q", "--refresh"}, GIT_SETUP_TIMEOUT);
  auto up = store_git(worktree, {"read-tree", "-m", "-u", at, *tip}, GIT_SETUP_TIMEOUT);
  if (up) return {};
  detach_at();
  return fail(fmt::format("{} moved on to {} meanwhile, and bringing the worktree up to it failed ({}); HEAD is left "
                          "detached at {}: run `zelk doctor --fix` again",
                          branch, short_id(*tip), to_string(tracked_error_from_git(up.error())), short_id(at)));
}

// Points HEAD at its branch once the index and files stand at `at`, and makes sure they stand at the
// branch's tip then (see bring_up_to_tip).
Result<void> put_head_on_branch(const fs::path& worktree, std::string_view branch, const std::string& at) {
  if (auto pointed = point_head_at_branch(worktree, branch); !pointed) return pointed;
  return bring_up_to_tip(worktree, branch, at);
}

// Where a HEAD detached at a commit stands against its branch's tip.
enum class Detached { AtTip, Ahead, Behind, Apart, NoBranch };
struct DetachedPlace {
  Detached where = Detached::Apart;
  std::string tip;  // empty for NoBranch
};

// Whether `ancestor` is one of the commits `descendant` is built on; the error text when git cannot tell.
Result<bool> is_ancestor(const fs::path& worktree, const std::string& ancestor, const std::string& descendant) {
  auto out = store_git(worktree, {"merge-base", "--is-ancestor", ancestor, descendant}, GIT_QUERY_TIMEOUT);
  if (out) return true;
  if (out.error().kind == GitErrorKind::NonZeroExit && trim(out.error().detail).empty()) return false;
  return fail(to_string(tracked_error_from_git(out.error())));
}

Result<DetachedPlace> place_of_detached_head(const fs::path& worktree, std::string_view branch, const std::string& id) {
  const std::string ref = fmt::format("refs/heads/{}", branch);
  auto tip = store_git(worktree, {"rev-parse", "--verify", "--quiet", ref + "^{commit}"}, GIT_QUERY_TIMEOUT);
  if (!tip && tip.error().kind != GitErrorKind::NonZeroExit) return fail(to_string(tracked_error_from_git(tip.error())));
  if (!tip) return DetachedPlace{Detached::NoBranch, ""};
  if (*tip == id) return DetachedPlace{Detached::AtTip, *tip};
  auto ahead = is_ancestor(worktree, *tip, id);
  if (!ahead) return std::unexpected(ahead.error());
  if (*ahead) return DetachedPlace{Detached::Ahead, *tip};
  auto behind = is_ancestor(worktree, id, *tip);
  if (!behind) return std::unexpected(behind.error());
  return DetachedPlace{*behind ? Detached::Behind : Detached::Apart, *tip};
}

// How a detached HEAD's place reads after "detached at <commit>".
std::string place_text(Detached where, std::string_view branch) {
  switch (where) {
    case Detached::AtTip: return fmt::format(", the tip of {}", branch);
    case Detached::Ahead: return fmt::format(", ahead of {}", branch);
    case Detached::Behind: return fmt::format(", an older commit of {}", branch);
    case Detached::Apart: return fmt::format(", which holds commits that {} lacks", branch);
    case Detached::NoBranch: return fmt::format(" ({} is gone)", branch);
  }
  return "";
}

// What brings the commits of a detached HEAD that its branch lacks into the branch: `doctor --fix`
// merges the branch into that HEAD (a merge holds both sides and descends from the branch's tip) and
// moves the branch up to it. Only a file both sides changed waits on the user, and --fix says how.
std::string what_fix_does_apart(std::string_view branch) {
  return fmt::format("it merges {0} into that HEAD and moves {0} up to the merge; should both sides have changed a "
                     "file, it leaves that file for you to settle and says how",
                     branch);
}

// The file names git lists, one a line behind a tab, when it refuses to switch over changes.
std::vector<std::string> files_git_list(std::string_view said) {
  std::vector<std::string> names;
  for (auto line : split_lines(said)) {
    if (line.starts_with('\t')) names.emplace_back(trim(line));
  }
  return names;
}

std::string files_git_names(std::string_view said) {
  std::string names;
  for (const auto& name : files_git_list(said)) names += (names.empty() ? "" : ", ") + name;
  return names;
}

// The program's own files in a worktree, which it rewrites between commits (the session rows waiting
// for their seal, the agent's record): never the user's. A HEAD put back on its branch takes them along
// as they stand, so they never keep it from its branch.
constexpr std::array<std::string_view, 2> OWN_FILES = {SESSIONS_LOG_FILE, "info.json"};

bool is_own_file(std::string_view name) { return std::ranges::find(OWN_FILES, name) != OWN_FILES.end(); }

// Where the program's own files wait while the branch is checked out (agents/.alpha.aside): on disk, so
// that a run killed before it laid them back leaves them for the next, and beside the worktree, where no
// commit takes them and a dot name keeps them apart from every id.
fs::path own_files_aside_path(const fs::path& worktree) {
  return worktree.parent_path() / path_from_utf8(fmt::format(".{}.aside", path_to_utf8(worktree.filename())));
}

// The names of the files one git query lists, one a line.
Result<std::vector<std::string>> listed_files(const fs::path& worktree, const std::vector<std::string>& args) {
  auto out = store_git(worktree, args, GIT_QUERY_TIMEOUT);
  if (!out) return fail(to_string(tracked_error_from_git(out.error())));
  std::vector<std::string> names;
  for (auto line : split_lines(*out)) {
    if (!line.empty()) names.emplace_back(line);
  }
  return names;
}

// The files of the worktree that differ from HEAD: changed, staged or removed, or not tracked at all.
Result<std::vector<std::string>> uncommitted_files(const fs::path& worktree) {
  auto changed = listed_files(worktree, {"diff", "--name-only", "HEAD", "--"});
  if (!changed) return changed;
  auto untracked = listed_files(worktree, {"ls-files", "--others", "--exclude-standard"});
  if (!untracked) return untracked;
  changed->insert(changed->end(), untracked->begin(), untracked->end());
  return changed;
}

// The user's uncommitted changes that checking out `tip` would overwrite: the files that differ from
// HEAD and that `tip` holds otherwise than HEAD. The program's own files are carried across instead.
Result<std::vector<std::string>> changes_in_the_way(const fs::path& worktree, const std::string& tip) {
  auto uncommitted = uncommitted_files(worktree);
  if (!uncommitted) return uncommitted;
  auto differing = listed_files(worktree, {"diff", "--name-only", "HEAD", tip, "--"});
  if (!differing) return differing;
  std::vector<std::string> names;
  for (const auto& name : *uncommitted) {
    if (!is_own_file(name) && std::ranges::find(*differing, name) != differing->end()) names.push_back(name);
  }
  return names;
}

// A path or file name as a command the user copies must hold it: between double quotes when it holds
// anything a shell or cmd would split or read (a blank above all, as in many Windows home folders).
std::string typed(std::string_view word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._-/\\:@+,=").find(c) != std::string_view::npos || static_cast<unsigned char>(c) >= 0x80;
  });
  return plain ? std::string(word) : fmt::format("\"{}\"", word);
}

// Text put into a format string stands for itself: its braces doubled.
std::string literal_braces(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '{' || c == '}') out += c;
  }
  return out;
}

// " a b c": the names as words of a command.
std::string typed_words(const std::vector<std::string>& names) {
  std::string words;
  for (const auto& name : names) words += " " + typed(name);
  return words;
}

std::string joined_names(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// How the user keeps uncommitted changes that a switch back to the branch would overwrite: committed where
// they stand, they become commits of that HEAD, which `doctor --fix` merges the branch into, settling
// any file both sides changed with the user. A stash would carry them over the switch only to conflict
// when popped, leaving git's conflict markers in the stored context.
std::string keep_changes_advice(const fs::path& worktree, std::string_view branch,
                                const std::vector<std::string>& names) {
  const std::string spaced = names.empty() ? std::string(" -A") : typed_words(names);
  const std::string at = typed(path_to_utf8(worktree));
  return fmt::format("to keep them, commit them where they are (`git -C {0} add{1}` and `git -C {0} commit -m \"keep "
                     "my changes\"`), then run `zelk doctor --fix`, which merges {2} into them; not `git stash`: its "
                     "pop onto {2} would leave git's conflict markers in the stored context",
                     at, spaced, branch);
}

// A file of its own that the worktree did not have is set aside as an empty file of its name and this
// ending, and laid back by removing it again.
constexpr std::string_view ABSENT_TAG = ".absent";

// Keeps what one of the program's own files holds (or that it is not there) in the aside folder.
Result<void> keep_aside(const fs::path& worktree, const fs::path& aside, const std::string& name) {
  const fs::path file = worktree / path_from_utf8(name);
  if (!exists_no_follow(file)) return atomic_write_string_unique(aside / path_from_utf8(name + std::string(ABSENT_TAG)), "");
  auto text = read_file_bytes(file);
  if (!text) return fail(fmt::format("could not set {} aside: it cannot be read", name));
  return atomic_write_string_unique(aside / path_from_utf8(name), *text);
}

// Puts one file in the worktree and the index as HEAD has it, or takes it out of both when HEAD has none;
// an entry a merge left unmerged is settled so too.
Result<void> put_as_head_has_it(const fs::path& worktree, const std::string& name) {
  std::error_code gone;
  const bool in_head = store_git(worktree, {"cat-file", "-e", "HEAD:" + name}, GIT_QUERY_TIMEOUT).has_value();
  auto put = in_head ? store_git(worktree, {"checkout", "HEAD", "--", name}, GIT_SETUP_TIMEOUT)
                     : store_git(worktree, {"rm", "--cached", "-q", "--ignore-unmatch", "--", name}, GIT_QUERY_TIMEOUT);
  if (put && !in_head) fs::remove(worktree / path_from_utf8(name), gone);
  if (!put) return fail(to_string(tracked_error_from_git(put.error())));
  if (gone) return fail(gone.message());
  return {};
}

// Takes the program's own files that differ from HEAD out of a checkout's way, each as HEAD has it (gone
// when HEAD has none). What they hold is written to the aside folder first, all of it before the
// worktree is touched, so that a run killed at any step after leaves it for lay_back_own_files; on an
// error the caller lays back whatever was set aside.
Result<void> set_own_files_aside(const fs::path& worktree) {
  auto uncommitted = uncommitted_files(worktree);
  if (!uncommitted) return std::unexpected(uncommitted.error());
  std::vector<std::string> own;
  for (const auto& name : *uncommitted) {
    if (is_own_file(name) && std::ranges::find(own, name) == own.end()) own.push_back(name);
  }
  if (own.empty()) return {};
  const fs::path aside = own_files_aside_path(worktree);
  std::error_code ec;
  fs::create_directories(aside, ec);
  if (ec) return fail(fmt::format("could not make {}: {}", path_to_utf8(aside), ec.message()));
  for (const auto& name : own) {
    if (auto kept = keep_aside(worktree, aside, name); !kept) return kept;
  }
  platform::stop_at_test_step("own-files-copied");
  for (const auto& name : own) {
    if (auto put = put_as_head_has_it(worktree, name); !put) {
      return fail(fmt::format("could not set {} aside ({})", name, put.error().message));
    }
  }
  return {};
}

// Lays back what a killed run left aside, then answers the lock that keeps an agent's session rows still
// for as long as the caller works on its own files; a project's worktree keeps no rows and has none.
Result<std::optional<platform::FileLock>> hold_own_files(const fs::path& worktree,
                                                         std::chrono::milliseconds wait = SESSION_LOG_LOCK_WAIT) {
  if (worktree.parent_path().filename() != "agents") {
    if (auto laid = lay_back_own_files(worktree); !laid) return std::unexpected(laid.error());
    return std::optional<platform::FileLock>();
  }
  // The lock lays back what waits aside as it is taken.
  auto lock = lock_session_log(worktree, path_to_utf8(worktree.filename()), wait);
  if (!lock) return fail(to_string(lock.error()));
  return std::optional<platform::FileLock>(std::move(*lock));
}

// What `doctor --fix` holds while it moves a worktree's branch, HEAD or files: the lock of its context,
// which every save of that context takes, then for an agent the session-log lock, which the seal takes
// (the saves' own order). A save waits for them and lands after the repair, never between its steps.
struct RepairLocks {
  platform::FileLock context;
  std::optional<platform::FileLock> own_files;
};

// Why a worktree's locks were not had, in words.
Result<RepairLocks> hold_for_repair(const fs::path& worktree, std::chrono::milliseconds wait) {
  auto context = lock_worktree_context(worktree, wait);
  if (!context) return fail(fmt::format("another writer of it holds its lock ({})", context.error().message));
  auto own_files = hold_own_files(worktree, wait);
  if (!own_files) {
    return fail(fmt::format("its session rows could not be held still ({})", own_files.error().message));
  }
  return RepairLocks{std::move(*context), std::move(*own_files)};
}

// A HEAD detached at an older commit of its branch holds no commit of its own: checking the branch's tip
// out puts it back. The program's own files go along as they stood (their rows and record belong to the
// branch too); git carries the user's uncommitted changes along, or refuses when the branch would
// overwrite one, so nothing of the user's is lost either way. The caller holds the worktree's locks
// (hold_for_repair), which keep an agent's session rows still meanwhile: a row written while its file
// was set aside would be lost. The tip is checked out by its commit, so that what the index and files
// stand at is known when HEAD is pointed at the branch.
Result<std::string> check_branch_out_again(const fs::path& worktree, std::string_view branch, const std::string& where,
                                           std::string_view keep_advice) {
  auto tip = branch_tip(worktree, branch);
  if (!tip) return std::unexpected(tip.error());
  if (auto set_aside = set_own_files_aside(worktree); !set_aside) {
    (void)lay_back_own_files(worktree);
    return std::unexpected(set_aside.error());
  }
  platform::stop_at_test_step("own-files-reset");
  auto out = store_git(worktree, {"checkout", "-q", "--detach", *tip, "--"}, GIT_SETUP_TIMEOUT);
  auto pointed = out ? point_head_at_branch(worktree, branch) : Result<void>{};
  platform::stop_at_test_step("branch-checked-out");
  if (auto laid = lay_back_own_files(worktree); !laid) return std::unexpected(laid.error());
  if (!pointed) return std::unexpected(pointed.error());
  if (out) {
    if (auto up = bring_up_to_tip(worktree, branch, *tip); !up) return std::unexpected(up.error());
    return fmt::format("it was {}; checked {} out, uncommitted changes carried along", where, branch);
  }
  if (out.error().kind != GitErrorKind::NonZeroExit) return fail(to_string(tracked_error_from_git(out.error())));
  const std::string names = files_git_names(out.error().detail);
  const auto listed = files_git_list(out.error().detail);
  const std::string spaced = listed.empty() ? std::string(" -A") : typed_words(listed);
  return fail(fmt::format("it is {}, and checking {} out would overwrite {}; left as it is: {}; or undo them", where,
                          branch,
                          names.empty() ? fmt::format("uncommitted changes ({})", git_text_line(out.error().detail))
                                        : fmt::format("uncommitted changes to {}", names),
                          keep_advice.empty() ? keep_changes_advice(worktree, branch, listed)
                                              : fmt::format(fmt::runtime(keep_advice), spaced)));
}

// Whether a merge waits to be concluded in the worktree (git's MERGE_HEAD in the seed's entry).
bool merge_in_progress(const fs::path& worktree) {
  auto admin = worktree_admin_dir(worktree);
  return admin && exists_no_follow(*admin / "MERGE_HEAD");
}

// The files a merge left conflicted in the index, until they are added.
Result<std::vector<std::string>> unmerged_files(const fs::path& worktree) {
  auto listed = listed_files(worktree, {"diff", "--name-only", "--diff-filter=U", "--"});
  if (!listed) return listed;
  std::vector<std::string> names;
  for (auto& name : *listed) {
    if (std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

// How a merge left with conflicts in `files` is concluded: the user settles them, and `doctor --fix`
// commits it (under the store's identity, so no git identity of the user's is needed) and moves the
// branch up to it.
std::string settle_advice(const fs::path& worktree, std::string_view branch, const std::vector<std::string>& files) {
  return fmt::format("settle {} (keep what holds of both sides, without git's conflict markers), then run `git -C {} "
                     "add{}`, then `zelk doctor --fix`, which commits the merge and moves {} up to it",
                     joined_names(files), typed(path_to_utf8(worktree)), typed_words(files), branch);
}

std::string merge_waiting(const fs::path& worktree, std::string_view branch, const std::vector<std::string>& files) {
  return fmt::format("the merge of {} into it waits for you: both sides changed {}; {}", branch, joined_names(files),
                     settle_advice(worktree, branch, files));
}

// The files that hold lines git's conflict markers begin (`<<<<<<< `, `>>>>>>> `) in the index (no
// commit given) or in a commit: a stored context never reaches the branch so. One git run.
Result<std::vector<std::string>> files_with_markers(const fs::path& worktree, const std::optional<std::string>& commit) {
  std::vector<std::string> args = {"grep", "-l", "-I"};
  if (!commit) args.emplace_back("--cached");
  for (const char* arg : {"-E", "^(<<<<<<<|>>>>>>>) "}) args.emplace_back(arg);
  if (commit) args.push_back(*commit);
  args.emplace_back("--");
  auto out = store_git(worktree, args, GIT_QUERY_TIMEOUT);
  // git grep answers 1, saying nothing, when no line matches.
  if (!out && out.error().kind == GitErrorKind::NonZeroExit && trim(out.error().detail).empty()) {
    return std::vector<std::string>{};
  }
  if (!out) return fail(to_string(tracked_error_from_git(out.error())));
  std::vector<std::string> names;
  for (auto line : split_lines(*out)) {
    std::string_view name = line;
    if (commit && name.starts_with(*commit + ":")) name.remove_prefix(commit->size() + 1);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

// What is said of files that still hold git's conflict markers where a commit would take them into the
// branch, and what settles them.
std::string markers_left(const fs::path& worktree, const std::vector<std::string>& files, bool committed) {
  const std::string at = typed(path_to_utf8(worktree));
  const std::string then = committed ? fmt::format(" and `git -C {} commit -m \"settle {}\"`", at, joined_names(files))
                                     : std::string();
  return fmt::format("{} still {} git's conflict markers; settle {} (keep what holds of both sides, without the "
                     "markers), then run `git -C {} add{}`{}, then `zelk doctor --fix`",
                     joined_names(files), files.size() == 1 ? "holds" : "hold", joined_names(files), at,
                     typed_words(files), then);
}

// What is left of a merge begun in the worktree and not concluded: the user's files still conflicted, or
// only its commit, which --fix makes.
std::string merge_left(const fs::path& worktree, std::string_view branch) {
  std::vector<std::string> users;
  if (auto conflicted = unmerged_files(worktree)) {
    std::ranges::copy_if(*conflicted, std::back_inserter(users), [](const auto& name) { return !is_own_file(name); });
  }
  if (!users.empty()) return merge_waiting(worktree, branch, users);
  if (auto marked = files_with_markers(worktree, std::nullopt); marked && !marked->empty()) {
    return fmt::format("the merge of {} into it waits for you: {}", branch, markers_left(worktree, *marked, false));
  }
  return fmt::format("a merge of {} into it is begun, with nothing left to settle: run --fix to commit it and move {} "
                     "up to it",
                     branch, branch);
}

// The files left unmerged in a worktree on its own branch, where no merge of the store's waits (a `git
// stash pop` or a merge of the user's that stopped on a conflict): told from the index when it can tell,
// and named by git only then. None when git cannot list them.
std::vector<std::string> unmerged_on_branch(const fs::path& worktree) {
  const auto admin = worktree_admin_dir(worktree);
  if (!admin || index_has_unmerged_entries(*admin / "index") == false) return {};
  auto listed = unmerged_files(worktree);
  return listed ? std::move(*listed) : std::vector<std::string>{};
}

// How files left unmerged on the worktree's own branch are settled: by the user, committed where they
// are. A `git stash pop` that stops on a conflict keeps its stash, which would otherwise linger.
std::string settle_on_branch_advice(const fs::path& worktree, const std::vector<std::string>& files) {
  const std::string spaced = typed_words(files);
  const std::string at = typed(path_to_utf8(worktree));
  return fmt::format("settle {0} (keep what holds of both sides, without git's conflict markers), then run `git -C "
                     "{1} add{2}` and `git -C {1} commit -m \"settle {0}\"`; when they came from a `git stash pop`, "
                     "git kept that stash: drop it once they are settled with `git -C {1} stash drop`",
                     joined_names(files), at, spaced);
}

// Puts one file in the index as HEAD has it (out of it when HEAD has none); the file on disk stays.
Result<void> index_as_head_has_it(const fs::path& worktree, const std::string& name) {
  auto out = store_git(worktree, {"reset", "-q", "HEAD", "--", name}, GIT_QUERY_TIMEOUT);
  if (!out) return fail(to_string(tracked_error_from_git(out.error())));
  return {};
}

// Whether the program's own files were set aside for the merge (and are laid back over it after), or
// stand on disk as a writer left them.
enum class OwnFilesNow { Aside, OnDisk };

// A merge in progress whose conflicts are all settled is committed; one with conflicts left says which.
// The program's own files never wait on the user: a conflict in one is settled as HEAD has it, in the
// index only when the file on disk holds rows or a record written since; set aside, they are laid back
// over it by the caller.
Result<void> conclude_merge(const fs::path& worktree, std::string_view branch, OwnFilesNow own) {
  auto conflicted = unmerged_files(worktree);
  if (!conflicted) return std::unexpected(conflicted.error());
  std::vector<std::string> users;
  for (const auto& name : *conflicted) {
    if (!is_own_file(name)) {
      users.push_back(name);
      continue;
    }
    auto put = own == OwnFilesNow::Aside ? put_as_head_has_it(worktree, name) : index_as_head_has_it(worktree, name);
    if (!put) return fail(fmt::format("could not settle {} as HEAD has it ({})", name, put.error().message));
  }
  if (!users.empty()) return fail(merge_waiting(worktree, branch, users));
  // Added as they stood, git's markers and all: the user skipped the settling.
  auto marked = files_with_markers(worktree, std::nullopt);
  if (!marked) return std::unexpected(marked.error());
  if (!marked->empty()) return fail(markers_left(worktree, *marked, false));
  std::vector<std::string> args = identity_args();
  for (const char* arg : {"commit", "--no-edit", "-q"}) args.emplace_back(arg);
  if (auto out = store_git(worktree, args, GIT_SETUP_TIMEOUT); !out) {
    return fail(fmt::format("could not commit the merge of {}: {}", branch, to_string(tracked_error_from_git(out.error()))));
  }
  return {};
}

// A HEAD detached at a commit that its branch lacks (saves made there after a checkout of an older
// commit) is brought back by merging the branch into it: the merge holds both sides and descends from
// the branch's tip, so the branch then moves up to it and no commit is lost. The program's own files are
// set aside as for a checkout (the merge would refuse over them, or take a row written meanwhile), and
// laid back over the merge. Git refuses over the user's uncommitted changes that the merge would
// overwrite; a conflict in the user's files leaves the merge waiting for them, with the way to
// conclude it. A merge the user began is concluded the same way. Answers the commit to move up to. The
// caller holds the worktree's locks (hold_for_repair), as for a checkout.
Result<std::string> merge_branch_in(const fs::path& worktree, std::string_view branch, const std::string& id) {
  const std::string where = fmt::format("it is detached at {}{}", short_id(id), place_text(Detached::Apart, branch));
  OwnFilesNow own = OwnFilesNow::OnDisk;
  if (!merge_in_progress(worktree)) {
    if (auto set_aside = set_own_files_aside(worktree); !set_aside) {
      (void)lay_back_own_files(worktree);
      return std::unexpected(set_aside.error());
    }
    own = OwnFilesNow::Aside;
    std::vector<std::string> args = identity_args();
    for (const char* arg : {"merge", "--no-edit", "--no-ff", "-q"}) args.emplace_back(arg);
    args.emplace_back(branch);
    auto merged = store_git(worktree, args, GIT_SETUP_TIMEOUT);
    platform::stop_at_test_step("branch-merged");
    if (!merged && !merge_in_progress(worktree)) {
      (void)lay_back_own_files(worktree);
      if (merged.error().kind != GitErrorKind::NonZeroExit) return fail(to_string(tracked_error_from_git(merged.error())));
      const std::string names = files_git_names(merged.error().detail);
      return fail(fmt::format("{}, and merging {} into it would overwrite {}; left as it is: {}; or undo them", where,
                              branch,
                              names.empty() ? fmt::format("uncommitted changes ({})", git_text_line(merged.error().detail))
                                            : fmt::format("uncommitted changes to {}", names),
                              keep_changes_advice(worktree, branch, files_git_list(merged.error().detail))));
    }
  }
  auto concluded = merge_in_progress(worktree) ? conclude_merge(worktree, branch, own) : Result<void>{};
  if (auto laid = lay_back_own_files(worktree); !laid) return std::unexpected(laid.error());
  if (!concluded) return fail(fmt::format("{}; {}", where, concluded.error().message));
  auto head = store_git(worktree, {"rev-parse", "--verify", "HEAD"}, GIT_QUERY_TIMEOUT);
  if (!head) return fail(to_string(tracked_error_from_git(head.error())));
  return *head;
}

// Moves the branch up to `commit` from the tip read before (a save that moved it meanwhile makes this
// refuse, and nothing is lost); never to a commit whose files hold git's conflict markers.
Result<void> move_branch_up(const fs::path& worktree, std::string_view branch, const std::string& commit,
                            const std::string& tip) {
  auto marked = files_with_markers(worktree, commit);
  if (!marked) return std::unexpected(marked.error());
  if (!marked->empty()) return fail(markers_left(worktree, *marked, true));
  const std::string ref = fmt::format("refs/heads/{}", branch);
  auto moved = store_git(worktree, {"update-ref", ref, commit, tip}, GIT_QUERY_TIMEOUT);
  if (!moved) return fail(to_string(tracked_error_from_git(moved.error())));
  platform::stop_at_test_step("branch-moved-up");
  return {};
}

// How files left unmerged where no merge waits (a `git stash pop` that stopped on a conflict) are
// settled: by the user, committed where they are; `doctor --fix` then brings that commit into the branch.
std::string settle_unmerged_advice(const fs::path& worktree, std::string_view branch,
                                   const std::vector<std::string>& files) {
  const std::string at = typed(path_to_utf8(worktree));
  return fmt::format("settle {0} (keep what holds of both sides, without git's conflict markers), then run `git -C "
                     "{1} add{2}` and `git -C {1} commit -m \"settle {0}\"`; when they came from a `git stash pop`, "
                     "git kept that stash: drop it with `git -C {1} stash drop`; then run `zelk doctor --fix`, which "
                     "merges {3} into that commit",
                     joined_names(files), at, typed_words(files), branch);
}

// A HEAD detached at a commit, put back on its branch without losing a commit: at the tip, or below
// commits of its own (the branch is moved up to it first), it is pointed at the branch; at an older
// commit of the branch, the branch is checked out; with commits the branch lacks, or a merge waiting,
// the branch is merged into it, as often as saves moved the branch meanwhile, and moved up to the merge.
// Files left unmerged with no merge waiting are the user's to settle first.
Result<std::string> reattach_detached_head(const fs::path& worktree, std::string_view branch, const std::string& id) {
  auto place = place_of_detached_head(worktree, branch, id);
  if (!place) return std::unexpected(place.error());
  const bool merging = merge_in_progress(worktree);
  if (!merging) {
    if (const auto unmerged = unmerged_files(worktree); unmerged && !unmerged->empty()) {
      return fail(fmt::format("it is detached at {}{}, and {} {} left unmerged: {}", short_id(id),
                              place_text(place->where, branch), joined_names(*unmerged),
                              unmerged->size() == 1 ? "is" : "are", settle_unmerged_advice(worktree, branch, *unmerged)));
    }
  }
  if (merging || place->where == Detached::Apart) {
    std::string tip = place->tip;
    std::string merged = id;
    // Each round merges the branch as it stands now; a save that moved it while a merge waited for the
    // user is merged in by the next round.
    for (int round = 0;; ++round) {
      auto head = merge_branch_in(worktree, branch, merged);
      if (!head) return std::unexpected(head.error());
      merged = *head;
      auto now = store_git(worktree, {"rev-parse", "--verify", "--quiet", fmt::format("refs/heads/{}^{{commit}}", branch)},
                           GIT_QUERY_TIMEOUT);
      if (!now) return fail(to_string(tracked_error_from_git(now.error())));
      tip = *now;
      auto holds = is_ancestor(worktree, tip, merged);
      if (!holds) return std::unexpected(holds.error());
      if (*holds) break;
      if (round == 2) return fail(fmt::format("{} kept moving while it was merged in; run --fix again", branch));
    }
    if (auto moved = move_branch_up(worktree, branch, merged, tip); !moved) {
      return fail(fmt::format("it is detached at {}; {}", short_id(merged), moved.error().message));
    }
    if (auto put = put_head_on_branch(worktree, branch, merged); !put) return std::unexpected(put.error());
    return fmt::format("it was detached at {}{}; merged {} into it and moved {} up to the merge", short_id(id),
                       place_text(merging ? place->where : Detached::Apart, branch), branch, branch);
  }
  switch (place->where) {
    case Detached::AtTip: break;
    case Detached::Behind:
      return check_branch_out_again(
          worktree, branch, fmt::format("detached at {}{}", short_id(id), place_text(Detached::Behind, branch)), "");
    case Detached::Apart: break;  // merged above
    case Detached::Ahead:
    case Detached::NoBranch: {
      if (auto moved = move_branch_up(worktree, branch, id, place->tip); !moved) {
        return fail(fmt::format("it is detached at {}{}; {}", short_id(id), place_text(place->where, branch),
                                moved.error().message));
      }
      break;
    }
  }
  if (auto put = put_head_on_branch(worktree, branch, id); !put) return std::unexpected(put.error());
  return place->where == Detached::AtTip ? fmt::format("it was detached at the tip of {}", branch)
                                         : fmt::format("{} moved up to {}, where it was detached", branch, short_id(id));
}

// Whether the store holds the branch `ref` ("refs/heads/...") names, read from its files: a loose ref
// or a line of packed-refs.
bool store_has_ref(const fs::path& seed, std::string_view ref) {
  if (exists_no_follow(seed / path_from_utf8(ref))) return true;
  if (std::ifstream packed(seed / "packed-refs"); packed) {
    std::string line;
    while (std::getline(packed, line)) {
      if (line.ends_with(fmt::format(" {}", ref))) return true;
    }
  }
  return false;
}

// Puts a HEAD that names anything but the worktree's own branch back on it. Nothing when it is on it;
// else what was done, or why it was not.
std::optional<Result<std::string>> reattach_head(const fs::path& worktree, std::string_view branch) {
  const WorktreeHead head = read_worktree_head(worktree, branch);
  switch (head.kind) {
    case HeadKind::OwnBranch: return std::nullopt;
    case HeadKind::Commit: return reattach_detached_head(worktree, branch, head.value);
    case HeadKind::OtherBranch:
    case HeadKind::Unreadable: break;
  }
  if (head.kind == HeadKind::Unreadable || !store_has_ref(seed_path(), head.value)) {
    if (auto pointed = point_head_at_branch(worktree, branch); !pointed) return std::unexpected(pointed.error());
    return std::string("it could not be read");
  }
  // On another branch of the user's: the branch is checked out as for an older commit, the user's
  // commits staying on theirs, and their uncommitted changes carried along or refused over.
  // Both go into a format string: a brace is legal in a branch name and in a path.
  const std::string at = literal_braces(typed(path_to_utf8(worktree)));
  const std::string other = literal_braces(head.value.substr(std::string_view("refs/heads/").size()));
  return check_branch_out_again(
      worktree, branch, fmt::format("on {}", head.value),
      fmt::format("to keep them, commit them on {0} (`git -C {1} add{{0}}` and `git -C {1} commit -m \"keep my "
                  "changes\"`), where they stay, then run `zelk doctor --fix`",
                  other, at));
}

// A HEAD cut short or overwritten (a crash, a disk fault) would refuse every later commit, or start a
// branch afresh: pointed at its own branch again. A HEAD a user moved (detached, or on a branch that
// exists) is the user's, and stays.
void mend_unreadable_head(const fs::path& worktree, std::string_view branch) {
  const WorktreeHead head = read_worktree_head(worktree, branch);
  const bool unreadable = head.kind == HeadKind::Unreadable ||
                          (head.kind == HeadKind::OtherBranch && !store_has_ref(seed_path(), head.value));
  if (unreadable) (void)point_head_at_branch(worktree, branch);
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

GitResult run_store_git_bytes(const fs::path& repo, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout, const std::optional<std::string>& input) {
  return run_git_with_timeout_bytes(store_argv(repo, args), input, timeout);
}

GitResult run_store_git_both_streams(const fs::path& repo, const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout) {
  return run_git_with_timeout_both_streams(store_argv(repo, args), timeout);
}

std::string to_string(const TrackedError& error) {
  switch (error.kind) {
    case TrackedErrorKind::GitUnavailable: return "git unavailable \u2014 tracked-dir not versioned";
    case TrackedErrorKind::GitFailed: return fmt::format("git failed: {}", git_text_line(error.detail));
    case TrackedErrorKind::Io: return fmt::format("io error: {}", error.detail);
    case TrackedErrorKind::InvalidId:
      return fmt::format("invalid id: {} (must match [A-Za-z0-9_-]+)", quoted_form(error.detail));
    case TrackedErrorKind::WorktreeFailed: return fmt::format("worktree add failed: {}", git_text_line(error.detail));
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
  // Before the bootstrap too: a git killed in it (at its first `config`, say) leaves a lock that would
  // refuse every later run of the same step.
  (void)clear_stale_store_locks(seed);
  if (seed_has_main(seed)) {
    (void)repair_worktree_links(seed);
    if (seed_has_prunable_entries(seed)) prune_worktrees(seed);
    // Legacy files that turned up after the store was set up; whatever happens there is reported by
    // the migration itself and never fails the seed.
    (void)migrate_legacy(/*orphan_recovery=*/true);
    return seed;
  }
  if (auto done = bootstrap_seed(seed); !done) return std::unexpected(done.error());
  (void)migrate_legacy(/*orphan_recovery=*/false);
  return seed;
}

Result<void> lay_back_own_files(const fs::path& worktree) {
  const fs::path aside = own_files_aside_path(worktree);
  if (!exists_no_follow(aside)) return {};
  // Each moved, not copied, back: one laid back before a kill is not laid back again over what a
  // writer has since put there.
  for (std::string_view own : OWN_FILES) {
    const fs::path file = worktree / path_from_utf8(own);
    const fs::path kept = aside / path_from_utf8(own);
    const fs::path absent = aside / path_from_utf8(fmt::format("{}{}", own, ABSENT_TAG));
    std::error_code ec;
    if (exists_no_follow(kept)) {
      if (auto moved = platform::replace_file(kept, file); !moved) {
        return fail(fmt::format("could not lay {} back: {}", own, moved.error().message));
      }
    } else if (exists_no_follow(absent)) {
      fs::remove(file, ec);
      if (!ec) fs::remove(absent, ec);
      if (ec) return fail(fmt::format("could not remove {} again: {}", own, ec.message()));
    }
  }
  platform::stop_at_test_step("own-files-laid-back");
  std::error_code ec;
  fs::remove_all(aside, ec);
  if (ec) return fail(fmt::format("could not remove {}: {}", path_to_utf8(aside), ec.message()));
  return {};
}

std::vector<std::string> lay_back_own_files_left_aside() {
  std::vector<std::string> failed;
  for (const auto& folder : store_worktree_folders()) {
    if (!exists_no_follow(own_files_aside_path(folder))) continue;
    if (auto held = hold_own_files(folder); !held) {
      failed.push_back(fmt::format("could not lay back the files of {} set aside at {}: {}",
                                   path_to_utf8(folder.parent_path().filename() / folder.filename()),
                                   path_to_utf8(own_files_aside_path(folder)), held.error().message));
    }
  }
  return failed;
}

namespace {

// A switch of HEAD back to its branch that was killed before it laid the program's own files back left
// them aside: laid back before any writer reads them. One look on the usual road.
TrackedResult<fs::path> with_own_files_laid_back(const fs::path& worktree) {
  if (!exists_no_follow(own_files_aside_path(worktree))) return worktree;
  if (auto held = hold_own_files(worktree); !held) {
    return std::unexpected(TrackedError{TrackedErrorKind::Io, held.error().message});
  }
  return worktree;
}

}  // namespace

TrackedResult<fs::path> ensure_worktree(WorktreeKind kind, std::string_view id) {
  if (!validate_id_chars(id)) return std::unexpected(TrackedError{TrackedErrorKind::InvalidId, std::string(id)});
  auto seed = ensure_seed();
  if (!seed) return std::unexpected(seed.error());

  bool agent = kind == WorktreeKind::Agent;
  fs::path worktree = agent ? agent_worktree_path(id) : project_worktree_path(id);
  std::string branch = worktree_branch(kind, id);
  std::string location = worktree_location(kind, id);
  if (exists_no_follow(worktree / ".git")) {
    if (!worktree_linked(worktree, *seed)) {
      if (auto again = reattach_worktree(*seed, worktree, location, branch); !again) return std::unexpected(again.error());
    } else {
      mend_unreadable_head(worktree, branch);
    }
    restore_kept_folder(worktree);
    return with_own_files_laid_back(worktree);
  }

  if (auto aside = set_aside_plain_folder(worktree); !aside) return std::unexpected(aside.error());
  auto added = add_worktree(*seed, location, branch);
  restore_kept_folder(worktree);
  if (!added) return std::unexpected(added.error());
  return with_own_files_laid_back(worktree);
}

TrackedResult<fs::path> ensure_agent_worktree(std::string_view id) { return ensure_worktree(WorktreeKind::Agent, id); }

TrackedResult<fs::path> ensure_project_worktree(std::string_view name) {
  return ensure_worktree(WorktreeKind::Project, project_store_name(name));
}

std::string compose_commit_message(std::string_view subject, std::string_view trailers) {
  if (trailers.empty()) return std::string(subject);
  return fmt::format("{}\n\n{}", subject, trailers);
}

namespace {

// Whether the worktree stands on its own branch with nothing of the user's in progress: HEAD names the
// branch, no merge waits and no file is left unmerged. Told from git's own files; git runs only for an
// index those cannot tell of.
bool settled_on_branch(const fs::path& worktree) {
  const auto admin = worktree_admin_dir(worktree);
  if (!admin) return true;  // no link to read: the commit itself finds what is wrong
  if (read_worktree_head(worktree, own_branch(worktree)).kind != HeadKind::OwnBranch) return false;
  if (exists_no_follow(*admin / "MERGE_HEAD")) return false;
  std::optional<bool> unmerged = index_has_unmerged_entries(*admin / "index");
  if (!unmerged) {
    auto listed = store_git(worktree, {"ls-files", "--unmerged"}, GIT_QUERY_TIMEOUT);
    unmerged = listed && !listed->empty();
  }
  return !*unmerged;
}

// A path as fast-import reads it: between double quotes, with its quotes and backslashes escaped.
std::optional<std::string> import_path(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '/') return std::nullopt;  // one name at the top, one line
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// The stream of one fast-import commit onto `ref` that replaces `files` in the tree of the ref's tip.
std::optional<std::string> import_stream(const std::string& ref, const std::vector<BranchFile>& files,
                                         const std::vector<std::string>& texts, std::string_view message) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const std::string who = fmt::format("{} <{}> {} +0000", BOOTSTRAP_NAME, BOOTSTRAP_EMAIL, now.count());
  std::string stream = fmt::format("commit {0}\nauthor {1}\ncommitter {1}\ndata {2}\n{3}\nfrom {0}^0\n", ref, who,
                                   message.size(), message);
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto path = import_path(files[i].name);
    if (!path) return std::nullopt;
    stream += fmt::format("M 100644 inline {}\ndata {}\n{}\n", *path, texts[i].size(), texts[i]);
  }
  return stream + "\n";
}

// Where a commit onto the branch went: onto the branch, or nowhere yet, the worktree being settled on its
// branch by the time it was to be made (the caller commits in the worktree then).
enum class Onto { Branch, WorktreeSettled };

// A worktree on its own branch with a merge or unmerged files of the user's in it would have its HEAD
// moved under that work by a commit onto the branch, and the user's next commit there would undo it:
// HEAD is detached at the commit it names, which leaves the index, the files and the merge as they are.
// A HEAD on its branch with nothing of the user's in progress is settled, put back since the save
// judged the worktree (by the user, or by `doctor --fix`): it stays, and WorktreeSettled says so.
Result<Onto> detach_from_branch(const fs::path& worktree, std::string_view branch) {
  if (read_worktree_head(worktree, branch).kind != HeadKind::OwnBranch) return Onto::Branch;
  if (settled_on_branch(worktree)) return Onto::WorktreeSettled;
  auto id = store_git(worktree, {"rev-parse", "--verify", "HEAD"}, GIT_QUERY_TIMEOUT);
  if (!id) return fail(to_string(tracked_error_from_git(id.error())));
  auto admin = worktree_admin_dir(worktree);
  if (!admin) return fail("its .git names no entry in the seed");
  if (auto detached = atomic_write_string_unique(*admin / "HEAD", *id + "\n"); !detached) {
    return std::unexpected(detached.error());
  }
  return Onto::Branch;
}

// Whether fast-import refused because another writer moved the ref since it read it: the tip it built
// on is no longer the ref's ("does not contain"), or the ref moved between its read and its lock.
bool lost_the_ref(const GitError& error) {
  return error.kind == GitErrorKind::NonZeroExit && (error.detail.find("does not contain") != std::string::npos ||
                                                    error.detail.find("cannot lock ref") != std::string::npos);
}

TrackedResult<Onto> commit_message_onto_branch(const fs::path& worktree, const std::vector<BranchFile>& files,
                                               const std::string& message, std::chrono::milliseconds timeout) {
  std::vector<std::string> texts;
  for (const auto& file : files) {
    if (file.text) {
      texts.push_back(*file.text);
      continue;
    }
    auto text = read_file_bytes(worktree / path_from_utf8(file.name));
    if (!text) return std::unexpected(TrackedError{TrackedErrorKind::Io, fmt::format("{} cannot be read", file.name)});
    texts.push_back(std::move(*text));
  }
  const std::string branch = own_branch(worktree);
  auto detached = detach_from_branch(worktree, branch);
  if (!detached) return std::unexpected(TrackedError{TrackedErrorKind::GitFailed, detached.error().message});
  if (*detached == Onto::WorktreeSettled) return Onto::WorktreeSettled;
  const auto stream = import_stream(fmt::format("refs/heads/{}", branch), files, texts, message);
  if (!stream) return std::unexpected(TrackedError{TrackedErrorKind::GitFailed, "a file name fast-import cannot take"});
  // fast-import moves the ref only from the tip its commit is built on: a writer that moved it meanwhile
  // makes it refuse, and the commit is built again on the new tip.
  for (int attempt = 1;; ++attempt) {
    auto out = store_git(seed_path(), {"fast-import", "--quiet"}, timeout, *stream);
    if (out) return Onto::Branch;
    if (!lost_the_ref(out.error()) || attempt == ONTO_BRANCH_TRIES) return std::unexpected(tracked_error_from_git(out.error()));
    // The other writer's git may still hold the ref's lock for a moment.
    std::this_thread::sleep_for(attempt * ONTO_BRANCH_PAUSE);
  }
}

// `dropped` are taken out of the worktree with the commit. Their text is in history already, so a git
// that fails to take them out fails nothing: they stay, and a later commit takes them out.
TrackedResult<void> stage_and_commit(const fs::path& worktree, const std::vector<std::string>& files,
                                     const std::string& message, std::chrono::milliseconds timeout,
                                     const std::vector<std::string>& dropped) {
  for (const auto& file : files) {
    if (auto out = store_git(worktree, {"add", "--", file}, timeout); !out) {
      return std::unexpected(tracked_error_from_git(out.error()));
    }
  }
  if (!dropped.empty()) {
    std::vector<std::string> args = {"rm", "-q", "--ignore-unmatch", "--"};
    args.insert(args.end(), dropped.begin(), dropped.end());
    (void)store_git(worktree, args, timeout);
  }
  std::vector<std::string> args = identity_args();
  for (const auto& arg : {std::string("commit"), std::string("--allow-empty-message"), std::string("-m"), message}) {
    args.push_back(arg);
  }
  if (auto out = store_git(worktree, args, timeout); !out) return std::unexpected(tracked_error_from_git(out.error()));
  return {};
}

TrackedResult<void> commit_message(const fs::path& worktree, const std::vector<std::string>& files,
                                   const std::string& message, std::chrono::milliseconds timeout,
                                   const std::vector<std::string>& dropped = {}) {
  // The worktree is the user's while it is off its branch or a merge or a conflict of theirs is in it:
  // the files as they stand go onto the branch, and the worktree is left as it is. One put back on its
  // branch since commits here after all.
  if (!settled_on_branch(worktree)) {
    std::vector<BranchFile> onto;
    for (const auto& file : files) onto.push_back({file, std::nullopt});
    auto went = commit_message_onto_branch(worktree, onto, message, timeout);
    if (!went) return std::unexpected(went.error());
    if (*went == Onto::Branch) return {};
  }
  auto done = stage_and_commit(worktree, files, message, timeout, dropped);
  if (done || done.error().kind != TrackedErrorKind::GitFailed || !index_unreadable(worktree)) return done;
  if (!rebuild_index(worktree)) return done;
  return stage_and_commit(worktree, files, message, timeout, dropped);
}

// Whether HEAD holds every one of `files` as it stands on disk: none of them changed, staged or new.
// A git that does not answer in time counts as no.
bool files_in_head(const fs::path& worktree, const std::vector<std::string>& files,
                   std::chrono::milliseconds timeout = GIT_QUERY_TIMEOUT) {
  if (files.empty()) return true;
  std::vector<std::string> args = {"status", "--porcelain", "--untracked-files=all", "--"};
  args.insert(args.end(), files.begin(), files.end());
  auto out = store_git(worktree, args, timeout);
  return out && out->empty();
}

// ---- Saves that did not land ----

struct UnsavedMark {
  std::vector<std::string> files;
  std::string message;
};

std::string mark_text(const UnsavedMark& mark) {
  std::string text;
  for (const auto& file : mark.files) text += file + "\n";
  return text + "\n" + mark.message;
}

std::optional<UnsavedMark> read_mark(const fs::path& path) {
  auto text = read_file_bytes(path);
  if (!text) return std::nullopt;
  if (text->starts_with('\n')) return UnsavedMark{{}, text->substr(1)};
  const std::size_t split = text->find("\n\n");
  if (split == std::string::npos) return std::nullopt;
  UnsavedMark mark;
  for (auto line : split_lines(std::string_view(*text).substr(0, split))) mark.files.emplace_back(line);
  mark.message = text->substr(split + 2);
  return mark;
}

// A writer ended between its write of a mark and the rename leaves the mark's temporary file
// ("<mark>.tmp.<pid>.<n>"); those of writers that have ended go before the next mark is written.
void remove_left_mark_temps(const fs::path& mark) {
  const std::string prefix = path_to_utf8(atomic_temp_path(mark).filename()) + ".";
  std::error_code ec;
  for (fs::directory_iterator it(mark.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_to_utf8(it->path().filename());
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    std::uint32_t pid = 0;
    const auto [after, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (err != std::errc() || after == rest.data() || *after != '.' || platform::is_process_alive(pid)) continue;
    std::error_code gone;
    fs::remove(it->path(), gone);
  }
}

// Marks the save before its commit. A mark already there names an earlier save still not in history:
// it keeps its message and takes our files too, and stays until the next writer finds them all in
// HEAD. True when the mark is this save's own, to be cleared once the commit lands.
bool mark_unsaved(const fs::path& worktree, const std::vector<std::string>& files, const std::string& message) {
  for (const auto& file : files) {
    if (file.find('\n') != std::string::npos) return false;  // no such name is ever committed; not markable
  }
  const fs::path path = unsaved_mark_path(worktree);
  remove_left_mark_temps(path);
  if (exists_no_follow(path)) {
    if (auto earlier = read_mark(path)) {
      for (const auto& file : files) {
        if (std::find(earlier->files.begin(), earlier->files.end(), file) == earlier->files.end()) {
          earlier->files.push_back(file);
        }
      }
      (void)atomic_write_string_unique(path, mark_text(*earlier));
      return false;
    }
  }
  return atomic_write_string_unique(path, mark_text({files, message})).has_value();
}

void clear_mark(const fs::path& worktree) {
  std::error_code ec;
  fs::remove(unsaved_mark_path(worktree), ec);
}

std::vector<std::string> present_files(const fs::path& worktree, const std::vector<std::string>& files) {
  std::vector<std::string> present;
  for (const auto& file : files) {
    if (exists_no_follow(worktree / path_from_utf8(file))) present.push_back(file);
  }
  return present;
}

// "live_context.md" -> "live_context.unsaved.md": where the text of a save that history does not hold
// is kept once its catch-up has failed, before the next writer replaces the file.
constexpr std::string_view BESIDE_TAG = ".unsaved";

std::string beside_name(std::string_view file_name) {
  const fs::path name = path_from_utf8(file_name);
  return fmt::format("{}{}{}", path_to_utf8(name.stem()), BESIDE_TAG, path_to_utf8(name.extension()));
}

bool is_beside_name(std::string_view file_name) {
  return path_to_utf8(path_from_utf8(file_name).stem()).ends_with(BESIDE_TAG);
}

// Keeps the mark's files, as they are now, beside them, and names the copies in the mark: the next
// commit in the worktree takes them. A copy the mark names already is not in history yet, and the new
// text goes after it rather than over it, unless the copy holds that text already (a writer that left
// the file as it was). The names of the copies.
std::vector<std::string> keep_beside(const fs::path& worktree, UnsavedMark& mark) {
  std::vector<std::string> kept;
  const std::vector<std::string> files = mark.files;
  for (const auto& file : files) {
    if (is_beside_name(file)) continue;
    auto text = read_file_bytes(worktree / path_from_utf8(file));
    if (!text) continue;
    const std::string copy = beside_name(file);
    const bool named = std::find(files.begin(), files.end(), copy) != files.end();
    std::string keep = named ? read_file_bytes(worktree / path_from_utf8(copy)).value_or("") : "";
    if (!keep.empty() && keep.find(*text) != std::string::npos) {
      kept.push_back(copy);
      continue;
    }
    if (!keep.empty()) keep += keep.ends_with('\n') ? "\n" : "\n\n";
    keep += *text;
    if (!atomic_write_string_unique(worktree / path_from_utf8(copy), keep)) continue;
    if (!named) mark.files.push_back(copy);
    kept.push_back(copy);
  }
  if (!kept.empty()) (void)atomic_write_string_unique(unsaved_mark_path(worktree), mark_text(mark));
  return kept;
}

// The copies that an earlier save's mark names beside its files: they go with any commit made in the
// worktree, so that their text reaches history with the first commit that lands.
std::vector<std::string> copies_kept_beside(const fs::path& worktree) {
  std::vector<std::string> copies;
  const auto mark = read_mark(unsaved_mark_path(worktree));
  if (!mark) return copies;
  for (const auto& file : mark->files) {
    if (is_beside_name(file) && exists_no_follow(worktree / path_from_utf8(file))) copies.push_back(file);
  }
  return copies;
}

// Copies beside `files` that no mark names: their save's mark went once history held them, so they
// are taken out of the worktree with this commit, where nothing reads them. One that history lacks (a
// writer ended between the copy and its mark) is committed first, and taken out by a later commit.
struct LeftCopies {
  std::vector<std::string> to_commit;
  std::vector<std::string> to_drop;
};

LeftCopies copies_left_beside(const fs::path& worktree, const std::vector<std::string>& files,
                              const std::vector<std::string>& named) {
  LeftCopies left;
  for (const auto& file : files) {
    if (is_beside_name(file)) continue;
    const std::string copy = beside_name(file);
    if (std::find(named.begin(), named.end(), copy) != named.end()) continue;
    if (!exists_no_follow(worktree / path_from_utf8(copy))) continue;
    (files_in_head(worktree, {copy}) ? left.to_drop : left.to_commit).push_back(copy);
  }
  return left;
}

}  // namespace

fs::path unsaved_mark_path(const fs::path& worktree) {
  return worktree.parent_path() / path_from_utf8(fmt::format(".{}.unsaved", path_to_utf8(worktree.filename())));
}

std::optional<UnsavedLeft> commit_unsaved(WorktreeKind kind, std::string_view id) {
  const std::string name = kind == WorktreeKind::Agent ? std::string(id) : project_store_name(id);
  if (!validate_id_chars(name)) return std::nullopt;
  const fs::path worktree = kind == WorktreeKind::Agent ? agent_worktree_path(name) : project_worktree_path(name);
  const fs::path path = unsaved_mark_path(worktree);
  if (!exists_no_follow(path)) return std::nullopt;
  auto left = read_mark(path);
  if (!left) {
    // Cut short while it was written, before its commit began: the files it would name are still on
    // disk and go with the next commit of each.
    clear_mark(worktree);
    return std::nullopt;
  }
  // The store mended first, as any writer's would be; the mark stays while it cannot be.
  if (auto ensured = ensure_worktree(kind, name); !ensured) return UnsavedLeft{ensured.error(), {}};
  const std::vector<std::string> present = present_files(worktree, left->files);
  if (files_in_head(worktree, present, UNSAVED_COMMIT_TIMEOUT)) {
    clear_mark(worktree);
    return std::nullopt;
  }
  auto done = commit_message(worktree, present, left->message, UNSAVED_COMMIT_TIMEOUT);
  if (done || files_in_head(worktree, present, UNSAVED_COMMIT_TIMEOUT)) {
    clear_mark(worktree);
    return std::nullopt;
  }
  return UnsavedLeft{done.error(), keep_beside(worktree, *left)};
}

TrackedResult<void> commit_payload(const fs::path& worktree, const std::vector<std::string>& files,
                                   std::string_view subject, TrailerScope scope, std::chrono::milliseconds timeout,
                                   IfUnsaved if_unsaved) {
  // The provenance of where the writer runs (the user's project), not of the worktree.
  const std::string message = compose_commit_message(subject, stamp().commit_trailers(scope));
  // Copies of an earlier save kept beside its files go with this commit; once it lands and HEAD holds
  // every file that save named, nothing of it is left to save.
  const std::vector<std::string> beside = copies_kept_beside(worktree);
  const LeftCopies left = copies_left_beside(worktree, files, beside);
  std::vector<std::string> staged = files;
  for (const auto& copies : {beside, left.to_commit}) {
    for (const auto& copy : copies) {
      if (std::find(staged.begin(), staged.end(), copy) == staged.end()) staged.push_back(copy);
    }
  }
  const bool own_mark = if_unsaved == IfUnsaved::Later && mark_unsaved(worktree, files, message);
  auto done = commit_message(worktree, staged, message, timeout, left.to_drop);
  // A git that failed after its commit landed (ended at its time-out, killed, or answering an error
  // once done), or had nothing to commit: HEAD holds the files as written, and nothing of them is left
  // to save later.
  if (!done && !files_in_head(worktree, present_files(worktree, staged))) return done;
  if (own_mark) {
    clear_mark(worktree);
  } else if (const auto mark = beside.empty() ? std::nullopt : read_mark(unsaved_mark_path(worktree));
             mark && files_in_head(worktree, present_files(worktree, mark->files))) {
    clear_mark(worktree);
  }
  // They count as committed, but a file that is not there was not committed at all.
  if (!done && present_files(worktree, files).size() != files.size()) return done;
  return {};
}

TrackedResult<void> commit_agent_payload(std::string_view id, const std::vector<std::string>& files,
                                         std::string_view subject, IfUnsaved if_unsaved) {
  auto worktree = ensure_agent_worktree(id);
  if (!worktree) return std::unexpected(worktree.error());
  return commit_payload(*worktree, files, subject, TrailerScope::Agent, GIT_QUERY_TIMEOUT, if_unsaved);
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

std::vector<fs::path> store_lock_files(const fs::path& seed) {
  std::vector<fs::path> locks;
  add_locks_in(seed, locks);
  std::error_code ec;
  for (fs::directory_iterator it(seed / "worktrees", ec), end; !ec && it != end; it.increment(ec)) {
    if (fs::is_directory(fs::symlink_status(it->path(), ec))) add_locks_in(it->path(), locks);
  }
  ec.clear();
  for (fs::recursive_directory_iterator it(seed / "refs", fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (is_lock_file(it->path())) locks.push_back(it->path());
  }
  return locks;
}

namespace {

bool older_than_any_git_run(fs::file_time_type written) {
  // A git run widened by a test margin holds its locks as much longer.
  return written < fs::file_time_type::clock::now() - with_test_margin(STALE_LOCK_AGE);
}

}  // namespace

std::vector<fs::path> stale_store_locks(const fs::path& seed) {
  std::vector<fs::path> stale;
  for (auto& lock : store_lock_files(seed)) {
    std::error_code ec;
    auto written = fs::last_write_time(lock, ec);
    if (!ec && older_than_any_git_run(written)) stale.push_back(std::move(lock));
  }
  return stale;
}

std::size_t clear_stale_store_locks(const fs::path& seed) {
  return remove_locks_if(store_lock_files(seed), older_than_any_git_run);
}

std::vector<fs::path> store_worktree_folders() {
  std::vector<fs::path> folders;
  for (std::string_view kind : {"agents", "projects"}) {
    std::error_code ec;
    for (fs::directory_iterator it(tracked_root() / kind, ec), end; !ec && it != end; it.increment(ec)) {
      // Dot names are the store's own (kept folders, context locks); only ids name worktrees.
      if (!validate_id_chars(path_to_utf8(it->path().filename()))) continue;
      if (exists_no_follow(it->path() / ".git")) folders.push_back(it->path());
    }
  }
  return folders;
}

std::optional<fs::path> worktree_admin_dir(const fs::path& worktree) {
  auto text = read_file_bytes(worktree / ".git");
  if (!text) return std::nullopt;
  std::string_view line = trim(*text);
  if (!line.starts_with("gitdir:")) return std::nullopt;
  return linked_path(line.substr(7), worktree);
}

std::optional<WorktreeFault> worktree_fault(const fs::path& worktree) {
  auto seed = seed_path();
  if (!worktree_linked(worktree, seed)) {
    auto admin = worktree_admin_dir(worktree);
    std::error_code ec;
    const bool entry_here = admin && same_entry(admin->parent_path().parent_path(), seed) &&
                            fs::is_regular_file(*admin / "HEAD", ec);
    if (!entry_here) return WorktreeFault{"its .git leads to no worktree of the seed"};
    return WorktreeFault{"its entry in the seed does not lead back to it (a prune would drop it)", false};
  }
  if (auto head = store_git(worktree, {"rev-parse", "--verify", "HEAD"}, GIT_QUERY_TIMEOUT); !head) {
    return WorktreeFault{fmt::format("it does not answer git rev-parse HEAD ({})", to_string(head.error()))};
  }
  if (index_unreadable(worktree)) return WorktreeFault{"its index cannot be read"};
  const std::string branch = own_branch(worktree);
  const WorktreeHead head = read_worktree_head(worktree, branch);
  if (head.kind == HeadKind::Commit) {
    auto place = place_of_detached_head(worktree, branch, head.value);
    WorktreeFault fault{fmt::format("its HEAD is detached at {}{}, so saves go onto {} and not into it", short_id(head.value),
                                    place ? place_text(place->where, branch) : std::string(), branch),
                        false, true};
    if (place && place->where == Detached::Apart) fault.advice = fmt::format("run --fix: {}", what_fix_does_apart(branch));
    // A merge begun there (by --fix or by hand) and not concluded: what is left of it; files left unmerged
    // with no merge (a stash pop) are the user's to settle and commit there.
    if (merge_in_progress(worktree)) {
      fault.advice = merge_left(worktree, branch);
      return fault;
    }
    if (auto unmerged = unmerged_files(worktree); unmerged && !unmerged->empty()) {
      fault.advice = settle_unmerged_advice(worktree, branch, *unmerged);
      return fault;
    }
    // Commits of the user's that --fix would take into the branch, git's markers in them.
    if (place && (place->where == Detached::Ahead || place->where == Detached::Apart)) {
      if (auto marked = files_with_markers(worktree, head.value); marked && !marked->empty()) {
        fault.advice = markers_left(worktree, *marked, true);
        return fault;
      }
    }
    // `doctor --fix` checks the branch out: said only when git would let it.
    if (place && place->where == Detached::Behind) {
      if (auto in_the_way = changes_in_the_way(worktree, place->tip); in_the_way && !in_the_way->empty()) {
        fault.advice = fmt::format("checking {} out would overwrite uncommitted changes to {}: {}; or undo them, then "
                                   "run --fix",
                                   branch, joined_names(*in_the_way), keep_changes_advice(worktree, branch, *in_the_way));
      }
    }
    return fault;
  }
  if (head.kind == HeadKind::OtherBranch) {
    return WorktreeFault{fmt::format("its HEAD is on {}, not on {}, so saves go onto {} and not into it", head.value,
                                     branch, branch),
                         false, true};
  }
  if (merge_in_progress(worktree) && unmerged_on_branch(worktree).empty()) {
    return WorktreeFault{fmt::format("a merge waits in it, its conflicts settled, so sessions are given what {} holds "
                                     "and saves go there until it is committed",
                                     branch),
                         false, true, "run --fix to commit it"};
  }
  if (const auto unmerged = unmerged_on_branch(worktree); !unmerged.empty()) {
    return WorktreeFault{fmt::format("{} {} git's conflict markers, and sessions are given what {} holds until {} "
                                     "settled",
                                     joined_names(unmerged), unmerged.size() == 1 ? "holds" : "hold", branch,
                                     unmerged.size() == 1 ? "it is" : "they are"),
                         false, false, settle_on_branch_advice(worktree, unmerged), true};
  }
  return std::nullopt;
}

std::optional<OffBranch> worktree_off_its_branch(const fs::path& worktree) {
  const auto admin = worktree_admin_dir(worktree);
  std::error_code ec;
  if (!admin || !fs::is_directory(*admin, ec)) return std::nullopt;
  if (settled_on_branch(worktree)) return std::nullopt;
  const std::string branch = own_branch(worktree);
  if (exists_no_follow(*admin / "MERGE_HEAD")) return OffBranch{branch, "a merge waits in it to be concluded"};
  const WorktreeHead head = read_worktree_head(worktree, branch);
  switch (head.kind) {
    case HeadKind::Commit: {
      const auto place = place_of_detached_head(worktree, branch, head.value);
      return OffBranch{branch, fmt::format("its HEAD is detached at {}{}", short_id(head.value),
                                           place ? place_text(place->where, branch) : std::string())};
    }
    case HeadKind::OtherBranch: return OffBranch{branch, fmt::format("its HEAD is on {}", head.value)};
    case HeadKind::OwnBranch:
    case HeadKind::Unreadable: break;
  }
  return OffBranch{branch, "it holds files left unmerged, with git's conflict markers in them"};
}

TrackedResult<void> commit_onto_branch(const fs::path& worktree, const std::vector<BranchFile>& files,
                                       std::string_view subject, TrailerScope scope) {
  const std::string message = compose_commit_message(subject, stamp().commit_trailers(scope));
  auto done = commit_message_onto_branch(worktree, files, message, GIT_QUERY_TIMEOUT);
  // Its text is on no disk: a git that ran out of time on a loaded machine gets the longer bound of a
  // catch-up once more, rather than leave the save to be made again.
  if (!done && done.error().kind == TrackedErrorKind::GitFailed && done.error().detail == "git timed out") {
    done = commit_message_onto_branch(worktree, files, message, UNSAVED_COMMIT_TIMEOUT);
  }
  if (!done) return std::unexpected(done.error());
  if (*done == Onto::Branch) return {};
  // The worktree was put back on its branch since the save judged it: the save is made as on a settled
  // worktree, its text written into the worktree's file and committed there.
  std::vector<std::string> names;
  for (const auto& file : files) {
    names.push_back(file.name);
    if (!file.text) continue;
    if (auto written = atomic_write_string_unique(worktree / path_from_utf8(file.name), *file.text); !written) {
      return std::unexpected(TrackedError{TrackedErrorKind::Io, written.error().message});
    }
  }
  return commit_payload(worktree, names, subject, scope, GIT_QUERY_TIMEOUT);
}

TrackedResult<std::optional<std::string>> branch_tip_file(const fs::path& worktree, std::string_view file) {
  // The batch form says "missing" for a branch without the file, where a plain read would only fail.
  const std::string object = fmt::format("refs/heads/{}:{}", own_branch(worktree), file);
  auto out = run_store_git_bytes(seed_path(), {"cat-file", "--batch"}, GIT_QUERY_TIMEOUT, object + "\n");
  if (!out) return std::unexpected(tracked_error_from_git(out.error()));
  // "<id> <type> <size>\n<content>\n", or "<object> missing\n".
  const std::size_t eol = out->find('\n');
  const std::string_view header = std::string_view(*out).substr(0, eol);
  const std::size_t type_at = header.find(' ');
  const std::size_t size_at = header.rfind(' ');
  if (eol == std::string::npos || type_at == std::string_view::npos || size_at == type_at) {
    if (header.ends_with(" missing")) return std::optional<std::string>();
    return std::unexpected(TrackedError{TrackedErrorKind::GitFailed, fmt::format("cat-file said: {}", header)});
  }
  if (header.substr(type_at + 1, size_at - type_at - 1) != "blob") return std::optional<std::string>();
  const auto size = parse_git_count(header.substr(size_at + 1));
  if (!size || out->size() - (eol + 1) < *size) {
    return std::unexpected(TrackedError{TrackedErrorKind::GitFailed, fmt::format("cat-file said: {}", header)});
  }
  return std::optional<std::string>(out->substr(eol + 1, *size));
}

std::vector<std::string> repair_store(std::chrono::milliseconds lock_wait) {
  std::vector<std::string> done;
  const fs::path seed = seed_path();
  if (!exists_no_follow(seed / "HEAD")) return done;
  for (const auto& lock : stale_store_locks(seed)) {
    std::error_code ec;
    if (fs::remove(lock, ec) && !ec) done.push_back(fmt::format("removed stale lock {}", path_to_utf8(lock)));
  }
  if (auto [handed, mended] = repair_worktree_links(seed); handed > 0) {
    done.push_back(fmt::format("git worktree repair {} the links of {} worktree(s)", mended ? "mended" : "ran on",
                               handed));
  }
  for (const auto& folder : store_worktree_folders()) {
    const std::string id = path_to_utf8(folder.filename());
    const WorktreeKind kind = folder.parent_path().filename() == "agents" ? WorktreeKind::Agent : WorktreeKind::Project;
    const std::string shown = path_to_utf8(folder.parent_path().filename() / folder.filename());
    const auto held = hold_for_repair(folder, lock_wait);
    if (!held) {
      done.push_back(fmt::format("could not repair {}: {}; nothing was changed there: run `zelk doctor --fix` again",
                                 shown, held.error().message));
      continue;
    }
    if (!worktree_linked(folder, seed)) {
      auto again = reattach_worktree(seed, folder, worktree_location(kind, id), worktree_branch(kind, id));
      done.push_back(again ? fmt::format("checked {} out again on its branch", shown)
                           : fmt::format("could not check {} out again: {}", shown, to_string(again.error())));
      continue;
    }
    if (!store_git(folder, {"rev-parse", "--verify", "HEAD"}, GIT_QUERY_TIMEOUT)) {
      const std::string branch = worktree_branch(kind, id);
      auto pointed = point_head_at_branch(folder, branch);
      done.push_back(pointed ? fmt::format("pointed HEAD of {} at refs/heads/{} again", shown, branch)
                             : fmt::format("could not point HEAD of {} at refs/heads/{}: {}", shown, branch,
                                           pointed.error().message));
    }
    if (index_unreadable(folder)) {
      done.push_back(rebuild_index(folder) ? fmt::format("rebuilt the index of {} from HEAD", shown)
                                           : fmt::format("could not rebuild the index of {}", shown));
    }
    const std::string branch = worktree_branch(kind, id);
    if (auto reattached = reattach_head(folder, branch)) {
      done.push_back(*reattached ? fmt::format("pointed HEAD of {} at refs/heads/{} again ({})", shown, branch, **reattached)
                                 : fmt::format("could not point HEAD of {} at refs/heads/{}: {}", shown, branch,
                                               reattached->error().message));
    } else if (merge_in_progress(folder) && unmerged_on_branch(folder).empty()) {
      auto concluded = conclude_merge(folder, branch, OwnFilesNow::OnDisk);
      done.push_back(concluded ? fmt::format("committed the merge waiting in {}", shown)
                               : fmt::format("could not commit the merge waiting in {}: {}", shown,
                                             concluded.error().message));
    } else if (const auto unmerged = unmerged_on_branch(folder); !unmerged.empty()) {
      done.push_back(fmt::format("could not settle what is left unmerged in {}: {}", shown,
                                 settle_on_branch_advice(folder, unmerged)));
    }
  }
  return done;
}

std::string cap_short_50(std::string_view text) { return cap_first_line(text, 50); }

std::string compose_commit_subject(std::string_view kind, std::string_view id, std::string_view sub,
                                   std::string_view body) {
  std::string short_form = cap_short_50(body);
  if (short_form.empty()) return fmt::format("{}: {} {}", kind, id, sub);
  return fmt::format("{}: {} {} \u2014 {}", kind, id, sub, short_form);
}

}  // namespace common
