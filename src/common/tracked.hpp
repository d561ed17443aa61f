#pragma once
// The tracked store: one bare seed repository under <home>/psyches/tracked/seed, one worktree per agent
// (agents/<id>, branch a-<id>) and per project (projects/<name>, branch p-<name>), and the one commit
// path that every writer of context shares. Every git run goes through the git runner with its
// time-out; nothing here stops the program: failures come back as TrackedError values.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context_lock.hpp"
#include "common/error.hpp"
#include "common/git.hpp"

namespace common {

enum class TrackedErrorKind { GitUnavailable, GitFailed, Io, InvalidId, WorktreeFailed, InvalidTrigger };

struct TrackedError {
  TrackedErrorKind kind;
  // GitFailed, WorktreeFailed: git's text; Io: the system error's text; InvalidId, InvalidTrigger: the
  // rejected value; GitUnavailable: empty.
  std::string detail;
};

// "git unavailable — tracked-dir not versioned", "git failed: {}", "io error: {}",
// "invalid id: \"{}\" (must match [A-Za-z0-9_-]+)", "worktree add failed: {}",
// "invalid trigger: \"{}\" (must be one of boot|pulse|commune|signoff)"; git's text as one line (see
// git_text_line).
std::string to_string(const TrackedError& error);

template <class T>
using TrackedResult = std::expected<T, TrackedError>;

// The author and committer of every commit the store makes.
inline constexpr std::string_view BOOTSTRAP_NAME = "qev-bootstrap";
inline constexpr std::string_view BOOTSTRAP_EMAIL = "qev-bootstrap@localhost";
inline constexpr std::string_view BOOTSTRAP_SUBJECT = "init: tracked seed";

// An id that names a worktree and a branch: non-empty, ASCII letters, digits, "_" and "-" only, and
// not starting with "-".
bool validate_id_chars(std::string_view id);

// Runs one git command in a store repository: "git -C repo", settings that keep a user's global
// configuration (signing, hooks, file-system monitor) out of the store, then `args`.
GitResult run_store_git(const std::filesystem::path& repo, const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout, const std::optional<std::string>& input = std::nullopt);

// The same, answering with git's standard output byte for byte (see run_git_with_timeout_bytes).
GitResult run_store_git_bytes(const std::filesystem::path& repo, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout, const std::optional<std::string>& input = std::nullopt);

// The same with git's standard error appended to its standard output (see
// run_git_with_timeout_both_streams); no input.
GitResult run_store_git_both_streams(const std::filesystem::path& repo, const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout);

// The error of a git step as the store reports it. The first SpawnFailed of the process also prints
// "WARNING: git unavailable — tracked-dir not versioned (commune/signoff still functional)" on stderr.
TrackedError tracked_error_from_git(const GitError& error);

// Makes sure the seed exists and is bootstrapped (its `main` branch holds the bootstrap commit, HEAD
// names it, its configuration is written); a bootstrap cut short is completed. An existing seed has
// its worktree entries pruned when one of them has lost its worktree (git runs only then). Returns the
// seed path.
TrackedResult<std::filesystem::path> ensure_seed();

enum class WorktreeKind { Agent, Project };

// The worktree of an agent or a project, created on its own branch from `main` when missing (a
// deleted worktree comes back on its surviving branch). An invalid id is refused before anything on
// disk is touched. Returns agent_worktree_path / project_worktree_path of the id.
TrackedResult<std::filesystem::path> ensure_worktree(WorktreeKind kind, std::string_view id);
TrackedResult<std::filesystem::path> ensure_agent_worktree(std::string_view id);
TrackedResult<std::filesystem::path> ensure_project_worktree(std::string_view name);

// What becomes of a save whose commit does not land: `Later` leaves a mark beside the worktree so that
// the next writer of that context commits it before writing its own (see commit_unsaved); `Never` is
// for a writer that keeps and commits its own leftovers.
enum class IfUnsaved { Later, Never };

// Stages `files` (names relative to the worktree) one by one and commits them with `subject` and the
// trailers of the current directory's stamp. `timeout` bounds each git process. Files staged before a
// failure stay staged. A failure after which HEAD holds every file as it stands (a git that failed once
// its commit had landed, or nothing to commit) is a success. The copies an earlier save left beside its
// files (see commit_unsaved) go with the commit; a copy beside `files` that no mark names any more
// (history holds it) is taken out of the worktree with it. While the worktree is not settled on its
// branch (see worktree_off_its_branch), the files as they stand are committed onto the branch instead
// (see commit_onto_branch), and the worktree's index is left as the user has it.
TrackedResult<void> commit_payload(const std::filesystem::path& worktree, const std::vector<std::string>& files,
                                   std::string_view subject, TrailerScope scope, std::chrono::milliseconds timeout,
                                   IfUnsaved if_unsaved = IfUnsaved::Later);
// ensure_agent_worktree, then commit_payload in Agent scope with 500 ms (or the given time-out).
TrackedResult<void> commit_agent_payload(std::string_view id, const std::vector<std::string>& files,
                                         std::string_view subject, IfUnsaved if_unsaved = IfUnsaved::Later);
TrackedResult<void> commit_agent_payload_with_timeout(std::string_view id, const std::vector<std::string>& files,
                                                      std::string_view subject, std::chrono::milliseconds timeout);
// ensure_project_worktree, then commit_payload in Project scope (no "Project: " trailer) with 500 ms.
TrackedResult<void> commit_project_payload(std::string_view project, const std::vector<std::string>& files,
                                           std::string_view subject);

// The mark a save leaves beside a worktree (agents/.<id>.unsaved, projects/.<name>.unsaved) from before
// its commit until the commit has landed: the save's file names, one a line, an empty line, then its
// commit message.
std::filesystem::path unsaved_mark_path(const std::filesystem::path& worktree);
// Each git run of a catch-up commit is bounded by this: it runs only when a save is left, and must land
// on a loaded machine, yet end well within the age at which a lock file counts as stale.
inline constexpr std::chrono::milliseconds UNSAVED_COMMIT_TIMEOUT = GIT_SETUP_TIMEOUT;

// A save that its catch-up could not commit: why, and the copies of its files kept beside them
// ("live_context.md" -> "live_context.unsaved.md"), which the next commit in the worktree takes.
struct UnsavedLeft {
  TrackedError error;
  std::vector<std::string> kept_beside;
};

// Commits the save that the mark of the worktree of `id` (an agent id, or a project name as the user's
// folder has it) names, with its own message, when the mark is there; one look at the file system when
// it is not. The mark goes once the named files are in HEAD. Taking a context's lock runs it (see
// context_lock.hpp): the writers of a context take the lock before they read or write it, so a save
// whose commit did not land reaches history before the next writer replaces its file. When its commit
// fails as well, the files as they are now are kept beside (a copy the mark names already, still not
// in history, is added to unless it holds that text already) and named in the mark, so that the next
// writer's commit carries them; what is left is returned. Nothing when no save is left.
std::optional<UnsavedLeft> commit_unsaved(WorktreeKind kind, std::string_view id);

// What a writer appends when its file is on disk but its commit failed: the change is kept, not
// versioned, and how to get it versioned.
inline constexpr std::string_view KEPT_UNVERSIONED =
    "kept unversioned on disk; run `zelk doctor --fix`, then the next save versions it";

// ---- Keeping the store able to commit ----

// Every git run of the store ends within its time-out and a short kill grace; a lock file older than
// this was left by a git that no longer runs.
inline constexpr std::chrono::milliseconds STALE_LOCK_AGE{GIT_SETUP_TIMEOUT + std::chrono::seconds(1)};

// The lock files git leaves when it dies mid-write: the seed's own, those under its refs, and those in
// each worktree's entry under seed/worktrees.
std::vector<std::filesystem::path> store_lock_files(const std::filesystem::path& seed);
// Those of them older than STALE_LOCK_AGE; the second removes them and answers how many went.
std::vector<std::filesystem::path> stale_store_locks(const std::filesystem::path& seed);
std::size_t clear_stale_store_locks(const std::filesystem::path& seed);

// The worktree folders on disk (agents/<id>, projects/<name> holding a `.git`), whether git still
// knows them or not.
std::vector<std::filesystem::path> store_worktree_folders();
// The entry under seed/worktrees that a worktree's `.git` file names; nothing when it names none.
std::optional<std::filesystem::path> worktree_admin_dir(const std::filesystem::path& worktree);
struct WorktreeFault {
  std::string text;
  // False when commits still land but the next prune would drop the worktree's entry (its way back
  // from the seed is broken); the store's next command mends it.
  bool blocks_commits = true;
  // True when the worktree is the user's (its HEAD detached or on another branch, or a merge of theirs
  // waiting): saves go onto the branch, not into it.
  bool off_branch = false;
  // What the user does about it when repair_store cannot put it right as things stand (commits the
  // branch lacks, uncommitted changes that checking the branch out would overwrite); empty when it can.
  std::string advice{};
  // True when files are left unmerged on the worktree's own branch (a `git stash pop` or a merge that
  // stopped on a conflict), git's conflict markers in them: sessions are given the branch's text until
  // the user settles them, which repair_store cannot do.
  bool unsettled = false;
};
// Why a worktree cannot take a commit: its link to the seed is broken, HEAD does not resolve, or its
// index cannot be read; or why its commits miss its branch; or which files are left unmerged on it.
// Nothing for a sound worktree.
std::optional<WorktreeFault> worktree_fault(const std::filesystem::path& worktree);
// Why the worktree is not settled on its own branch: its HEAD is detached or on another branch, a merge
// waits in it, or its index holds paths left unmerged (a merge, a `git stash pop` or a cherry-pick that
// stopped on a conflict, with git's conflict markers in the files). The worktree is the user's then: the
// program reads its memory from the branch and commits onto the branch (see commit_onto_branch). Told
// from git's own files (the worktree's entry in the seed: HEAD, MERGE_HEAD, the index); git runs only for
// an index those cannot tell of, and to place a detached HEAD against its branch. Nothing for a worktree
// settled on its branch, or with no link to the seed to read.
struct OffBranch {
  std::string branch;  // the worktree's own branch
  std::string why;     // "its HEAD is detached at <commit>", ...
};
std::optional<OffBranch> worktree_off_its_branch(const std::filesystem::path& worktree);
// A file of a commit onto a worktree's branch: its name at the top of the worktree, and its text, or
// nothing for the file as it stands on disk.
struct BranchFile {
  std::string name;
  std::optional<std::string> text;
};
// How often a commit onto the branch is built, each time on the tip another writer moved the branch to.
inline constexpr int ONTO_BRANCH_TRIES = 3;
// The pause before the n-th build again is n times this.
inline constexpr std::chrono::milliseconds ONTO_BRANCH_PAUSE{20};
// Commits `files` onto the worktree's own branch, with `subject` and the trailers of the current
// directory's stamp, the other files as the branch's tip has them, under the store's identity: the
// worktree's index and files are not touched, nor its HEAD, but that a HEAD on the branch with a merge or
// unmerged files of the user's in it is detached at the commit it names first, so that the user's
// commit there cannot undo the save. The branch moves only from the tip the commit is built on; a writer
// that moved it meanwhile (fast-import says its tip "does not contain" the ref's, or it "cannot lock
// ref") has the commit built again on the new tip, up to ONTO_BRANCH_TRIES builds in all. One git run
// (fast-import) for each build, under GIT_QUERY_TIMEOUT; a run that ran out of time has the builds made
// once more under UNSAVED_COMMIT_TIMEOUT.
// A worktree settled on its branch by the time the commit is made (put back since the save judged it)
// is never detached: the texts are written into its files and committed there (see commit_payload).
TrackedResult<void> commit_onto_branch(const std::filesystem::path& worktree, const std::vector<BranchFile>& files,
                                       std::string_view subject, TrailerScope scope);
// The text of `file` at the tip of the worktree's own branch (a-<id>, p-<name>); nothing when the
// branch holds no such file. One git run.
TrackedResult<std::optional<std::string>> branch_tip_file(const std::filesystem::path& worktree,
                                                          std::string_view file);
// Mends what keeps the store from committing: stale locks, moved or broken worktree links (checked out
// again on their branch when git cannot mend them), unreadable indexes (read again from HEAD), and brings a
// worktree the user left off its branch back on it: a HEAD at the tip or below commits of its own is
// pointed at the branch (moved up to it first); at an older commit of the branch or on another branch,
// the branch is checked out, the program's own files (sessions.log, info.json) laid back as they stood and
// the user's uncommitted changes carried along, or refused by git over them; with commits the branch lacks,
// or a merge waiting, the branch is merged in (again for saves made meanwhile) and moved up to the merge,
// or, when both sides changed a file of the user's, the merge is left for the user to settle, and
// concluded by the next call once settled. Git's conflict markers never reach the branch: a file added
// or committed with them is named. A refusal gives a "could not" line; so do files left unmerged, which
// only the user can settle, with the steps that do. Never prunes. One line per thing done. Each worktree
// is repaired holding the lock of its context and, for an agent, its session-log lock, so a save of it
// lands before or after the repair, never between its steps; when those are not had within `lock_wait`,
// that worktree is left as it is and a "could not" line says why. HEAD and the worktree then equal the
// branch: a branch moved on meanwhile by a writer that takes no lock has the index and files brought up
// to it.
std::vector<std::string> repair_store(std::chrono::milliseconds lock_wait = CONTEXT_LOCK_WAIT);
// Puts back the program's own files of `worktree` that repair_store set aside (agents/.<id>.aside) to
// check its branch out, in a run killed before it laid them back; nothing when none wait there. Every
// writer of those files passes here first: ensure_worktree, and for an agent's sessions.log its lock,
// which the caller holds, so that no row is written between the two.
Result<void> lay_back_own_files(const std::filesystem::path& worktree);
// lay_back_own_files for every worktree folder where some wait, under the agent's sessions-log lock,
// for `doctor` before it reads them. One line per worktree where that failed.
std::vector<std::string> lay_back_own_files_left_aside();

// "{kind}: {id} {sub} — {short}", or "{kind}: {id} {sub}" when the short form of `body` is empty.
std::string compose_commit_subject(std::string_view kind, std::string_view id, std::string_view sub,
                                   std::string_view body);
// The first line of `text`, trimmed, cut to 50 characters with "…" appended when longer.
std::string cap_short_50(std::string_view text);
// The subject, "\n\n" and the trailers; the subject alone when the trailers are empty.
std::string compose_commit_message(std::string_view subject, std::string_view trailers);

}  // namespace common
