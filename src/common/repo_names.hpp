#pragma once
// The names under which the repository of the current directory is known: the folder of its checkout
// and the repository its `origin` remote names. Agents are tied to projects by these names.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// At most two names: the final name of the nearest directory at or above the current one that holds a
// ".git" entry (folder or file), then the repository name of its `origin` remote when there is one and
// it differs. Outside a repository: the current directory's own final name. Empty when no usable name
// exists. The origin is read from the repository's configuration; only when that cannot be read does
// one git run, bounded by REMOTE_QUERY_TIMEOUT. Never fails.
std::vector<std::string> derive_current_repo_names();

// How long the origin lookup waits for git: a bound for a git that hangs, long enough for one that is
// only slow on a loaded machine, whose answer would otherwise be dropped without a word.
inline constexpr std::chrono::milliseconds REMOTE_QUERY_TIMEOUT{5000};

// The repository name of a remote URL: its last "/"-segment, of that the part after the last ":", with
// one lower-case ".git" suffix removed. Nothing when that is empty or could not name exactly one folder
// or branch (".", "..", a "\" or NUL in it).
std::optional<std::string> parse_remote_basename(std::string_view url);

}  // namespace common
