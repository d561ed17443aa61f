#pragma once
// What a checkout's own files tell without running git: where its repository is, the branch its HEAD
// names and the URL of its `origin` remote. Each answer says so when the files cannot tell it for
// sure, so that the caller asks git instead; a folder with no ".git" above it needs no git at all.
#include <filesystem>
#include <optional>
#include <string>

namespace common {

// The nearest directory at or above `dir` holding a ".git" entry of any kind (a relative `dir` is taken
// from the current directory); an entry that cannot be examined counts as absent.
std::optional<std::filesystem::path> checkout_of(const std::filesystem::path& dir);

// Whether the environment points git at a repository of its own choosing (GIT_DIR and the like): then
// only git can say which repository a folder belongs to.
bool git_environment_redirects();

// The folders of the repository of `checkout` (a folder holding ".git"): the one with its HEAD (the
// ".git" folder, or where a ".git" file's "gitdir:" line points, as in a worktree) and the one with its
// configuration and shared refs (the same, or where that folder's "commondir" file points).
struct GitFolders {
  std::filesystem::path git_dir;
  std::filesystem::path common_dir;
};
std::optional<GitFolders> git_folders_of(const std::filesystem::path& checkout);

// The short name of the branch HEAD names, as `git symbolic-ref --short -q HEAD` gives it: empty for a
// detached HEAD. Nothing when the files cannot tell it for sure (no readable HEAD, a reference outside
// the local branches, a name another reference could shadow, a repository whose references are kept
// in another form).
std::optional<std::string> head_branch_from_files(const GitFolders& folders);

// Whether git's index file `index` holds an entry at a stage other than 0: a path left unmerged by a
// merge, a stash pop, a cherry-pick or a revert that stopped on a conflict. False when there is no
// index. Nothing when the file cannot tell it for sure (unreadable, too large, cut short, a form this
// reader does not take apart).
std::optional<bool> index_has_unmerged_entries(const std::filesystem::path& index);

// The first URL of the `origin` remote in the repository's configuration, as `git remote get-url
// origin` gives it. `known` is false when the files cannot tell it for sure (no readable configuration,
// includes, URL rewrites, per-worktree settings, a value this reader does not take apart), or when a
// configuration file from outside the repository could change it: the system's or the user's,
// rewriting URLs, including other files or naming the origin; then `url` is empty. Known without a
// URL: the repository has no origin.
struct OriginFromFiles {
  bool known = false;
  std::optional<std::string> url;
};
OriginFromFiles origin_url_from_files(const GitFolders& folders);

}  // namespace common
